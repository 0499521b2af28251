// The C interface without a network: error texts, address lists, endpoint
// rewriting, statistics and the stack summary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zavo/bridge/debug_stacks.hpp"
#include "zavo/bridge/endpoints.hpp"
#include "zavo/engine/engine.hpp"
#include "zavo/zavo.h"

using namespace zavo;

namespace {

// zavoError returns a malloc copy owned by the caller, so it is copied into a string and released
// through zavoFree.
std::string lastError() {
    char* e = zavoError();
    std::string out = e;
    zavoFree(e);
    return out;
}

// The smallest policy the cases need: it parses, and directIPv6 false makes zavoStart refuse IPv6
// endpoints.
const char* kFullPolicy = R"({"mode":"full","directIPv6":false})";
const char* kConfig =
    "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
    "public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
    "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n";

// Reports an error, so any call to it makes resolveEndpoints return nothing and the expecting test
// fail.
bridge::LookupResult noLookup(const std::string&, bridge::Clock::time_point) { return {{}, "unexpected lookup"}; }

}  // namespace

// Walks zavoStart through its checks in the order it makes them: policy, endpoint, address lists,
// descriptor. Each case passes the earlier checks and fails at one. The first expectation needs an
// error text that no earlier call in the process has set.
TEST(Bridge, ErrorTextsOfTheEntryPoints) {
    // Before anything ran: an empty, freeable text.
    EXPECT_EQ(lastError(), "");

    struct Case {
        const char* name;
        // Stays -1 where the start fails before the engine is asked to open it; only the last case
        // gets that far.
        int descriptor;
        const char* config;
        const char* addresses;
        const char* dns;
        const char* policy;
        const char* error;
    } cases[] = {
        {"policy that does not parse", -1, kConfig, "10.0.0.2", "10.0.0.1", "{", "Routing rules could not be loaded"},
        {"policy with an unknown key", -1, kConfig, "10.0.0.2", "10.0.0.1", R"({"mode":"full","x":1})",
         "Routing rules could not be loaded"},
        {"endpoint with port 0", -1, "endpoint=192.0.2.1:0\n", "10.0.0.2", "10.0.0.1", kFullPolicy,
         "VPN endpoint could not be resolved"},
        {"IPv6 endpoint without IPv6", -1, "endpoint=[2001:db8::1]:51820\n", "10.0.0.2", "10.0.0.1", kFullPolicy,
         "VPN endpoint could not be resolved"},
        {"endpoint name without a physical interface", -1, "endpoint=vpn.example.test:51820\n", "10.0.0.2",
         "10.0.0.1", kFullPolicy, "VPN endpoint could not be resolved"},
        {"only bad addresses", -1, kConfig, " bogus , 300.1.1.1", "10.0.0.1", kFullPolicy,
         "VPN addresses or DNS missing"},
        {"no DNS", -1, kConfig, "10.0.0.2", "", kFullPolicy, "VPN addresses or DNS missing"},
        {"not a TUN descriptor", 0, kConfig, "10.0.0.2", "10.0.0.1", kFullPolicy, "cannot open iOS VPN interface"},
    };
    // Index 0 leaves the case with a host name without a network to ask, so it fails in the
    // lookup. zavoStart reports its own general text and not the lookup's reason.
    zavoSetPhysicalInterface(0);
    for (const auto& c : cases) {
        EXPECT_EQ(zavoStart(c.descriptor, c.config, c.addresses, c.dns, "", c.policy), -1) << c.name;
        EXPECT_EQ(lastError(), c.error) << c.name;
    }

    // No start succeeded, so the rebind is turned down before its endpoint line is even looked at.
    EXPECT_EQ(zavoRebind("", 0, "public_key=00\nendpoint=192.0.2.1:1\n"), -1);
    EXPECT_EQ(lastError(), "VPN is not active");

    int64_t stats[8];
    // Fills the array with a non-zero pattern, so that an element zavoStats failed to clear would
    // show up in the check below.
    std::memset(stats, 0x55, sizeof stats);
    zavoStats(stats);
    for (int64_t v : stats) EXPECT_EQ(v, 0);
    zavoStop();         // no engine: nothing happens
    zavoSuspendNetwork();
    EXPECT_EQ(lastError(), "VPN is not active");  // stop and suspend leave the text alone
}

// Spaces around entries are trimmed, an entry that does not parse is dropped, and the order is
// kept across both families.
TEST(Bridge, AddressLists) {
    const auto list = engine::parseAddressList(" 10.0.0.2 , bogus,fd00::2");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].toString(), "10.0.0.2");
    EXPECT_EQ(list[1].toString(), "fd00::2");
    EXPECT_TRUE(engine::parseAddressList("").empty());
}

