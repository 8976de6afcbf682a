#include "platform/ntlm_hash.h"

#include <cstddef>

#include "base/little_endian.h"
#include "base/secret.h"

namespace QuorvelCSC::platform {
namespace {

constexpr size_t kBlockSize = 64;
// The block's last eight bytes hold the message length in bits.
constexpr size_t kLengthAt = kBlockSize - 8;

constexpr uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// [RFC 1320] 3: the state, fed a byte at a time (the inputs are short), its block buffer and
// the count of bytes taken so far.
class Md4State {
 public:
  ~Md4State() { WipeMemory(this, sizeof *this); }

  void Add(uint8_t byte) noexcept {
    m_Block[m_Count % kBlockSize] = byte;
    ++m_Count;
    if (m_Count % kBlockSize == 0) Transform();
  }

  void Finish(uint8_t (&digest)[kMd4Size]) noexcept {
    const uint64_t bits = m_Count * 8;
    Add(0x80);
    while (m_Count % kBlockSize != kLengthAt) Add(0);
    for (int i = 0; i < 8; ++i) Add(static_cast<uint8_t>(bits >> (8 * i)));
    for (size_t i = 0; i < 4; ++i) EncodeFixed32(digest + 4 * i, m_H[i]);
  }

 private:
  void Transform() noexcept {
    for (size_t i = 0; i < 16; ++i) m_X[i] = DecodeFixed32(m_Block + 4 * i);
    uint32_t a = m_H[0], b = m_H[1], c = m_H[2], d = m_H[3];
    // Round 1: F, the words in order.
    constexpr int kS1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      const uint32_t f = (b & c) | (~b & d);
      const uint32_t t = Rotl(a + f + m_X[i], kS1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Round 2: G, the words by column.
    constexpr int kS2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
      const uint32_t g = (b & c) | (b & d) | (c & d);
      const uint32_t t = Rotl(a + g + m_X[(i % 4) * 4 + i / 4] + 0x5A827999u, kS2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    // Round 3: H, the words in bit-reversed order.
    constexpr int kS3[4] = {3, 9, 11, 15};
    constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      const uint32_t h = b ^ c ^ d;
      const uint32_t t = Rotl(a + h + m_X[kOrder3[i]] + 0x6ED9EBA1u, kS3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    m_H[0] += a, m_H[1] += b, m_H[2] += c, m_H[3] += d;
    WipeMemory(m_X, sizeof m_X);
  }

  uint32_t m_H[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  uint32_t m_X[16] = {};
  uint8_t m_Block[kBlockSize] = {};
  uint64_t m_Count = 0;
};

}  // namespace

void Md4(std::span<const uint8_t> bytes, uint8_t (&digest)[kMd4Size]) noexcept {
  Md4State state;
  for (const uint8_t byte : bytes) state.Add(byte);
  state.Finish(digest);
}

void NtHash(std::u16string_view password, uint8_t (&digest)[kMd4Size]) noexcept {
  Md4State state;
  for (const char16_t unit : password) {
    state.Add(static_cast<uint8_t>(unit & 0xFF));
    state.Add(static_cast<uint8_t>(unit >> 8));
  }
  state.Finish(digest);
}

}  // namespace QuorvelCSC::platform
