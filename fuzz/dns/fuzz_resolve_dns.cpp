// The DNS service end to end on an in-memory loop: an application connection
// carries the input's query to serveDNS, and every upstream server answers
// from the input (raw bytes, raw bytes under the query's ID, or a response
// built from the query with records made of input bytes).
//
// Input: flags, 2-byte query length, query, then the upstream material.
//   flags bit 0   stream framing towards the application
//         bit 1   names go direct unless under vpn.example (else all via VPN)
//         bit 2   the tunnel has IPv6      bit 3  the physical network has IPv6
//         bits 4-5 upstream: 0 raw, 1 raw with the query's ID, 2 built,
//                  3 built and truncated over UDP
//         bit 6   the first server cannot be dialled
//         bit 7   ask the same query again and expect the same answer
//
// Checked: the answer is empty or a DNS message with the query's ID; within
// the UDP limit unless it is a format error; for address questions no
// additional records and no AD flag, every public address synthetic, mapped
// to the asked name, with a TTL of at most 60.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zavo/engine/dns.hpp"
#include "zavo/engine/ip_class.hpp"

// After the C++ headers: ldns's common.h redefines bool-related names.
#include <ldns/ldns.h>

namespace {

using zavo::engine::Connection;
using zavo::engine::IOResult;
using zavo::engine::Network;
using Bytes = std::vector<uint8_t>;

// Traps instead of using assert, so a broken rule still stops the run in builds that define
// NDEBUG.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads hand out what was queued; writes may queue a reply.
class MemoryConnection final : public Connection {
public:
    using Reply = std::function<Bytes(std::span<const uint8_t>)>;
    // An empty reply marks the application's end, where writes are only recorded. A set one makes
    // this an upstream server that answers each write.
    MemoryConnection(bool stream, Reply reply) : stream_(stream), reply_(std::move(reply)) {}

    // Stream messages run together in one buffer, so reads see no message boundaries. Datagrams
    // stay separate entries, so one read takes exactly one of them.
    void queue(Bytes message) {
        if (stream_) {
            bytes_.insert(bytes_.end(), message.begin(), message.end());
        } else {
            datagrams_.push_back(std::move(message));
        }
    }
    const std::vector<Bytes>& written() const { return written_; }

    // Never suspends: with nothing queued it reports eof instead of waiting for data, so a service
    // that reads again after a missing reply goes on and the loop can run dry.
    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        if (closed_) co_return IOResult{asio::error::bad_descriptor, 0};
        if (stream_) {
            // Consumed bytes stay in the buffer and only the offset moves, never past the end. A
            // 30-byte query is queued as 32 bytes: a 2-byte read takes the prefix and leaves the
            // offset at 2, and the next read can take the other 30.
            const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
            if (n == 0) co_return IOResult{asio::error::eof, 0};
            std::memcpy(out.data(), bytes_.data() + offset_, n);
            offset_ += n;
            co_return IOResult{{}, n};
        }
        if (datagrams_.empty()) co_return IOResult{asio::error::eof, 0};
        const Bytes message = std::move(datagrams_.front());
        datagrams_.pop_front();
        // A datagram longer than the caller's buffer is cut and its rest is lost, as on a UDP
        // socket. An empty datagram is a success with 0 bytes, which differs from eof, and the
        // copy is skipped because its data pointer may be null.
        const std::size_t n = std::min(out.size(), message.size());
        if (n) std::memcpy(out.data(), message.data(), n);
        co_return IOResult{{}, n};
    }

    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override {
        if (closed_) co_return IOResult{asio::error::bad_descriptor, 0};
        written_.emplace_back(data.begin(), data.end());
        // The reply is queued before the write completes, so the next read finds it. It is
        // computed from this one write alone, so a TCP query has to arrive with its length prefix
        // in the same write. An empty reply queues nothing and the next read gives eof.
        if (reply_) {
            Bytes answer = reply_(data);
            if (!answer.empty()) queue(std::move(answer));
        }
        co_return IOResult{{}, data.size()};
    }

    // Deadlines can be ignored because no read or write here ever waits.
    void setReadDeadline(std::optional<zavo::engine::SteadyTime>) override {}
    void setWriteDeadline(std::optional<zavo::engine::SteadyTime>) override {}
    bool closeWrite() override { return stream_; }
    void close() override { closed_ = true; }
    bool closed() const { return closed_; }

private:
    bool stream_;
    Reply reply_;
    Bytes bytes_;
    std::size_t offset_ = 0;
    std::deque<Bytes> datagrams_;
    std::vector<Bytes> written_;
    bool closed_ = false;
};

