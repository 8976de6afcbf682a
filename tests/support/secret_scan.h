// A search of freed memory for secrets. This header replaces the global operator new and
// delete, and the C library's free (which the security packages below the library release their
// memory with), by ones that search every block freed on a thread while a SecretScan lives on
// it; blocks freed on other threads (in-process servers, which see the secrets by design) are
// not searched. Under AddressSanitizer, which replaces the allocator itself, only the C++
// releases are searched.
//
// REQUIRES: included by exactly one source file of a binary; it defines the replacements.
#pragma once

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quorvel/text.h"

namespace {

// The byte strings being searched for on this thread, or null while no scan is on.
thread_local const std::vector<std::string>* t_Needles = nullptr;
std::atomic<int> g_FreedWithSecret{0};

void ScanBeforeFree(void* p) noexcept {
  const std::vector<std::string>* needles = t_Needles;
  if (p == nullptr || needles == nullptr) return;
  const size_t n = ::malloc_usable_size(p);
  for (const std::string& needle : *needles) {
    if (::memmem(p, n, needle.data(), needle.size()) != nullptr) {
      g_FreedWithSecret.fetch_add(1, std::memory_order_relaxed);
      // Under a debugger, QUORVEL_SECRET_ABORT=1 stops at the release that still holds it.
      if (std::getenv("QUORVEL_SECRET_ABORT") != nullptr) std::abort();
    }
  }
}

void* Allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

}  // namespace

// The sanitizers replace the allocator themselves; there only the C++ releases are searched.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_SCAN_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_SCAN_FREE 0
#endif
#endif
#ifndef QUORVEL_SCAN_FREE
#define QUORVEL_SCAN_FREE 1
#endif

#if QUORVEL_SCAN_FREE
// The C library's own release, under the name it exports beside free.
extern "C" void __libc_free(void* p) noexcept;

// Interposes the C library's free for the whole process, the GSS-API mechanisms included.
extern "C" void free(void* p) noexcept {
  ScanBeforeFree(p);
  __libc_free(p);
}
#endif

// Every plain form is replaced, so each allocation and its release stay a matching pair. GCC
// cannot see that through inlining and warns of a new/free mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept {
#if !QUORVEL_SCAN_FREE
  ScanBeforeFree(p);
#endif
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace quorvel_test {

// Searches every block this thread frees for `secret` in UTF-8 and in UTF-16LE while it lives.
// REQUIRES: made after, and ended before, whatever of the test's own holds the secret.
class SecretScan {
 public:
  explicit SecretScan(const std::string& secret) : m_Needles(Needles(secret)) {
    g_FreedWithSecret = 0;
    t_Needles = &m_Needles;
  }
  ~SecretScan() { t_Needles = nullptr; }
  SecretScan(const SecretScan&) = delete;
  SecretScan& operator=(const SecretScan&) = delete;

  int Found() const { return g_FreedWithSecret.load(); }

 private:
  static std::vector<std::string> Needles(const std::string& secret) {
    std::string utf16;
    for (const char16_t unit : QuorvelCSC::Utf8ToUtf16(secret)) {
      utf16.push_back(static_cast<char>(unit & 0xFF));
      utf16.push_back(static_cast<char>(unit >> 8));
    }
    return {secret, utf16};
  }

  std::vector<std::string> m_Needles;
};

}  // namespace quorvel_test
