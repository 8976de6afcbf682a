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

#include <cstdint>

namespace QuorvelCSC::platform {

// The fork generation of this process: 0 in a process that has not come out of a fork() since
// the library first counted; each fork() gives the child its parent's generation plus one. Two
// values differ exactly when they were read in different processes. Cheap: one atomic load.
uint32_t ForkGeneration() noexcept;

// Registers handlers that run around every later fork() of this process: `prepare` in the forking
// thread just before the fork, `parent` in the parent after it, `child` in the child after it,
// when the child has only the forking thread. Prepare handlers run in the reverse order of
// registration, the others in the order of registration; every child handler runs after the fork
// generation has been counted up. A handler may be null. Nothing can unregister them, so they
// must stay callable for the life of the process. Handlers run where only async-signal-safe
// work is strictly allowed: they take and release locks, close descriptors and set flags.
// A platform without fork() ignores them.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace QuorvelCSC::platform