// Puts the big-endian length before a message, as DNS over TCP does: 300 bytes get the prefix 0x01
// 0x2C. The prefix has 16 bits, so it is exact up to 65535 bytes.
Bytes framed(std::span<const uint8_t> message) {
    Bytes out(message.size() + 2);
    out[0] = static_cast<uint8_t>(message.size() >> 8);
    out[1] = static_cast<uint8_t>(message.size());
    if (!message.empty()) std::memcpy(out.data() + 2, message.data(), message.size());
    return out;
}

// Returns null for empty or malformed bytes; otherwise the caller owns the packet and must free it
// with ldns_pkt_free.
ldns_pkt* parse(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return nullptr;
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, bytes.data(), bytes.size()) != LDNS_STATUS_OK) {
        if (p) ldns_pkt_free(p);
        return nullptr;
    }
    return p;
}

Bytes encode(const ldns_pkt* p) {
    uint8_t* wire = nullptr;
    std::size_t size = 0;
    Bytes out;
    if (ldns_pkt2wire(&wire, p, &size) == LDNS_STATUS_OK && wire) out.assign(wire, wire + size);
    // ldns allocates the wire buffer with malloc, so it is released with free, which also accepts
    // the null left by a failed encoding. The caller then gets an empty message.
    std::free(wire);
    return out;
}

// A response to `query` whose answer records are drawn from `material`:
// per record one kind byte, one TTL byte, then 4 or 16 address bytes (a
// record for another name, a CNAME without any).
Bytes builtAnswer(std::span<const uint8_t> query, std::span<const uint8_t> material, bool truncated) {
    // A query that ldns cannot parse gets no reply at all, since the empty result is never queued.
    ldns_pkt* q = parse(query);
    if (!q) return {};
    ldns_pkt* p = ldns_pkt_new();
    ldns_pkt_set_id(p, ldns_pkt_id(q));
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_rd(p, ldns_pkt_rd(q));
    ldns_pkt_set_ra(p, true);
    // Set on purpose, so that checkAnswer's test for a cleared AD flag has something to catch.
    ldns_pkt_set_ad(p, true);
    ldns_pkt_set_tc(p, truncated);
    const ldns_rr_list* questions = ldns_pkt_question(q);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
        ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, i)));
    }
    // Points into the query packet, so that packet must live until the loop is done, and each
    // record takes a clone. Without a question it is null and the response carries no records.
    const ldns_rdf* owner = ldns_rr_list_rr_count(questions) ? ldns_rr_owner(ldns_rr_list_rr(questions, 0)) : nullptr;
    std::size_t at = 0;
    while (owner && at + 2 <= material.size()) {
        // Example: bytes 00 14 0A 00 00 01 give kind 0, a TTL of 20 * 3 = 60 and the A record
        // 10.0.0.1. TTLs reach 255 * 3 = 765, so the material can go well over the 60 that
        // checkAnswer allows.
        const uint8_t kind = material[at] % 4;
        const uint32_t ttl = static_cast<uint32_t>(material[at + 1]) * 3;
        at += 2;
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_owner(rr, kind == 3 ? ldns_dname_new_frm_str("other.example.") : ldns_rdf_clone(owner));
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_set_ttl(rr, ttl);
        if (kind == 0 || kind == 1) {
            const std::size_t size = kind == 0 ? 4 : 16;
            if (at + size > material.size()) {
                // Material that ends inside a record ends the list. This record is not in the
                // packet yet, so it has to be freed here.
                ldns_rr_free(rr);
                break;
            }
            ldns_rr_set_type(rr, kind == 0 ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA);
            ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(kind == 0 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, size,
                                                       material.data() + at));
            at += size;
        } else if (kind == 2) {
            ldns_rr_set_type(rr, LDNS_RR_TYPE_CNAME);
            ldns_rr_push_rdf(rr, ldns_dname_new_frm_str("alias.example."));
        } else {
            // An address record for another name: four more bytes.
            if (at + 4 > material.size()) {
                ldns_rr_free(rr);
                break;
            }
            ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
            ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, material.data() + at));
            at += 4;
        }
        // The packet takes ownership of the record, and ldns_pkt_free below releases it with the
        // rest.
        ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
    }
    Bytes out = encode(p);
    ldns_pkt_free(p);
    ldns_pkt_free(q);
    return out;
}

// What every upstream server answers, by the input's choice.
struct Upstream {
    int mode;
    // A view into the fuzzer's input, so copies of this struct are cheap but must not outlive the
    // current run.
    std::span<const uint8_t> material;

