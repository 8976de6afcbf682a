// What it costs to hand a piece of work to a worker thread and wait for it within an operation's
// limits (RunOffThread, which a blocking Connect does for each security-package call of its token
// exchange), next to making the same call on the calling thread in the same run. The work itself
// is next to nothing, so the difference is the hand-off: a job queued, a worker woken, the
// caller woken. The counters are microseconds per call (handoff_us, inline_us) and their ratio;
// handoff_us less inline_us is what each security-package call of a Connect pays on top.
//
// Arguments: the operation's deadline in milliseconds (0: none), and a pause in microseconds
// between the calls, untimed. Back to back (no pause) both threads stay awake and the figure is
// the hand-off alone; with a pause, as between the calls of a real token exchange (which waits
// for the server's token in between), the worker and the caller fall asleep and each wake-up
// pays what the scheduler and the processor's idle states take to get a thread running again.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "session/off_thread.h"
#include "session/operation.h"
#include "session/session.h"
#include "side_by_side.h"

namespace QuorvelCSC {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> g_Sink{0};

// Stands in for a security-package call that returns at once.
void Work() noexcept { g_Sink.fetch_add(1, std::memory_order_relaxed); }

void BM_OffThreadHandOffVsInline(benchmark::State& state) {
  detail::OperationState opState;
  // With a deadline, as a Connect under SetConnectDeadline waits; without one the wait differs
  // only in the condition variable's call.
  const std::chrono::milliseconds deadline(state.range(0));
  const std::chrono::microseconds pause(state.range(1));
  Clock::duration handOff{};
  Clock::duration inlined{};
  for (auto _ : state) {
    Operation op(opState, deadline, 0);
    auto start = Clock::now();
    const bool done = RunOffThread(op, [] { Work(); });
    handOff += Clock::now() - start;
    start = Clock::now();
    Work();
    inlined += Clock::now() - start;
    benchmark::DoNotOptimize(done);
    op.Finish();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  quorvel_bench::ReportSideBySide(state, "handoff_us", handOff, "inline_us", inlined);
}
BENCHMARK(BM_OffThreadHandOffVsInline)
    ->Args({0, 0})
    ->Args({5000, 0})
    ->Args({5000, 1000})
    ->UseRealTime();

}  // namespace
}  // namespace QuorvelCSC
