/*
 * Checks which tokens a routing lease accepts and how a runtime token prints. A lease belongs to
 * the first token that acquires it, and that same token has to release it before another can get
 * in. The cases cover one thread, eight racing threads, and the text form of the token.
 */
#include "zavo/common/routing_runtime_lease.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zavo {
namespace {

TEST(RoutingRuntimeLease, FirstOwnerKeepsItUntilItReleases) {
    RoutingRuntimeLease lease;
    const auto a = RuntimeToken::random();
    const auto b = RuntimeToken::random();
    ASSERT_NE(a, b);
    EXPECT_TRUE(lease.acquire(a));
    // Acquiring again is idempotent for the owner, and the one release further down still frees
    // the lease.
    EXPECT_TRUE(lease.acquire(a));  // again by the same owner
    EXPECT_FALSE(lease.acquire(b));
    lease.release(b);  // not the owner: nothing changes
    EXPECT_EQ(lease.owner(), a);
    EXPECT_FALSE(lease.acquire(b));
    lease.release(a);
    EXPECT_FALSE(lease.owner().has_value());
    EXPECT_TRUE(lease.acquire(b));
}

TEST(RoutingRuntimeLease, ExactlyOneOfManyConcurrentAcquirersWins) {
    RoutingRuntimeLease lease;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const auto token = RuntimeToken::random();
            // The winner never releases, so a late thread cannot win a second time and the count
            // stays exact.
            if (lease.acquire(token)) ++winners;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(RuntimeToken, TextIsALowerCaseVersion4UUID) {
    const auto text = RuntimeToken::random().text();
    ASSERT_EQ(text.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group (the version) and index 19 opens
    // the fourth (the variant).
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
}

}  // namespace
}  // namespace zavo