    // Over TCP the length prefix is taken off the query first and put on the answer last, so the
    // code between sees bare messages. Mode 3 truncates only over UDP, so a retry over TCP can get
    // the full answer.
    Bytes answer(std::span<const uint8_t> sent, bool tcp) const {
        std::span<const uint8_t> asked = sent;
        if (tcp) {
            if (sent.size() < 2) return {};
            asked = sent.subspan(2);
        }
        Bytes out;
        if (mode >= 2) {
            out = builtAnswer(asked, material, mode == 3 && !tcp);
        } else {
            out.assign(material.begin(), material.end());
            // Copies the query's ID over the first two raw bytes, so the junk at least looks like
            // a reply to this query.
            if (mode == 1 && out.size() >= 2 && asked.size() >= 2) {
                out[0] = asked[0];
                out[1] = asked[1];
            }
            // Raw TCP material carries its own length prefix.
            if (tcp && mode == 0) return out;
        }
        // An empty answer stays empty instead of becoming a bare zero-length frame, so the server
        // stays silent.
        return tcp && !out.empty() ? framed(out) : out;
    }
};

// The parameters are taken by value because a coroutine may start after the caller's expression
// has ended. Each dial gets a new connection with no state from earlier ones.
asio::awaitable<zavo::engine::DialOutcome> dialMemory(bool refuse, bool tcp, Upstream upstream) {
    if (refuse) co_return zavo::engine::DialOutcome{nullptr, "connection refused"};
    auto reply = [upstream, tcp](std::span<const uint8_t> sent) { return upstream.answer(sent, tcp); };
    co_return zavo::engine::DialOutcome{std::make_shared<MemoryConnection>(tcp, reply), {}};
}

// The output has no length prefix in either mode, and an empty one means the service wrote
// nothing.
struct Run {
    Bytes output;
    bool closed = false;
};

Run serveOnce(zavo::engine::DNSService& service, std::span<const uint8_t> query, bool stream) {
    asio::io_context io;
    auto client = std::make_shared<MemoryConnection>(stream, nullptr);
    client->queue(stream ? framed(query) : Bytes(query.begin(), query.end()));
    asio::co_spawn(io, service.serveDNS(client, stream), asio::detached);
    // Returns once no work is left, even if the service's coroutine is still suspended on
    // something that can never complete. The connection is then not closed, which checkAnswer
    // catches. The loop is new for each query, while the service keeps its state between calls.
    io.run();
    Run run;
    run.closed = client->closed();
    // The service may stay silent or answer in a single write; prefix and message in separate
    // writes would fail here.
    require(client->written().size() <= 1);
    if (client->written().empty()) return run;
    const Bytes& out = client->written()[0];
    if (stream) {
        require(out.size() >= 2 && static_cast<std::size_t>(out[0] << 8 | out[1]) == out.size() - 2);
        run.output.assign(out.begin() + 2, out.end());
    } else {
        run.output = out;
    }
    // Rejects an empty datagram or a bare zero prefix, so that an empty output can only mean
    // silence.
    require(!run.output.empty());
    return run;
}

std::string normalizedName(const ldns_rdf* name) {
    char* text = ldns_rdf2str(name);
    std::string lowered = zavo::engine::lowerUnicode(text ? text : "");
    std::free(text);
    if (lowered.ends_with('.')) lowered.pop_back();
    return lowered;
}

