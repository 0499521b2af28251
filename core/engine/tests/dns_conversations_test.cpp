// The DNS conversations' own budget: no flow slot, and the conversation idle
// the longest makes room for a new one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <vector>

#include "zavo/engine/dns_conversations.hpp"

using namespace zavo::engine;

namespace {

// A query is always waiting; closing makes reads fail.
struct FakeConnection : Connection {
    bool closed = false;
    asio::awaitable<IOResult> read(std::span<uint8_t>) override {
        co_return closed ? IOResult{std::make_error_code(std::errc::bad_file_descriptor), 0} : IOResult{{}, 1};
    }
    asio::awaitable<IOResult> write(std::span<const uint8_t> data) override { co_return IOResult{{}, data.size()}; }
    void setReadDeadline(std::optional<SteadyTime>) override {}
    void setWriteDeadline(std::optional<SteadyTime>) override {}
    bool closeWrite() override { return false; }
    void close() override { closed = true; }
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
    loop.run();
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
