// Counts the heap blocks that code on one thread takes, by replacing malloc, calloc and realloc
// for the whole benchmark binary (glibc lets a program replace them; these forward to glibc's
// own). operator new comes here through malloc. Only calls made on a thread while its counting
// is switched on are counted, so the loopback server's threads stay out of the figures.
//
// REQUIRES: included by exactly one source file of a binary; it defines the replacements. glibc
// only, and no sanitizer build (which brings its own malloc).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
}

namespace quorvel_bench {

struct MallocCounts {
  int64_t blocks = 0;  // malloc, calloc, and realloc of no block: new blocks
  int64_t grown = 0;   // realloc of a block
  int64_t moved = 0;   // ... that returned another address (glibc copies the small ones)
};

inline thread_local bool t_Counting = false;
inline thread_local MallocCounts t_Counts;

// Counts on this thread while it lives.
class CountMallocs {
 public:
  CountMallocs() { t_Counting = true; }
  ~CountMallocs() { t_Counting = false; }
  CountMallocs(const CountMallocs&) = delete;
  CountMallocs& operator=(const CountMallocs&) = delete;
};

}  // namespace quorvel_bench

extern "C" {
void* malloc(size_t n) noexcept {
  if (quorvel_bench::t_Counting) ++quorvel_bench::t_Counts.blocks;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  if (quorvel_bench::t_Counting) ++quorvel_bench::t_Counts.blocks;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  void* q = __libc_realloc(p, n);
  if (quorvel_bench::t_Counting) {
    if (p == nullptr) {
      ++quorvel_bench::t_Counts.blocks;
    } else {
      ++quorvel_bench::t_Counts.grown;
      if (q != p) ++quorvel_bench::t_Counts.moved;
    }
  }
  return q;
}
}
