#include "platform/fork.h"

#include <pthread.h>

#include <cstdlib>

namespace QuorvelCSC::platform {

std::atomic<uint32_t> g_ForkGeneration{0};

namespace {

void CountChild() { g_ForkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, so that it counts every fork that a session or the pool
// could cross. The library's other handlers do not read the count; only later calls do.
[[maybe_unused]] const bool g_CounterRegistered = [] {
  // Fails only for want of memory. Going on without it would let a child share its parent's
  // streams unnoticed, so the process ends instead.
  if (::pthread_atfork(nullptr, nullptr, &CountChild) != 0) std::abort();
  return true;
}();

}  // namespace

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  if (::pthread_atfork(prepare, parent, child) != 0) std::abort();
}

bool CanEndThreadsAtExit() noexcept { return true; }

}  // namespace QuorvelCSC::platform
