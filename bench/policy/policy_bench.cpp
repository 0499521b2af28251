// The policy is parsed at every tunnel start and asked for every DNS query and
// every new flow. Measured here:
// - ParsePolicy of the shipped catalog compiled in mode smart (~18k networks),
//   against a plain JSON parse of the same text as reference;
// - one ViaVPN decision over 10000 domain rules, hashed suffix lookups against
//   scanning every rule as the reference;
// - one decision over the shipped catalog policy, by name and by address.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "zavo/engine/policy.hpp"
#include "zavo/routing/native_policy.hpp"

namespace {

using zavo::net::IPAddress;
using zavo::engine::ParsePolicy;
using zavo::engine::Policy;

const std::string& catalogPolicyText() {
    static const std::string text = [] {
        auto settings = zavo::RoutingSettings::defaultSettings();
        settings.mode = zavo::RoutingMode::smart;
        return zavo::RoutingCatalog::nativePolicyJSON(settings, false);
    }();
    return text;
}

void BM_ReferenceJSONParseCatalogPolicy(benchmark::State& state) {
    const std::string& text = catalogPolicyText();
    for (auto _ : state) {
        auto document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReferenceJSONParseCatalogPolicy)->Unit(benchmark::kMillisecond);

void BM_ParsePolicyCatalogSmart(benchmark::State& state) {
    const std::string& text = catalogPolicyText();
    std::size_t networks = 0;
    for (auto _ : state) {
        auto policy = ParsePolicy(text);
        networks = policy->ruIPs.size();
        benchmark::DoNotOptimize(policy);
    }
    state.counters["ruNetworks"] = static_cast<double>(networks);
}
BENCHMARK(BM_ParsePolicyCatalogSmart)->Unit(benchmark::kMillisecond);

// 10000 domain rules of two or three labels and a stream of names: a third
// below a rule, a third matching a direct rule, a third matching nothing.
struct LargeRuleSet {
    std::shared_ptr<const Policy> policy;
    std::vector<std::string> names;
};

const LargeRuleSet& largeRuleSet() {
    static const LargeRuleSet set = [] {
        std::mt19937 random(1);
        const auto label = [&random] {
            std::string text;
            const int length = 3 + static_cast<int>(random() % 8);
            for (int i = 0; i < length; ++i)
                text.push_back(static_cast<char>('a' + random() % 26));
            return text;
        };
        static const char* tlds[] = {"com", "net", "org", "io", "test"};
        std::vector<std::string> domains;
        for (int i = 0; i < 10000; ++i) {
            std::string d = label() + "." + tlds[random() % 5];
            if (i % 3 == 0)
                d = label() + "." + d;
            domains.push_back(d);
        }
        std::vector<std::string> direct;
        for (int i = 0; i < 100; ++i)
            direct.push_back(label() + ".ru");
        const nlohmann::json document{{"mode", "smart"},
                                      {"vpnDomains", domains},
                                      {"directDomains", direct},
                                      {"ruCIDRs", {"10.0.0.0/8"}}};
        LargeRuleSet result{ParsePolicy(document.dump()), {}};
        for (int i = 0; i < 1024; ++i) {
            switch (i % 3) {
                case 0:
                    result.names.push_back("www." + domains[random() % domains.size()] + ".");
                    break;
                case 1:
                    result.names.push_back("cdn.static." + direct[random() % direct.size()]);
                    break;
                default:
                    result.names.push_back("api." + label() + "." + label() + ".com");
                    break;
            }
        }
        return result;
    }();
    return set;
}

void BM_ReferenceViaVPNScanned10000Rules(benchmark::State& state) {
    const auto& set = largeRuleSet();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.policy->ViaVPNLinear(set.names[i++ & 1023], std::nullopt));
    }
}
BENCHMARK(BM_ReferenceViaVPNScanned10000Rules);

void BM_ViaVPNHashed10000Rules(benchmark::State& state) {
    const auto& set = largeRuleSet();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set.policy->ViaVPN(set.names[i++ & 1023], std::nullopt));
    }
}
BENCHMARK(BM_ViaVPNHashed10000Rules);

// The shipped catalog: a flow's decision with both a name and an address.
void BM_ViaVPNCatalogNameAndAddress(benchmark::State& state) {
    const auto policy = ParsePolicy(catalogPolicyText());
    const std::vector<std::string> names{"www.youtube.com",    "mail.yandex.ru.",      "api.example.org",
                                         "cdn.discordapp.com", "update.microsoft.com", "ok.ru"};
    std::vector<std::optional<IPAddress>> addresses;
    std::mt19937 random(2);
    for (int i = 0; i < 256; ++i) {
        IPAddress a;
        for (int b = 0; b < 4; ++b)
            a.bytes[static_cast<std::size_t>(b)] = static_cast<uint8_t>(random());
        addresses.emplace_back(a);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(policy->ViaVPN(names[i % names.size()], addresses[i & 255]));
        ++i;
    }
}
BENCHMARK(BM_ViaVPNCatalogNameAndAddress);

// Prefix membership alone over the catalog's Russian networks.
void BM_RussianNetworksContains(benchmark::State& state) {
    const auto policy = ParsePolicy(catalogPolicyText());
    std::vector<IPAddress> addresses;
    std::mt19937 random(3);
    for (int i = 0; i < 256; ++i) {
        IPAddress a;
        a.v6 = i % 4 == 0;
        for (std::size_t b = 0; b < a.length(); ++b)
            a.bytes[b] = static_cast<uint8_t>(random());
        if (a.v6)
            a.bytes[0] = 0x2a;  // where the IPv6 rules live
        addresses.push_back(a);
    }
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(policy->ruIPs.contains(addresses[i++ & 255]));
}
BENCHMARK(BM_RussianNetworksContains);

// After the run, each measured benchmark against its reference.
class RatioReporter : public zavo::bench::CPUTimeReporter {
  public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        ratio("BM_ParsePolicyCatalogSmart", "BM_ReferenceJSONParseCatalogPolicy");
        ratio("BM_ViaVPNHashed10000Rules", "BM_ReferenceViaVPNScanned10000Rules");
    }

  private:
    void ratio(const std::string& measured, const std::string& reference) {
        if (const auto t = cpuTimes(measured, reference)) {
            std::printf("%s: cpu x%.3f of %s (speed-up x%.1f)\n", measured.c_str(), t->measured / t->reference,
                        reference.c_str(), t->reference / t->measured);
        }
    }
};

}  // namespace

int main(int argc, char** argv) { return zavo::bench::runWithReporter<RatioReporter>(argc, argv); }
