// Text crosses the wire as UTF-16 code units; applications often hold UTF-8. These conversions
// are lossless for well-formed input. Ill-formed input (a lone surrogate, a bad UTF-8 sequence)
// becomes U+FFFD rather than failing, so a conversion never raises.
//
// TextView is how a call that takes several texts takes each in either encoding: a host name in
// UTF-8 beside a connection string that a builder made in UTF-16, say.
//
// Thread safety: pure functions; a TextView is a view, as std::string_view is.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "quorvel/export.h"

namespace QuorvelCSC {

// UTF-8 to UTF-16, and back.
QUORVEL_EXPORT std::u16string Utf8ToUtf16(std::string_view text);
QUORVEL_EXPORT std::string Utf16ToUtf8(std::u16string_view text);

namespace detail {
// How many of the string views `T` converts to; TextView takes text of exactly one kind.
template <typename T>
inline constexpr int kTextKinds = int{std::convertible_to<const T&, std::string_view>} +
                                  int{std::convertible_to<const T&, std::u16string_view>} +
                                  int{std::convertible_to<const T&, std::u8string_view>};
template <typename T>
concept OneKindOfText = (kTextKinds<T> == 1);
}  // namespace detail

// A read-only view of text in UTF-8 (char or char8_t) or UTF-16 (char16_t), for parameters: it
// takes literals of either kind, std::string, std::u16string, their views, NUL-terminated
// pointers, and anything else that converts to exactly one of the string views. It refers to
// the caller's characters and copies nothing, so it must not outlive them: a parameter type,
// not one to keep. nullptr and a null pointer are the empty text.
class TextView {
 public:
  // The empty text.
  constexpr TextView() noexcept = default;
  // The empty text too, rather than a string view's read through a null pointer.
  constexpr TextView(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  // Text in either encoding, from whatever converts to one string view of it.
  template <detail::OneKindOfText T>
  constexpr TextView(const T& text) noexcept {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_pointer_v<T>) {
      if (text == nullptr) return;
    }
    if constexpr (std::convertible_to<const T&, std::u16string_view>) {
      const std::u16string_view v = text;
      m_Utf16 = v.data();
      m_Size = v.size();
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
      const std::string_view v = text;
      m_Utf8 = v.data();
      m_Size = v.size();
    } else {
      const std::u8string_view v = text;
      // char may alias any object, so the UTF-8 code units are read through it.
      m_Utf8 = reinterpret_cast<const char*>(v.data());
      m_Size = v.size();
    }
  }

  // True for UTF-16 text, false for UTF-8.
  constexpr bool IsUtf16() const noexcept { return m_Utf16 != nullptr; }
  // Code units: bytes of UTF-8, or UTF-16 units.
  constexpr std::size_t size() const noexcept { return m_Size; }
  // True for the empty text, in either encoding.
  constexpr bool empty() const noexcept { return m_Size == 0; }
  // The UTF-16 text as it was given. REQUIRES: IsUtf16().
  constexpr std::u16string_view Utf16() const noexcept { return {m_Utf16, m_Size}; }
  // The UTF-8 text as it was given (empty for the empty text). REQUIRES: !IsUtf16().
  constexpr std::string_view Utf8() const noexcept {
    return m_Utf8 != nullptr ? std::string_view(m_Utf8, m_Size) : std::string_view();
  }

 private:
  // One of the two points at the text; both are null for the empty text. A view's layout is
  // its interface, as a string view's is: it never gains a member.
  const char* m_Utf8 = nullptr;
  const char16_t* m_Utf16 = nullptr;
  std::size_t m_Size = 0;
};

// The text in the other encoding, or a copy in its own. Ill-formed input becomes U+FFFD as
// above.
QUORVEL_EXPORT std::u16string ToUtf16(TextView text);
QUORVEL_EXPORT std::string ToUtf8(TextView text);

}  // namespace QuorvelCSC
