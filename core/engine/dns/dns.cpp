// Rules of the DNS service, in the order a query meets them: checks of the
// query, the server list by routing decision, the upstream exchange with its
// answer checks, the rewrite of public addresses into synthetic ones, and
// the UDP size limit. Message parsing and encoding is ldns's; the only bytes
// read here directly are the query's ID and the TCP length prefixes.
#include "zavo/engine/dns.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ldns/ldns.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "zavo/engine/ip_class.hpp"

namespace zavo::engine {

namespace {

constexpr uint16_t kTypeSVCB = 64;
constexpr uint16_t kTypeHTTPS = 65;

struct PacketFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

Packet parsePacket(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return nullptr;
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, bytes.data(), bytes.size()) != LDNS_STATUS_OK) {
        if (p) ldns_pkt_free(p);
        return nullptr;
    }
    return Packet(p);
}

std::optional<std::vector<uint8_t>> encodePacket(const ldns_pkt* p) {
    uint8_t* wire = nullptr;
    std::size_t size = 0;
    const ldns_status status = ldns_pkt2wire(&wire, p, &size);
    std::optional<std::vector<uint8_t>> out;
    if (status == LDNS_STATUS_OK && wire) out.emplace(wire, wire + size);
    std::free(wire);
    return out;
}

// A new message with `from`'s header flags, ID, response code and a copy of
// its question section; no other records and no EDNS.
Packet headerAndQuestion(const ldns_pkt* from) {
    Packet p(ldns_pkt_new());
    if (!p) return nullptr;
    ldns_pkt_set_id(p.get(), ldns_pkt_id(from));
    ldns_pkt_set_qr(p.get(), ldns_pkt_qr(from));
    ldns_pkt_set_opcode(p.get(), ldns_pkt_get_opcode(from));
    ldns_pkt_set_aa(p.get(), ldns_pkt_aa(from));
    ldns_pkt_set_tc(p.get(), ldns_pkt_tc(from));
    ldns_pkt_set_rd(p.get(), ldns_pkt_rd(from));
    ldns_pkt_set_ra(p.get(), ldns_pkt_ra(from));
    ldns_pkt_set_ad(p.get(), ldns_pkt_ad(from));
    ldns_pkt_set_cd(p.get(), ldns_pkt_cd(from));
    ldns_pkt_set_rcode(p.get(), ldns_pkt_get_rcode(from));
    const ldns_rr_list* questions = ldns_pkt_question(from);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
        if (!ldns_pkt_push_rr(p.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, i)))) {
            return nullptr;
        }
    }
    return p;
}

bool pushClones(ldns_pkt* p, ldns_pkt_section section, const ldns_rr_list* list) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        ldns_rr* copy = ldns_rr_clone(ldns_rr_list_rr(list, i));
        if (!copy || !ldns_pkt_push_rr(p, section, copy)) {
            ldns_rr_free(copy);
            return false;
        }
    }
    return true;
}

std::span<const uint8_t> dnameBytes(const ldns_rdf* name) {
    if (!name) return {};
    return {ldns_rdf_data(name), ldns_rdf_size(name)};
}

// Wire-form names compared ignoring ASCII letter case. Label lengths are
// below 64, so folding them with the letters changes nothing.
bool sameNameIgnoringCase(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    auto fold = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](uint8_t x, uint8_t y) {
               return fold(x) == fold(y);
           });
}

// The question's name as text, lower-cased, one trailing "." removed.
std::string normalizedName(const ldns_rdf* name) {
    if (!name) return {};
    char* text = ldns_rdf2str(name);
    if (!text) return {};
    std::string lowered = lowerUnicode(text);
    std::free(text);
    if (lowered.ends_with('.')) lowered.pop_back();
    return lowered;
}

