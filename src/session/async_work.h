// The worker threads on which the asynchronous driver runs what may block (a security-package
// call that talks to a KDC, a name lookup and connect), so that an event loop's threads never
// wait on them.
//
// An elastic pool: a job finds an idle worker or gets a new one, up to kMaxWorkers, so a job that
// stalls (a KDC that never answers) holds up no other until that many stall at once (then jobs
// queue); a worker idle for kIdleExit ends, and the next new worker's caller joins its thread.
// When the process exits normally (POSIX), the idle workers end and the exit waits for their
// threads, so nothing of theirs is left for a leak checker to find; a job still running gets a
// short grace, a stalled one is not waited for. In the child of a fork() the pool starts anew
// (the parent's workers do not exist there).
//
// Thread safety: RunOffLoop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace QuorvelCSC {

inline constexpr std::chrono::seconds kIdleExit{10};
inline constexpr size_t kMaxWorkers = 64;

// Runs `job` on a worker thread, soon. `job` must not raise.
void RunOffLoop(std::function<void()> job);

}  // namespace QuorvelCSC
