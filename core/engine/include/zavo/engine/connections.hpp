// The Connection interface over each kind of connection a flow uses: the
// user-space stacks' stream and datagram adapters, and direct sockets on the
// physical network. All on the engine's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "zavo/engine/connection.hpp"
#include "zavo/engine/direct_dial.hpp"
#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::engine {

std::shared_ptr<Connection> wrapStream(std::shared_ptr<netstack::StreamConnection> connection);
std::shared_ptr<Connection> wrapDatagram(std::shared_ptr<netstack::DatagramConnection> connection);
std::shared_ptr<Connection> wrapDirect(std::shared_ptr<DirectConnection> connection);

// A relay's copy buffer, held only while data moves: thousands of flows sit
// open and quiet (kept-alive connections, idle QUIC), and two buffers each
// would be most of the core's memory. A flow with nothing to read for `quiet`
// gives the buffer back and waits for data holding nothing; it is made anew,
// at its first size, when data is there.
class CopyBuffer {
public:
    // `held` (optional) counts the bytes all buffers hold.
    CopyBuffer(std::size_t size, std::atomic<int64_t>* held = nullptr) : first_(size), held_(held) {}
    ~CopyBuffer() { release(); }
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;

    // One read of `source` into the buffer, failing at `deadline` as reads do.
    asio::awaitable<IOResult> read(Connection& source, SteadyTime deadline, std::chrono::steady_clock::duration quiet);
    std::span<const uint8_t> bytes(std::size_t n) const { return {bytes_.get(), n}; }
    std::size_t size() const { return size_; }
    // A larger buffer for the next read (what it held was written out).
    void grow(std::size_t size);

private:
    void acquire(std::size_t size);
    void release();

    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t size_ = 0;
    bool lastFull_ = false;
    std::size_t first_;
    std::atomic<int64_t>* held_;
};

}  // namespace zavo::engine
