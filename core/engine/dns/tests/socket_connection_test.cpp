// Socket-backed connections: deadlines, close waking a pending read, dial
// failures.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "canned_upstream.hpp"
#include "zavo/engine/socket_connection.hpp"

namespace zavo::engine {
namespace {

using namespace std::chrono_literals;

// Nothing is ever sent from b, so the deadline is the only thing that can end this read.
TEST(SocketConnection, ReadDeadlineEndsAWaitingRead) {
    asio::io_context io;
    IOResult result;
    std::chrono::steady_clock::duration waited{};
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port for each socket, which is why b's real port is
        // asked for below.
        const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
        asio::ip::udp::socket a(executor, any), b(executor, any);
        a.connect(b.local_endpoint());
        auto connection = makeDatagramConnection(std::move(a));
        const auto start = std::chrono::steady_clock::now();
        // The deadline is an absolute time taken from the same start as the measurement, so a read
        // that ends early shows up as less than 50 ms. There is no upper bound, so a slow machine
        // does not fail the test.
        connection->setReadDeadline(start + 50ms);
        uint8_t buffer[16];
        result = co_await connection->read(buffer);
        waited = std::chrono::steady_clock::now() - start;
    });
    EXPECT_EQ(result.first, asio::error::timed_out);
    EXPECT_EQ(result.second, 0u);
    EXPECT_GE(waited, 50ms);
}

TEST(SocketConnection, CloseWakesAPendingStreamRead) {
    asio::io_context io;
    // The count starts at 1 and the error starts empty, so both checks at the end fail if the read
    // never stores a result.
    IOResult result{{}, 1};
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        // The dial can finish before async_accept is called, because the acceptor is already
        // listening and the system completes the handshake by itself.
        const auto dialed = co_await dialSocket(Network::tcp, asio::ip::make_address("127.0.0.1"),
                                                acceptor.local_endpoint().port(),
                                                std::chrono::steady_clock::now() + 5s);
        EXPECT_TRUE(dialed.connection) << dialed.error;
        // ASSERT macros leave with a plain return, which a coroutine does not allow, hence the
        // EXPECT followed by co_return.
        if (!dialed.connection) co_return;
        // The peer stays in scope and sends nothing, so the read can end neither with data nor
        // with an end of stream.
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        asio::steady_timer later(executor, 10ms);
        // The 10 ms give the read time to start and suspend first. The handler holds its own
        // reference to the connection.
        later.async_wait([c = dialed.connection](std::error_code) { c->close(); });
        uint8_t buffer[16];
        result = co_await dialed.connection->read(buffer);
    });
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, 0u);
}

TEST(SocketConnection, DialFailures) {
    asio::io_context io;
    DialOutcome refused, late;
    testing::runTask(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        uint16_t closedPort = 0;
        {
            asio::ip::tcp::acceptor probe(executor, {asio::ip::make_address("127.0.0.1"), 0});
            // The probe closes at the end of this block, which leaves a port number with no
            // listener behind it.
            closedPort = probe.local_endpoint().port();
        }
        refused = co_await dialSocket(Network::tcp, asio::ip::make_address("127.0.0.1"), closedPort,
                                      std::chrono::steady_clock::now() + 5s);
        // The same closed port with a deadline one second in the past must report the timeout, not
        // the refusal.
        late = co_await dialSocket(Network::tcp, asio::ip::make_address("127.0.0.1"), closedPort,
                                   std::chrono::steady_clock::now() - 1s);
    });
    EXPECT_FALSE(refused.connection);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_FALSE(late.connection);
    EXPECT_EQ(late.error, "i/o timeout");
}

}  // namespace
}  // namespace zavo::engine
