#include "platform/fork.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace QuorvelCSC::platform {
namespace {

std::atomic<uint32_t> g_Generation{0};

void CountChild() { g_Generation.fetch_add(1, std::memory_order_relaxed); }

// Registers the counter once, before any handler of the library's, so that it runs first among
// the child handlers (they run in the order of registration).
void RegisterCounter() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only for want of memory. Going on without it would let a child share its parent's
    // streams unnoticed, so the process ends instead.
    if (::pthread_atfork(nullptr, nullptr, &CountChild) != 0) std::abort();
  });
}

}  // namespace

uint32_t ForkGeneration() noexcept {
  // Counting starts with the first question: a fork before it cannot matter to anyone who asks.
  static const bool registered = (RegisterCounter(), true);
  (void)registered;
  return g_Generation.load(std::memory_order_relaxed);
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  RegisterCounter();
  if (::pthread_atfork(prepare, parent, child) != 0) std::abort();
}

}  // namespace QuorvelCSC::platform
