// Counts what a test or benchmark binary allocates, by replacing the global operator new and
// delete, so a test can show that hostile input does not make the library commit memory the
// input never paid for. With glibc and no sanitizer, malloc, calloc and realloc are replaced too
// (forwarding to glibc's own), so blocks the library takes from malloc count as well; elsewhere
// kCountsMalloc is false and only operator new is seen.
//
// REQUIRES: included by exactly one source file of a binary; it defines the replacements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUORVEL_TEST_SANITIZED_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_TEST_SANITIZED_MALLOC 1
#endif
#if defined(__GLIBC__) && !defined(QUORVEL_TEST_SANITIZED_MALLOC)
#define QUORVEL_TEST_COUNTS_MALLOC 1
#endif

namespace quorvel_test {

// Bytes allocated so far, and the largest single allocation; tests reset them as they need. A
// realloc counts as an allocation of its new size.
inline std::atomic<std::size_t> g_AllocatedBytes{0};
inline std::atomic<std::size_t> g_LargestAllocation{0};
// New blocks taken on this thread (a realloc of a block is not one).
inline thread_local std::size_t t_Blocks = 0;

#if QUORVEL_TEST_COUNTS_MALLOC
inline constexpr bool kCountsMalloc = true;
#else
inline constexpr bool kCountsMalloc = false;
#endif

inline void Count(std::size_t n, bool newBlock) noexcept {
  g_AllocatedBytes.fetch_add(n, std::memory_order_relaxed);
  std::size_t seen = g_LargestAllocation.load(std::memory_order_relaxed);
  while (n > seen && !g_LargestAllocation.compare_exchange_weak(seen, n)) {
  }
  if (newBlock) ++t_Blocks;
}

inline void* CountedAlloc(std::size_t n) noexcept {
  // With malloc replaced, malloc does the counting.
  if (!kCountsMalloc) Count(n, true);
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace quorvel_test

#if QUORVEL_TEST_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void* malloc(std::size_t n) noexcept {
  quorvel_test::Count(n, true);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  quorvel_test::Count(n * size, true);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  quorvel_test::Count(n, p == nullptr);
  return __libc_realloc(p, n);
}
}
#endif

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
