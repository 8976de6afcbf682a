// The item readers, written once for every archive that reads in place: ArchiveX over its own
// buffer and ArchiveView over the caller's bytes. A reader type A has the storage m_Data, the
// capacity m_BufSize, the cursor m_Pos, and Ready(end), which makes the first `end` bytes
// readable or says that they lie beyond the buffer.
//
// Each reader has a fast path with one bounds check for the whole item and one tag comparison;
// anything it does not take (a wrong tag, a cut item, a bad length, the no-value item) goes the
// step-by-step way, which leaves the cursor exactly where the failure rules say: behind the tag
// for a wrong tag or a cut payload, behind the length field for a bad length, unmoved when not
// even the tag is there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/utf8.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"

namespace QuorvelCSC {

namespace archive_detail {

inline constexpr int32_t kNoValue = -1;  // length of the no-text and no-array items
inline constexpr int32_t kLengthSize = 4;
inline constexpr int32_t kTagSize = 1;

inline constexpr const char* kInvalidType = "Invalid archive type";
inline constexpr const char* kPastEnd = "Archive item reaches beyond the end of the buffer";

// Failures stay out of line so the readers' fast paths stay small. Fail: the bytes do not hold
// what was read (malformed-reply); Misuse: an argument no archive can take (invalid-argument).
[[noreturn, gnu::noinline, gnu::cold]] void Fail(const char* message);
[[noreturn, gnu::noinline, gnu::cold]] void Misuse(const char* message);

inline uint8_t Tag(XTypes tag) noexcept { return static_cast<uint8_t>(tag); }
inline int32_t ReadInt32(const uint8_t* p) noexcept {
  return static_cast<int32_t>(DecodeFixed32(p));
}

// The n little-endian code units at p, into dst.
void CopyUnits(char16_t* dst, const uint8_t* p, size_t n) noexcept;

}  // namespace archive_detail

struct ItemReaders {
  // Consumes the tag byte at the cursor. Another tag raises "Invalid archive type", the cursor
  // behind it; a cursor at the end of the buffer fails without moving.
  template <class A>
  static void ExpectTag(A& a, XTypes tag) {
    using namespace archive_detail;
    if (!a.Ready(int64_t{a.m_Pos} + kTagSize)) Fail(kPastEnd);
    const auto found = static_cast<int8_t>(a.m_Data[a.m_Pos]);
    ++a.m_Pos;
    if (found != static_cast<int8_t>(tag)) Fail(kInvalidType);
  }

  // The n bytes at the cursor, the cursor behind them. Fails without moving when n is negative
  // or the bytes reach beyond the buffer: nothing outside the buffer is read.
  template <class A>
  static const uint8_t* Take(A& a, int64_t n) {
    using namespace archive_detail;
    if (n < 0 || !a.Ready(a.m_Pos + n)) Fail(kPastEnd);
    const uint8_t* p = a.m_Data + a.m_Pos;
    a.m_Pos = static_cast<int32_t>(a.m_Pos + n);
    return p;
  }

  // The n payload bytes of the fixed-size item `tag` at the cursor.
  template <class A>
  [[gnu::always_inline]] static const uint8_t* Fixed(A& a, XTypes tag, int32_t n) {
    using namespace archive_detail;
    const int32_t pos = a.m_Pos;
    const int64_t end = int64_t{pos} + kTagSize + n;
    if (a.Ready(end) && a.m_Data[pos] == Tag(tag)) [[likely]] {
      a.m_Pos = static_cast<int32_t>(end);
      return a.m_Data + pos + kTagSize;
    }
    return FixedSlow(a, tag, n);
  }
  template <class A>
  [[gnu::noinline]] static const uint8_t* FixedSlow(A& a, XTypes tag, int32_t n) {
    ExpectTag(a, tag);
    return Take(a, n);
  }

  // A counted item's body: n units at p, or p nullptr for the no-value item.
  struct Body {
    const uint8_t* p;
    int32_t n;
  };

  // The counted item `tag` (text or bytes) at the cursor, of units of `unit` bytes each. A
  // length below -1 fails with `badLength`. (Returned by value, so the fast path keeps n in a
  // register.)
  template <class A>
  [[gnu::always_inline]] static Body Counted(A& a, XTypes tag, int32_t unit,
                                             const char* badLength) {
    using namespace archive_detail;
    const int32_t pos = a.m_Pos;
    const int64_t body = int64_t{pos} + kTagSize + kLengthSize;
    if (a.Ready(body) && a.m_Data[pos] == Tag(tag)) [[likely]] {
      const int32_t n = ReadInt32(a.m_Data + pos + kTagSize);
      const int64_t end = body + int64_t{n} * unit;
      if (n >= 0 && a.Ready(end)) [[likely]] {
        a.m_Pos = static_cast<int32_t>(end);
        return {a.m_Data + body, n};
      }
      if (n == kNoValue) {
        a.m_Pos = static_cast<int32_t>(body);
        return {nullptr, n};
      }
    }
    return CountedSlow(a, tag, unit, badLength);
  }
  template <class A>
  [[gnu::noinline]] static Body CountedSlow(A& a, XTypes tag, int32_t unit, const char* badLength) {
    using namespace archive_detail;
    ExpectTag(a, tag);
    const int32_t n = ReadInt32(Take(a, kLengthSize));
    if (n == kNoValue) return {nullptr, n};
    if (n < kNoValue) Fail(badLength);
    return {Take(a, int64_t{unit} * n), n};
  }

