/*
 * Pins how a parsed profile becomes the text configuration for the userspace device, along with
 * the helpers that build() rests on: key and boolean conversion, allowed IPs, endpoint resolution
 * and interface addresses. Most tests take a fresh copy of the base profile, change a few fields
 * and compare whole output, so order and spelling count as much as content. Endpoint lookups go
 * through a table-driven resolver, apart from one test that asks the system for localhost. Failure
 * cases check the error type and, where it matters, the text or payload it carries.
 */
#include "zavo/tunnel/awg_userspace_configuration_builder.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "profiles.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"

namespace zavo {
namespace {

namespace B = AWGUserspaceConfigurationBuilder;
using testing::baseProfile;
using testing::hexA;
using testing::hexF;
using testing::keyA;
using testing::keyF;

// Makes the kind of answer a resolver returns. The length is that of sockaddr_in, the type
// actually written into the address field.
B::ResolvedAddress v4(const char* text) {
    B::ResolvedAddress r;
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.address);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &sin->sin_addr);
    r.length = sizeof(sockaddr_in);
    return r;
}

// The IPv6 counterpart of v4(). A non-zero scope stands for a zone, which lets a test show that
// the zone does not reach the endpoint text.
B::ResolvedAddress v6(const char* text, uint32_t scope = 0) {
    B::ResolvedAddress r;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&r.address);
    sin6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &sin6->sin6_addr);
    sin6->sin6_scope_id = scope;
    r.length = sizeof(sockaddr_in6);
    return r;
}

// A resolver that answers from a table and remembers what it was asked.
struct TableResolver {
    std::map<std::string, std::vector<B::ResolvedAddress>> answers;
    std::vector<std::pair<std::string, bool>> asked;
    // The returned function captures this, so the TableResolver must outlive it.
    B::Resolver function() {
        return [this](const std::string& host, const std::string&, bool allowIPv6)
                   -> std::optional<std::vector<B::ResolvedAddress>> {
            // Recorded before the lookup, so hosts missing from the table are remembered too.
            asked.emplace_back(host, allowIPv6);
            const auto it = answers.find(host);
            // An unknown host gives no list at all, while a host whose addresses are all filtered
            // out gives an empty one. EndpointResolution expects the same error for both.
            if (it == answers.end()) return std::nullopt;
            std::vector<B::ResolvedAddress> out;
            for (const auto& a : it->second)
                if (allowIPv6 || a.address.ss_family == AF_INET) out.push_back(a);  // like AF_INET hints
            return out;
        };
    }
};

// Every item gets a newline, the last one included, so the comparisons also pin the final line
// ending.
std::string lines(std::initializer_list<std::string> items) {
    std::string out;
    for (const auto& i : items) out += i + "\n";
    return out;
}

// The interface keys are set in mixed order, yet the output order is fixed: private key and port,
// then the device parameters, then the peer. The mtu value is set but gives no line.
TEST(AWGUserspaceConfigurationBuilder, TypicalProfileGivesTheLinesInOrder) {
    auto p = baseProfile();
    p.interface["listenport"] = "51000";
    p.interface["mtu"] = "1400";
    p.interface["h2"] = "2";
    p.interface["jc"] = "4";
    p.interface["s4"] = "7";
    p.interface["jmax"] = "50";
    p.interface["jmin"] = "10";
    p.interface["h1"] = "1";
    p.peers[0]["persistentkeepalive"] = "25";
    p.peers[0]["presharedkey"] = keyA;
    const auto built = B::build(p, false, SplitTunnelPolicy::defaultPolicy());
    EXPECT_EQ(built.text, lines({"private_key=" + hexA, "listen_port=51000", "jc=4", "jmin=10", "jmax=50", "s4=7",
                                 "h1=1", "h2=2", "replace_peers=true", "public_key=" + hexF, "allowed_ip=0.0.0.0/0",
                                 "allowed_ip=192.0.2.1/32", "allowed_ip=::/0", "endpoint=203.0.113.1:51820",
                                 "persistent_keepalive_interval=25", "preshared_key=" + hexA}));
    EXPECT_EQ(built.resolvedEndpoint, "203.0.113.1:51820");
}

