// What it costs to hand a piece of work to a worker thread and wait for it within an operation's
// limits (RunOffThread, which a blocking Connect does for each security-package call of its token
// exchange), next to making the same call on the calling thread in the same run. The work itself
// is next to nothing, so the difference is the hand-off: a job queued, a worker woken, the
// caller woken. The counters are microseconds per call (handoff_us, inline_us) and their ratio;
// handoff_us less inline_us is what each security-package call of a Connect pays on top.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>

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
  }
  quorvel_bench::ReportSideBySide(state, "handoff_us", handOff, "inline_us", inlined);
}
BENCHMARK(BM_OffThreadHandOffVsInline)->Arg(0)->Arg(5000)->UseRealTime();

}  // namespace
}  // namespace QuorvelCSC
