/*
 * Converts date-times, decimals and GUIDs between their fields, text and fixed-size byte forms.
 * Parsing and the time-point conversions check their input and raise a ClientError through Fail,
 * while the FromBytes and ToBytes pairs are noexcept and check nothing. Decimal text passes
 * through Uint96 in both directions, one digit at a time. The ToBytes overloads that return an
 * array leave the layout to the span overloads, which must stay the mirror image of FromBytes.
 */
#include "quorvel/values.h"

#include <algorithm>
#include <limits>

#include "base/little_endian.h"
#include "quorvel/client_error.h"

namespace QuorvelCSC {
namespace {

// Every failure here is a value or a text of the caller's that has no form of the other kind.
[[noreturn, gnu::noinline, gnu::cold]] void Fail(const char* message) {
  throw ClientError(ErrorCode::InvalidArgument, std::string_view(message));
}

// The 96-bit integer of a decimal as three 32-bit limbs, least significant first.
struct Uint96 {
  uint32_t limb[3] = {0, 0, 0};

  bool IsZero() const noexcept { return (limb[0] | limb[1] | limb[2]) == 0; }

  // this = this * 10 + digit; false when the result needs more than 96 bits.
  bool MulAdd10(uint32_t digit) noexcept {
    // The digit enters as the first carry. Each product is at most (2^32 - 1) * 10 + 9, so it fits
    // 64 bits and the carry never exceeds 9. On false the limbs already hold the wrapped result
    // and are of no further use.
    uint64_t carry = digit;
    for (uint32_t& l : limb) {
      const uint64_t v = uint64_t{l} * 10 + carry;
      l = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    return carry == 0;
  }

  // this = this / 10; returns the remainder.
  uint32_t DivMod10() noexcept {
    uint64_t rem = 0;
    // Long division from the top limb down. The remainder stays below 10, so each partial quotient
    // fits 32 bits: 2^32, held as limbs 0, 1, 0, leaves 429496729 and returns 6.
    for (int i = 2; i >= 0; --i) {
      const uint64_t v = (rem << 32) | limb[i];
      limb[i] = static_cast<uint32_t>(v / 10);
      rem = v % 10;
    }
    return static_cast<uint32_t>(rem);
  }
};

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// --- DateTime -----------------------------------------------------------------------------------

DateTime DateTime::FromTicksSinceUnixEpoch(int64_t ticks) {
  // Compared before adding, because signed overflow in the sum itself would be undefined
  // behaviour.
  if (ticks > std::numeric_limits<int64_t>::max() - kUnixEpochTicks) {
    Fail("Time point outside the date-time range");
  }
  return DateTime(ticks + kUnixEpochTicks);
}

DateTime::time_point DateTime::ToTimePoint() const {
  // The same precaution at the lower end, for the subtraction below.
  if (m_Ticks < std::numeric_limits<int64_t>::min() + kUnixEpochTicks) {
    Fail("Date-time outside the time-point range");
  }
  return time_point(duration(m_Ticks - kUnixEpochTicks));
}

DateTime DateTime::FromBytes(std::span<const uint8_t, kSize> bytes) noexcept {
  return DateTime(static_cast<int64_t>(DecodeFixed64(bytes.data())));
}

void DateTime::ToBytes(std::span<uint8_t, kSize> bytes) const noexcept {
  EncodeFixed64(bytes.data(), static_cast<uint64_t>(m_Ticks));
}

std::array<uint8_t, DateTime::kSize> DateTime::ToBytes() const noexcept {
  std::array<uint8_t, kSize> bytes;
  ToBytes(bytes);
  return bytes;
}

// --- Decimal ------------------------------------------------------------------------------------

Decimal Decimal::Parse(std::string_view text) {
  constexpr const char* kBad = "Invalid decimal text";
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  Uint96 value;
  size_t digits = 0;
  int scale = -1;  // -1 until the point is met
  // Digits accumulate as if there were no point, and the scale counts those behind it: "-1.50"
  // gives 150 with scale 2 and the sign set. ".5" and "5." pass, but "." or a lone sign has no
  // digit and fails.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (scale >= 0) Fail(kBad);
      scale = 0;
      continue;
    }
    if (c < '0' || c > '9') Fail(kBad);
    if (!value.MulAdd10(static_cast<uint32_t>(c - '0'))) Fail("Decimal text out of range");
    ++digits;
    // Trailing zeros count as places too, so they are kept rather than trimmed.
    if (scale >= 0 && ++scale > kMaxScale) Fail("Decimal text has more than 28 decimal places");
  }
  if (digits == 0) Fail(kBad);
  if (scale < 0) scale = 0;
  return Decimal(negative, static_cast<uint8_t>(scale), value.limb[2], value.limb[1],
                 value.limb[0]);
}

std::string Decimal::ToString() const {
  Uint96 value;
  value.limb[0] = m_Lo32;
  value.limb[1] = m_Mid32;
  value.limb[2] = m_Hi32;
  // Digits least significant first; at least scale + 1 of them, so there is a leading "0.".
  std::string digits;
  // The test comes last so that zero with scale 0 still yields one digit.
  do {
    digits.push_back(static_cast<char>('0' + value.DivMod10()));
  } while (!value.IsZero() || digits.size() <= m_Scale);
  std::string out;
  out.reserve(digits.size() + 2);
  if (IsNegative()) out.push_back('-');
  for (size_t i = digits.size(); i-- > 0;) {
    out.push_back(digits[i]);
    // digits[m_Scale] is the units digit, so the point goes right behind it. The integer 5 with
    // scale 2 is held as 5, 0, 0 and prints as "0.05".
    if (i == m_Scale && i != 0) out.push_back('.');
  }
  return out;
}

Decimal Decimal::FromBytes(std::span<const uint8_t, kSize> bytes) noexcept {
  const uint8_t* p = bytes.data();
  Decimal d;
  // The high limb comes before the low and middle ones in the bytes. A scale above kMaxScale or a
  // nonzero reserved field is kept as read, and ToBytes writes it back.
  d.m_Reserved = DecodeFixed16(p);
  d.m_Scale = p[2];
  d.m_Sign = p[3];
  d.m_Hi32 = DecodeFixed32(p + 4);
  d.m_Lo32 = DecodeFixed32(p + 8);
  d.m_Mid32 = DecodeFixed32(p + 12);
  return d;
}

void Decimal::ToBytes(std::span<uint8_t, kSize> bytes) const noexcept {
  uint8_t* p = bytes.data();
  EncodeFixed16(p, m_Reserved);
  p[2] = m_Scale;
  p[3] = m_Sign;
  EncodeFixed32(p + 4, m_Hi32);
  EncodeFixed32(p + 8, m_Lo32);
  EncodeFixed32(p + 12, m_Mid32);
}

std::array<uint8_t, Decimal::kSize> Decimal::ToBytes() const noexcept {
  std::array<uint8_t, kSize> bytes;
  ToBytes(bytes);
  return bytes;
}

// --- Guid ---------------------------------------------------------------------------------------

Guid Guid::Parse(std::string_view text) {
  constexpr const char* kBad = "Invalid GUID text";
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  // The exact length also bounds the loop below: 32 hex digits and 4 hyphens, so text[at + 1] is
  // always inside the text.
  if (text.size() != 36) Fail(kBad);
  // The 16 bytes in text order: Data1, Data2 and Data3 most significant first, then Data4.
  uint8_t b[16];
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // These offsets are reached after 4, 6, 8 and 10 bytes. A hyphen anywhere else fails as a hex
    // digit.
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') Fail(kBad);
      ++at;
    }
    const int hi = HexValue(text[at]);
    const int lo = HexValue(text[at + 1]);
    if (hi < 0 || lo < 0) Fail(kBad);
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  std::array<uint8_t, 8> data4;
  std::copy(b + 8, b + 16, data4.begin());
  // b[0] is widened first, since a shift by 24 in int could reach the sign bit.
  return Guid(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3],
              static_cast<uint16_t>(b[4] << 8 | b[5]), static_cast<uint16_t>(b[6] << 8 | b[7]),
              data4);
}

