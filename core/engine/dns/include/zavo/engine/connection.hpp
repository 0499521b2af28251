// What the engine's flows and its DNS service see of any connection: one
// side of a relayed flow, whether it lives in a user-space stack or is a
// socket on the physical network. Everything runs on the engine's loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace zavo::engine {

using SteadyTime = std::chrono::steady_clock::time_point;
using IOResult = std::pair<std::error_code, std::size_t>;

class Connection {
public:
    virtual ~Connection() = default;
    // Stream: at least one byte. Datagram: one datagram. An error (end of
    // stream, an expired deadline, a local close) comes with 0 bytes.
    virtual asio::awaitable<IOResult> read(std::span<uint8_t> out) = 0;
    // Until a read would not wait (data, the end, an error), taking nothing,
    // so that a copier can wait for a quiet flow holding no buffer; honours
    // the read deadline. A connection that cannot tell answers at once.
    virtual asio::awaitable<std::error_code> waitReadable() { co_return std::error_code{}; }
    // Stream: all of `data` or an error. Datagram: one datagram.
    virtual asio::awaitable<IOResult> write(std::span<const uint8_t> data) = 0;
    // nullopt: no deadline.
    virtual void setReadDeadline(std::optional<SteadyTime> deadline) = 0;
    virtual void setWriteDeadline(std::optional<SteadyTime> deadline) = 0;
    // Half-close of a stream; false where the connection has none (datagrams).
    virtual bool closeWrite() = 0;
    // Idempotent; wakes pending reads and writes.
    virtual void close() = 0;
};

enum class Network { tcp, udp };

struct DialOutcome {
    std::shared_ptr<Connection> connection;  // null on failure
    std::string error;
};

// The engine's dial: via the VPN-side stack or the physical network, failing
// at `deadline`.
using DialFunction = std::function<asio::awaitable<DialOutcome>(Network network, asio::ip::address address,
                                                                uint16_t port, bool viaVPN, SteadyTime deadline)>;

}  // namespace zavo::engine
