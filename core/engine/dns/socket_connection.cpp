/*
 * Wraps connected asio sockets as Connection objects and dials new ones. One class template serves
 * TCP and UDP, choosing the asio call at compile time. Reads, writes and readiness waits go
 * through a shared helper that races them against a timer and turns the outcome into an error code
 * and byte count. Dialing runs a similar race for the TCP handshake, then hands the socket to a
 * factory function, so the connection owns it from there on.
 */
#include "zavo/engine/socket_connection.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <tuple>
#include <type_traits>
#include <variant>

namespace zavo::engine {

namespace {

// With this token asio hands errors back as values instead of throwing, which lets a failed
// operation end a race just as a successful one does.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `operation` (an awaitable of tuple<error_code, size_t>) until it
// completes or `deadline` passes; the loser is cancelled.
template <typename Operation>
asio::awaitable<IOResult> raceDeadline(Operation operation, const std::optional<SteadyTime>& deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline) {
        auto [ec, n] = co_await std::move(operation);
        co_return IOResult{ec, n};
    }
    // An expired deadline fails at once, without starting the operation, even if data is already
    // waiting.
    if (*deadline <= std::chrono::steady_clock::now()) co_return IOResult{asio::error::timed_out, 0};
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // The || operator cancels the slower side and resumes when both have ended. Index 0 is the
    // operation, index 1 the timer, and a win by the timer is reported with a count of 0.
    auto outcome = co_await (std::move(operation) || timer.async_wait(kAsTuple));
    if (outcome.index() == 1) co_return IOResult{asio::error::timed_out, 0};
    auto [ec, n] = std::get<0>(outcome);
    co_return IOResult{ec, n};
}

// Both deadlines start empty, which means no time limit until a setter is called.
template <typename Socket>
class SocketConnection final : public Connection {
public:
    static constexpr bool kStream = std::is_same_v<Socket, asio::ip::tcp::socket>;

    explicit SocketConnection(Socket socket) : socket_(std::move(socket)) {}
    ~SocketConnection() override { close(); }

    asio::awaitable<IOResult> read(std::span<uint8_t> out) override {
        if constexpr (kStream) {
            // Completes as soon as some bytes are there, so a stream reader must loop until it has
            // a whole message.
            co_return co_await raceDeadline(socket_.async_read_some(asio::buffer(out.data(), out.size()), kAsTuple), readDeadline_);
        } else {
            // Takes one datagram; what does not fit in `out` is lost.
            co_return co_await raceDeadline(socket_.async_receive(asio::buffer(out.data(), out.size()), kAsTuple), readDeadline_);
        }
    }

    asio::awaitable<std::error_code> waitReadable() override {
        // The wait yields just an error code, so a zero count is added to give raceDeadline the
        // tuple it unpacks.
        auto wait = [](Socket& socket) -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
            auto [ec] = co_await socket.async_wait(Socket::wait_read, kAsTuple);
            co_return std::tuple{ec, std::size_t{0}};
        };
        const IOResult result = co_await raceDeadline(wait(socket_), readDeadline_);
        co_return result.first;
    }

    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override {
        if constexpr (kStream) {
            // async_write repeats partial sends until all of `data` is out or an error occurs.
            co_return co_await raceDeadline(asio::async_write(socket_, asio::buffer(data.data(), data.size()), kAsTuple), writeDeadline_);
        } else {
            co_return co_await raceDeadline(socket_.async_send(asio::buffer(data.data(), data.size()), kAsTuple), writeDeadline_);
        }
    }

    void setReadDeadline(std::optional<SteadyTime> deadline) override { readDeadline_ = deadline; }
    void setWriteDeadline(std::optional<SteadyTime> deadline) override { writeDeadline_ = deadline; }

    // Half-closes TCP: the peer sees end of stream while reads here go on. UDP has no such state,
    // hence false.
    bool closeWrite() override {
        if constexpr (kStream) {
            std::error_code ec;
            socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            return !ec;
        } else {
            return false;
        }
    }

    // Pending operations on the socket end with an error. Closing again has no effect, so the
    // destructor may follow an explicit close.
    void close() override {
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    Socket socket_;
    std::optional<SteadyTime> readDeadline_;
    std::optional<SteadyTime> writeDeadline_;
};

}  // namespace

std::shared_ptr<Connection> makeStreamConnection(asio::ip::tcp::socket socket) {
    return std::make_shared<SocketConnection<asio::ip::tcp::socket>>(std::move(socket));
}

std::shared_ptr<Connection> makeDatagramConnection(asio::ip::udp::socket socket) {
    return std::make_shared<SocketConnection<asio::ip::udp::socket>>(std::move(socket));
}

asio::awaitable<DialOutcome> dialSocket(Network network, asio::ip::address address, uint16_t port,
                                        SteadyTime deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    std::error_code ec;
    if (network == Network::udp) {
        asio::ip::udp::socket socket(executor);
        const asio::ip::udp::endpoint target(address, port);
        // The address family decides between an IPv4 and an IPv6 socket.
        socket.open(target.protocol(), ec);
        // Connecting UDP just fixes the peer and sends nothing, so the deadline plays no part in
        // this branch.
        if (!ec) socket.connect(target, ec);
        if (ec) co_return DialOutcome{nullptr, ec.message()};
        co_return DialOutcome{makeDatagramConnection(std::move(socket)), {}};
    }
    asio::ip::tcp::socket socket(executor);
    const asio::ip::tcp::endpoint target(address, port);
    socket.open(target.protocol(), ec);
    if (ec) co_return DialOutcome{nullptr, ec.message()};
    if (deadline <= std::chrono::steady_clock::now()) co_return DialOutcome{nullptr, "i/o timeout"};
    asio::steady_timer timer(executor, deadline);
    auto outcome = co_await (socket.async_connect(target, kAsTuple) || timer.async_wait(kAsTuple));
    // The unfinished socket is a local and closes on return.
    if (outcome.index() == 1) co_return DialOutcome{nullptr, "i/o timeout"};
    if (const auto [connectError] = std::get<0>(outcome); connectError) {
        co_return DialOutcome{nullptr, connectError.message()};
    }
    co_return DialOutcome{makeStreamConnection(std::move(socket)), {}};
}

}  // namespace zavo::engine
