// The fixed-layout values that archives carry: a date-time (8 bytes), a decimal (16 bytes) and a
// GUID (16 bytes). Each keeps every bit of its wire form, so a value read from an archive and
// written back produces the same bytes, whatever they held; none of them validates its bytes.
//
// Text: Parse takes UTF-8 or UTF-16 (TextView); ToString gives UTF-8 and ToStringUtf16 UTF-16.
// The texts are ASCII, so a character outside ASCII, or text that is not UTF-8, is one that
// Parse refuses (ClientError, InvalidArgument).
//
// Thread safety: plain values; a const value may be shared between threads.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/export.h"
#include "quorvel/text.h"

namespace QuorvelCSC {

// A count of 100-nanosecond ticks since 0001-01-01T00:00:00, with no time zone. The tick count is
// all there is: the value does not know whether it means local time or UTC, so the conversions
// to and from system-clock time points treat it as UTC.
class QUORVEL_EXPORT DateTime {
 public:
  using duration = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;  // one tick
  using time_point = std::chrono::sys_time<duration>;  // the value as a system-clock time
  static constexpr size_t kSize = 8;                   // bytes on the wire
  // 1970-01-01T00:00:00 in ticks.
  static constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;

  // Tick 0 (0001-01-01T00:00:00), or the given tick count, taken as it is.
  constexpr DateTime() noexcept = default;
  constexpr explicit DateTime(int64_t ticks) noexcept : m_Ticks(ticks) {}

  // Floors to whole ticks. Fails (ClientError) when the time point lies outside the tick range.
  // REQUIRES: tp within about 29,000 years of 1970, so that it converts to 100 ns ticks at all.
  template <class Duration>
  static DateTime FromTimePoint(std::chrono::sys_time<Duration> tp) {
    return FromTicksSinceUnixEpoch(std::chrono::floor<duration>(tp).time_since_epoch().count());
  }
  // Fails (ClientError) when the tick count has no time point (far below year 1).
  time_point ToTimePoint() const;

  // The tick count.
  constexpr int64_t Ticks() const noexcept { return m_Ticks; }

  // The value of 8 little-endian wire bytes, every bit kept.
  static DateTime FromBytes(std::span<const uint8_t, kSize> bytes) noexcept;
  // The wire bytes, into `bytes` or as a new array.
  void ToBytes(std::span<uint8_t, kSize> bytes) const noexcept;
  std::array<uint8_t, kSize> ToBytes() const noexcept;

  // Ordered by tick count.
  friend constexpr auto operator<=>(const DateTime&, const DateTime&) noexcept = default;

 private:
  static DateTime FromTicksSinceUnixEpoch(int64_t ticks);

  int64_t m_Ticks = 0;
};

// The 16-byte decimal: a 96-bit unsigned integer, a scale (the power of ten it is divided by) and
// a sign. The scale is kept, so 1.5 and 1.50 are different values with different texts; the
// comparison operators compare representations, not numeric values.
class QUORVEL_EXPORT Decimal {
 public:
  static constexpr size_t kSize = 16;         // bytes on the wire
  static constexpr uint8_t kMaxScale = 28;    // the largest scale the format defines
  static constexpr uint8_t kNegative = 0x80;  // the sign byte of a negative value

  // Zero, scale 0.
  constexpr Decimal() noexcept = default;
  // The value from its parts: the sign, the scale and the 96-bit integer in three words.
  // REQUIRES: scale <= kMaxScale for a value that Parse and ToString agree on.
  constexpr Decimal(bool negative, uint8_t scale, uint32_t hi32, uint32_t mid32,
                    uint32_t lo32) noexcept
      : m_Scale(scale),
        m_Sign(negative ? kNegative : 0),
        m_Hi32(hi32),
        m_Lo32(lo32),
        m_Mid32(mid32) {}

  // Decimal text: an optional sign, digits, optionally '.' and more digits ("-1.5", "1.50",
  // "0.000"). The scale is the number of digits after the point. Fails (ClientError) on any
  // other text, on more than 28 digits after the point, and on integers that need more than 96
  // bits.
  static Decimal Parse(std::string_view text);
  // The same for text in either encoding. (A template only so that UTF-8 text takes the form
  // above without being ambiguous.)
  template <std::same_as<void> = void>
  static Decimal Parse(TextView text) {
    return text.IsUtf16() ? Parse(std::string_view(Utf16ToUtf8(text.Utf16()))) : Parse(text.Utf8());
  }
  // The shortest text that keeps the scale: "-1.5", "1.50", "0.00", "12".
  std::string ToString() const;
  // The same in UTF-16.
  std::u16string ToStringUtf16() const { return Utf8ToUtf16(ToString()); }