// Walks the builder's own key table, so a key added there without a matching line here makes the
// test fail.
TEST(AWGUserspaceConfigurationBuilder, InterfaceKeysFollowTheTable) {
    auto p = baseProfile();
    for (const auto& [key, device] : B::interfaceUAPIKeys()) p.interface[key] = "5";
    p.interface["headerprotectionkey"] = keyF;
    p.interface["randomtrailers"] = " Yes ";
    p.interface["disablecookies"] = "off";
    p.interface["i1"] = "";  // empty: no line
    const auto built = B::build(p, false, SplitTunnelPolicy::defaultPolicy());
    // Cuts the text just before the peer section, leaving only the interface lines.
    EXPECT_EQ(built.text.substr(0, built.text.find("replace_peers")),
              lines({"private_key=" + hexA, "jc=5", "jmin=5", "jmax=5", "s1=5", "s2=5", "s3=5", "s4=5", "h1=5", "h2=5",
                     "h3=5", "h4=5", "i2=5", "i3=5", "i4=5", "i5=5", "header_protection_key=" + hexF,
                     "content_padding_addition=5", "rekey_after_time=5", "rekey_timeout=5", "reject_after_time=5",
                     "keepalive_timeout=5", "max_handshake_attempts=5", "random_trailers=1", "disable_cookies=0"}));
    // The expected text has 24 lines after private_key; together with the skipped i1 they account
    // for all 25 keys of the table.
    EXPECT_EQ(B::interfaceUAPIKeys().size(), 25u);
}

// Known words are matched without regard to case or outer spaces. Anything else comes back
// unchanged, spaces included, as " Maybe " shows.
TEST(AWGUserspaceConfigurationBuilder, DeviceBooleans) {
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},   {"true", "1"}, {" ON ", "1"},     {"Yes", "1"},   {"0", "0"},         {"FALSE", "0"},
        {"off", "0"}, {"no", "0"},   {"maybe", "maybe"}, {" Maybe ", " Maybe "}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(B::uapiBoolean(in), out) << in;
}

