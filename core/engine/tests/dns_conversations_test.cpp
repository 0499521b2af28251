// The DNS conversations' own budget: no flow slot, and the conversation idle
// the longest makes room for a new one, answered ones before those with a
// query outstanding.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <climits>
#include <optional>
#include <vector>

#include "zavo/engine/dns_conversations.hpp"

using namespace zavo::engine;

namespace {

// `queries` queries are waiting (as many as wanted by default), after that a
// read waits for one that never comes; closing makes reads fail.
struct FakeConnection : Connection {
    bool closed = false;
    int queries = INT_MAX;
    std::optional<asio::steady_timer> never;
    asio::awaitable<IOResult> read(std::span<uint8_t>) override {
        if (!closed && queries == 0) {
            never.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (closed) co_return IOResult{std::make_error_code(std::errc::bad_file_descriptor), 0};
        --queries;
        co_return IOResult{{}, 1};
    }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override { co_return IOResult{{}, data.size()}; }
    void setReadDeadline(std::optional<SteadyTime>) override {}
    void setWriteDeadline(std::optional<SteadyTime>) override {}
    bool closeWrite() override { return false; }
    void close() override {
        closed = true;
        if (never) never->cancel();
    }
};

void readOnce(asio::io_context& loop, const std::shared_ptr<Connection>& c) {
    asio::co_spawn(
        loop,
        [c]() -> asio::awaitable<void> {
            uint8_t byte = 0;
            co_await c->read(std::span<uint8_t>(&byte, 1));
        },
        asio::detached);
    loop.restart();
    loop.poll();  // a read that waits for a query stays suspended
}

}  // namespace

TEST(DNSConversations, TheOneIdleTheLongestMakesRoom) {
    asio::io_context loop;
    auto conversations = std::make_shared<DNSConversations>(3);
    std::vector<std::shared_ptr<FakeConnection>> inner;
    std::vector<std::shared_ptr<Connection>> served;
    for (int i = 0; i < 3; ++i) {
        inner.push_back(std::make_shared<FakeConnection>());
        served.push_back(conversations->open(inner.back()));
    }
    EXPECT_EQ(conversations->size(), 3u);
    readOnce(loop, served[0]);  // a query on the first: now the second is idle the longest

    inner.push_back(std::make_shared<FakeConnection>());
    served.push_back(conversations->open(inner.back()));
    EXPECT_EQ(conversations->size(), 3u);
    EXPECT_EQ(conversations->evicted(), 1u);
    EXPECT_FALSE(inner[0]->closed);
    EXPECT_TRUE(inner[1]->closed);
    EXPECT_FALSE(inner[2]->closed);

    // A conversation that ends (closed, or its last handle gone) frees its place.
    served[2]->close();
    EXPECT_EQ(conversations->size(), 2u);
    served[3].reset();
    EXPECT_EQ(conversations->size(), 1u);
    EXPECT_EQ(conversations->evicted(), 1u);
}

TEST(DNSConversations, AnAnsweredConversationGoesBeforeOneWithItsAnswerPending) {
    asio::io_context loop;
    auto conversations = std::make_shared<DNSConversations>(3);
    std::vector<std::shared_ptr<FakeConnection>> inner;
    std::vector<std::shared_ptr<Connection>> served;
    auto open = [&] {
        inner.push_back(std::make_shared<FakeConnection>());
        served.push_back(conversations->open(inner.back()));
    };
    for (int i = 0; i < 3; ++i) open();
    // 1 and 2 have a query each that is being looked up.
    readOnce(loop, served[1]);
    readOnce(loop, served[2]);
    // 0 had its query answered most recently and waits for the next one.
    inner[0]->queries = 1;
    readOnce(loop, served[0]);
    readOnce(loop, served[0]);
    EXPECT_FALSE(inner[0]->closed);

    open();  // room from the answered one, though the others are older
    EXPECT_TRUE(inner[0]->closed);
    EXPECT_FALSE(inner[1]->closed);
    EXPECT_FALSE(inner[2]->closed);
    // Every one left has a query outstanding: the oldest of them goes.
    open();
    EXPECT_TRUE(inner[1]->closed);
    EXPECT_FALSE(inner[2]->closed);
    EXPECT_EQ(conversations->size(), 3u);
    EXPECT_EQ(conversations->evicted(), 2u);
    for (auto& c : inner) c->close();  // the read still waiting ends
    loop.restart();
    loop.run();
}

TEST(DNSConversations, ABurstOf5000LookupsStaysWithinTheBudget) {
    auto conversations = std::make_shared<DNSConversations>();
    EXPECT_EQ(conversations->budget(), 1024u);
    std::vector<std::shared_ptr<FakeConnection>> inner;
    std::vector<std::shared_ptr<Connection>> served;
    for (int i = 0; i < 5000; ++i) {
        inner.push_back(std::make_shared<FakeConnection>());
        served.push_back(conversations->open(inner.back()));
    }
    EXPECT_EQ(conversations->size(), 1024u);
    EXPECT_EQ(conversations->evicted(), 5000u - 1024u);
    std::size_t open = 0;
    for (const auto& c : inner) open += c->closed ? 0 : 1;
    EXPECT_EQ(open, 1024u);
    EXPECT_FALSE(inner.back()->closed);  // the newest ones stay
    EXPECT_TRUE(inner.front()->closed);
    conversations.reset();
    served.clear();  // conversations outliving their registry are harmless
}

// Datagrams are read while earlier queries are still looked up: such a
// conversation counts as answered only once it wrote an answer to each.
TEST(DNSConversations, ADatagramFlowIsAnsweredOnlyWhenEveryQueryIs) {
    asio::io_context loop;
    auto conversations = std::make_shared<DNSConversations>(2);
    auto pending = std::make_shared<FakeConnection>();
    auto answered = std::make_shared<FakeConnection>();
    auto flow = conversations->open(pending, true);
    auto older = conversations->open(answered, true);
    // The flow has two queries read and one answer written, then waits for more.
    pending->queries = 2;
    readOnce(loop, flow);
    readOnce(loop, flow);
    auto write = [&](const std::shared_ptr<Connection>& c) {
        asio::co_spawn(loop, [c]() -> asio::awaitable<void> {
            const uint8_t byte = 0;
            co_await c->write(std::span<const uint8_t>(&byte, 1));
        }, asio::detached);
        loop.restart();
        loop.poll();
    };
    write(flow);
    readOnce(loop, flow);
    // The other had its one query answered.
    answered->queries = 1;
    readOnce(loop, older);
    write(older);
    readOnce(loop, older);

    auto third = std::make_shared<FakeConnection>();
    auto opened = conversations->open(third, true);
    EXPECT_FALSE(pending->closed) << "a query of it is still being looked up";
    EXPECT_TRUE(answered->closed);
    for (auto& c : {pending, third}) c->close();
}
