// A user-space TCP/IP stack: one instance per role (the application side
// terminating every flow, the VPN side originating flows into the tunnel),
// any number per process, each owned by one loop.
//
// Data flow: LinkEndpoint::injectInbound → NIC → IPv4/IPv6 input (checks,
// reassembly) → ICMP echo (local delivery) | UDP demux → endpoint or UDP
// forwarder | TCP demux → endpoint, or TCP forwarder for a new SYN, or a RST.
// Output: tcp/udp endpoint → IP output (route → NIC 1) → link's outbound queue.
// Time: the owner calls advance() whenever nextDeadline() has passed (the
// timers' wakeup callback says when it moved earlier).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/netstack/base.hpp"
#include "zavo/netstack/link_endpoint.hpp"
#include "zavo/netstack/tcp/endpoint.hpp"
#include "zavo/netstack/timer_queue.hpp"
#include "zavo/netstack/udp/endpoint.hpp"

namespace zavo::netstack {

struct StackOptions {
    bool ipv4 = true;
    bool ipv6 = true;
    bool tcp = true;
    bool udp = true;
    bool icmp = false;           // echo replies for local addresses
    bool localDelivery = false;  // packets to our own addresses stay inside the stack
    tcp::Config tcpConfig;
    const Clock* clock = nullptr;  // SystemClock::shared() when null
    uint64_t seed = 0;             // ISN secret and ephemeral ports; 0 = random
    // Reassembly bounds: bytes held across all partial datagrams, and how long
    // one may wait for its missing fragments.
    std::size_t reassemblyMemory = 4u << 20;
    Duration reassemblyTimeout = std::chrono::seconds(30);
};

struct Route {
    Address destination;
    uint8_t prefixLength = 0;
    int nic = 1;
};

// Counters of packets the stack refused; never reset.
struct StackStats {
    uint64_t malformed = 0;          // failed a header check or checksum
    uint64_t unknownProtocol = 0;    // network or transport protocol not enabled
    uint64_t notForUs = 0;           // destination not ours (NIC not promiscuous)
    uint64_t noRoute = 0;
    uint64_t linkDropped = 0;        // outbound queue full
    uint64_t reassemblyDropped = 0;  // fragments dropped: memory bound, time-out, overlap
    uint64_t tcpResetsSent = 0;
    uint64_t tcpForwarderIgnored = 0;  // SYNs ignored: in-flight limit reached
    uint64_t udpNoEndpoint = 0;
    uint64_t icmpEchoReplies = 0;
};

// A connection attempt the TCP forwarder holds until the handler decides.
class TCPForwarderRequest {
public:
    virtual ~TCPForwarderRequest() = default;
    // local = the destination the peer dialled, remote = the peer.
    virtual const FlowId& id() const = 0;
    // Creates the endpoint from the held SYN and answers it with a SYN-ACK;
    // the handshake then completes as the peer's ACK arrives (the endpoint
    // reports event::kConnected). Nullptr when the stack was closed or the
    // request already completed.
    virtual std::shared_ptr<tcp::Endpoint> createEndpoint() = 0;
    // Ends the request, with a RST to the peer when `reset` and no endpoint
    // was created; frees its in-flight slot. Idempotent; the destructor
    // completes without a reset.
    virtual void complete(bool reset) = 0;
};

// Called on the packet path, for a new SYN; must not block (start a
// coroutine). Holding the request keeps its in-flight slot.
using TCPForwarderHandler = std::function<void(std::shared_ptr<TCPForwarderRequest>)>;

class UDPForwarderRequest {
public:
    virtual ~UDPForwarderRequest() = default;
    virtual const FlowId& id() const = 0;
    // The endpoint for this flow; the datagram that triggered the request is
    // its first queued datagram. Nullptr when it cannot be created.
    virtual std::shared_ptr<udp::Endpoint> createEndpoint() = 0;
};

// Called synchronously on the packet path for the first datagram of a flow
// no endpoint matches. Without an endpoint the datagram is dropped.
using UDPForwarderHandler = std::function<void(UDPForwarderRequest&)>;

class Stack {
public:
    explicit Stack(StackOptions options = {});
    ~Stack();  // close()
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // NIC `id` on `link` (the link must outlive the stack or be closed
    // after it). False when the id is taken or the stack is closed.
    bool createNIC(int id, LinkEndpoint& link);
    bool setPromiscuousMode(int nic, bool enabled);  // accept every destination
    bool setSpoofing(int nic, bool enabled);         // send from any source
    // Prefix length must be 32 for IPv4 or 128 for IPv6.
    bool addAddress(int nic, const Address& address, uint8_t prefixLength);
    void setRouteTable(std::vector<Route> routes);
    void setSACKEnabled(bool enabled);

    // Default handlers for TCP and UDP packets no endpoint matches.
    void setTCPForwarder(std::size_t maxInFlight, TCPForwarderHandler handler);
    void setUDPForwarder(UDPForwarderHandler handler);

    // Active opens through the routes: the local address is one of the
    // stack's addresses of the remote's family, the port an ephemeral one.
    // Nullptr when there is no route or no local address of that family.
    std::shared_ptr<tcp::Endpoint> connectTCP(const FullAddress& remote);
    std::shared_ptr<udp::Endpoint> connectUDP(const FullAddress& remote);

    // Time.
    TimerQueue& timers();
    std::optional<Instant> nextDeadline() const;
    void advance();  // fire timers due at clock now
    Instant now() const;

    // Aborts every endpoint (their observers hear event::kClosed), drops
    // forwarder requests, detaches the NICs. Idempotent.
    void close();
    bool closed() const;

    const StackStats& stats() const;
    std::size_t tcpEndpointCount() const;
    std::size_t udpEndpointCount() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::netstack
