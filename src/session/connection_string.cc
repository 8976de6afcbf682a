#include "session/connection_string.h"

#include <cstddef>
#include <limits>

#include "platform/secret.h"
#include "session/errors.h"

namespace QuorvelCSC {
namespace {

constexpr std::u16string_view kAnonymousWord = u"Anonymous";
constexpr std::u16string_view kAnonymousKey = u"ANONYMOUS";
constexpr std::u16string_view kTrue = u"True";
constexpr std::u16string_view kDomainKey = u"DOMAIN";
constexpr std::u16string_view kUserKey = u"USER";
constexpr std::u16string_view kPasswordKey = u"PASSWORD";

// "[", the separator, "]".
constexpr size_t kBracketPrefixLength = 3;
// Domain, user and password.
constexpr size_t kCommaFormParts = 3;

bool IsBlank(char16_t c) noexcept {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

std::u16string_view Trim(std::u16string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::u16string ToUpperAscii(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = UpperAscii(c);
  return out;
}

// Sets `key` to `value`. A value may be part of a secret, so one that a repeated key replaces is
// wiped first; the node is made before the value is copied, so a failing allocation leaves no
// copy behind either.
void SetSetting(ConStrTable& table, std::u16string key, std::u16string_view value) {
  std::u16string& slot = table.try_emplace(std::move(key)).first->second;
  // Left whole when the key was there already.
  platform::WipeSecret(key);
  platform::WipeSecret(slot);
  slot.assign(value);
}

bool IsBracketForm(std::u16string_view s) noexcept {
  return s.size() >= kBracketPrefixLength && s[0] == u'[' && s[2] == u']';
}

// Cuts the whole text, prefix included, at every separator. The prefix's own "[" stands alone
// (no "=") and so is skipped; a pair written straight after the prefix starts with its "]" and
// matches no key, as the form has always been read.
void ParseBracketForm(std::u16string_view s, ConStrTable& table) {
  const char16_t sep = s[1];
  size_t begin = 0;
  for (;;) {
    const size_t end = s.find(sep, begin);
    const std::u16string_view segment =
        s.substr(begin, end == std::u16string_view::npos ? std::u16string_view::npos : end - begin);
    const size_t eq = segment.find(u'=');
    if (eq != std::u16string_view::npos) {
      // Trimming and upper-casing commute (blanks are no letters): one copy of the key.
      SetSetting(table, ToUpperAscii(Trim(segment.substr(0, eq))), segment.substr(eq + 1));
    }
    if (end == std::u16string_view::npos) return;
    begin = end + 1;
  }
}

void ParseCommaForm(std::u16string_view s, ConStrTable& table) {
  size_t cuts[kCommaFormParts - 1];
  size_t from = 0;
  for (size_t& cut : cuts) {
    cut = s.find(u',', from);
    if (cut == std::u16string_view::npos) return;  // fewer than three parts
    from = cut + 1;
  }
  // Everything after the second comma is the password, later commas and blanks included.
  SetSetting(table, std::u16string(kDomainKey), Trim(s.substr(0, cuts[0])));
  SetSetting(table, std::u16string(kUserKey), Trim(s.substr(cuts[0] + 1, cuts[1] - cuts[0] - 1)));
  SetSetting(table, std::u16string(kPasswordKey), s.substr(cuts[1] + 1));
}

}  // namespace

ConStrTable ParseConStr(std::optional<std::u16string_view> constr) noexcept {
  ConStrTable table;
  if (!constr.has_value()) return table;
  const std::u16string_view s = *constr;
  try {
    if (IsBracketForm(s)) {
      ParseBracketForm(s, table);
    } else if (EqualsIgnoreCase(s, kAnonymousWord)) {
      SetSetting(table, std::u16string(kAnonymousKey), kTrue);
    } else {
      ParseCommaForm(s, table);
    }
  } catch (...) {
    // Only allocation can fail here; the pairs gathered so far still configure the session.
  }
  return table;
}

std::optional<int32_t> ParseInt32Rule(std::u16string_view value) noexcept {
  size_t i = 0;
  const size_t n = value.size();
  while (i < n && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < n && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  const size_t firstDigit = i;
  // The magnitude of INT32_MIN; anything above it is out of range for either sign, so the
  // accumulator never overflows however many digits follow.
  constexpr int64_t kLimit = -static_cast<int64_t>(std::numeric_limits<int32_t>::min());
  int64_t magnitude = 0;
  while (i < n && value[i] >= u'0' && value[i] <= u'9') {
    magnitude = magnitude * 10 + (value[i] - u'0');
    if (magnitude > kLimit) return std::nullopt;
    ++i;
  }
  if (i == firstDigit) return std::nullopt;
  while (i < n && IsBlank(value[i])) ++i;
  if (i != n) return std::nullopt;
  const int64_t result = negative ? -magnitude : magnitude;
  if (result > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(result);
}

std::u16string_view TrimBlanks(std::u16string_view s) noexcept { return Trim(s); }

void WipeSettings(ConStrTable& table) noexcept {
  // Keys too: a bracket-form key is whatever came before an "=", which in External mode is as
  // much a part of the credentials as the values. An extracted node's key may be written.
  while (!table.empty()) {
    auto node = table.extract(table.begin());
    platform::WipeSecret(node.key());
    platform::WipeSecret(node.mapped());
  }
}

void ErasePassword(ConStrTable& table) noexcept {
  const auto it = table.find(std::u16string(kPasswordKey));
  if (it == table.end()) return;
  platform::WipeSecret(it->second);
  table.erase(it);
}

const std::u16string* FindSetting(const ConStrTable& table, std::u16string_view key) {
  const auto it = table.find(std::u16string(key));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace QuorvelCSC
