// Checks the catalog data we ship against what the routing core accepts: rule
// syntax, pattern compilation, network notation, and the core's limits once the
// catalog is compiled into a policy in every mode.
#include "zavo/routing/native_policy.hpp"
#include "zavo/routing/routing_catalog.hpp"
#include "zavo/routing/routing_settings.hpp"

#include <zavo/split_tunnel/cidr_route.hpp>
#include <zavo/split_tunnel/route_validation_error.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zavo {
namespace {

namespace fs = std::filesystem;

// The checked-in data, not whatever an installed copy holds.
fs::path shippedFolder() {
    // An empty variable counts as unset. When it is set, the path is built without looking whether
    // it exists, so a wrong value shows up as a load error and not as a silent fall back to
    // another folder.
    if (const char* source = std::getenv("ZAVO_SOURCE_DIR"); source != nullptr && *source != '\0') {
        return fs::path(source) / "kits/routing/resources" / RoutingCatalog::resourceFolderName;
    }
    return RoutingCatalog::resourceFolder();
}

// The routing core's limits.
constexpr std::size_t kMaxVPNDomains = 10000;
// Compared both with the sum over all services and with the compiled policy.
constexpr std::size_t kMaxVPNCIDRs = 1000;
constexpr std::size_t kMaxPatterns = 64;
constexpr std::size_t kMaxRUCIDRs = 40000;
// 2 MiB, compared with the size of the JSON text in bytes.
constexpr std::size_t kMaxPolicyBytes = 2097152;

// What the core's reader demands of a domain rule, plus the hygiene we want of
// shipped data: a plain lower-case DNS name without a trailing dot.
std::string domainRuleProblem(const std::string& rule) {
    // The result is a short reason, or an empty string when the rule is fine, which is why callers
    // compare it with "". 253 is the longest DNS name in text form.
    if (rule.empty() || rule.size() > 253) {
        return "length";
    }
    // The explicit length covers the seven listed characters and must change with them. The label
    // check below would refuse these as well; testing them first gives a clearer reason.
    if (rule.find_first_of(std::string_view(" /\\:@\n\r", 7)) != std::string::npos) {
        return "forbidden character";
    }
    for (char c : rule) {
        if (c >= 'A' && c <= 'Z') {
            return "upper case";
        }
    }
    // Walks the labels from dot to dot. For "t.me" the first label is "t", start moves to 2, and
    // "me" is the last because no dot follows. With "a.com." start ends up equal to the size,
    // where substr is still valid and gives an empty label, so a trailing dot is refused.
    std::size_t start = 0;
    while (true) {
        auto dot = rule.find('.', start);
        auto label = std::string_view(rule).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The empty test has to come first, since front() and back() are undefined on an empty
        // view.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return "bad label";
        }
        // Underscores and bytes outside ASCII are refused, so international names have to be in
        // their xn-- form.
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
                return "bad label character";
            }
        }
        if (dot == std::string::npos) {
            return {};
        }
        start = dot + 1;
    }
}

// Numeric form of a network for ordering and overlap checks: family, first and
// last address as 16 bytes (IPv4 in the first four).
struct NumericNetwork {
    // Holds 4 or 6 and not the AF_ constants, so that a plain comparison puts IPv4 ahead of IPv6
    // on any platform.
    int family;
    std::array<unsigned char, 16> first{};
    std::array<unsigned char, 16> last{};
};

std::optional<NumericNetwork> numeric(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    NumericNetwork network{};
    std::string address = text.substr(0, slash);
    int bits = std::atoi(text.c_str() + slash + 1);
    // inet_pton writes the bytes in network order, most significant first. That is what makes
    // comparing two arrays element by element the same as comparing the addresses as numbers.
    if (inet_pton(AF_INET, address.c_str(), network.first.data()) == 1) {
        network.family = 4;
    } else if (inet_pton(AF_INET6, address.c_str(), network.first.data()) == 1) {
        network.family = 6;
    } else {
        return std::nullopt;
    }
    int width = network.family == 4 ? 32 : 128;
    network.last = network.first;
    // Sets each bit after the prefix, counting from the most significant. With /12 the first one
    // is bit 12: byte 1, mask 0x80 >> 4 = 0x08. An IPv4 network stops at bit 31, so bytes 4 to 15
    // stay zero in both first and last.
    for (int bit = bits; bit < width; ++bit) {
        network.last[bit / 8] = static_cast<unsigned char>(network.last[bit / 8] | (0x80 >> (bit % 8)));
    }
    return network;
}

