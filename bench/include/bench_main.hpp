// The main of a benchmark that prints its own comparison at the end: runs
// every benchmark through `Reporter` (a ConsoleReporter that collects the
// figures and prints ratios to the reference of the same run).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavo::bench {

// A console reporter that also keeps each benchmark's CPU time per
// iteration, for reporters that print ratios to a reference in Finalize().
// CPU time, because on a shared machine wall time also measures the neighbours.
class CPUTimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
    }

protected:
    struct Times {
        double measured;
        double reference;
    };
    // Both CPU times, when both ran and took measurable time.
    std::optional<Times> cpuTimes(const std::string& measured, const std::string& reference) const {
        const auto m = cpu_.find(measured);
        const auto r = cpu_.find(reference);
        if (m == cpu_.end() || r == cpu_.end() || m->second <= 0 || r->second <= 0) return std::nullopt;
        return Times{m->second, r->second};
    }

private:
    std::map<std::string, double> cpu_;
};

template <typename Reporter>
int runWithReporter(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if constexpr (requires { reporter.printRatios(); }) reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zavo::bench
