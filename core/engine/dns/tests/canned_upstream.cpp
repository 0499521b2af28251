/*
 * Implements the loopback DNS server, dialer and message helpers that the tests use. The server's
 * constructor binds its sockets and spawns coroutines that read queries, pass them to the
 * responder and send back its reply. Those coroutines hold the server's state through a shared
 * pointer and end when stop() closes their sockets. The dialer maps a made-up server address to
 * such a server and connects to its real port. Nothing moves until the io_context runs, which
 * runTask does just until the given task has finished. The message helpers convert between wire
 * format and plain structs through ldns.
 */
#include "canned_upstream.hpp"

#include <ldns/ldns.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <stdexcept>

#include "zavo/engine/socket_connection.hpp"

namespace zavo::engine::testing {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Takes over a string that ldns allocated and frees it after copying; null becomes an empty
// string.
std::string owned(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// Copies the list, so the result outlives the packet. Body fields are joined by spaces, as in "10
// mx.mail.example." for an MX record; question entries have no body and leave data empty.
std::vector<Record> records(const ldns_rr_list* list) {
    std::vector<Record> out;
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(list, i);
        Record r;
        r.owner = owned(ldns_rdf2str(ldns_rr_owner(rr)));
        r.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
        r.ttl = ldns_rr_ttl(rr);
        for (std::size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
            if (k) r.data += ' ';
            r.data += owned(ldns_rdf2str(ldns_rr_rdf(rr, k)));
        }
        out.push_back(std::move(r));
    }
    return out;
}

Bytes encode(const ldns_pkt* p) {
    uint8_t* wire = nullptr;
    std::size_t size = 0;
    // ldns allocates the wire buffer, so it is copied and then freed here.
    if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) throw std::runtime_error("cannot encode test message");
    Bytes out(wire, wire + size);
    std::free(wire);
    return out;
}

void push(ldns_pkt* p, ldns_pkt_section section, const std::string& text) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        throw std::runtime_error("bad test record: " + text);
    }
    // The packet owns the record from here on and frees it with itself.
    ldns_pkt_push_rr(p, section, rr);
}

}  // namespace

// Shared by the server object and its coroutines, so a coroutine that is still suspended keeps the
// sockets' memory alive after the server object is gone.
struct CannedUpstream::State {
    State(asio::io_context& io, Responder r) : udp(io), acceptor(io), responder(std::move(r)) {}
    asio::ip::udp::socket udp;
    asio::ip::tcp::acceptor acceptor;
    // Weak, so a finished connection's socket is released by its coroutine and not held here.
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> streams;
    Responder responder;
    CannedUpstream* owner = nullptr;
    bool stopped = false;
};

namespace {

// `counter` points into the CannedUpstream object, not into the shared state, so it is valid just
// as long as that object.
asio::awaitable<void> serveUDP(std::shared_ptr<CannedUpstream::State> state, int* counter) {
    Bytes buffer(65535);
    while (!state->stopped) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await state->udp.async_receive_from(asio::buffer(buffer), from, kAsTuple);
        if (ec) co_return;
        ++*counter;
        const CannedReply reply = state->responder(std::span(buffer.data(), n), Network::udp);
        // Sending nothing looks to the client like a lost datagram.
        if (!reply.message.empty()) co_await state->udp.async_send_to(asio::buffer(reply.message), from, kAsTuple);
    }
}

asio::awaitable<void> serveStream(std::shared_ptr<CannedUpstream::State> state,
                                  std::shared_ptr<asio::ip::tcp::socket> socket, int* counter) {
    Bytes buffer(65535);
    while (!state->stopped) {
        uint8_t prefix[2];
        if (auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(prefix), kAsTuple); ec) break;
        // The length prefix is big-endian: bytes 1 and 2 give 258. Two bytes reach at most 65535,
        // the size of the buffer.
        const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
        if (auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(buffer.data(), length), kAsTuple); ec) break;
        // Counts queries read in full, so one connection may add several.
        ++*counter;
        const CannedReply reply = state->responder(std::span(buffer.data(), length), Network::tcp);
        if (reply.message.empty()) break;
        Bytes out = reply.message;
        // A raw reply brings its own prefix, which lets a test send a length that is too short.
        if (!reply.rawTCP) {
            const uint8_t size[2] = {static_cast<uint8_t>(reply.message.size() >> 8),
                                     static_cast<uint8_t>(reply.message.size())};
            out.insert(out.begin(), std::begin(size), std::end(size));
        }
        if (auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(out), kAsTuple); ec) break;
    }
    std::error_code ignored;
    socket->close(ignored);
}

asio::awaitable<void> acceptStreams(std::shared_ptr<CannedUpstream::State> state, int* counter) {
    while (!state->stopped) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kAsTuple);
        if (ec) co_return;
        // The coroutine owns the socket, while stop() reaches it through the weak entry.
        auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        state->streams.push_back(shared);
        // A coroutine per connection, so that an idle client does not hold up the next accept.
        asio::co_spawn(state->acceptor.get_executor(), serveStream(state, shared, counter), asio::detached);
    }
}

// A null upstream stands for an unknown server and gives the refusal a real dial would.
asio::awaitable<DialOutcome> dialCanned(CannedUpstream* upstream, Network network, SteadyTime deadline) {
    if (!upstream) co_return DialOutcome{nullptr, "connection refused"};
    const uint16_t port = network == Network::udp ? upstream->udpPort() : upstream->tcpPort();
    co_return co_await dialSocket(network, asio::ip::make_address("127.0.0.1"), port, deadline);
}

}  // namespace

