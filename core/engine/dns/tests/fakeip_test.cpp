// The synthetic-address registry: formulas, the shared counter, the exact
// capacity, lookups of unknown and foreign addresses, concurrent use, and the
// reuse of old pairs once every number is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zavo/engine/fakeip.hpp"

namespace zavo::engine {
namespace {

net::IPAddress ip(const char* text) { return *net::IPAddress::parse(text); }

TEST(FakeRegistry, FamiliesShareOneCounter) {
    FakeRegistry r;
    EXPECT_EQ(*r.allocate("a.example", ip("93.184.216.34")), ip("198.18.0.0"));
    EXPECT_EQ(*r.allocate("a.example", ip("2001:db8::1")), ip("fd7a:115c:a1e0::1"));
    EXPECT_EQ(*r.allocate("b.example", ip("93.184.216.34")), ip("198.18.0.2"));
    // The first IPv6 allocation of a fresh registry is the range's first address.
    FakeRegistry fresh;
    EXPECT_EQ(*fresh.allocate("a.example", ip("2001:db8::1")), ip("fd7a:115c:a1e0::"));
}

TEST(FakeRegistry, AddressFormulas) {
    struct Case {
        uint32_t c;
        bool v6;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{{255, false, "198.18.0.255"},
                                           {256, false, "198.18.1.0"},
                                           {65535, false, "198.18.255.255"},
                                           {65536, false, "198.19.0.0"},
                                           {131070, false, "198.19.255.254"},
                                           {0x01020304, true, "fd7a:115c:a1e0::102:304"},
                                           {131070, true, "fd7a:115c:a1e0::1:fffe"}}) {
        EXPECT_EQ(syntheticAddress(c.c, c.v6), ip(c.expected)) << c.c;
    }
}

TEST(FakeRegistry, SamePairSameAddressOtherNameOtherAddress) {
    FakeRegistry r;
    const auto first = *r.allocate("one.example", ip("203.0.113.7"));
    const auto second = *r.allocate("two.example", ip("203.0.113.7"));
    EXPECT_NE(first, second);
    EXPECT_EQ(*r.allocate("one.example", ip("203.0.113.7")), first);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(*r.resolve(first), (destination{"one.example", ip("203.0.113.7")}));
    EXPECT_EQ(*r.resolve(second), (destination{"two.example", ip("203.0.113.7")}));
}

TEST(FakeRegistry, ResolveUnknownAddresses) {
    FakeRegistry r;
    const auto synthetic = *r.allocate("x.example", ip("203.0.113.9"));
    ASSERT_EQ(synthetic, ip("198.18.0.0"));
    // An IPv4-mapped form of a handed-out address finds it.
    EXPECT_EQ(r.resolve(ip("::ffff:198.18.0.0"))->Host, "x.example");
    struct Case {
        const char* address;
        bool expired;
    };
    for (const Case& c : std::vector<Case>{{"198.18.5.5", true},
                                           {"198.19.255.255", true},
                                           {"::ffff:198.18.0.1", true},
                                           {"fd7a:115c:a1e0::9", true},
                                           {"198.20.0.1", false},
                                           {"198.17.255.255", false},
                                           {"fd7a:115c:a1e1::1", false},
                                           {"2001:db8::5", false}}) {
        const auto found = r.resolve(ip(c.address));
        if (c.expired) {
            ASSERT_FALSE(found) << c.address;
            EXPECT_EQ(found.error(), DNSError::expiredMapping());
        } else {
            ASSERT_TRUE(found) << c.address;
            EXPECT_EQ(found->Host, "");
            EXPECT_EQ(found->IP, ip(c.address));
        }
    }
    // A foreign IPv4-mapped address comes back as plain IPv4.
    EXPECT_EQ(r.resolve(ip("::ffff:203.0.113.1"))->IP, ip("203.0.113.1"));
}

TEST(FakeRegistry, ExactCapacityOfTheProcessRegistry) {
    FakeRegistry r;  // the real capacity
    ASSERT_EQ(r.capacity(), 131071u);
    net::IPAddress real = ip("100.64.0.0");
    net::IPAddress last;
    for (uint32_t i = 0; i < 131071; ++i) {
        real.bytes[2] = static_cast<uint8_t>(i >> 8);
        real.bytes[3] = static_cast<uint8_t>(i);
        real.bytes[1] = static_cast<uint8_t>(64 + (i >> 16));
        const auto synthetic = r.allocate("n.example", real);
        ASSERT_TRUE(synthetic) << i;
        last = *synthetic;
    }
    EXPECT_EQ(last, ip("198.19.255.254"));
    const auto refused = r.allocate("n.example", ip("203.0.113.200"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DNSError::capacityExceeded());
    // Existing mappings keep working once the capacity is used up.
    EXPECT_EQ(*r.allocate("n.example", real), last);
    EXPECT_EQ(r.resolve(last)->IP, real);
    EXPECT_FALSE(r.resolve(ip("198.19.255.255")));
}

TEST(FakeRegistry, ConcurrentAllocationsAgree) {
    FakeRegistry r;
    constexpr int kThreads = 4;
    constexpr int kNames = 500;
    std::vector<std::vector<net::IPAddress>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; ++i) {
                const std::string name = "h" + std::to_string(i) + ".example";
                const auto synthetic = *r.allocate(name, ip("203.0.113.1"));
                EXPECT_EQ(r.resolve(synthetic)->Host, name);
                seen[t].push_back(synthetic);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(r.size(), static_cast<uint32_t>(kNames));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    FakeRegistry::Clock function() {
        return [this] { return now; };
    }
};
using std::chrono::minutes;

TEST(FakeRegistryReuse, FullRegistryReusesThePairHandedOutLongestAgoOnceItIsOldEnough) {
    ManualClock clock;
    FakeRegistry r(3, clock.function());
    const auto a = *r.allocate("a.example", ip("203.0.113.1"));
    const auto b = *r.allocate("b.example", ip("203.0.113.2"));
    const auto c = *r.allocate("c.example", ip("203.0.113.3"));
    clock.now += minutes(5);
    // Full, and every pair was handed out within the margin: refused.
    ASSERT_FALSE(r.allocate("d.example", ip("203.0.113.4")));
    EXPECT_EQ(*r.allocate("a.example", ip("203.0.113.1")), a);  // a is handed out again: newest now
    clock.now += minutes(6);
    // b is now the one handed out longest ago (11 minutes), and takes d.
    const auto d = r.allocate("d.example", ip("203.0.113.4"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, b);
    EXPECT_EQ(*r.resolve(b), (destination{"d.example", ip("203.0.113.4")}));
    // b comes back under c's number; a (6 minutes) is still too young to go.
    EXPECT_EQ(*r.allocate("b.example", ip("203.0.113.2")), c);
    EXPECT_EQ(*r.resolve(a), (destination{"a.example", ip("203.0.113.1")}));
    const auto refused = r.allocate("e.example", ip("203.0.113.5"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DNSError::capacityExceeded());
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.reused(), 2u);
}

TEST(FakeRegistryReuse, APairWithAnOpenFlowIsNeverReusedAndTheFlowKeepsItsDestination) {
    ManualClock clock;
    FakeRegistry r(2, clock.function());
    const auto a = *r.allocate("a.example", ip("203.0.113.1"));
    const auto b = *r.allocate("b.example", ip("203.0.113.2"));
    auto held = r.resolveAndHold(a);
    ASSERT_TRUE(held);
    FakeRegistry::Held flow = std::move(held).value();
    EXPECT_EQ(flow.target.Host, "a.example");
    // An address outside the synthetic ranges holds nothing.
    EXPECT_EQ(r.resolveAndHold(ip("203.0.113.9"))->target, (destination{"", ip("203.0.113.9")}));
    EXPECT_FALSE(r.resolveAndHold(ip("198.18.0.7")));
    clock.now += minutes(60);
    // a is older but held: b goes.
    EXPECT_EQ(*r.allocate("c.example", ip("203.0.113.3")), b);
    clock.now += minutes(5);
    EXPECT_FALSE(r.allocate("d.example", ip("203.0.113.4")));  // a held, c too young
    {
        // Moving the hold keeps it; one release when the last owner goes.
        FakeRegistry::Hold moved = std::move(flow.hold);
        FakeRegistry::Hold again;
        again = std::move(moved);
        EXPECT_FALSE(r.allocate("d.example", ip("203.0.113.4")));
    }
    EXPECT_EQ(flow.target, (destination{"a.example", ip("203.0.113.1")}));
    EXPECT_EQ(*r.allocate("d.example", ip("203.0.113.4")), a);
    // A flow that starts on the address now goes to the new pair.
    EXPECT_EQ(r.resolveAndHold(a)->target.Host, "d.example");
}

TEST(FakeRegistryReuse, AReusedNumberCanChangeFamily) {
    ManualClock clock;
    FakeRegistry r(1, clock.function());
    const auto v4 = *r.allocate("a.example", ip("203.0.113.1"));
    clock.now += minutes(11);
    const auto v6 = *r.allocate("a.example", ip("2001:db8::1"));
    EXPECT_EQ(v6, ip("fd7a:115c:a1e0::"));
    EXPECT_EQ(r.resolve(v4).error(), DNSError::expiredMapping());
    EXPECT_EQ(r.resolve(v6)->IP, ip("2001:db8::1"));
    // Addresses of the range that were never handed out stay unknown.
    EXPECT_EQ(r.resolve(ip("fd7a:115c:a1e0:1::")).error(), DNSError::expiredMapping());
}

TEST(FakeRegistryReuse, AMillionPairsOverADayKeepAnsweringWithHeldFlowsIntact) {
    ManualClock clock;
    FakeRegistry r(FakeRegistry::kCapacity, clock.function());
    constexpr uint32_t kPairs = 1'000'000;
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24)) / kPairs;
    auto real = [](uint32_t i) {
        net::IPAddress a = ip("100.64.0.0");
        a.bytes[1] = static_cast<uint8_t>(64 + (i >> 16) % 64);
        a.bytes[2] = static_cast<uint8_t>(i >> 8);
        a.bytes[3] = static_cast<uint8_t>(i);
        return a;
    };
    auto name = [](uint32_t i) { return "n" + std::to_string(i) + ".cdn.example"; };
    // Long downloads started early in the day, running all day.
    std::vector<std::pair<net::IPAddress, FakeRegistry::Held>> downloads;
    std::vector<net::IPAddress> answers(kPairs);
    constexpr uint32_t kAMinute = 700;  // allocations per simulated minute, about
    for (uint32_t i = 0; i < kPairs; ++i) {
        clock.now += step;
        const auto synthetic = r.allocate(name(i), real(i));
        ASSERT_TRUE(synthetic) << i;
        answers[i] = *synthetic;
        if (i % 10'000 == 0 && i < 100'000) downloads.emplace_back(*synthetic, r.resolveAndHold(*synthetic).value());
        // A name asked again a minute later gets the same answer.
        if (i >= kAMinute) {
            ASSERT_EQ(r.allocate(name(i - kAMinute), real(i - kAMinute)).value(), answers[i - kAMinute]) << i;
        }
    }
    EXPECT_EQ(r.size(), FakeRegistry::kCapacity);
    EXPECT_EQ(r.reused(), kPairs - FakeRegistry::kCapacity);
    // The last hour's pairs all still stand for their names.
    for (uint32_t i = kPairs - 40'000; i < kPairs; ++i) {
        ASSERT_EQ(r.resolve(answers[i])->Host, name(i)) << i;
    }
    for (auto& [address, held] : downloads) {
        EXPECT_EQ(r.resolve(address)->Host, held.target.Host);
    }
}

TEST(DNSError, Texts) {
    struct Case {
        DNSError error;
        DNSError::Case kind;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {DNSError::invalidResponseLength(), DNSError::Case::invalidResponseLength, "invalid DNS response length"},
             {DNSError::responseMismatch(), DNSError::Case::responseMismatch, "DNS response does not match query"},
             {DNSError::capacityExceeded(), DNSError::Case::capacityExceeded,
              "DNS mapping capacity exceeded; reconnect application"},
             {DNSError::expiredMapping(), DNSError::Case::expiredMapping, "expired DNS mapping"},
             {DNSError::transport("i/o timeout"), DNSError::Case::transport, "i/o timeout"},
         }) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_FALSE(DNSError::transport("a") == DNSError::transport("b"));
}

}  // namespace
}  // namespace zavo::engine
