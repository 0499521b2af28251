// The main of a benchmark that prints its own comparison at the end: runs
// every benchmark through `Reporter` (a ConsoleReporter that collects the
// figures and prints ratios to the reference of the same run).
#pragma once

#include <benchmark/benchmark.h>

namespace zavo::bench {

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