  template <class A>
  [[gnu::always_inline]] static const uint8_t* TakeText(A& a, int32_t& n) {
    const Body text = Counted(a, XTypes::XString, 2, "Invalid archive string length");
    n = text.n;
    return text.p;
  }

  template <class A>
  [[gnu::always_inline]] static std::optional<std::u16string> GetString(A& a) {
    int32_t n = 0;
    const uint8_t* p = TakeText(a, n);
    if (p == nullptr) return std::nullopt;
    // Sized up front: one allocation of exactly the text's length.
    std::optional<std::u16string> text(std::in_place, static_cast<size_t>(n), u'\0');
    archive_detail::CopyUnits(text->data(), p, static_cast<size_t>(n));
    return text;
  }

  template <class A>
  [[gnu::always_inline]] static bool GetStringInto(A& a, std::u16string& text) {
    int32_t n = 0;
    const uint8_t* p = TakeText(a, n);
    if (p == nullptr) {
      text.clear();
      return false;
    }
    text.resize(static_cast<size_t>(n));
    archive_detail::CopyUnits(text.data(), p, static_cast<size_t>(n));
    return true;
  }

  template <class A>
  static bool GetStringUtf8Into(A& a, std::string& text) {
    int32_t n = 0;
    const uint8_t* p = TakeText(a, n);
    if (p == nullptr) {
      text.clear();
      return false;
    }
    // Straight from the item's bytes into the caller's storage, sized for the longest result (3
    // bytes a code unit) and cut to what was written: one pass, and no allocation once the
    // storage has held a text as long.
    const auto at = [p](size_t k) -> char32_t { return DecodeFixed16(p + 2 * k); };
    const auto count = static_cast<size_t>(n);
    text.resize(3 * count);
    char* const begin = text.data();
    char* out = begin;
    size_t units = 0;
    for (size_t i = 0; i < count; i += units) {
      out = utf8::Encode(utf8::NextCodePoint(at, count, i, units), out);
    }
    text.resize(static_cast<size_t>(out - begin));
    return true;
  }

  template <class A>
  [[gnu::always_inline]] static std::optional<std::span<const uint8_t>> GetByteArrayView(A& a) {
    const Body bytes = Counted(a, XTypes::XByteArray, 1, "Invalid archive byte array length");
    if (bytes.p == nullptr) return std::nullopt;
    return std::span<const uint8_t>(bytes.p, static_cast<size_t>(bytes.n));
  }

  template <class A>
  [[gnu::always_inline]] static std::optional<std::vector<uint8_t>> GetByteArray(A& a) {
    const Body bytes = Counted(a, XTypes::XByteArray, 1, "Invalid archive byte array length");
    if (bytes.p == nullptr) return std::nullopt;
    return std::optional<std::vector<uint8_t>>(std::in_place, bytes.p, bytes.p + bytes.n);
  }

  template <class A>
  [[gnu::always_inline]] static int8_t GetVersion(A& a) {
    using namespace archive_detail;
    const int32_t pos = a.m_Pos;
    if (pos >= a.m_BufSize || !a.Ready(int64_t{pos} + kTagSize)) return 0;
    if (a.m_Data[pos] != Tag(XTypes::XVersion)) return 0;
    // A version tag in the last byte is a cut-off item, not the absence of one.
    if (!a.Ready(int64_t{pos} + 2)) Fail(kPastEnd);
    const auto version = static_cast<int8_t>(a.m_Data[pos + 1]);
    a.m_Pos = pos + 2;
    return version;
  }

  // Construction over bytes, once the storage and its capacity are set: the header at
  // `startindex`, then a version item in first position.
  template <class A>
  static void ReadHeader(A& a, int32_t startindex) {
    using namespace archive_detail;
    // A negative start is the caller's mistake whatever the bytes; a start behind them may be
    // bytes cut short.
    if (startindex < 0) Misuse("Archive start index is negative");
    if (startindex > a.m_BufSize - ArchiveX::kHeaderSize) {
      Fail("Archive header lies outside the bytes");
    }
    const uint8_t* header = a.m_Data + startindex;
    // The recorded end is taken as it is (GetBytes checks it), but it must be an offset.
    const int64_t end = int64_t{startindex} + ReadInt32(header);
    if (end > INT32_MAX) Fail("Archive size out of range");
    a.m_Size = static_cast<int32_t>(end);
    a.m_Count = ReadInt32(header + 4);
    a.m_StartIndex = startindex;
    a.m_Pos = startindex + ArchiveX::kHeaderSize;
    a.m_Version = GetVersion(a);
  }

  // The archive's bytes as recorded, StartIndex to Size; fails when they leave the buffer.
  template <class A>
  static std::span<const uint8_t> Extent(const A& a) {
    if (a.m_Size < a.m_StartIndex || a.m_Size > a.m_BufSize) {
      archive_detail::Fail("Archive size lies outside the buffer");
    }
    return std::span<const uint8_t>(a.m_Data + a.m_StartIndex,
                                    static_cast<size_t>(a.m_Size - a.m_StartIndex));
  }

  // The object item: archive_object.cc.
  template <class A>
  static nrbf::Value GetObject(A& a);
};

}  // namespace QuorvelCSC
