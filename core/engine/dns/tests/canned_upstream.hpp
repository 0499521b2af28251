// Test helpers: a DNS server on loopback that answers from a function, a
// DialFunction that reaches such servers under made-up addresses, and ldns
// based builders and readers of messages.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zavo/engine/connection.hpp"

struct ldns_struct_pkt;

namespace zavo::engine::testing {

using Bytes = std::vector<uint8_t>;

struct CannedReply {
    Bytes message;       // empty: no answer (UDP) or close the connection (TCP)
    bool rawTCP = false;  // TCP: send `message` as it is, without a length prefix
};

// Answers every query on a UDP socket and a TCP listener of 127.0.0.1.
class CannedUpstream {
public:
    using Responder = std::function<CannedReply(std::span<const uint8_t> query, Network network)>;
    CannedUpstream(asio::io_context& io, Responder responder);
    ~CannedUpstream();
    void stop();

    uint16_t udpPort() const { return udpPort_; }
    uint16_t tcpPort() const { return tcpPort_; }
    int udpQueries = 0;
    int tcpQueries = 0;

    struct State;

private:
    std::shared_ptr<State> state_;
    uint16_t udpPort_ = 0;
    uint16_t tcpPort_ = 0;
};

struct DialCall {
    Network network;
    std::string address;
    uint16_t port;
    bool viaVPN;
};

// Dials "server:53" by connecting to the canned upstream registered for
// that server address; unknown servers are refused.
struct LoopbackDialer {
    std::map<std::string, CannedUpstream*> servers;
    std::vector<DialCall> calls;
    DialFunction function();
};

// Runs `task` on `io` until it completes, then stops everything else.
void runTask(asio::io_context& io, std::function<asio::awaitable<void>()> task);

// --- messages ---

struct QueryOptions {
    uint16_t id = 0x1234;
    bool rd = true;
    std::optional<uint16_t> ednsSize = std::nullopt;  // adds an OPT record
    bool qr = false;
    uint16_t qclass = 1;
};
Bytes makeQuery(const std::string& name, uint16_t type, const QueryOptions& options = {});

// A response to `query` (same ID and question, QR, RD as asked, RA) with
// the given records in presentation form ("a.example. 300 IN A 192.0.2.1").
Bytes makeAnswer(std::span<const uint8_t> query, const std::vector<std::string>& answers,
                 const std::vector<std::string>& authority = {}, const std::vector<std::string>& additional = {},
                 std::function<void(ldns_struct_pkt*)> edit = {});

struct Record {
    std::string owner;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string data;  // presentation form of the body
};

struct Parsed {
    bool ok = false;
    uint16_t id = 0;
    bool qr = false, aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
    uint8_t rcode = 0;
    std::vector<Record> question;
    std::vector<Record> answer;
    std::vector<Record> authority;
    std::vector<Record> additional;
    bool edns = false;
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;  // as in the header
};
Parsed parseMessage(std::span<const uint8_t> bytes);

}  // namespace zavo::engine::testing
