// The policy compiler runs at every tunnel start and before the app saves new
// settings; in mode smart it reads both catalog files and writes ~18k
// networks. Reference: reading and parsing the same two files, which any
// compilation has to do anyway. The ratio shows what compiling adds on top.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <map>
#include <string>

#include "zavo/routing/native_policy.hpp"

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string content(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

zavo::RoutingSettings smartSettings() {
    auto settings = zavo::RoutingSettings::defaultSettings();
    settings.mode = zavo::RoutingMode::smart;
    return settings;
}

void BM_ReferenceReadAndParseCatalogFiles(benchmark::State& state) {
    const auto& folder = zavo::RoutingCatalog::resourceFolder();
    for (auto _ : state) {
        auto services = nlohmann::json::parse(readFile(folder / "services.json"));
        auto networks = nlohmann::json::parse(readFile(folder / "ru-networks.json"));
        benchmark::DoNotOptimize(services);
        benchmark::DoNotOptimize(networks);
    }
}
BENCHMARK(BM_ReferenceReadAndParseCatalogFiles)->Unit(benchmark::kMillisecond);

void BM_NativePolicyJSONSmart(benchmark::State& state) {
    const auto settings = smartSettings();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto json = zavo::RoutingCatalog::nativePolicyJSON(settings, false);
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["policyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NativePolicyJSONSmart)->Unit(benchmark::kMillisecond);

// Compilation and writing alone, with the catalog already in memory.
void BM_NativePolicyJSONSmartPreloaded(benchmark::State& state) {
    const auto catalog = zavo::RoutingCatalog::load();
    const auto networks = zavo::RoutingCatalog::russianNetworks();
    const zavo::RoutingCatalog::PolicySources sources{[&] { return catalog; }, [&] { return networks; }};
    const auto settings = smartSettings();
    for (auto _ : state) {
        auto json = zavo::RoutingCatalog::nativePolicyJSON(settings, false, sources);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_NativePolicyJSONSmartPreloaded)->Unit(benchmark::kMillisecond);

// Prints each benchmark's time as a multiple of the reference after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto reference = times_.find("BM_ReferenceReadAndParseCatalogFiles");
        if (reference == times_.end() || reference->second.real <= 0 || reference->second.cpu <= 0) return;
        // CPU time too: on a shared machine wall time also measures the neighbours.
        std::printf("\nratio to BM_ReferenceReadAndParseCatalogFiles (real %.3f ms, cpu %.3f ms):\n",
                    reference->second.real, reference->second.cpu);
        for (const auto& [name, time] : times_) {
            if (name == reference->first) continue;
            std::printf("  %-40s real %.3f ms x%.2f   cpu %.3f ms x%.2f\n", name.c_str(), time.real,
                        time.real / reference->second.real, time.cpu, time.cpu / reference->second.cpu);
        }
    }

private:
    struct Times {
        double real;
        double cpu;
    };
    std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) { return zavo::bench::runWithReporter<RatioReporter>(argc, argv); }
