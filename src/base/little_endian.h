// Little-endian encoding and decoding of fixed-width integers, written as shifts over bytes so
// they are right on any host byte order; compilers fold them into single unaligned loads and
// stores. Every multi-byte number on the wire goes through these.
#pragma once

#include <cstdint>
#include <cstring>

namespace QuorvelCSC {

inline void EncodeFixed16(uint8_t* dst, uint16_t v) noexcept {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
}

inline void EncodeFixed32(uint8_t* dst, uint32_t v) noexcept {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
  dst[2] = static_cast<uint8_t>(v >> 16);
  dst[3] = static_cast<uint8_t>(v >> 24);
}

inline void EncodeFixed64(uint8_t* dst, uint64_t v) noexcept {
  EncodeFixed32(dst, static_cast<uint32_t>(v));
  EncodeFixed32(dst + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t DecodeFixed16(const uint8_t* src) noexcept {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

inline uint32_t DecodeFixed32(const uint8_t* src) noexcept {
  return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
         (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

inline uint64_t DecodeFixed64(const uint8_t* src) noexcept {
  return static_cast<uint64_t>(DecodeFixed32(src)) |
         (static_cast<uint64_t>(DecodeFixed32(src + 4)) << 32);
}

inline void EncodeDouble(uint8_t* dst, double v) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  EncodeFixed64(dst, bits);
}

inline double DecodeDouble(const uint8_t* src) noexcept {
  const uint64_t bits = DecodeFixed64(src);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline void EncodeFloat(uint8_t* dst, float v) noexcept {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  EncodeFixed32(dst, bits);
}

inline float DecodeFloat(const uint8_t* src) noexcept {
  const uint32_t bits = DecodeFixed32(src);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace QuorvelCSC