bool contains(const std::vector<std::string>& networks, const char* address) {
    // A single address becomes a network of one, /128 if it contains a colon and /32 otherwise.
    // The result is dereferenced below without a check, so callers must pass a valid address.
    auto probe = numeric(std::string(address) + (std::strchr(address, ':') ? "/128" : "/32"));
    for (const auto& text : networks) {
        auto network = numeric(text);
        // Both ends are inclusive. The family has to match too, because the bytes of an IPv4
        // address could otherwise fall inside an IPv6 range.
        if (network && network->family == probe->family && network->first <= probe->first &&
            probe->first <= network->last) {
            return true;
        }
    }
    return false;
}

// The core's name decision for one service's rules (domain, exact, pattern).
bool selects(const RoutingService& service, const std::string& host) {
    for (const auto& domain : service.domains) {
        if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) {
            return true;
        }
    }
    for (const auto& exact : service.exactDomains) {
        // No suffix match here: an exact rule does not extend to subdomains.
        if (host == exact) {
            return true;
        }
    }
    for (const auto& pattern : service.patterns) {
        // PartialMatch finds a match anywhere in the host, so a pattern has to bring its own ^ and
        // $. A separate test insists on both.
        if (RE2::PartialMatch(host, RE2(pattern))) {
            return true;
        }
    }
    return false;
}

// Loads the shipped data once for the whole suite and shares it through static pointers. The tests
// read it and must not change it, since they would then depend on the order they run in.
class ShippedCatalog : public testing::Test {
protected:
    static void SetUpTestSuite() {
        catalog_ = new RoutingCatalogDocument(RoutingCatalog::load(shippedFolder()));
        networks_ = new RoutingNetworkSnapshot(RoutingCatalog::russianNetworks(shippedFolder()));
    }
    static void TearDownTestSuite() {
        delete catalog_;
        delete networks_;
    }
    static RoutingCatalogDocument* catalog_;
    static RoutingNetworkSnapshot* networks_;
};

// Starting from null keeps the deletes in the teardown harmless if loading threw before a pointer
// was assigned.
RoutingCatalogDocument* ShippedCatalog::catalog_ = nullptr;
RoutingNetworkSnapshot* ShippedCatalog::networks_ = nullptr;

TEST_F(ShippedCatalog, ListsTheKnownServicesInOrderWithTitles) {
    std::vector<std::string> ids;
    std::set<std::string> titles;
    for (const auto& service : catalog_->services) {
        ids.push_back(service.id);
        EXPECT_FALSE(service.title.empty()) << service.id;
        // insert() reports false for a title already seen, so two services can't share one.
        EXPECT_TRUE(titles.insert(service.title).second) << service.title;
        // Patterns are left out on purpose: a service that had nothing but patterns would fail
        // here.
        EXPECT_FALSE(service.domains.empty() && service.exactDomains.empty() && service.cidrs.empty())
            << service.id << " routes nothing by name or address";
    }
    // Catalog and settings each hold the list of services, and the two must agree in content and
    // order. The literal list after this catches a change made to both at once.
    EXPECT_EQ(ids, RoutingSettings::serviceIDs());
    EXPECT_EQ(ids, (std::vector<std::string>{"cloudflare", "youtube", "tiktok", "instagram", "whatsapp", "telegram",
                                             "discord", "chatgpt", "claude", "facebook"}));
}

TEST_F(ShippedCatalog, EveryDomainRulePassesTheCoreSyntax) {
    auto check = [](const std::string& owner, const char* list, const std::vector<std::string>& rules) {
        // The set is new for each call, so a repeat is refused within one list, while the same
        // rule may appear in two lists or under two services.
        std::set<std::string> seen;
        for (const auto& rule : rules) {
            EXPECT_EQ(domainRuleProblem(rule), "") << owner << " " << list << ": \"" << rule << "\"";
            EXPECT_TRUE(seen.insert(rule).second) << owner << " " << list << " repeats " << rule;
        }
    };
    check("catalog", "directDomains", catalog_->directDomains);
    for (const auto& service : catalog_->services) {
        check(service.id, "domains", service.domains);
        check(service.id, "exactDomains", service.exactDomains);
    }
    // These zones must be listed themselves; a longer name below one of them would not do.
    for (const char* zone : {"ru", "su", "xn--p1ai"}) {
        EXPECT_NE(std::find(catalog_->directDomains.begin(), catalog_->directDomains.end(), zone),
                  catalog_->directDomains.end())
            << zone;
    }
}

