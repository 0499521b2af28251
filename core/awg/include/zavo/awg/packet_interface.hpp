// What the tunnel device needs from the side that carries inner IP packets:
// the TUN device in raw mode, or the in-process network stack in router mode.
// Everything runs on the owner's event loop; read() never blocks.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "zavo/awg/crypto.hpp"

namespace zavo::awg {

class PacketInterface {
public:
    virtual ~PacketInterface() = default;

    // Reads up to buffers.size() outbound packets; packet i goes to
    // buffers[i] at `offset` and its length to sizes[i]. Returns the count,
    // 0 when nothing is ready now, -1 once the interface is closed.
    virtual int read(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset) = 0;
    // Writes inbound packets that start at `offset` in each buffer (the bytes
    // before it are the interface's to use, e.g. for a header). Returns the
    // count written, -1 on a closed interface.
    virtual int write(std::span<const MutableByteView> packets, std::size_t offset) = 0;
    virtual std::size_t mtu() const = 0;
    virtual std::size_t batchSize() const = 0;
    // `readable` runs on the loop whenever read() may return packets; `up`
    // runs once, when the interface is up.
    virtual void start(std::function<void()> readable, std::function<void()> up) = 0;
    virtual void close() = 0;
};

}  // namespace zavo::awg
