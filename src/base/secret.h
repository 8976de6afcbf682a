// Wiping copies of secrets, for every layer that holds one (the archive, the connection string,
// the session, the security package). Whatever the library copies of a password or of external
// credentials is overwritten before its memory is given back or reused, by the platform's own
// zeroing call (explicit_bzero, SecureZeroMemory: src/platform/secret_*.cc implements
// WipeMemory), which the compiler may not drop as a dead store the way it may drop a plain
// memset before a free.
//
// Thread safety: free functions over memory the caller owns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace QuorvelCSC {

// Overwrites the `n` bytes at `p` with zeros. `p` may be null when `n` is 0.
void WipeMemory(void* p, size_t n) noexcept;

// Overwrites all of a string's storage (its capacity, not only its length) and empties it; the
// storage stays allocated, so a later assignment that fits reuses it.
template <typename CharT>
void WipeSecret(std::basic_string<CharT>& secret) noexcept {
  WipeMemory(secret.data(), secret.capacity() * sizeof(CharT));
  secret.clear();
}

// The same for a byte buffer: every byte of its capacity.
inline void WipeSecret(std::vector<unsigned char>& bytes) noexcept {
  // Within the capacity no reallocation happens and nothing can fail.
  bytes.resize(bytes.capacity());
  WipeMemory(bytes.data(), bytes.size());
  bytes.clear();
}

// Wipes a string or byte buffer when the scope that holds a secret in it ends, on every path.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& secret) noexcept : m_Secret(secret) {}
  ~WipeOnExit() { WipeSecret(m_Secret); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& m_Secret;
};

}  // namespace QuorvelCSC
