// The stack as asio code sees it, on the loop that owns the stack: a driver
// that services the stack's timers, stream and datagram connections over its
// endpoints, dials, and waiting for a link's outbound packets.
//
// Every operation must run on the stack's loop. Errors are std::error_codes of
// netstack::errorCategory() (below), so end of stream, an expired deadline
// and a local close are told apart.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "zavo/netstack/stack.hpp"

namespace zavo::netstack {

enum class Errc {
    endOfStream = 1,     // the peer finished sending (FIN), or a datagram flow ended
    deadlineExceeded,    // the read or write deadline passed
    closed,              // closed locally
    connectionReset,     // RST from the peer
    connectionRefused,   // RST in answer to our SYN
    connectionTimedOut,  // retransmissions exhausted
    aborted,             // the stack went away
    writeClosed,         // write after closeWrite()
    messageTooLong,      // datagram too large to send
    noRoute,             // no route or no local address for the destination
    sendFailed,          // link queue full (datagrams)
};
const std::error_category& errorCategory();
std::error_code make_error_code(Errc e);

using SteadyTime = std::chrono::steady_clock::time_point;

// Keeps a stack's timers serviced from one asio timer.
class StackDriver {
public:
    StackDriver(asio::any_io_executor executor, Stack& stack);
    ~StackDriver();
    StackDriver(const StackDriver&) = delete;
    StackDriver& operator=(const StackDriver&) = delete;
    void stop();

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
public:
    StreamConnection(asio::any_io_executor executor, std::shared_ptr<tcp::Endpoint> endpoint);
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Until the handshake completes (or fails).
    asio::awaitable<std::error_code> waitConnected();
    // At least one byte, or an error with 0 bytes.
    asio::awaitable<std::pair<std::error_code, std::size_t>> read(std::span<uint8_t> out);
    // Until read() would not wait, taking nothing: no error then; closed or
    // the read deadline passed: that error.
    asio::awaitable<std::error_code> waitReadable();
    // All of `data`, waiting for send-buffer space; on error, the bytes taken so far.
    asio::awaitable<std::pair<std::error_code, std::size_t>> write(std::span<const uint8_t> data);
    // nullopt = no deadline. A deadline that passes wakes a waiting operation.
    void setReadDeadline(std::optional<SteadyTime> deadline);
    void setWriteDeadline(std::optional<SteadyTime> deadline);
    void closeWrite();
    // Wakes waiting operations with Errc::closed; the endpoint then finishes
    // its closing handshake inside the stack.
    void close();
    bool isClosed() const;

    const FlowId& id() const;
    tcp::Endpoint& endpoint() { return *endpoint_; }

private:
    class Waiter;
    std::shared_ptr<tcp::Endpoint> endpoint_;
    std::shared_ptr<Waiter> waiter_;
};

class DatagramConnection : public std::enable_shared_from_this<DatagramConnection> {
public:
    DatagramConnection(asio::any_io_executor executor, std::shared_ptr<udp::Endpoint> endpoint);
    ~DatagramConnection();
    DatagramConnection(const DatagramConnection&) = delete;
    DatagramConnection& operator=(const DatagramConnection&) = delete;

    // One datagram (truncated to out.size()).
    asio::awaitable<std::pair<std::error_code, std::size_t>> read(std::span<uint8_t> out);
    // As StreamConnection::waitReadable.
    asio::awaitable<std::error_code> waitReadable();
    // One datagram to the connected peer.
    asio::awaitable<std::pair<std::error_code, std::size_t>> write(std::span<const uint8_t> data);
    void setReadDeadline(std::optional<SteadyTime> deadline);
    void setWriteDeadline(std::optional<SteadyTime> deadline);
    void close();
    bool isClosed() const;
    const FlowId& id() const;

private:
    class Waiter;
    std::shared_ptr<udp::Endpoint> endpoint_;
    std::shared_ptr<Waiter> waiter_;
};

// TCP active open through the stack's routes; completes when the handshake
// does, fails at `deadline` with Errc::deadlineExceeded.
asio::awaitable<std::pair<std::error_code, std::shared_ptr<StreamConnection>>> dialTCP(
    asio::any_io_executor executor, Stack& stack, FullAddress remote, std::optional<SteadyTime> deadline);
// A connected UDP socket; immediate.
std::pair<std::error_code, std::shared_ptr<DatagramConnection>> dialUDP(asio::any_io_executor executor,
                                                                         Stack& stack, FullAddress remote);

// Waits for a link's outbound packets on the loop.
class OutboundReader {
public:
    OutboundReader(asio::any_io_executor executor, LinkEndpoint& link);
    ~OutboundReader();
    // The next packet; nullopt once the link is closed or cancel() was called.
    asio::awaitable<std::optional<Packet>> next();
    void cancel();

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zavo::netstack

template <>
struct std::is_error_code_enum<zavo::netstack::Errc> : std::true_type {};