std::optional<net::IPAddress> recordAddress(const ldns_rr* rr) {
    const ldns_rr_type type = ldns_rr_get_type(rr);
    if ((type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) != 1) return std::nullopt;
    const ldns_rdf* body = ldns_rr_rdf(rr, 0);
    if (type == LDNS_RR_TYPE_A && ldns_rdf_get_type(body) == LDNS_RDF_TYPE_A && ldns_rdf_size(body) == 4) {
        return net::IPAddress::fromBytes(std::span<const uint8_t>(ldns_rdf_data(body), 4));
    }
    if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_get_type(body) == LDNS_RDF_TYPE_AAAA && ldns_rdf_size(body) == 16) {
        return net::IPAddress::fromBytes(std::span<const uint8_t>(ldns_rdf_data(body), 16));
    }
    return std::nullopt;
}

uint16_t readBigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Reads exactly out.size() bytes from a stream.
asio::awaitable<std::error_code> readFull(Connection& connection, std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto [ec, n] = co_await connection.read(out.subspan(done));
        if (ec) co_return ec;
        if (n == 0) co_return std::make_error_code(std::errc::connection_aborted);
        done += n;
    }
    co_return std::error_code{};
}

std::vector<uint8_t> framed(std::span<const uint8_t> message) {
    std::vector<uint8_t> out;
    out.reserve(message.size() + 2);
    out.push_back(static_cast<uint8_t>(message.size() >> 8));
    out.push_back(static_cast<uint8_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

DNSError ioError(std::error_code ec) { return DNSError::transport(ec.message()); }

// One query and its answer on an open connection. Over UDP the answer buffer
// holds one byte more than `udpLimit`, so that an answer too large shows.
asio::awaitable<Result<std::vector<uint8_t>>> converse(Connection& connection, Network network,
                                                       std::span<const uint8_t> query, std::size_t udpLimit) {
    if (network == Network::udp) {
        if (const auto [ec, n] = co_await connection.write(query); ec) co_return ioError(ec);
        std::vector<uint8_t> answer(udpLimit + 1);
        const auto [ec, n] = co_await connection.read(answer);
        if (ec) co_return ioError(ec);
        answer.resize(n);
        co_return answer;
    }
    if (query.size() > 0xffff) co_return DNSError::transport("DNS query too long");
    const std::vector<uint8_t> request = framed(query);
    if (const auto [ec, n] = co_await connection.write(request); ec) co_return ioError(ec);
    std::array<uint8_t, 2> prefix{};
    if (const auto ec = co_await readFull(connection, prefix); ec) co_return ioError(ec);
    const std::size_t length = readBigEndian16(prefix.data());
    if (length < kMinimumDNSMessageBytes) co_return DNSError::invalidResponseLength();
    std::vector<uint8_t> answer(length);
    if (const auto ec = co_await readFull(connection, answer); ec) co_return ioError(ec);
    co_return answer;
}

bool answersQuestion(const ldns_pkt* answer, std::span<const uint8_t> query, const DNSQuestion& question) {
    if (!ldns_pkt_qr(answer) || query.size() < 2 || ldns_pkt_id(answer) != readBigEndian16(query.data())) return false;
    const ldns_rr_list* questions = ldns_pkt_question(answer);
    if (ldns_rr_list_rr_count(questions) != 1) return false;
    const ldns_rr* q = ldns_rr_list_rr(questions, 0);
    return ldns_rr_get_type(q) == question.type && ldns_rr_get_class(q) == question.qclass &&
           sameNameIgnoringCase(dnameBytes(ldns_rr_owner(q)), question.name);
}

asio::ip::address toAsio(const net::IPAddress& ip) {
    if (!ip.v6) return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(ip.bytes.begin(), ip.bytes.end(), bytes.begin());
    return asio::ip::address_v6(bytes);
}

// ldns keeps the fields of the last OPT record; without one the size reads
// 0, which the clamp turns into the plain DNS limit.
std::size_t answerLimit(const ldns_pkt* query) {
    const std::size_t requested = query ? ldns_pkt_edns_udp_size(query) : 0;
    return std::clamp(requested, kDefaultUDPAnswerBytes, kMaximumUDPAnswerBytes);
}

}  // namespace

std::vector<uint8_t> dnsFailure(std::span<const uint8_t> query, uint8_t rcode) {
    const Packet q = parsePacket(query);
    if (!q) return {};
    Packet answer = headerAndQuestion(q.get());
    if (!answer) return {};
    ldns_pkt_set_qr(answer.get(), true);
    ldns_pkt_set_opcode(answer.get(), LDNS_PACKET_QUERY);
    ldns_pkt_set_aa(answer.get(), false);
    ldns_pkt_set_tc(answer.get(), false);
    ldns_pkt_set_ra(answer.get(), true);
    ldns_pkt_set_ad(answer.get(), false);
    ldns_pkt_set_cd(answer.get(), false);
    ldns_pkt_set_rcode(answer.get(), rcode);
    return encodePacket(answer.get()).value_or(std::vector<uint8_t>{});
}

std::size_t udpAnswerLimit(std::span<const uint8_t> query) {
    const Packet q = parsePacket(query);
    return answerLimit(q.get());
}

asio::awaitable<void> DNSService::serveDNS(std::shared_ptr<Connection> connection, bool stream) {
    if (!stream) {
        co_await serveDatagrams(std::move(connection));
        co_return;
    }
    try {
        // One query's worth; a frame's length is checked before its body is read.
        std::vector<uint8_t> buffer(kMaximumDNSQueryBytes + 1);
        while (!ended()) {
            connection->setReadDeadline(std::chrono::steady_clock::now() + kDNSIdleTimeout);
            if (co_await readFull(*connection, std::span(buffer).first(2))) break;
            const std::size_t size = readBigEndian16(buffer.data());
            if (size < kMinimumDNSMessageBytes || size > kMaximumDNSQueryBytes) break;
            if (co_await readFull(*connection, std::span(buffer).first(size))) break;
            std::vector<uint8_t> answer = co_await resolveDNS(std::span(buffer).first(size), true);
            // A re-encoded answer could outgrow the frame; nothing sensible can follow.
            if (answer.empty() || answer.size() > 0xffff) break;
            answer = framed(answer);
            connection->setWriteDeadline(std::chrono::steady_clock::now() + kDNSWriteTimeout);
            if (const auto [ec, n] = co_await connection->write(answer); ec) break;
        }
    } catch (const std::exception&) {
        // Out of memory at worst; the conversation ends like any failure.
    }
    connection->close();
}

// A stub resolver sends a query again on the same flow when its answer is
// late: an upstream datagram lost, a network that just changed. Each query is
// looked up on its own, so the resend gets a fresh exchange instead of
// waiting out the lost one; answers go back as they come.
asio::awaitable<void> DNSService::serveDatagrams(std::shared_ptr<Connection> connection) {
    struct InFlight {
        explicit InFlight(asio::any_io_executor executor) : changed(executor) {}
        std::size_t count = 0;
        asio::steady_timer changed;
        // Until one of the lookups ends.
        asio::awaitable<void> waitForOne() {
            changed.expires_at(asio::steady_timer::time_point::max());
            co_await changed.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    };
    const auto executor = co_await asio::this_coro::executor;
    auto inFlight = std::make_shared<InFlight>(executor);
    auto answer = [this, connection, inFlight](std::vector<uint8_t> query) -> asio::awaitable<void> {
        try {
            const std::vector<uint8_t> reply = co_await resolveDNS(query, false);
            if (reply.empty()) {
                connection->close();  // no answer can be built: the flow ends
            } else {
                connection->setWriteDeadline(std::chrono::steady_clock::now() + kDNSWriteTimeout);
                if (const auto [ec, n] = co_await connection->write(reply); ec) connection->close();
            }
        } catch (const std::exception&) {
            connection->close();
        }
        --inFlight->count;
        inFlight->changed.cancel();
    };
    try {
        // One query's worth: a longer datagram fills it and is refused as too long.
        std::vector<uint8_t> buffer(kMaximumDNSQueryBytes + 1);
        while (!ended()) {
            connection->setReadDeadline(std::chrono::steady_clock::now() + kDNSIdleTimeout);
            const auto [ec, n] = co_await connection->read(buffer);
            if (ec) break;
            while (inFlight->count >= kDNSQueriesInFlight) co_await inFlight->waitForOne();
            ++inFlight->count;
            asio::co_spawn(executor, answer(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)), asio::detached);
        }
    } catch (const std::exception&) {
    }
    // The lookups use this service and the connection: they end first.
    while (inFlight->count > 0) co_await inFlight->waitForOne();
    connection->close();
}

asio::awaitable<std::vector<uint8_t>> DNSService::resolveDNS(std::span<const uint8_t> query, bool stream) {
    if (query.size() > kMaximumDNSQueryBytes) co_return dnsFailure(query, kDNSFormatError);
    const Packet q = parsePacket(query);
    if (!q || ldns_pkt_qr(q.get())) co_return dnsFailure(query, kDNSFormatError);
    const ldns_rr_list* questions = ldns_pkt_question(q.get());
    if (ldns_rr_list_rr_count(questions) != 1) co_return dnsFailure(query, kDNSFormatError);
    const ldns_rr* asked = ldns_rr_list_rr(questions, 0);
    if (ldns_rr_get_class(asked) != LDNS_RR_CLASS_IN) co_return dnsFailure(query, kDNSFormatError);

    const std::string name = normalizedName(ldns_rr_owner(asked));
    const uint16_t type = static_cast<uint16_t>(ldns_rr_get_type(asked));
    // Service binding records would hand out addresses (hints) that bypass
    // the rewrite; an empty answer sends clients back to A and AAAA.
    if (type == kTypeSVCB || type == kTypeHTTPS) co_return dnsFailure(query, kDNSNoError);

    const bool viaVPN = env_.policy->ViaVPN(name, std::nullopt);
    const auto settings = physical();
    const std::vector<net::IPAddress>& servers =
        viaVPN ? env_.dnsServers : (settings ? settings->dns : env_.directDNSServers);

    DNSQuestion question;
    const auto ownerBytes = dnameBytes(ldns_rr_owner(asked));
    question.name.assign(ownerBytes.begin(), ownerBytes.end());
    question.type = type;
    question.qclass = static_cast<uint16_t>(ldns_rr_get_class(asked));
    question.udpAnswerBytes = std::clamp<std::size_t>(ldns_pkt_edns_udp_size(q.get()), kDefaultUDPAnswerBytes,
                                                      kMaximumUpstreamUDPBytes);

    std::optional<std::vector<uint8_t>> upstream;
    for (const net::IPAddress& server : servers) {
        auto result = co_await exchangeDNS(query, server, viaVPN, question);
        if (result) {
            upstream = std::move(result).value();
            break;
        }
    }
    if (!upstream) co_return dnsFailure(query, kDNSServerFailure);
    const Packet reply = parsePacket(*upstream);
    if (!reply) co_return dnsFailure(query, kDNSServerFailure);

    Packet rebuilt;
    if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA) {
        rebuilt = headerAndQuestion(reply.get());
        if (!rebuilt) co_return dnsFailure(query, kDNSServerFailure);
        ldns_pkt_set_ad(rebuilt.get(), false);
        // The network may have changed while the exchange ran.
        const auto current = physical();
        const bool physicalIPv6 = current ? current->ipv6 : env_.policy->DirectIPv6;
        const ldns_rr_list* records = ldns_pkt_answer(reply.get());
        for (std::size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
            const ldns_rr* record = ldns_rr_list_rr(records, i);
            ldns_rr* copy = ldns_rr_clone(record);
            if (!copy) co_return dnsFailure(query, kDNSServerFailure);
            const auto address = recordAddress(record);
            if (address && isGlobalUnicast(*address) && !isPrivate(*address) && !isLoopback(*address)) {
                if (ldns_rr_get_type(record) == LDNS_RR_TYPE_AAAA) {
                    const bool v = env_.policy->ViaVPN(name, *address);
                    if ((v && !env_.vpnIPv6) || (!v && !physicalIPv6)) {
                        ldns_rr_free(copy);
                        continue;
                    }
                }
                const auto synthetic = env_.registry->allocate(name, *address);
                if (!synthetic) {
                    ldns_rr_free(copy);
                    co_return dnsFailure(query, kDNSServerFailure);
                }
                const ldns_rdf_type bodyType = synthetic->v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A;
                ldns_rdf* body = ldns_rdf_new_frm_data(bodyType, synthetic->length(), synthetic->bytes.data());
                ldns_rdf* old = body ? ldns_rr_set_rdf(copy, body, 0) : nullptr;
                if (!old) {
                    ldns_rdf_deep_free(body);
                    ldns_rr_free(copy);
                    co_return dnsFailure(query, kDNSServerFailure);
                }
                ldns_rdf_deep_free(old);
                ldns_rr_set_ttl(copy, std::min<uint32_t>(ldns_rr_ttl(copy), kSyntheticRecordTTL));
            }
            if (!ldns_pkt_push_rr(rebuilt.get(), LDNS_SECTION_ANSWER, copy)) {
                ldns_rr_free(copy);
                co_return dnsFailure(query, kDNSServerFailure);
            }
        }
        if (!pushClones(rebuilt.get(), LDNS_SECTION_AUTHORITY, ldns_pkt_authority(reply.get()))) {
            co_return dnsFailure(query, kDNSServerFailure);
        }
    }
    const ldns_pkt* answer = rebuilt ? rebuilt.get() : reply.get();
    auto encoded = encodePacket(answer);
    if (!encoded) co_return dnsFailure(query, kDNSServerFailure);
    if (stream || encoded->size() <= answerLimit(q.get())) co_return std::move(*encoded);

    Packet truncated = headerAndQuestion(answer);
    if (!truncated) co_return dnsFailure(query, kDNSServerFailure);
    ldns_pkt_set_tc(truncated.get(), true);
    auto shortened = encodePacket(truncated.get());
    if (!shortened) co_return dnsFailure(query, kDNSServerFailure);
    co_return std::move(*shortened);
}

