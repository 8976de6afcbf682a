#include "base/siphash.h"

#include <random>

#include "base/little_endian.h"

namespace QuorvelCSC {
namespace {

constexpr int kCompressionRounds = 2;
constexpr int kFinalizationRounds = 4;

constexpr uint64_t Rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

void SipRound(uint64_t (&v)[4]) noexcept {
  v[0] += v[1];
  v[1] = Rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = Rotl(v[0], 32);
  v[2] += v[3];
  v[3] = Rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = Rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = Rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = Rotl(v[2], 32);
}

SipKey DrawKey() {
  std::random_device device;
  SipKey key;
  // random_device yields 32 bits at a time.
  key.k0 = (uint64_t{device()} << 32) | device();
  key.k1 = (uint64_t{device()} << 32) | device();
  return key;
}

}  // namespace

const SipKey& ProcessSipKey() {
  // Trivially destructible, so it is safe to use during static destruction as well.
  static const SipKey key = DrawKey();
  return key;
}

SipHasher::SipHasher(const SipKey& key) noexcept
    : m_V{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL} {}

SipHasher::~SipHasher() {
  // Through a volatile pointer, so the stores are not dropped as dead: this layer has no
  // platform helper below it.
  volatile uint64_t* tail = &m_Tail;
  *tail = 0;
}

void SipHasher::Compress(uint64_t m) noexcept {
  m_V[3] ^= m;
  for (int i = 0; i < kCompressionRounds; ++i) SipRound(m_V);
  m_V[0] ^= m;
}

void SipHasher::Update(std::span<const uint8_t> bytes) noexcept {
  m_Length += bytes.size();
  size_t i = 0;
  // Fill a word begun by an earlier piece first.
  while (m_TailBytes != 0 && i < bytes.size()) {
    m_Tail |= uint64_t{bytes[i++]} << (8 * m_TailBytes);
    if (++m_TailBytes == 8) {
      Compress(m_Tail);
      m_Tail = 0;
      m_TailBytes = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) Compress(DecodeFixed64(bytes.data() + i));
  for (; i < bytes.size(); ++i) m_Tail |= uint64_t{bytes[i]} << (8 * m_TailBytes++);
}

uint64_t SipHasher::Final() noexcept {
  // The last word carries the message length's low byte in its top byte.
  Compress(m_Tail | (m_Length << 56));
  m_Tail = 0;
  m_TailBytes = 0;
  m_V[2] ^= 0xFF;
  for (int i = 0; i < kFinalizationRounds; ++i) SipRound(m_V);
  return m_V[0] ^ m_V[1] ^ m_V[2] ^ m_V[3];
}

}  // namespace QuorvelCSC