  // The power of ten the integer is divided by.
  constexpr uint8_t Scale() const noexcept { return m_Scale; }
  // The sign byte as stored: 0 for positive, 0x80 for negative.
  constexpr uint8_t Sign() const noexcept { return m_Sign; }
  // Whether the sign byte says negative.
  constexpr bool IsNegative() const noexcept { return (m_Sign & kNegative) != 0; }
  // The 96-bit integer's high 32 bits.
  constexpr uint32_t Hi32() const noexcept { return m_Hi32; }
  // Its middle 32 bits.
  constexpr uint32_t Mid32() const noexcept { return m_Mid32; }
  // Its low 32 bits.
  constexpr uint32_t Lo32() const noexcept { return m_Lo32; }
  // The two leading bytes, zero in every well-formed value, kept for the round trip.
  constexpr uint16_t Reserved() const noexcept { return m_Reserved; }

  // The value of 16 wire bytes (reserved, scale, sign, then the high, low and middle words,
  // little-endian), every bit kept.
  static Decimal FromBytes(std::span<const uint8_t, kSize> bytes) noexcept;
  // The wire bytes, into `bytes` or as a new array.
  void ToBytes(std::span<uint8_t, kSize> bytes) const noexcept;
  std::array<uint8_t, kSize> ToBytes() const noexcept;

  // Equal representations: 1.5 and 1.50 differ.
  friend constexpr bool operator==(const Decimal&, const Decimal&) noexcept = default;

 private:
  uint16_t m_Reserved = 0;
  uint8_t m_Scale = 0;
  uint8_t m_Sign = 0;
  uint32_t m_Hi32 = 0;
  uint32_t m_Lo32 = 0;
  uint32_t m_Mid32 = 0;
};

// A GUID in its packet layout: Data1, Data2 and Data3 little-endian, then the 8 bytes of Data4.
class QUORVEL_EXPORT Guid {
 public:
  static constexpr size_t kSize = 16;  // bytes on the wire

  // The nil GUID, or the one of the given fields.
  constexpr Guid() noexcept = default;
  constexpr Guid(uint32_t data1, uint16_t data2, uint16_t data3,
                 const std::array<uint8_t, 8>& data4) noexcept
      : m_Data1(data1), m_Data2(data2), m_Data3(data3), m_Data4(data4) {}

  // "00112233-4455-6677-8899-aabbccddeeff", hex digits in either case, optionally in braces.
  // Fails (ClientError) on any other text.
  static Guid Parse(std::string_view text);
  // The same for text in either encoding, as Decimal::Parse takes it.
  template <std::same_as<void> = void>
  static Guid Parse(TextView text) {
    return text.IsUtf16() ? Parse(std::string_view(Utf16ToUtf8(text.Utf16()))) : Parse(text.Utf8());
  }
  // The 8-4-4-4-12 form in lower case, without braces.
  std::string ToString() const;
  // The same in UTF-16.
  std::u16string ToStringUtf16() const { return Utf8ToUtf16(ToString()); }

  // The four fields.
  constexpr uint32_t Data1() const noexcept { return m_Data1; }
  constexpr uint16_t Data2() const noexcept { return m_Data2; }
  constexpr uint16_t Data3() const noexcept { return m_Data3; }
  constexpr const std::array<uint8_t, 8>& Data4() const noexcept { return m_Data4; }

  // The value of 16 wire bytes in the packet layout.
  static Guid FromBytes(std::span<const uint8_t, kSize> bytes) noexcept;
  // The wire bytes, into `bytes` or as a new array.
  void ToBytes(std::span<uint8_t, kSize> bytes) const noexcept;
  std::array<uint8_t, kSize> ToBytes() const noexcept;

  // Ordered field by field, Data1 first.
  friend constexpr auto operator<=>(const Guid&, const Guid&) noexcept = default;

 private:
  uint32_t m_Data1 = 0;
  uint16_t m_Data2 = 0;
  uint16_t m_Data3 = 0;
  std::array<uint8_t, 8> m_Data4{};
};

}  // namespace QuorvelCSC