asio::awaitable<Result<std::vector<uint8_t>>> DNSService::exchangeDNS(std::span<const uint8_t> query,
                                                                      const net::IPAddress& server,
                                                                      bool viaVPN,
                                                                      const DNSQuestion& question) {
    for (const Network network : std::array{Network::udp, Network::tcp}) {
        if (ended()) co_return DNSError::transport("context canceled");
        if (!env_.dial) co_return DNSError::transport("no route to DNS server");
        const SteadyTime dialDeadline = std::chrono::steady_clock::now() + kDNSDialTimeout;
        DialOutcome dialed = co_await env_.dial(network, toAsio(server), kDNSPort, viaVPN, dialDeadline);
        if (!dialed.connection) co_return DNSError::transport(dialed.error);
        const SteadyTime deadline = std::chrono::steady_clock::now() + kDNSExchangeTimeout;
        dialed.connection->setReadDeadline(deadline);
        dialed.connection->setWriteDeadline(deadline);
        auto answer = co_await converse(*dialed.connection, network, query, question.udpAnswerBytes);
        dialed.connection->close();
        if (!answer) co_return answer.error();
        // More than the query allowed was cut at the buffer: ask over TCP.
        if (network == Network::udp && answer->size() > question.udpAnswerBytes) continue;
        const Packet parsed = parsePacket(*answer);
        if (!parsed || !answersQuestion(parsed.get(), query, question)) co_return DNSError::responseMismatch();
        if (ldns_pkt_tc(parsed.get()) && network == Network::udp) continue;
        co_return std::move(answer).value();
    }
    // Only a truncated TCP answer could get here, and that one is returned.
    co_return DNSError::responseMismatch();
}

}  // namespace zavo::engine
