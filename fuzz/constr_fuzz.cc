// Feeds arbitrary text to the connection-string parser and the integer rule. Parsing never fails;
// what it returns must fit the form the text has, and the integer rule must agree with a plain
// reading of its definition.
//
// Input layout: byte 0 chooses how the rest becomes text: even, each byte is one code unit (so
// brackets, commas, "=" and blanks come easily); odd, the bytes are UTF-16LE code units.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "session/connection_string.h"

namespace {

using quorvel_fuzz::Check;

using QuorvelCSC::ConStrTable;

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// The integer rule as it is defined, digit by digit with a wide accumulator.
std::optional<int32_t> ReferenceInt32(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  const size_t digits = i;
  int64_t value = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    value = value * 10 + (s[i] - u'0');
    if (value > int64_t{1} << 32) value = int64_t{1} << 32;  // out of range either way
  }
  if (i == digits) return std::nullopt;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i != s.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

void CheckInt32Rule(std::u16string_view s) {
  Check(QuorvelCSC::ParseInt32Rule(s) == ReferenceInt32(s));
}

bool IsAnonymousWord(std::u16string_view s) {
  constexpr std::u16string_view kWord = u"anonymous";
  if (s.size() != kWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != kWord[i]) return false;
  }
  return true;
}

void CheckTable(std::u16string_view text, const ConStrTable& table) {
  const bool bracket = text.size() >= 3 && text[0] == u'[' && text[2] == u']';
  if (bracket) {
    for (const auto& [key, value] : table) {
      // Keys are upper case with their edges trimmed; values stand in the text as written.
      for (char16_t c : key) Check(!(c >= u'a' && c <= u'z'));
      Check(key.empty() || (!IsBlank(key.front()) && !IsBlank(key.back())));
      Check(text.find(value) != std::u16string_view::npos);
      Check(value.find(text[1]) == std::u16string::npos);
    }
    return;
  }
  if (IsAnonymousWord(text)) {
    Check(table.size() == 1 && table.at(u"ANONYMOUS") == u"True");
    return;
  }
  const size_t first = text.find(u',');
  const size_t second = first == std::u16string_view::npos ? first : text.find(u',', first + 1);
  if (second == std::u16string_view::npos) {
    Check(table.empty());
    return;
  }
  // The comma form: the three credentials, the password untouched behind the second comma.
  Check(table.size() == 3);
  Check(table.at(u"PASSWORD") == text.substr(second + 1));
  for (const char16_t* key : {u"DOMAIN", u"USER"}) {
    const std::u16string& part = table.at(key);
    Check(part.empty() || (!IsBlank(part.front()) && !IsBlank(part.back())));
    Check(part.find(u',') == std::u16string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    Check(QuorvelCSC::ParseConStr(std::nullopt).empty());
    return 0;
  }
  std::u16string text;
  if ((data[0] & 1) == 0) {
    text.assign(data + 1, data + size);
  } else {
    for (size_t i = 1; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    }
  }
  const ConStrTable table = QuorvelCSC::ParseConStr(text);
  CheckTable(text, table);
  CheckInt32Rule(text);
  for (const auto& entry : table) CheckInt32Rule(entry.second);
  return 0;
}