std::string Guid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  auto put = [&out](uint64_t v, int bytes) {
    // Starts at the top four bits, so leading zeros are kept: two bytes use shifts 12, 8, 4 and 0.
    for (int shift = 8 * bytes - 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
  };
  put(m_Data1, 4);
  out.push_back('-');
  put(m_Data2, 2);
  out.push_back('-');
  put(m_Data3, 2);
  out.push_back('-');
  put(m_Data4[0], 1);
  put(m_Data4[1], 1);
  out.push_back('-');
  for (size_t i = 2; i < 8; ++i) put(m_Data4[i], 1);
  return out;
}

Guid Guid::FromBytes(std::span<const uint8_t, kSize> bytes) noexcept {
  const uint8_t* p = bytes.data();
  Guid g;
  // The integer fields are little-endian here, unlike in text: a GUID whose text begins 00112233
  // has the bytes 33 22 11 00. The last eight bytes keep their text order.
  g.m_Data1 = DecodeFixed32(p);
  g.m_Data2 = DecodeFixed16(p + 4);
  g.m_Data3 = DecodeFixed16(p + 6);
  std::copy(p + 8, p + 16, g.m_Data4.begin());
  return g;
}

void Guid::ToBytes(std::span<uint8_t, kSize> bytes) const noexcept {
  uint8_t* p = bytes.data();
  EncodeFixed32(p, m_Data1);
  EncodeFixed16(p + 4, m_Data2);
  EncodeFixed16(p + 6, m_Data3);
  std::copy(m_Data4.begin(), m_Data4.end(), p + 8);
}

std::array<uint8_t, Guid::kSize> Guid::ToBytes() const noexcept {
  std::array<uint8_t, kSize> bytes;
  ToBytes(bytes);
  return bytes;
}

}  // namespace QuorvelCSC