void checkAnswer(const Run& run, std::span<const uint8_t> query, bool stream, zavo::engine::FakeRegistry& registry) {
    require(run.closed);
    // A DNS header takes 12 bytes. Stream queries shorter than that, or over 4096 bytes, must get
    // no answer, though the connection must still be closed.
    if (stream && (query.size() < 12 || query.size() > 4096)) {
        require(run.output.empty());
        return;
    }
    if (run.output.empty()) return;
    ldns_pkt* answer = parse(run.output);
    require(answer != nullptr);
    // The size test comes first because the ID is read from the query's first two bytes: 0x12 0x34
    // must come back as 0x1234.
    require(query.size() >= 2 && ldns_pkt_id(answer) == static_cast<uint16_t>(query[0] << 8 | query[1]));
    require(ldns_pkt_qr(answer));
    const uint8_t rcode = ldns_pkt_get_rcode(answer);
    if (!stream && rcode != zavo::engine::kDNSFormatError) {
        require(run.output.size() <= zavo::engine::udpAnswerLimit(query));
    }
    const ldns_rr_list* questions = ldns_pkt_question(answer);
    if (rcode != zavo::engine::kDNSFormatError && ldns_rr_list_rr_count(questions) == 1) {
        const ldns_rr* q = ldns_rr_list_rr(questions, 0);
        const ldns_rr_type type = ldns_rr_get_type(q);
        if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) {
            require(!ldns_pkt_ad(answer));
            // ldns lifts an OPT record out of the additional section while parsing, so the count
            // alone would miss it and EDNS is tested separately.
            require(ldns_pkt_arcount(answer) == 0 && !ldns_pkt_edns(answer));
            const std::string name = normalizedName(ldns_rr_owner(q));
            const ldns_rr_list* records = ldns_pkt_answer(answer);
            for (std::size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
                const ldns_rr* rr = ldns_rr_list_rr(records, i);
                const ldns_rr_type rtype = ldns_rr_get_type(rr);
                if ((rtype != LDNS_RR_TYPE_A && rtype != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) != 1) continue;
                const ldns_rdf* body = ldns_rr_rdf(rr, 0);
                const std::size_t size = ldns_rdf_size(body);
                // The size is checked before the bytes are turned into an address; records of
                // another size are skipped, not failed.
                if ((rtype == LDNS_RR_TYPE_A && size != 4) || (rtype == LDNS_RR_TYPE_AAAA && size != 16)) continue;
                const auto ip =
                    zavo::net::IPAddress::fromBytes(std::span<const uint8_t>(ldns_rdf_data(body), size));
                if (!zavo::engine::isGlobalUnicast(ip) || zavo::engine::isPrivate(ip) || zavo::engine::isLoopback(ip)) {
                    continue;
                }
                require(zavo::engine::isSyntheticAddress(ip));
                require(ldns_rr_ttl(rr) <= 60);
                // Looks the address up in reverse: it must lead back to the asked name and to an
                // entry of the record's own address family.
                const auto found = registry.resolve(ip);
                require(found.ok() && found->Host == name);
                require(found->IP.v6 == ip.v6);
            }
        }
    }
    ldns_pkt_free(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    // The announced length is cut to what is there: 0x01 0x00 asks for 256 bytes, but a 103-byte
    // input gives a 100-byte query and no upstream material.
    const std::size_t queryLength = std::min<std::size_t>(static_cast<std::size_t>(data[1] << 8 | data[2]), size - 3);
    const std::span<const uint8_t> query(data + 3, queryLength);
    const std::span<const uint8_t> material(data + 3 + queryLength, size - 3 - queryLength);
    const bool stream = flags & 1;
    const int upstreamMode = (flags >> 4) & 3;

    // The policies do not depend on the input, so they are parsed once and reused by later runs.
    static const auto full = zavo::engine::ParsePolicy(R"({"mode":"full"})");
    static const auto sites = zavo::engine::ParsePolicy(R"({"mode":"sites","vpnDomains":["vpn.example"]})");

    // Declared before the service, which reaches it through a plain pointer, so it is destroyed
    // after it. A new registry for each run keeps mappings from leaking between inputs.
    zavo::engine::FakeRegistry registry(4096);
    auto settings = std::make_shared<zavo::engine::PhysicalSettings>();
    settings->dns = {*zavo::net::IPAddress::parse("198.51.100.53"),
                     *zavo::net::IPAddress::parse("198.51.100.54")};
    settings->ipv6 = flags & 8;

    zavo::engine::DNSEnvironment env;
    env.policy = (flags & 2) ? sites : full;
    env.dnsServers = {*zavo::net::IPAddress::parse("192.0.2.53"), *zavo::net::IPAddress::parse("192.0.2.54")};
    env.physical = [settings] { return settings; };
    env.vpnIPv6 = flags & 4;
    env.registry = &registry;
    Upstream upstream{upstreamMode, material};
    // Shared, because copies of the dial function must count together and its captured values are
    // const. The count also carries over to the repeated query, so only the first dial of the
    // whole run is refused.
    auto dials = std::make_shared<int>(0);
    env.dial = [=](Network network, asio::ip::address, uint16_t, bool, zavo::engine::SteadyTime) {
        const bool refuse = (flags & 64) && (*dials)++ == 0;
        return dialMemory(refuse, network == Network::tcp, upstream);
    };
    zavo::engine::DNSService service(std::move(env));

    const Run first = serveOnce(service, query, stream);
    checkAnswer(first, query, stream, registry);
    if (flags & 128) {
        const Run again = serveOnce(service, query, stream);
        // Compares whole messages, so the ID, the TTLs and the synthetic addresses must all match,
        // even when the first dial was refused the first time only.
        require(again.output == first.output);
    }
    return 0;
}
