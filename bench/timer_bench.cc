// Cost of scheduling and cancelling on a timer that already holds many entries, beside a baseline
// built from the standard library alone: a std::multimap by due time plus a hash index by state,
// under a mutex, as a timer would use them. Both run interleaved in one loop, in chunks, so that
// they see the same machine state; the ratio counter is ours over the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "quorvel/single_timer.h"
#include "support/allocation_counter.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::CSingleTimer;
using QuorvelCSC::CSingleTimerFunc;
using QuorvelCSC::CSingleTimerState;
using Clock = std::chrono::steady_clock;

// States like the pool's records: no equality of their own, so they compare by identity.
struct Record {
  int v = 0;
};

// The baseline: what a timer built from std::multimap and std::unordered_map does per Add and
// Remove (one entry per state, as the pool schedules), with the same callback and state types.
class MultimapSchedule {
 public:
  void Add(CSingleTimerFunc func, CSingleTimerState state, CSingleTimer::TimePoint time) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const void* key = state.Address();
    const auto it = m_ByTime.emplace(time, Entry{std::move(func), std::move(state)});
    m_ByState.emplace(key, it);
  }
  void Remove(const CSingleTimerState& o) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto found = m_ByState.find(o.Address());
    if (found == m_ByState.end()) return;
    m_ByTime.erase(found->second);
    m_ByState.erase(found);
  }

 private:
  struct Entry {
    CSingleTimerFunc func;
    CSingleTimerState state;
  };
  std::mutex m_Mutex;
  std::multimap<CSingleTimer::TimePoint, Entry> m_ByTime;
  std::unordered_map<const void*, std::multimap<CSingleTimer::TimePoint, Entry>::iterator>
      m_ByState;
};

// Fills a schedule with `n` entries due far off (so the timer thread sleeps through the run),
// then times Add of a new entry at a random place among them plus its Remove.
template <class Schedule>
class AddRemoveRun {
 public:
  AddRemoveRun(Schedule& schedule, int n) : m_Schedule(schedule), m_N(n) {
    m_Base = CSingleTimer::Clock::now() + 24h;
    for (int i = 0; i < n; ++i) {
      auto r = std::make_shared<Record>();
      m_Keep.push_back(r);
      schedule.Add(nullptr, r, m_Base + i * 1ms);
    }
  }

  // Runs `pairs` Add+Remove pairs; gives the time they took.
  std::chrono::nanoseconds Run(int pairs) {
    const auto start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      m_Schedule.Add(nullptr, m_Mine, m_Base + static_cast<int>(m_Rng() % m_N) * 1ms);
      m_Schedule.Remove(m_Mine);
    }
    return Clock::now() - start;
  }

 private:
  Schedule& m_Schedule;
  const unsigned m_N;
  CSingleTimer::TimePoint m_Base;
  std::vector<std::shared_ptr<Record>> m_Keep;
  std::shared_ptr<Record> m_Mine = std::make_shared<Record>();
  std::minstd_rand m_Rng{1};
};

constexpr int kChunk = 64;

void BM_TimerAddRemove(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  CSingleTimer timer;
  MultimapSchedule baseline;
  AddRemoveRun<CSingleTimer> ours(timer, n);
  AddRemoveRun<MultimapSchedule> theirs(baseline, n);
  ours.Run(1000);  // warm both up, so steady state is what is counted
  theirs.Run(1000);

  std::chrono::nanoseconds oursTime{0};
  std::chrono::nanoseconds baseTime{0};
  std::size_t oursBytes = 0;
  int64_t pairs = 0;
  for (auto _ : state) {
    const std::size_t before = quorvel_test::g_AllocatedBytes.load();
    oursTime += ours.Run(kChunk);
    oursBytes += quorvel_test::g_AllocatedBytes.load() - before;
    baseTime += theirs.Run(kChunk);
    pairs += kChunk;
  }
  const double ns = static_cast<double>(oursTime.count()) / static_cast<double>(pairs);
  const double base = static_cast<double>(baseTime.count()) / static_cast<double>(pairs);
  state.counters["ns_per_pair"] = ns;
  state.counters["multimap_ns"] = base;
  state.counters["ratio"] = ns / base;
  state.counters["bytes_per_pair"] = static_cast<double>(oursBytes) / static_cast<double>(pairs);
  state.SetLabel("Add+Remove pairs, ours and baseline");
}
BENCHMARK(BM_TimerAddRemove)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
