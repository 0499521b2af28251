// Replay window and allowed-IPs routing.
#include <gtest/gtest.h>

#include "zavo/awg/allowed_ips.hpp"
#include "zavo/awg/replay.hpp"

using namespace zavo::awg;
using zavo::net::IPAddress;
using zavo::net::IPPrefix;

TEST(ReplayFilter, WindowRules) {
    ReplayFilter f;
    EXPECT_TRUE(f.accept(0));
    EXPECT_TRUE(f.accept(1));
    EXPECT_FALSE(f.accept(1));
    EXPECT_FALSE(f.accept(0));

    ReplayFilter g;
    EXPECT_TRUE(g.accept(9000));
    EXPECT_FALSE(g.accept(100));  // more than 8128 behind
    EXPECT_TRUE(g.accept(872));   // exactly 8128 behind
    EXPECT_FALSE(g.accept(872));
    EXPECT_TRUE(g.accept(8999));  // out of order inside the window

    // A jump far ahead clears the ring, so old bits cannot reject new counters.
    EXPECT_TRUE(g.accept(9000 + 64 * 200));
    EXPECT_TRUE(g.accept(9000 + 64 * 200 - 64));
    EXPECT_FALSE(g.accept(kRejectAfterMessages));
    EXPECT_TRUE(g.accept(kRejectAfterMessages - 1));

    g.reset();
    EXPECT_TRUE(g.accept(0));
}

TEST(AllowedIPs, LongestPrefixMovesAndRemoval) {
    AllowedIPs t;
    t.insert(*IPPrefix::parse("0.0.0.0/0"), 1);
    t.insert(*IPPrefix::parse("10.1.2.3/8"), 2);  // host bits masked
    t.insert(*IPPrefix::parse("10.1.0.0/16"), 3);
    t.insert(*IPPrefix::parse("2001:db8::/32"), 3);
    EXPECT_EQ(t.lookup(*IPAddress::parse("192.0.2.1")), 1u);
    EXPECT_EQ(t.lookup(*IPAddress::parse("10.9.9.9")), 2u);
    EXPECT_EQ(t.lookup(*IPAddress::parse("10.1.9.9")), 3u);
    EXPECT_EQ(t.lookup(*IPAddress::parse("2001:db8::5")), 3u);
    EXPECT_FALSE(t.lookup(*IPAddress::parse("2001:db9::5")));
    ASSERT_EQ(t.prefixesOf(2).size(), 1u);
    EXPECT_EQ(t.prefixesOf(2)[0].toString(), "10.0.0.0/8");

    t.insert(*IPPrefix::parse("10.0.0.0/8"), 1);  // moves to peer 1
    EXPECT_TRUE(t.prefixesOf(2).empty());
    t.remove(*IPPrefix::parse("10.1.0.0/16"), 1);  // held by 3: untouched
    EXPECT_EQ(t.lookup(*IPAddress::parse("10.1.9.9")), 3u);
    t.removePeer(3);
    EXPECT_EQ(t.lookup(*IPAddress::parse("10.1.9.9")), 1u);
    EXPECT_FALSE(t.lookup(*IPAddress::parse("2001:db8::5")));
}
