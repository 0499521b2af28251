// A relay's copy buffer is held only while data moves: a quiet flow gives it
// back, data brings it back, and nothing read is lost in between.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

#include "zavo/engine/connections.hpp"
#include "zavo/engine/socket_connection.hpp"

using namespace zavo::engine;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(CopyBuffer, QuietFlowHoldsNothingAndDataBringsTheBufferBack) {
    asio::io_context io;
    std::atomic<int64_t> held{0};
    std::vector<int64_t> seen;  // held bytes: while reading, while quiet, after the datagram
    std::string got;
    IOResult late{};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
        asio::ip::udp::socket near(executor, any), far(executor, any);
        near.connect(far.local_endpoint());
        far.connect(near.local_endpoint());
        auto source = makeDatagramConnection(std::move(near));
        bool done = false;
        asio::co_spawn(executor, [&, source]() -> asio::awaitable<void> {
            CopyBuffer buffer(4096, &held);
            for (int i = 0; i < 2; ++i) {
                auto [ec, n] = co_await buffer.read(*source, std::chrono::steady_clock::now() + 10s, 50ms);
                EXPECT_FALSE(ec) << ec.message();
                got.append(reinterpret_cast<const char*>(buffer.bytes(n).data()), n);
                seen.push_back(held);
            }
            buffer.grow(8192);
            seen.push_back(held);
            // Nothing more comes: the deadline ends the read, holding nothing.
            late = co_await buffer.read(*source, std::chrono::steady_clock::now() + 150ms, 50ms);
            seen.push_back(held);
            done = true;
        }, asio::detached);
        co_await sleepFor(20ms);
        seen.push_back(held);  // a new flow waits for its first data holding nothing
        co_await far.async_send(asio::buffer(std::string("one")), asio::use_awaitable);
        co_await sleepFor(200ms);
        seen.push_back(held);  // quiet since: given back while waiting
        co_await far.async_send(asio::buffer(std::string("two")), asio::use_awaitable);
        while (!done) co_await sleepFor(10ms);
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, "onetwo");
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 4096, 0, 4096, 8192, 0}));
    EXPECT_TRUE(late.first);
    EXPECT_EQ(late.second, 0u);
    EXPECT_EQ(held, 0);
}