TEST_F(ShippedCatalog, PatternsCompileAreAnchoredAndNeverMatchTheEmptyName) {
    // Counted over all services, because a user can select every one of them and the limit applies
    // to the combined policy.
    std::size_t total = 0;
    for (const auto& service : catalog_->services) {
        for (const auto& pattern : service.patterns) {
            ++total;
            RE2::Options options;
            // Stops RE2 from logging a broken pattern itself; the expectation below reports it
            // together with the service that owns it.
            options.set_log_errors(false);
            RE2 compiled(pattern, options);
            EXPECT_TRUE(compiled.ok()) << service.id << ": " << pattern << ": " << compiled.error();
            // Both anchors are needed because matching is partial. Without the $, a pattern for
            // one host would also select longer names that merely begin with it.
            EXPECT_TRUE(pattern.starts_with("^") && pattern.ends_with("$")) << pattern;
            // A pattern that matches the empty name would send every flow the
            // core knows no name for through the tunnel.
            EXPECT_FALSE(RE2::PartialMatch("", compiled)) << pattern;
        }
    }
    EXPECT_LE(total, kMaxPatterns);
}

TEST_F(ShippedCatalog, NamesReachTheirServiceAndLookalikesDoNot) {
    struct Case {
        const char* host;
        const char* service;  // nullptr: no service selects it
    };
    // The null rows are near misses: a sibling host under a shared parent, a known name used as a
    // prefix of another domain, and a known name with extra letters in front.
    const Case cases[] = {
        {"rr3---sn-4g5ednsz.googlevideo.com", "youtube"},
        {"www.youtube.co.uk", "youtube"},
        {"m.youtube.de", "youtube"},
        {"youtubei.googleapis.com", "youtube"},
        {"www.googleapis.com", nullptr},
        {"youtube.com.example.net", nullptr},
        {"notyoutube.com", nullptr},
        {"p16-sign-va.tiktokcdn-us.com", "tiktok"},
        {"api16-normal-c-useast1a.tiktokv.com", "tiktok"},
        {"scontent-arn2-1.cdninstagram.com", "instagram"},
        {"mmg.whatsapp.net", "whatsapp"},
        {"web.telegram.org", "telegram"},
        {"gateway.discord.gg", "discord"},
        {"cdn.oaistatic.com", "chatgpt"},
        {"api.anthropic.com", "claude"},
        {"static.xx.fbcdn.net", "facebook"},
        {"cdnjs.cloudflare.com", "cloudflare"},
        {"yandex.ru", nullptr},
    };
    for (const auto& c : cases) {
        std::string found;
        for (const auto& service : catalog_->services) {
            if (selects(service, c.host)) {
                found = service.id;
                // Stops at the expected service, so a host that other services select as well
                // still passes. When none is expected the loop runs to the end, and any service
                // that selects the host leaves its id in found and fails the check.
                if (c.service != nullptr && found == c.service) {
                    break;
                }
            }
        }
        EXPECT_EQ(found, c.service ? c.service : "") << c.host;
    }
}

TEST_F(ShippedCatalog, EveryNetworkParsesInCanonicalForm) {
    auto check = [](const std::string& owner, const std::vector<std::string>& cidrs) {
        for (const auto& text : cidrs) {
            try {
                // Printing the parsed network must reproduce the text exactly, so an entry that
                // parses but is written in another form fails as well.
                EXPECT_EQ(CIDRRoute::parse(text).description(), text) << owner;
            } catch (const RouteValidationError&) {
                // Catching here names the bad entry and goes on to the next; an escaping exception
                // would end the test at the first one.
                ADD_FAILURE() << owner << ": " << text << " does not parse";
            }
        }
    };
    std::size_t serviceNetworks = 0;
    for (const auto& service : catalog_->services) {
        check(service.id, service.cidrs);
        // Summed before any merging, so this holds for the case where all services are selected at
        // once.
        serviceNetworks += service.cidrs.size();
    }
    EXPECT_LE(serviceNetworks, kMaxVPNCIDRs);
    check("ru-networks", networks_->cidrs);
}

TEST_F(ShippedCatalog, RussianNetworksAreSortedDisjointAndPlausible) {
    ASSERT_FALSE(networks_->cidrs.empty());
    EXPECT_LE(networks_->cidrs.size(), kMaxRUCIDRs);
    std::optional<NumericNetwork> previous;
    for (const auto& text : networks_->cidrs) {
        auto network = numeric(text);
        ASSERT_TRUE(network) << text;
        if (previous) {
            ASSERT_TRUE(previous->family < network->family ||
                        (previous->family == network->family && previous->last < network->first))
                << "out of order or overlapping at " << text;
        }
        previous = network;
    }
    // Well-known domestic resolvers are in; public foreign ones are not.
    EXPECT_TRUE(contains(networks_->cidrs, "77.88.8.8"));
    // Covers the IPv6 half of the list, which an IPv4 probe would not touch.
    EXPECT_TRUE(contains(networks_->cidrs, "2a02:6b8::feed:ff"));
    EXPECT_FALSE(contains(networks_->cidrs, "1.1.1.1"));
    EXPECT_FALSE(contains(networks_->cidrs, "8.8.8.8"));
    EXPECT_FALSE(contains(networks_->cidrs, "149.154.167.50"));

    EXPECT_TRUE(networks_->source.starts_with("@ip-location-db/geo-whois-asn-country@")) << networks_->source;
    EXPECT_FALSE(networks_->retrieved.empty());
    EXPECT_FALSE(networks_->dataTime.empty());
    // Requires exactly two entries separated by one space, each a lower-case file name, a colon
    // and 64 hexadecimal digits. FullMatch leaves no room for anything before or after.
    EXPECT_TRUE(RE2::FullMatch(networks_->sourceSHA256, R"([a-z0-9.-]+:[0-9a-f]{64} [a-z0-9.-]+:[0-9a-f]{64})"))
        << networks_->sourceSHA256;
}