// Runs the rewriting with an injected lookup, so no socket is opened. Covers the family choice,
// port limits, mapped addresses and lines that must pass through unchanged.
TEST(Bridge, EndpointRewriting) {
    struct Case {
        const char* in;
        bool ipv6;
        const char* out;  // nullptr: fails
        const char* error;
    } cases[] = {
        {"endpoint=[2001:db8::1]:51820", false, nullptr, "no usable endpoint address"},
        {"endpoint=[2001:db8::1]:51820", true, "endpoint=[2001:db8::1]:51820", ""},
        {"endpoint=[::ffff:192.0.2.1]:51820", false, "endpoint=192.0.2.1:51820", ""},
        {"endpoint=host.test:0", false, nullptr, "invalid endpoint port"},
        {"endpoint=host.test:70000", false, nullptr, "invalid endpoint port"},
        {"endpoint=192.0.2.1", false, nullptr, "invalid endpoint"},
        {"  endpoint=whatever", false, "  endpoint=whatever", ""},
        {"public_key=ab\nendpoint=192.0.2.1:51820\n", false, "public_key=ab\nendpoint=192.0.2.1:51820\n", ""},
        {"endpoint=vpn.test:443\nx=1", true, "endpoint=[2001:db8::7]:443\nx=1", ""},
        {"endpoint=vpn.test:443", false, "endpoint=198.51.100.7:443", ""},
        {"endpoint=gone.test:443", false, nullptr, "no such host"},
    };
    // Puts the IPv6 address first, so one name checks both choices: with IPv6 allowed 2001:db8::7
    // wins, without it the loop skips to 198.51.100.7.
    const bridge::Lookup lookup = [](const std::string& host, bridge::Clock::time_point) -> bridge::LookupResult {
        if (host == "vpn.test") {
            return {{*net::IPAddress::parse("2001:db8::7"), *net::IPAddress::parse("198.51.100.7")}, ""};
        }
        return {{}, "no such host"};
    };
    for (const auto& c : cases) {
        std::string error;
        const auto out = bridge::resolveEndpoints(c.in, c.ipv6, lookup, error);
        EXPECT_EQ(out.has_value(), c.out != nullptr) << c.in;
        if (out && c.out) {
            EXPECT_EQ(*out, c.out);
        } else {
            // The error text is compared for failing cases only; a success is judged by its
            // output.
            EXPECT_EQ(error, c.error) << c.in;
        }
    }
    // Literal addresses never trigger a lookup.
    std::string error;
    EXPECT_TRUE(bridge::resolveEndpoints("endpoint=192.0.2.9:1", false, noLookup, error));
}

// A null setting stands for an unset variable and gives the two defaults in order.
TEST(Bridge, ResolverSettingAndUnboundLookups) {
    const auto defaults = bridge::endpointResolversFrom(nullptr);
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].toString(), "1.1.1.1:53");
    EXPECT_EQ(defaults[1].toString(), "8.8.8.8:53");
    const auto lab = bridge::endpointResolversFrom("192.0.2.53, [2001:db8::53]:5353, junk");
    // Of three entries "junk" is dropped, and one valid entry is enough to keep the defaults out.
    ASSERT_EQ(lab.size(), 2u);
    EXPECT_EQ(lab[1].toString(), "[2001:db8::53]:5353");
    // Without a physical interface no socket may be used.
    const auto result = bridge::lookupWithResolver("vpn.test", lab[0], bridge::Clock::now() + std::chrono::seconds(1),
                                                   [](int) { return false; });
    // The text comes from dial, which gives up when the bind function refuses, before it connects
    // or sends.
    EXPECT_EQ(result.error, "physical endpoint resolver unavailable");
}

// The sample holds one line of each kind: a header, a call, an indented position, an empty line, a
// line starting with a parenthesis and one without any.
TEST(Bridge, StackSummary) {
    const std::string dump =
        "task 1 [running]:\nzavo.engine.loop(0x1, 0x2)\n\tcore/engine/engine.cpp:10\n\n(weird)\nplain line\n";
    // The call is cut before its arguments, "(weird)" vanishes because its parenthesis is the
    // first byte, and "plain line" stays whole. The final newline is not carried over.
    EXPECT_EQ(bridge::summarizeStacks(dump), "task 1 [running]:\nzavo.engine.loop\nplain line");
    // What the live dump holds depends on the running tasks, so only the absence of tabs is
    // checked, which holds even for an empty dump.
    char* live = zavoDebugStacks();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(std::string(live).find('\t'), std::string::npos);
    zavoFree(live);
}
