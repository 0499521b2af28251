// Cost of the import path at the size limits: parsing the largest accepted
// profile and unwrapping the largest payloads, each next to a 16 KiB input
// of the same shape. Every benchmark reports its time per KiB; at the end a
// line per family gives the per-KiB cost at the largest size divided by the
// cost at 16 KiB, so anything above linear growth shows as a ratio well
// above 1.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <unistd.h>

#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/common/base64.hpp"
#include "zavo/profile_import/qr_profile_payload_decoder.hpp"

namespace {

constexpr std::size_t smallSize = 16 * 1024;
constexpr const char* privateKey = "gJIRxFAAj4wOtTU5kCU6+Udc7XeXt7GzosLxU4JNKQc=";
constexpr const char* publicKey = "kNo9eFpByFdSG6GPFCTkrIUz/lGAFlwZOitn7khORE4=";
constexpr const char* presharedKey = "uVfs9lLRGnq57UeP1IaOz+jbMmWLfLt2olbiOJ4qQAQ=";

// A profile of exactly `size` bytes: an interface, then peers with several
// allowed-IPs lines each (the repeatable key that grows by joining), and a
// closing comment that fills up to the size.
std::string profileOfSize(std::size_t size) {
    std::string text = std::string("[Interface]\nPrivateKey = ") + privateKey +
                       "\nAddress = 10.8.0.2/32\nAddress = fd00::2/128\nDNS = 192.0.2.53, 198.51.100.53\nMTU = 1380\n"
                       "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 42\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n";
    for (int peer = 0;; ++peer) {
        std::string section = std::string("\n[Peer]\nPublicKey = ") + publicKey + "\nPresharedKey = " + presharedKey +
                              "\n";
        for (int line = 0; line < 4; ++line) {
            const int third = (peer * 4 + line) % 256;
            section += "AllowedIPs = 10." + std::to_string(third) + ".0.0/16, 172.16." + std::to_string(third) +
                       ".0/24, fd00:" + std::to_string(peer % 9999) + ":" + std::to_string(line) + "::/48 # site\n";
        }
        section += "Endpoint = peer" + std::to_string(peer) + ".example.net:51820\nPersistentKeepalive = 25\n";
        if (text.size() + section.size() + 2 > size) break;
        text += section;
    }
    text += "#";
    text.resize(size - 1, 'x');
    text += "\n";
    return text;
}

std::string wrapLines(const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
    return out;
}

// Base64 of a profile, wrapped in 76-column lines, about `size` bytes long.
std::string base64PayloadOfSize(std::size_t size) {
    const std::size_t profileBytes = std::min(size * 3 / 4 * 76 / 78, zavo::AWGQuickConfigParser::maximumProfileBytes);
    return wrapLines(zavo::base64::encode(profileOfSize(profileBytes)), 76);
}

// A link whose "config" item carries the percent-encoded profile.
std::string linkPayloadOfSize(std::size_t size) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string profile = profileOfSize(std::min(size * 2 / 3, zavo::AWGQuickConfigParser::maximumProfileBytes));
    std::string out = "awg://import?name=office&config=";
    for (const char c : profile) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

// Base64 of bytes that are not a profile: every step runs to the end and fails.
std::string refusedPayloadOfSize(std::size_t size) {
    std::string bytes(size / 4 * 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return zavo::base64::encode(bytes);
}

void reportPerKiB(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["per_KiB"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0,
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_ParseProfile(benchmark::State& state) {
    const std::string text = profileOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zavo::AWGQuickConfigParser::parse(text));
    reportPerKiB(state, text.size());
}
BENCHMARK(BM_ParseProfile)->Arg(smallSize)->Arg(zavo::AWGQuickConfigParser::maximumProfileBytes);

template <std::string (*makePayload)(std::size_t)>
void BM_DecodePayload(benchmark::State& state) {
    const std::string payload = makePayload(static_cast<std::size_t>(state.range(0)));
    if (payload.size() > zavo::QRProfilePayloadDecoder::maximumPayloadBytes) {
        state.SkipWithError("payload above the limit");
        return;
    }
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(zavo::QRProfilePayloadDecoder::nativeConfiguration(payload));
        } catch (const zavo::AWGProfileImportError& error) {
            benchmark::DoNotOptimize(&error);
        }
    }
    reportPerKiB(state, payload.size());
}
// The largest base64 payload that still decodes to an accepted profile is
// about 350 KiB; beyond it the decoded text exceeds the profile limit.
BENCHMARK_TEMPLATE(BM_DecodePayload, base64PayloadOfSize)
    ->Name("BM_DecodeBase64Payload")
    ->Arg(smallSize)
    ->Arg(zavo::QRProfilePayloadDecoder::maximumPayloadBytes);
BENCHMARK_TEMPLATE(BM_DecodePayload, linkPayloadOfSize)
    ->Name("BM_DecodeLinkPayload")
    ->Arg(smallSize)
    ->Arg(zavo::QRProfilePayloadDecoder::maximumPayloadBytes);
BENCHMARK_TEMPLATE(BM_DecodePayload, refusedPayloadOfSize)
    ->Name("BM_DecodeRefusedPayload")
    ->Arg(smallSize)
    ->Arg(zavo::QRProfilePayloadDecoder::maximumPayloadBytes);

// Prints the usual console table and remembers each run's time per KiB.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so piped output stays plain text.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto counter = run.counters.find("per_KiB");
            const auto bytes = run.counters.find("bytes");
            if (counter == run.counters.end() || bytes == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            const std::string family = name.substr(0, name.find('/'));
            perKiB_[family][bytes->second.value] = counter->second.value;
        }
    }

    void printRatios() const {
        std::printf("\n%-26s %14s %14s %14s %14s %8s\n", "per-KiB cost", "small bytes", "small ns/KiB", "large bytes",
                    "large ns/KiB", "ratio");
        for (const auto& [family, bySize] : perKiB_) {
            if (bySize.size() < 2) continue;
            const auto& [smallBytes, smallCost] = *bySize.begin();
            const auto& [largeBytes, largeCost] = *bySize.rbegin();
            std::printf("%-26s %14.0f %14.1f %14.0f %14.1f %8.2f\n", family.c_str(), smallBytes, smallCost * 1e9,
                        largeBytes, largeCost * 1e9, largeCost / smallCost);
        }
    }

private:
    std::map<std::string, std::map<double, double>> perKiB_;
};

}  // namespace

int main(int argc, char** argv) { return zavo::bench::runWithReporter<RatioReporter>(argc, argv); }
