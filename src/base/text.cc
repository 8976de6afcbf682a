#include "quorvel/text.h"

#include "base/utf8.h"
#include "quorvel/client_error.h"

namespace QuorvelCSC {
namespace {

void AppendUnits(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Room for the longest result (3 bytes a code unit) up front: the bytes are written once and
  // never moved, so a converted secret leaves no copy behind in memory freed by a reallocation.
  out.resize(3 * text.size());
  char* end = out.data();
  size_t units = 0;
  for (size_t i = 0; i < text.size(); i += units)
    end = utf8::Encode(utf8::NextUnit(text, i, units), end);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = utf8::Decode(text, i, cp);
    // An ill-formed sequence gives one U+FFFD for its first byte; decoding resumes behind it.
    AppendUnits(out, len == 0 ? utf8::kReplacement : cp);
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::u16string ToUtf16(TextView text) {
  return text.IsUtf16() ? std::u16string(text.Utf16()) : Utf8ToUtf16(text.Utf8());
}

std::string ToUtf8(TextView text) {
  return text.IsUtf16() ? Utf16ToUtf8(text.Utf16()) : std::string(text.Utf8());
}

namespace utf8 {

void FailInvalid(size_t at) {
  // The text came from the application: its fault, not the library's.
  throw ClientError(ErrorCode::InvalidArgument,
                    "The text is not valid UTF-8 (at byte " + std::to_string(at) + ")");
}

std::u16string ToUtf16Checked(std::string_view text) {
  const size_t bad = FindInvalid(text);
  if (bad != std::string_view::npos) FailInvalid(bad);
  return Utf8ToUtf16(text);
}

std::u16string ToUtf16Checked(TextView text) {
  return text.IsUtf16() ? std::u16string(text.Utf16()) : ToUtf16Checked(text.Utf8());
}

}  // namespace utf8

}  // namespace QuorvelCSC