TEST_F(ShippedCatalog, CompiledPoliciesStayWithinTheCoreLimitsInEveryMode) {
    const auto& all = RoutingSettings::serviceIDs();
    struct Case {
        const char* label;
        RoutingSettings settings;
    };
    // Covers each mode with all services selected, which gives the largest policies, and adds two
    // small selections where a list could turn out empty.
    const Case cases[] = {
        {"smart, all services", {RoutingMode::smart, {all.begin(), all.end()}, {}}},
        {"smart, no services", {RoutingMode::smart, {}, {}}},
        {"full, all services", {RoutingMode::full, {all.begin(), all.end()}, {}}},
        {"sites, all services", {RoutingMode::sites, {all.begin(), all.end()}, {}}},
        {"sites, youtube", {RoutingMode::sites, {"youtube"}, {}}},
    };
    // Compared as a whole set, so a missing key fails and so does an extra one.
    const std::set<std::string> coreKeys{"mode",    "vpnDomains",    "vpnExactDomains", "vpnPatterns",
                                         "vpnCIDRs", "directDomains", "ruCIDRs",         "directIPv6"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool directIPv6 : {false, true}) {
            // The policy is produced in two forms: the JSON text for its size and key names, and
            // the struct below for counting entries and checking rules.
            std::string text = RoutingCatalog::nativePolicyJSON(c.settings, directIPv6, shippedFolder());
            EXPECT_LE(text.size(), kMaxPolicyBytes);
            auto document = nlohmann::json::parse(text);
            std::set<std::string> keys;
            for (const auto& item : document.items()) {
                keys.insert(item.key());
            }
            EXPECT_EQ(keys, coreKeys);

            auto policy = RoutingCatalog::nativePolicy(c.settings, directIPv6, shippedFolder());
            EXPECT_LE(policy.vpnDomains.size(), kMaxVPNDomains);
            EXPECT_LE(policy.vpnCIDRs.size(), kMaxVPNCIDRs);
            EXPECT_LE(policy.vpnPatterns.size(), kMaxPatterns);
            EXPECT_LE(policy.ruCIDRs.size(), kMaxRUCIDRs);
            // Domain rules are checked again after compilation, since the policy is what the core
            // reads and not the catalog.
            for (const auto* list : {&policy.vpnDomains, &policy.vpnExactDomains, &policy.directDomains}) {
                for (const auto& rule : *list) {
                    EXPECT_EQ(domainRuleProblem(rule), "") << rule;
                }
            }
            // The list of domestic networks belongs to smart mode and has to be empty in the
            // others. Smart mode must also have VPN domains when no service is selected, as the
            // second case shows.
            if (c.settings.mode == RoutingMode::smart) {
                EXPECT_FALSE(policy.ruCIDRs.empty());
                EXPECT_FALSE(policy.vpnDomains.empty());
            } else {
                EXPECT_TRUE(policy.ruCIDRs.empty());
            }
            if (c.settings.mode == RoutingMode::sites) {
                // In this mode just the selection goes through the tunnel, so a policy with all
                // three lists empty would route nothing there.
                EXPECT_FALSE(policy.vpnDomains.empty() && policy.vpnExactDomains.empty() && policy.vpnCIDRs.empty());
            }
        }
    }
}

TEST(ShippedCatalogLocation, TheProcessFolderHoldsTheCatalog) {
    // Run from the build tree this is the source tree's folder (or an override).
    auto services = RoutingCatalog::serviceInfos();
    // Asserted before front() is called, which is undefined on an empty vector.
    ASSERT_EQ(services.size(), RoutingSettings::serviceIDs().size());
    EXPECT_EQ(services.front().id, "cloudflare");
    EXPECT_FALSE(RoutingCatalog::russianNetworks().cidrs.empty());
    // Compares addresses, not paths: each call must return a reference to the same object, so a
    // caller may hold on to it.
    EXPECT_EQ(&RoutingCatalog::resourceFolder(), &RoutingCatalog::resourceFolder());
}

}  // namespace
}  // namespace zavo
