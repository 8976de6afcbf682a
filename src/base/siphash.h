// SipHash-2-4: a keyed hash of 64 bits, fed in pieces. The library uses it for numbers it shows
// that must mean nothing outside the process: the pool's identity number, which tells sessions
// of the same identity settings apart without naming the user. Without the key nobody can
// compute a number from a guess, so the key is random per process (ProcessSipKey) and never
// leaves it. No secret is ever hashed: a digest of one would be a verifier for guessing it.
//
// Thread safety: a SipHasher is used by one thread at a time; ProcessSipKey may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace QuorvelCSC {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// This process's key, drawn from std::random_device on first use.
const SipKey& ProcessSipKey();

class SipHasher {
 public:
  explicit SipHasher(const SipKey& key) noexcept;
  // Wipes the pending bytes: cheap, and no caller need think about what it fed.
  ~SipHasher();
  SipHasher(const SipHasher&) = delete;
  SipHasher& operator=(const SipHasher&) = delete;

  // Appends `bytes` to the message; any cut of a message into pieces gives the same digest.
  void Update(std::span<const uint8_t> bytes) noexcept;
  // The digest of everything appended. REQUIRES: called once, after the last Update.
  uint64_t Final() noexcept;

 private:
  void Compress(uint64_t m) noexcept;

  uint64_t m_V[4];
  // Bytes of the current 8-byte word not yet compressed, in little-endian order.
  uint64_t m_Tail = 0;
  size_t m_TailBytes = 0;
  uint64_t m_Length = 0;
};

}  // namespace QuorvelCSC
