// What the library needs to know about fork(): which process it is running in, and a say in
// the moment of the fork so that its locks are in a known state in both processes.
//
// After fork() the child is a copy of the parent with one thread, the one that forked: every
// other thread (a timer's, say) is missing, a lock that another thread held stays held for ever,
// and every descriptor is shared with the parent, so a stream used from both processes is
// interleaved without either noticing. The library's process-wide objects register handlers here
// to take their locks before a fork and to start afresh in the child; a Client remembers the
// generation it connected in, to refuse to share its stream with another process.
//
// A platform without fork() (Windows) has one generation for the life of the process and never
// runs the handlers.
//
// Thread safety: both may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace QuorvelCSC::platform {

// Counted up by the platform's own handler in every child; read it through ForkGeneration.
extern std::atomic<uint32_t> g_ForkGeneration;

// The fork generation of this process: 0 in a process that has not come out of a fork() since
// the library was loaded; each fork() gives the child its parent's generation plus one, so a
// value read in a process differs from the one read later in any process forked from it. Cheap
// (one atomic load), since the pool reads it on every operation.
inline uint32_t ForkGeneration() noexcept {
  return g_ForkGeneration.load(std::memory_order_relaxed);
}

// Registers handlers that run around every later fork() of this process: `prepare` in the forking
// thread just before the fork, `parent` in the parent after it, `child` in the child after it,
// when the child has only the forking thread. Prepare handlers run in the reverse order of
// registration, the others in the order of registration. The child's fork generation may not
// have been counted up yet while its handlers run. A handler may be null. Nothing can unregister
// them, so they must stay callable for the life of the process. Handlers run where only
// async-signal-safe work is strictly allowed: they take and release locks, close descriptors and
// set flags. A platform without fork() ignores them.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// Whether threads of the library's own that sit idle can still be woken, ended and waited for
// while the process exits normally (static objects being destroyed). POSIX: yes, every thread
// runs until the process is gone. Windows: no, the other threads are gone before a DLL's static
// objects are destroyed, and waiting for a thread there, under the loader lock, never ends.
bool CanEndThreadsAtExit() noexcept;

}  // namespace QuorvelCSC::platform
