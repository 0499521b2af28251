// The engine's DNS service: answers the queries that applications send to
// port 53 of any address inside the tunnel.
//
//   intercepted connection --serveDNS--> resolveDNS --exchangeDNS--> upstream
//                                            |  (server chosen by ViaVPN)
//                                            +-- public A/AAAA answers become
//                                                synthetic addresses (fakeip)
//
// Queries go upstream byte for byte; answers are parsed and re-encoded.
// Everything runs on the engine's loop; the service keeps no state of its
// own besides what DNSEnvironment gives it, so one instance serves every
// intercepted connection at once.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "zavo/common/ip_address.hpp"
#include "zavo/engine/connection.hpp"
#include "zavo/engine/dns_error.hpp"
#include "zavo/engine/fakeip.hpp"
#include "zavo/engine/physical.hpp"
#include "zavo/engine/policy.hpp"

namespace zavo::engine {

inline constexpr std::size_t kMaximumDNSQueryBytes = 4096;
inline constexpr std::size_t kMinimumDNSMessageBytes = 12;  // a header; shorter TCP frames are refused
// The most an upstream answer over UDP may hold: the query's own EDNS size,
// at most this. A larger answer is asked for again over TCP, so an exchange
// waits holding a few KiB, not 64 (thousands may wait at once while a
// network is gone).
inline constexpr std::size_t kMaximumUpstreamUDPBytes = 4096;
inline constexpr std::size_t kDefaultUDPAnswerBytes = 512;
inline constexpr std::size_t kMaximumUDPAnswerBytes = 1232;
inline constexpr uint32_t kSyntheticRecordTTL = 60;
inline constexpr uint16_t kDNSPort = 53;
inline constexpr auto kDNSDialTimeout = std::chrono::seconds(6);
inline constexpr auto kDNSExchangeTimeout = std::chrono::seconds(6);
inline constexpr auto kDNSIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kDNSWriteTimeout = std::chrono::seconds(10);
// Queries of one UDP flow looked up at once; more wait for one of them.
inline constexpr std::size_t kDNSQueriesInFlight = 8;

// Response codes the service produces itself.
inline constexpr uint8_t kDNSNoError = 0;
inline constexpr uint8_t kDNSFormatError = 1;
inline constexpr uint8_t kDNSServerFailure = 2;

// The one question of a query, as exchangeDNS checks answers against it.
struct DNSQuestion {
    std::vector<uint8_t> name;  // wire form, uncompressed
    uint16_t type = 0;
    uint16_t qclass = 0;
    // What the query lets a server send over UDP (its EDNS size, clamped).
    std::size_t udpAnswerBytes = kDefaultUDPAnswerBytes;
};

// What the service needs from its engine.
struct DNSEnvironment {
    std::shared_ptr<const Policy> policy;  // never null
    // Servers for names routed via VPN.
    std::vector<net::IPAddress> dnsServers;
    // Servers for direct names until the physical network is recorded.
    std::vector<net::IPAddress> directDNSServers;
    // The physical network as last recorded (its DNS servers and whether IPv6
    // works there); null before anything is recorded.
    std::function<std::shared_ptr<const PhysicalSettings>()> physical;
    // The tunnel has an IPv6 address.
    bool vpnIPv6 = false;
    // Reaches a server through the VPN-side stack or the physical network.
    DialFunction dial;
    FakeRegistry* registry = &engine::registry();  // never null
    // True once the engine's context has ended; empty means never.
    std::function<bool()> ended;
};

class DNSService {
public:
    explicit DNSService(DNSEnvironment environment) : env_(std::move(environment)) {}

    // Serves queries on one intercepted connection (stream: 2-byte length
    // framing) until it ends, then closes it.
    asio::awaitable<void> serveDNS(std::shared_ptr<Connection> connection, bool stream);

    // The answer to `query`; empty when none can be built (the conversation
    // stops). `query` must stay valid until the returned awaitable completes.
    asio::awaitable<std::vector<uint8_t>> resolveDNS(std::span<const uint8_t> query, bool stream);

    // One query to one server on port 53: over UDP, then over TCP when the
    // UDP answer is truncated. The checked answer bytes, unchanged.
    asio::awaitable<Result<std::vector<uint8_t>>> exchangeDNS(std::span<const uint8_t> query,
                                                              const net::IPAddress& server, bool viaVPN,
                                                              const DNSQuestion& question);

    const DNSEnvironment& environment() const { return env_; }

private:
    asio::awaitable<void> serveDatagrams(std::shared_ptr<Connection> connection);
    bool ended() const { return env_.ended && env_.ended(); }
    std::shared_ptr<const PhysicalSettings> physical() const { return env_.physical ? env_.physical() : nullptr; }

    DNSEnvironment env_;
};

// An answer to `query` with its ID and question section, the response flag,
// recursion desired as asked, recursion available, `rcode`, and no records.
// Empty when the query does not parse.
std::vector<uint8_t> dnsFailure(std::span<const uint8_t> query, uint8_t rcode);

// The UDP answer limit a query asks for: 512, or its last OPT record's payload
// size clamped to 512..1232. 512 for a query that does not parse.
std::size_t udpAnswerLimit(std::span<const uint8_t> query);

}  // namespace zavo::engine
