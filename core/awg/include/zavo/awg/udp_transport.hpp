// What the tunnel device needs from its UDP side: sockets for both families
// on one port, batched receive and send, a socket mark, and (for the routing
// core's physical binding) access to the descriptors while open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zavo/awg/crypto.hpp"
#include "zavo/common/ip_address.hpp"

namespace zavo::awg {

struct ReceivedDatagram {
    MutableByteView buffer;  // capacity on input
    std::size_t size = 0;    // bytes received
    net::Endpoint source;
    // Non-zero when the kernel joined several datagrams from one source (UDP
    // receive offload): `size` bytes are back-to-back datagrams of this many
    // bytes each, the last one possibly shorter.
    std::size_t segmentSize = 0;
};

class UDPTransport {
public:
    virtual ~UDPTransport() = default;

    // Receives up to batch.size() datagrams without blocking: the count, 0
    // when none is waiting, -1 when the socket is gone.
    using ReceiveFunction = std::function<int(std::span<ReceivedDatagram> batch)>;
    struct Opened {
        std::vector<ReceiveFunction> receivers;
        uint16_t port = 0;  // the port actually bound
    };
    // Opens on `port` (0: any). `readable(i)` runs on the loop when receiver
    // i may have datagrams. Nothing when the sockets cannot be opened.
    virtual std::optional<Opened> open(uint16_t port, std::function<void(std::size_t)> readable) = 0;
    // Sends the datagrams, in order, to one endpoint.
    virtual bool send(std::span<const ByteView> datagrams, const net::Endpoint& to) = 0;
    // The same for transport data only: the transport may hand a run of
    // equal-sized datagrams to the kernel as one segmented send. Handshake
    // bursts (signature packets, junk, initiation) always go through send(),
    // one datagram per write, as a capture on this host shows them.
    virtual bool sendSegmentable(std::span<const ByteView> datagrams, const net::Endpoint& to) {
        return send(datagrams, to);
    }
    virtual void close() = 0;
    virtual std::size_t batchSize() const = 0;
    // The receive buffer each datagram slot needs (joined datagrams are larger).
    virtual std::size_t receiveBufferSize() const { return 16384; }
    virtual std::optional<net::Endpoint> parseEndpoint(std::string_view text) const {
        return net::Endpoint::parse(text);
    }
    virtual bool setMark(uint32_t mark) = 0;
    // -1 while closed or when that family is unavailable.
    virtual int ipv4Descriptor() const = 0;
    virtual int ipv6Descriptor() const = 0;
};

}  // namespace zavo::awg
