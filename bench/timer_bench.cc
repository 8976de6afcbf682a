// Cost of scheduling and cancelling on a timer that already holds many entries, beside a baseline
// built from the standard library alone: a std::multimap by due time plus a hash index by state,
// under a mutex, as a timer would use them. Both run interleaved in one loop, in chunks, so that
// they see the same machine state; the ratio counter is ours over the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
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

// How late entries fire when many are due at once or close together: the case of a pool whose
// connections were released together and so expire together. Every entry's callback stores the
// time it ran; the figures are lateness past the due time. Beside each run, the floor of the
// same machine at the same moment: one bare thread that sleeps until the same due times on a
// condition variable and calls the same callbacks straight from a sorted array.
namespace {

// The callbacks' side: when each entry ran, by entry number.
class FireLog {
 public:
  explicit FireLog(std::size_t n) : m_At(n) {}

  void Fired(std::size_t i) {
    m_At[i] = Clock::now();
    if (m_Left.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Done.notify_all();
    }
  }
  void Expect(std::size_t n) { m_Left.store(static_cast<std::ptrdiff_t>(n)); }
  // False when `limit` passed before every expected entry ran.
  bool WaitAll(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Done.wait_for(lock, limit, [&] { return m_Left.load() <= 0; });
  }
  std::size_t Missing() const {
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, m_Left.load()));
  }
  Clock::time_point At(std::size_t i) const { return m_At[i]; }
  void Clear() { std::fill(m_At.begin(), m_At.end(), Clock::time_point{}); }

 private:
  std::vector<Clock::time_point> m_At;
  std::atomic<std::ptrdiff_t> m_Left{0};
  std::mutex m_Mutex;
  std::condition_variable m_Done;
};

// The floor: sleep until each due time in turn (none early), then call what is due.
void FireBare(const std::vector<CSingleTimer::TimePoint>& due, FireLog& log) {
  std::vector<std::size_t> order(due.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return due[a] < due[b]; });
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  for (const std::size_t i : order) {
    while (Clock::now() < due[i]) never.wait_until(lock, due[i]);
    log.Fired(i);
  }
}

// Lateness of every entry in milliseconds, sorted; an entry that never ran counts as late by the
// whole wait.
std::vector<double> Lateness(const std::vector<CSingleTimer::TimePoint>& due, const FireLog& log,
                             Clock::time_point gaveUp) {
  std::vector<double> late(due.size());
  for (std::size_t i = 0; i < due.size(); ++i) {
    const Clock::time_point at = log.At(i) == Clock::time_point{} ? gaveUp : log.At(i);
    late[i] = std::chrono::duration<double, std::milli>(at - due[i]).count();
  }
  std::sort(late.begin(), late.end());
  return late;
}

double Percentile(const std::vector<double>& sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

// Threads that keep every core they get busy until destroyed.
class BusyThreads {
 public:
  explicit BusyThreads(int n) {
    for (int t = 0; t < n; ++t) {
      m_Threads.emplace_back([this] {
        uint64_t x = 1;
        while (!m_Stop.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~BusyThreads() {
    m_Stop.store(true);
    for (auto& t : m_Threads) t.join();
  }

 private:
  std::atomic<bool> m_Stop{false};
  std::vector<std::thread> m_Threads;
};

struct DueRun {
  std::vector<double> ours;  // sorted lateness, ms
  std::vector<double> bare;
  std::size_t missing = 0;  // entries of ours that had not run when the run gave up
};

// Schedules an entry at every one of `offsets` (offsets from a start a little ahead, so that adding
// is over before the first is due) on a fresh timer, waits until all ran or `limit` passed, then
// runs the floor over the same offsets.
DueRun RunDue(const std::vector<Clock::duration>& offsets, Clock::duration limit, int busy) {
  const std::size_t n = offsets.size();
  std::vector<std::shared_ptr<Record>> states(n);
  for (auto& s : states) s = std::make_shared<Record>();
  FireLog log(n);
  DueRun run;
  BusyThreads load(busy);
  {
    CSingleTimer timer;
    const auto start = Clock::now() + 300ms;
    std::vector<CSingleTimer::TimePoint> due(n);
    for (std::size_t i = 0; i < n; ++i) due[i] = start + offsets[i];
    log.Expect(n);
    for (std::size_t i = 0; i < n; ++i) {
      timer.Add([&log, i](const CSingleTimerState&) { log.Fired(i); }, states[i], due[i]);
    }
    const Clock::duration last = *std::max_element(offsets.begin(), offsets.end());
    const bool all = log.WaitAll(start + last + limit - Clock::now());
    const auto gaveUp = Clock::now();
    run.missing = all ? 0 : log.Missing();
    run.ours = Lateness(due, log, gaveUp);
    // The timer and its thread go before the floor runs; entries not yet run are dropped.
  }
  log.Clear();
  const auto start = Clock::now() + 300ms;
  std::vector<CSingleTimer::TimePoint> due(n);
  for (std::size_t i = 0; i < n; ++i) due[i] = start + offsets[i];
  log.Expect(n);
  FireBare(due, log);
  run.bare = Lateness(due, log, Clock::now());
  return run;
}

// 10,000 entries due at one instant: how long until the last of them ran.
void BM_TimerBurstDueTogether(benchmark::State& state) {
  constexpr std::size_t kEntries = 10000;
  constexpr double kAimMs = 20;
  const std::vector<Clock::duration> offsets(kEntries, Clock::duration::zero());
  DueRun run;
  for (auto _ : state) run = RunDue(offsets, 30s, 0);
  state.counters["last_ms"] = run.ours.back();
  state.counters["bare_last_ms"] = run.bare.back();
  state.counters["ratio"] = run.ours.back() / run.bare.back();
  state.counters["aim_ms"] = kAimMs;
  state.counters["missing"] = static_cast<double>(run.missing);
  state.SetLabel("10000 entries due at once; lateness of the last, ours and bare");
}
BENCHMARK(BM_TimerBurstDueTogether)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 entries spread evenly over one second, beside 8 threads that keep cores busy.
void BM_TimerSpreadUnderLoad(benchmark::State& state) {
  constexpr std::size_t kEntries = 100000;
  constexpr double kAimP99Ms = 5;
  std::vector<Clock::duration> offsets(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i)
    offsets[i] = std::chrono::nanoseconds(1s) * static_cast<int64_t>(i) / kEntries;
  // Added in a shuffled order, as releases of many clients would come.
  std::shuffle(offsets.begin(), offsets.end(), std::minstd_rand(7));
  DueRun run;
  for (auto _ : state) run = RunDue(offsets, 20s, 8);
  state.counters["p50_ms"] = Percentile(run.ours, 0.5);
  state.counters["p99_ms"] = Percentile(run.ours, 0.99);
  state.counters["max_ms"] = run.ours.back();
  state.counters["bare_p99_ms"] = Percentile(run.bare, 0.99);
  state.counters["ratio"] =
      Percentile(run.ours, 0.99) / std::max(Percentile(run.bare, 0.99), 0.001);
  state.counters["aim_p99_ms"] = kAimP99Ms;
  state.counters["missing"] = static_cast<double>(run.missing);
  state.SetLabel("100000 entries over 1 s, 8 busy threads; p99 lateness, ours and bare");
}
BENCHMARK(BM_TimerSpreadUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
