// Cost of scheduling and cancelling on a timer that already holds many entries. Add is a binary
// search plus an insertion into contiguous lists; Remove is a linear search by state, so both
// grow with the schedule, and this shows by how much.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "quorvel/single_timer.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::CSingleTimer;

// States like the pool's records: no equality of their own, so they compare by identity.
struct Record {
  int v = 0;
};

// One Add of a new entry at a random place in a schedule of range(0) entries, and its Remove.
void BM_TimerAddRemove(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  CSingleTimer timer;
  // Due far off, so the timer thread sleeps through the run.
  const auto base = CSingleTimer::Clock::now() + 24h;
  for (int i = 0; i < n; ++i) timer.Add(nullptr, std::make_shared<Record>(), base + i * 1ms);
  const auto mine = std::make_shared<Record>();
  std::minstd_rand rng(1);
  for (auto _ : state) {
    timer.Add(nullptr, mine, base + static_cast<int>(rng() % static_cast<unsigned>(n)) * 1ms);
    timer.Remove(mine);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("Add+Remove pairs");
}
BENCHMARK(BM_TimerAddRemove)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
