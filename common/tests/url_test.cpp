/*
 * Fixes what the URL parser returns for ordinary, sparse and malformed input. The main concern is
 * the difference between a component that is absent and one that is present but empty, followed by
 * where the path starts and ends, and which hosts and ports are refused.
 */
#include "zavo/common/url.hpp"

#include <gtest/gtest.h>

using zavo::url::parse;

TEST(URL, SplitsComponentsAndTellsAbsentFromEmpty) {
    const auto u = parse("https://user:pw@Example.com:8443/a/b?x=1&y#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "Example.com");
    EXPECT_EQ(u->portNumber(), 8443);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->query, "x=1&y");
    EXPECT_EQ(u->fragment, "frag");
    ASSERT_EQ(u->queryItems.size(), 2u);
    EXPECT_EQ(u->queryItems[1].name, "y");
    // An item without "=" has no value at all, which differs from an empty value.
    EXPECT_FALSE(u->queryItems[1].value);

    const auto bare = parse("udp://host?#");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->user);
    EXPECT_FALSE(bare->port);
    // The path is a plain string, so absent and empty look the same here, unlike user and port.
    EXPECT_EQ(bare->path, "");
    EXPECT_EQ(bare->query, "");
    EXPECT_EQ(bare->fragment, "");
}

TEST(URL, PathForms) {
    struct Case {
        const char* in;
        const char* path;
    } cases[] = {
        {"udp://h:1", ""}, {"udp://h:1/", "/"}, {"udp://h/x/y", "/x/y"},
        {"udp://[2001:db8::1]:5/", "/"}, {"udp://[2001:db8::1]:5", ""}, {"mailto:a@b", "a@b"},
        {"https://example.com/a/", "/a/"}, {"https://example.com//", "//"}, {"https://h/a//b?q#f", "/a//b"},
        {"https://h:/x#f", "/x"}, {"file:///etc", "/etc"},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
    }
}

TEST(URL, HostsPortsAndRefusals) {
    const auto v6 = parse("udp://[2001:db8::5]:443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "2001:db8::5");
    EXPECT_TRUE(v6->hostIsIPv6Literal);
    EXPECT_EQ(v6->portNumber(), 443);
    // The URL itself parses; only the conversion to a number refuses a port above 65535.
    EXPECT_EQ(parse("udp://h:65536")->portNumber(), std::nullopt);
    EXPECT_EQ(parse("udp://h:")->port, "");
    EXPECT_FALSE(parse("https://ex ample.com"));
    EXPECT_FALSE(parse("https://пример.рф"));
    const auto idn = parse("https://пример.рф/путь", {.allowNonASCII = true});
    ASSERT_TRUE(idn);
    // The host is percent-encoded for the parser and decoded again afterwards, so it comes back as
    // it was typed.
    EXPECT_EQ(idn->host, "пример.рф");
    const auto item = parse("awg://import?Config=%5BInterface%5D%0A&config=2");
    ASSERT_TRUE(item);
    // Names keep their case, so "Config" and "config" stay two separate items in input order.
    EXPECT_EQ(item->queryItems[0].name, "Config");
    EXPECT_EQ(item->queryItems[0].value, "[Interface]\n");
}
