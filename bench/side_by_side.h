// Reporting a measurement next to its limit measured in the same run: the microseconds per
// iteration of each, averaged over the benchmark's threads, and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>

namespace quorvel_bench {

// Sets the counters `libName`, `limitName` and "ratio" (lib / limit) from the total time each
// took over the run, and returns both per-iteration figures in microseconds.
inline std::pair<double, double> ReportSideBySide(benchmark::State& state, const char* libName,
                                                  std::chrono::steady_clock::duration libTime,
                                                  const char* limitName,
                                                  std::chrono::steady_clock::duration limitTime) {
  const auto micros = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  const double libUs = micros(libTime);
  const double limitUs = micros(limitTime);
  state.counters[libName] = benchmark::Counter(libUs, benchmark::Counter::kAvgThreads);
  state.counters[limitName] = benchmark::Counter(limitUs, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(libUs / limitUs, benchmark::Counter::kAvgThreads);
  return {libUs, limitUs};
}

}  // namespace quorvel_bench
