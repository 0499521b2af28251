// The stack's state and the seams between its files.
//
// Inbound: nic.cpp takes a packet from a link → ipv4.cpp / ipv6.cpp check it,
// reassemble fragments (reassembly.cpp) → transport() hands it to icmp.cpp,
// udp.cpp or tcp_demux.cpp. Outbound: endpoints call sendTransport()
// (ip_output.cpp), which routes (routes.cpp), builds the IP header, fragments
// UDP/ICMP if needed and queues on the link, or keeps packets for our own
// addresses on the local-delivery queue. Everything runs on the owner's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "stack/isn.hpp"
#include "stack/reassembly.hpp"
#include "zavo/netstack/stack.hpp"
#include "zavo/wire/checksum.hpp"

namespace zavo::netstack {

class UDPEndpointImpl;
class TCPForwarderRequestImpl;

struct NIC {
    int id = 0;
    LinkEndpoint* link = nullptr;
    bool promiscuous = false;
    bool spoofing = false;
    std::vector<Address> addresses;

    bool owns(const Address& a) const;
};

// One transport datagram about to leave: its addresses, protocol, size, and
// how to write it once the IP header is in place.
struct TransportOut {
    Address source;
    Address destination;
    uint8_t protocol = 0;
    std::size_t length = 0;
    bool fragmentable = false;  // UDP and ICMP; TCP is sized by its MSS instead
    bool dontFragment = false;
    std::function<bool(wire::MutableBytes out, const wire::PseudoHeader& pseudo)> emit;
};

class Stack::Impl final : public tcp::Host {
public:
    explicit Impl(StackOptions options);
    ~Impl() override;

    // tcp::Host
    Instant now() const override { return clock_->now(); }
    TimerQueue& timers() override { return timers_; }
    bool output(const FlowId& id, const wire::TCPRepr& segment) override;
    uint32_t initialSequence(const FlowId& id) override;
    uint16_t maxSegmentSize(const FlowId& id) const override;
    void released(tcp::Endpoint& endpoint) override;

    // stack.cpp
    void close();
    void advance();
    void collectReleased();

    // nic.cpp
    bool createNIC(int id, LinkEndpoint& link);
    NIC* nic(int id);
    const NIC* ownerOf(const Address& address) const;
    void inbound(int nicId, uint16_t protocol, Packet&& packet, bool tcpChecksumTrusted = false);
    void deliverLocally(int nicId, Packet&& packet);
    void drainLocal();
    bool accepts(const NIC& nic, const Address& destination) const;

    // routes.cpp
    const NIC* route(const Address& destination) const;
    std::optional<Address> localAddressFor(const Address& remote);

    // ipv4.cpp / ipv6.cpp
    void inputIPv4(NIC& nic, wire::Bytes packet);
    void inputIPv6(NIC& nic, wire::Bytes packet);
    void transport(const Address& source, const Address& destination, uint8_t protocol, wire::Bytes payload);

    // ip_output.cpp
    bool sendTransport(const TransportOut& out);
    bool queuePacket(const NIC& nic, const Address& destination, Packet&& packet);

    // icmp.cpp
    // ICMPv4 or ICMPv6 by the destination's family.
    void inputEchoRequest(const Address& source, const Address& destination, wire::Bytes message);

    // udp.cpp
    void inputUDP(const Address& source, const Address& destination, wire::Bytes datagram);
    std::shared_ptr<udp::Endpoint> connectUDP(const FullAddress& remote);
    std::shared_ptr<UDPEndpointImpl> makeUDPEndpoint(const FlowId& id);
    void unregisterUDP(UDPEndpointImpl& endpoint);
    bool sendUDP(const FlowId& id, wire::Bytes payload);

    // tcp_demux.cpp
    void inputTCP(const Address& source, const Address& destination, wire::Bytes segment);
    std::shared_ptr<tcp::Endpoint> connectTCP(const FullAddress& remote);
    void registerTCP(const std::shared_ptr<tcp::Endpoint>& endpoint);
    bool sendReset(const FlowId& id, const wire::TCPRepr& incoming);

    // forwarders.cpp
    void offerSYN(const FlowId& id, const wire::TCPRepr& syn);
    std::shared_ptr<tcp::Endpoint> acceptForwarded(TCPForwarderRequestImpl& request);
    void completeForwarded(TCPForwarderRequestImpl& request, bool reset);

    // Ephemeral ports (routes.cpp): random start, skipping ports in use on
    // that local address by the protocol. Nullopt when all are taken.
    std::optional<uint16_t> ephemeralPort(const std::map<FullAddress, int>& inUse, const Address& local);

    StackOptions options_;
    const Clock* clock_;
    bool closed_ = false;
    // The packet being handled came with a TCP checksum its owner computed.
    bool tcpChecksumTrusted_ = false;
    StackStats stats_;
    // Declared before everything that owns timers, so it outlives them.
    TimerQueue timers_;
    std::mt19937_64 random_;
    ISNGenerator isn_;
    uint16_t nextIPv4Id_ = 0;
    uint32_t nextIPv6Id_ = 0;

    std::map<int, std::unique_ptr<NIC>> nics_;
    std::vector<Route> routes_;
    Reassembler reassembler_;

    // Packets to our own addresses wait here for the next advance(), so an
    // endpoint sending to another never re-enters either one synchronously.
    std::deque<std::pair<int, Packet>> local_;
    TimerQueue::Timer localTimer_;

    std::unordered_map<FlowId, std::shared_ptr<tcp::Endpoint>, FlowIdHash> tcp_;
    std::map<FullAddress, int> tcpPorts_;
    // Endpoints that called released() while possibly still on the call
    // stack; freed once control is back at the top.
    std::vector<std::shared_ptr<tcp::Endpoint>> releasedTCP_;
    int depth_ = 0;

    std::unordered_map<FlowId, UDPEndpointImpl*, FlowIdHash> udp_;
    std::map<FullAddress, int> udpPorts_;

    std::size_t tcpMaxInFlight_ = 0;
    TCPForwarderHandler tcpForwarder_;
    std::unordered_map<FlowId, TCPForwarderRequestImpl*, FlowIdHash> pending_;
    UDPForwarderHandler udpForwarder_;
};

// Keeps depth_ so work deferred until "back at the top" runs only there.
class EntryGuard {
public:
    explicit EntryGuard(Stack::Impl& impl) : impl_(impl) { ++impl_.depth_; }
    ~EntryGuard() {
        if (--impl_.depth_ == 0) impl_.collectReleased();
    }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;

private:
    Stack::Impl& impl_;
};

}  // namespace zavo::netstack
