// One UTF-8 codec for the whole library: the lenient conversions of quorvel/text.h, the strict
// checks of text an application hands over as UTF-8 (archive items, connection strings), and
// the archive's direct writes of UTF-8 text into an item.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quorvel/text.h"

namespace QuorvelCSC::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes the sequence that begins at text[i] into `cp` and returns its length in bytes, or 0
// when it is ill-formed there: a stray continuation byte, a cut or overlong sequence, a
// surrogate or a value above U+10FFFF.
inline size_t Decode(std::string_view text, size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

// The offset of the first ill-formed sequence in `text`, or npos when it is all UTF-8.
inline size_t FindInvalid(std::string_view text) noexcept {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = Decode(text, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// The code point of UTF-16 text at unit i of n, each unit read with at(k), and how many units
// it takes (2 for a surrogate pair). An unpaired surrogate is U+FFFD, one unit. The units may
// be a string or little-endian bytes on the wire.
template <typename At>
char32_t NextCodePoint(const At& at, size_t n, size_t i, size_t& units) noexcept {
  const char32_t c = at(i);
  units = 1;
  if (IsHighSurrogate(c) && i + 1 < n) {
    const char32_t low = at(i + 1);
    if (IsLowSurrogate(low)) {
      units = 2;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return (c >= 0xD800 && c <= 0xDFFF) ? kReplacement : c;
}

inline char32_t NextUnit(std::u16string_view text, size_t i, size_t& units) noexcept {
  return NextCodePoint([text](size_t k) { return text[k]; }, text.size(), i, units);
}

// Bytes that `cp` takes in UTF-8.
constexpr size_t EncodedSize(char32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Writes `cp` at `out` and returns the position behind it.
inline char* Encode(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// True when `text` holds no unpaired surrogate, so it converts to UTF-8 and back unchanged.
inline bool IsWellFormed(std::u16string_view text) noexcept {
  size_t units = 0;
  for (size_t i = 0; i < text.size(); i += units) {
    if (NextUnit(text, i, units) == kReplacement && text[i] != kReplacement) return false;
  }
  return true;
}

// Raises the ClientError (InvalidArgument) for text that stops being UTF-8 at byte `at`.
[[noreturn]] void FailInvalid(size_t at);

// `text` as UTF-16, or the ClientError of FailInvalid. For text an application hands over,
// which a silent U+FFFD would change behind its back.
std::u16string ToUtf16Checked(std::string_view text);
// The same for text in either encoding; UTF-16 is taken as it is.
std::u16string ToUtf16Checked(TextView text);

}  // namespace QuorvelCSC::utf8