CannedUpstream::CannedUpstream(asio::io_context& io, Responder responder)
    : state_(std::make_shared<State>(io, std::move(responder))) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    state_->udp.open(asio::ip::udp::v4());
    // Port 0 lets the system choose a free port, which is read back below. UDP and TCP are bound
    // separately and may differ, so dialCanned picks by network.
    state_->udp.bind({loopback, 0});
    udpPort_ = state_->udp.local_endpoint().port();
    state_->acceptor.open(asio::ip::tcp::v4());
    state_->acceptor.bind({loopback, 0});
    state_->acceptor.listen();
    tcpPort_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(io, serveUDP(state_, &udpQueries), asio::detached);
    asio::co_spawn(io, acceptStreams(state_, &tcpQueries), asio::detached);
}

CannedUpstream::~CannedUpstream() { stop(); }

// May run twice, by hand and from the destructor. The flag ends loops between queries; closing the
// sockets ends operations that are waiting.
void CannedUpstream::stop() {
    state_->stopped = true;
    std::error_code ignored;
    state_->udp.close(ignored);
    state_->acceptor.close(ignored);
    for (auto& weak : state_->streams) {
        if (auto socket = weak.lock()) socket->close(ignored);
    }
}

DialFunction LoopbackDialer::function() {
    return [this](Network network, asio::ip::address address, uint16_t port, bool viaVPN,
                  SteadyTime deadline) -> asio::awaitable<DialOutcome> {
        // Recorded before the lookup, so refused dials are counted too. The returned function
        // captures `this`, so the dialer must outlive it.
        calls.push_back({network, address.to_string(), port, viaVPN});
        const auto found = servers.find(address.to_string());
        return dialCanned(found == servers.end() || port != 53 ? nullptr : found->second, network, deadline);
    };
}

// `task` is held by value until the loop ends, because a coroutine made from a lambda still reads
// the captures in that object. An exception from the task is rethrown to the caller.
void runTask(asio::io_context& io, std::function<asio::awaitable<void>()> task) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    // An earlier call may have left the context stopped for lack of work, and then run_one would
    // return 0 at once.
    io.restart();
    // Stops at the task's completion. Other coroutines stay suspended and go on in the next call.
    while (!done && io.run_one() > 0) {
    }
    if (failure) std::rethrow_exception(failure);
}

Bytes makeQuery(const std::string& name, uint16_t type, const QueryOptions& options) {
    ldns_pkt* p = nullptr;
    if (ldns_pkt_query_new_frm_str(&p, name.c_str(), static_cast<ldns_rr_type>(type),
                                   static_cast<ldns_rr_class>(options.qclass), options.rd ? LDNS_RD : 0) !=
        LDNS_STATUS_OK) {
        throw std::runtime_error("bad test query name: " + name);
    }
    ldns_pkt_set_id(p, options.id);
    ldns_pkt_set_qr(p, options.qr);
    // Tests whether a size was given, not its value, so 0 still adds the record.
    if (options.ednsSize) {
        ldns_pkt_set_edns_udp_size(p, *options.ednsSize);
        p->_edns_present = 1;
    }
    Bytes out = encode(p);
    ldns_pkt_free(p);
    return out;
}

Bytes makeAnswer(std::span<const uint8_t> query, const std::vector<std::string>& answers,
                 const std::vector<std::string>& authority, const std::vector<std::string>& additional,
                 std::function<void(ldns_struct_pkt*)> edit) {
    ldns_pkt* q = nullptr;
    if (ldns_wire2pkt(&q, query.data(), query.size()) != LDNS_STATUS_OK) throw std::runtime_error("bad query");
    ldns_pkt* p = ldns_pkt_new();
    ldns_pkt_set_id(p, ldns_pkt_id(q));
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_rd(p, ldns_pkt_rd(q));
    ldns_pkt_set_ra(p, true);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(ldns_pkt_question(q)); ++i) {
        // Cloned because `q` owns its records and is freed below.
        ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q), i)));
    }
    ldns_pkt_free(q);
    for (const auto& text : answers) push(p, LDNS_SECTION_ANSWER, text);
    for (const auto& text : authority) push(p, LDNS_SECTION_AUTHORITY, text);
    for (const auto& text : additional) push(p, LDNS_SECTION_ADDITIONAL, text);
    // Runs last, so it can override the flags and sections set above.
    if (edit) edit(p);
    Bytes out = encode(p);
    ldns_pkt_free(p);
    return out;
}

Parsed parseMessage(std::span<const uint8_t> bytes) {
    Parsed out;
    // Shorter than a DNS header; `ok` stays false.
    if (bytes.size() < 12) return out;
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, bytes.data(), bytes.size()) != LDNS_STATUS_OK) {
        if (p) ldns_pkt_free(p);
        return out;
    }
    out.ok = true;
    out.id = ldns_pkt_id(p);
    out.qr = ldns_pkt_qr(p);
    out.aa = ldns_pkt_aa(p);
    out.tc = ldns_pkt_tc(p);
    out.rd = ldns_pkt_rd(p);
    out.ra = ldns_pkt_ra(p);
    out.ad = ldns_pkt_ad(p);
    out.cd = ldns_pkt_cd(p);
    out.rcode = ldns_pkt_get_rcode(p);
    out.question = records(ldns_pkt_question(p));
    out.answer = records(ldns_pkt_answer(p));
    out.authority = records(ldns_pkt_authority(p));
    out.additional = records(ldns_pkt_additional(p));
    out.edns = ldns_pkt_edns(p);
    // Read from the raw bytes because ldns takes the OPT record out of the additional section,
    // while the header count includes it.
    out.qdcount = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out.ancount = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    out.nscount = static_cast<uint16_t>(bytes[8] << 8 | bytes[9]);
    out.arcount = static_cast<uint16_t>(bytes[10] << 8 | bytes[11]);
    ldns_pkt_free(p);
    return out;
}

}  // namespace zavo::engine::testing