// In padded base64, 31, 32 and 33 bytes all take 44 characters, so the text length alone cannot
// tell a good key from a bad one; the decoded size has to be checked.
TEST(AWGUserspaceConfigurationBuilder, KeysMustDecodeToExactly32Bytes) {
    EXPECT_EQ(B::hexKey(keyA), hexA);
    // 31 bytes, 33 bytes, no padding, white space, URL alphabet
    for (const std::string& bad : std::vector<std::string>{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", " " + keyA,
                                  "______________________________________________8=", ""}) {
        EXPECT_THROW(B::hexKey(bad), NativeRoutingError) << bad;
    }
    // A bad key in an optional interface field must stop the whole build, not just lose its line.
    auto p = baseProfile();
    p.interface["headerprotectionkey"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    try {
        B::build(p, false, SplitTunnelPolicy::defaultPolicy());
        FAIL();
    } catch (const NativeRoutingError& e) {
        EXPECT_EQ(e.errorDescription(), "Некорректный ключ AmneziaWG.");
    }
}

TEST(AWGUserspaceConfigurationBuilder, AllowedIPsComeFromThePolicyAndTheDNSServers) {
    const auto includeOnly = [](std::vector<std::string> routes) {
        SplitTunnelPolicy p;
        p.mode = SplitTunnelMode::includeOnly;
        for (const auto& r : routes) p.selectedRoutes.push_back(CIDRRoute::parse(r));
        return p;
    };
    const struct {
        const char* name;
        std::string dns;
        SplitTunnelPolicy policy;
        std::vector<std::string> expected;
    } cases[] = {
        {"full VPN", "192.0.2.1", SplitTunnelPolicy::defaultPolicy(),
         {"0.0.0.0/0", "192.0.2.1/32", "::/0"}},
        {"DNS twice", "1.1.1.1, 1.1.1.1", SplitTunnelPolicy::defaultPolicy(), {"0.0.0.0/0", "1.1.1.1/32", "::/0"}},
        {"host names dropped", "corp.example, 9.9.9.9", SplitTunnelPolicy::defaultPolicy(),
         {"0.0.0.0/0", "9.9.9.9/32", "::/0"}},
        {"IPv6 DNS", "192.0.2.1, 2001:db8::53", SplitTunnelPolicy::defaultPolicy(),
         {"0.0.0.0/0", "192.0.2.1/32", "2001:db8::53/128", "::/0"}},
        {"include only, sorted as text", "192.0.2.1", includeOnly({"203.0.113.0/24", "198.51.100.0/24", "2001:db8::/32"}),
         {"192.0.2.1/32", "198.51.100.0/24", "2001:db8::/32", "203.0.113.0/24"}},
        {"DNS inside a selected route stays a host route", "198.51.100.7", includeOnly({"198.51.100.0/24"}),
         {"198.51.100.0/24", "198.51.100.7/32"}},
    };
    for (const auto& c : cases) {
        auto p = baseProfile();
        p.interface["dns"] = c.dns;
        const auto text = B::build(p, false, c.policy).text;
        std::vector<std::string> got;
        // Collects the allowed_ip values in output order. The 11 is the length of "allowed_ip=",
        // and moving pos to the line's end makes the next search start after the value just taken.
        for (std::size_t pos = 0; (pos = text.find("allowed_ip=", pos)) != std::string::npos;) {
            const auto end = text.find('\n', pos);
            got.push_back(text.substr(pos + 11, end - pos - 11));
            pos = end;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(AWGUserspaceConfigurationBuilder, EndpointResolution) {
    TableResolver resolver;
    resolver.answers["vpn.example"] = {v4("203.0.113.9"), v6("2001:db8::9")};
    resolver.answers["v6only.example"] = {v6("2001:db8::6")};
    resolver.answers["v6first.example"] = {v6("2001:db8::1"), v4("203.0.113.1")};
    resolver.answers["zoned.example"] = {v6("fe80::1", 2)};
    resolver.answers["empty.example"] = {};
    // The port must be plain digits from 0 to 65535, so 70000, an empty port and "+5" fail. A
    // literal IPv6 host fails as well unless allowIPv6 is set.
    const struct {
        std::string endpoint;
        bool allowIPv6;
        std::optional<std::string> expected;  // nothing: invalidEndpoint
    } cases[] = {
        {"203.0.113.1:51820", false, "203.0.113.1:51820"},
        {"203.0.113.1:0", false, "203.0.113.1:0"},
        {"203.0.113.1:65535", false, "203.0.113.1:65535"},
        {"203.0.113.1:070", false, "203.0.113.1:070"},  // kept as written
        {"203.0.113.1:70000", false, std::nullopt},
        {"203.0.113.1", false, std::nullopt},
        {"203.0.113.1:", false, std::nullopt},
        {"203.0.113.1:+5", false, std::nullopt},
        {"[2001:db8::1]:51820", false, std::nullopt},
        {"[2001:db8::1]:51820", true, "[2001:db8::1]:51820"},
        {"[2001:db8::1]51820", true, std::nullopt},
        {"[2001:db8::1]", true, std::nullopt},
        {"2001:db8::1:51820", true, "[2001:db8::1]:51820"},  // split at the last colon
        {"[2001:db8::1:51820", true, std::nullopt},           // no "]": host "[2001:db8::1" is looked up
        {"vpn.example:51820", false, "203.0.113.9:51820"},
        {"vpn.example:51820", true, "203.0.113.9:51820"},
        {"v6first.example:1", true, "[2001:db8::1]:1"},      // resolver order decides
        {"v6first.example:1", false, "203.0.113.1:1"},
        {"v6only.example:1", false, std::nullopt},
        {"v6only.example:1", true, "[2001:db8::6]:1"},
        {"zoned.example:1", true, "[fe80::1]:1"},            // zone dropped
        {"empty.example:1", true, std::nullopt},
        {"unknown.example:1", true, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(B::resolveEndpoint(c.endpoint, c.allowIPv6, resolver.function()), *c.expected) << c.endpoint;
        } else {
            try {
                B::resolveEndpoint(c.endpoint, c.allowIPv6, resolver.function());
                ADD_FAILURE() << c.endpoint;
            } catch (const NativeRoutingError& e) {
                // The error must carry the endpoint as the profile wrote it, not just the host or
                // port that failed.
                EXPECT_EQ(e, NativeRoutingError::invalidEndpoint(c.endpoint)) << c.endpoint;
            }
        }
    }
    // Numeric hosts never reach the resolver.
    for (const auto& [host, v6allowed] : resolver.asked) {
        EXPECT_FALSE(B::isNumericAddress(host)) << host;
        (void)v6allowed;
    }
}

TEST(AWGUserspaceConfigurationBuilder, SystemResolverAnswersForLocalhost) {
    // /etc/hosts: no network involved.
    const auto result = B::resolveEndpoint("localhost:53", false);
    // With IPv6 off the answer has to be the IPv4 loopback address, even on a machine that also
    // maps localhost to ::1.
    EXPECT_EQ(result, "127.0.0.1:53");
}

// An endpoint that cannot be used makes build() throw instead of leaving its line out. The same
// profile passes once IPv6 is allowed, so the flag alone decides.
TEST(AWGUserspaceConfigurationBuilder, BuildNeedsAResolvedEndpoint) {
    auto p = baseProfile();
    p.peers[0]["endpoint"] = "[2001:db8::1]:51820";
    EXPECT_THROW(B::build(p, false, SplitTunnelPolicy::defaultPolicy()), NativeRoutingError);
    EXPECT_EQ(B::build(p, true, SplitTunnelPolicy::defaultPolicy()).resolvedEndpoint, "[2001:db8::1]:51820");
}

// Each broken input must reach the caller with its own error type: a second peer as a profile
// error, an include-only policy without routes as a route error.
TEST(AWGUserspaceConfigurationBuilder, BuildPassesValidationErrorsOn) {
    auto twoPeers = baseProfile();
    twoPeers.peers.push_back(twoPeers.peers[0]);
    EXPECT_THROW(B::build(twoPeers, false, SplitTunnelPolicy::defaultPolicy()), MacProfileError);
    SplitTunnelPolicy empty;
    empty.mode = SplitTunnelMode::includeOnly;
    EXPECT_THROW(B::build(baseProfile(), false, empty), RouteValidationError);
    // For the missing private key only a standard exception is required; the exact type is left
    // open.
    auto noKey = baseProfile();
    noKey.interface.erase("privatekey");
    EXPECT_THROW(B::build(noKey, false, SplitTunnelPolicy::defaultPolicy()), std::exception);
}

// Entries are separated by commas, trimmed, and skipped when empty. The prefix may carry a plus
// sign and is bounded by family, 32 or 128, but the address text itself is not checked, as
// "not-checked/0" shows.
TEST(AWGUserspaceConfigurationBuilder, InterfaceAddresses) {
    const struct {
        std::string value;
        std::optional<std::vector<InterfaceAddress>> expected;  // nothing: invalidAddress(failing entry)
        std::string failing;
    } cases[] = {
        {"192.0.2.2/24", std::vector<InterfaceAddress>{{"192.0.2.2", 24, false}}, ""},
        {"192.0.2.2/32, 2001:db8::2/64",
         std::vector<InterfaceAddress>{{"192.0.2.2", 32, false}, {"2001:db8::2", 64, true}}, ""},
        {" 192.0.2.2/+24 ,, ", std::vector<InterfaceAddress>{{"192.0.2.2", 24, false}}, ""},
        {"2001:db8::2/128", std::vector<InterfaceAddress>{{"2001:db8::2", 128, true}}, ""},
        {"not-checked/0", std::vector<InterfaceAddress>{{"not-checked", 0, false}}, ""},
        {"192.0.2.2", std::nullopt, "192.0.2.2"},
        {"192.0.2.2/33", std::nullopt, "192.0.2.2/33"},
        {"192.0.2.2/24, 192.0.2.3/-1", std::nullopt, "192.0.2.3/-1"},
        {"2001:db8::2/129", std::nullopt, "2001:db8::2/129"},
        {"192.0.2.2/24/1", std::nullopt, "192.0.2.2/24/1"},
        {"/24", std::nullopt, "/24"},
        {"192.0.2.2/x", std::nullopt, "192.0.2.2/x"},
    };
    for (const auto& c : cases) {
        auto p = baseProfile();
        p.interface["address"] = c.value;
        if (c.expected) {
            EXPECT_EQ(B::interfaceAddresses(p), *c.expected) << c.value;
        } else {
            try {
                B::interfaceAddresses(p);
                ADD_FAILURE() << c.value;
            } catch (const NativeRoutingError& e) {
                EXPECT_EQ(e.errorDescription(), "Некорректный адрес VPN: " + c.failing);
            }
        }
    }
    // A profile without the key is not an error here. The network settings builder fills an empty
    // family with a fallback address.
    auto none = baseProfile();
    none.interface.erase("address");
    EXPECT_TRUE(B::interfaceAddresses(none).empty());
}

// Unlike build(), the template does no lookup, so the host name stays in the text. The key is
// still converted to hex and checked.
TEST(AWGUserspaceConfigurationBuilder, EndpointTemplateKeepsHostNames) {
    auto p = baseProfile();
    p.peers[0]["endpoint"] = "vpn.example:51820";
    EXPECT_EQ(B::endpointTemplate(p), lines({"public_key=" + hexF, "endpoint=vpn.example:51820"}));
    p.peers[0]["endpoint"] = "";
    // The inner catch compares the payload and then rethrows, so that EXPECT_THROW can still see
    // the exception and check its type.
    EXPECT_THROW(
        try { B::endpointTemplate(p); } catch (const NativeRoutingError& e) {
            EXPECT_EQ(e, NativeRoutingError::invalidEndpoint(""));
            throw;
        },
        NativeRoutingError);
    // A valid endpoint is put back first, so that only the bad public key can cause the next
    // throw.
    p.peers[0]["endpoint"] = "vpn.example:51820";
    p.peers[0]["publickey"] = "short";
    EXPECT_THROW(B::endpointTemplate(p), NativeRoutingError);
}

}  // namespace
}  // namespace zavo
