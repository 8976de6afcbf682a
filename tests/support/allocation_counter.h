// Counts what a test or benchmark binary allocates, by replacing the global operator new and
// delete, so a test can show that hostile input does not make the library commit memory the
// input never paid for.
//
// REQUIRES: included by exactly one source file of a binary; it defines the replacements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorvel_test {

// Bytes allocated so far, and the largest single allocation; tests reset them as they need.
inline std::atomic<std::size_t> g_AllocatedBytes{0};
inline std::atomic<std::size_t> g_LargestAllocation{0};

inline void* CountedAlloc(std::size_t n) noexcept {
  g_AllocatedBytes.fetch_add(n, std::memory_order_relaxed);
  std::size_t seen = g_LargestAllocation.load(std::memory_order_relaxed);
  while (n > seen && !g_LargestAllocation.compare_exchange_weak(seen, n)) {
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace quorvel_test

// Every plain form is replaced, so each allocation and its release stay a matching pair. GCC
// cannot see that through inlining and warns of a new/free mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (void* p = quorvel_test::CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return quorvel_test::CountedAlloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return quorvel_test::CountedAlloc(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
