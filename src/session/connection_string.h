// The connection string: the one text through which an application configures a session. It is
// read in one of three forms:
//  - the bracket form "[" separator "]" followed by key=value pairs cut at the separator;
//  - the anonymous form, the single word "Anonymous" in any letter case;
//  - the comma form "domain,user,password".
// Any other text gives the empty table, so every setting keeps its default. Numeric settings
// (TIMEOUT, TIMEINPOOL) follow one integer rule, ParseInt32Rule.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorvel/client.h"

namespace QuorvelCSC {

// The connection string parsed into upper-case keys and their values.
using ConStrTable = std::unordered_map<std::u16string, std::u16string>;

// The tokenising that both the parser and ValidateConnectionString (quorvel/connection_string.h)
// use, so that the validator sees exactly what Connect sees.

// True for the bracket form: longer than two characters, "[" first and "]" third.
bool IsBracketForm(std::u16string_view s) noexcept;

// One segment of the bracket form as the parser cuts it: its text, where it begins in the whole
// text, and where its first "=" is (npos when it has none).
struct ConStrSegment {
  std::u16string_view text;
  size_t offset;
  size_t eq;
};

// Cuts bracket-form text `s` at every separator (s[1]), the prefix included, and calls
// visit(segment) for each segment in order, empty ones included.
template <typename Visit>
void ForEachSegment(std::u16string_view s, Visit&& visit) {
  const char16_t sep = s[1];
  size_t begin = 0;
  for (;;) {
    const size_t end = s.find(sep, begin);
    const std::u16string_view text =
        s.substr(begin, end == std::u16string_view::npos ? std::u16string_view::npos : end - begin);
    visit(ConStrSegment{text, begin, text.find(u'=')});
    if (end == std::u16string_view::npos) return;
    begin = end + 1;
  }
}

// The key of a pair as the table stores it: the text before "=" upper-cased, then trimmed.
std::u16string SettingKey(std::u16string_view asWritten);

// Where the comma form cuts `s`: its first two commas, or none for fewer than three parts.
struct CommaCuts {
  size_t first;
  size_t second;
};
std::optional<CommaCuts> FindCommaCuts(std::u16string_view s) noexcept;

// Parses `constr` into a settings table of upper-case keys. Never fails: a missing text, or one
// that fits no form, gives the empty table.
// The values (PASSWORD, and in External mode every value, as a part of the credentials) are
// secrets: the table is wiped with WipeSettings before it is replaced or destroyed.
ConStrTable ParseConStr(std::optional<std::u16string_view> constr) noexcept;

// Overwrites every key and value of `table` and empties it.
void WipeSettings(ConStrTable& table) noexcept;

// Removes PASSWORD from `table`, its value wiped first; nothing when it is absent.
void ErasePassword(ConStrTable& table) noexcept;

// `s` without the blanks the settings rules trim: space, tab, LF, VT, FF and CR at either end.
std::u16string_view TrimBlanks(std::u16string_view s) noexcept;

// The value of `key` (upper case) in `table`, or null when the setting is absent.
const std::u16string* FindSetting(const ConStrTable& table, std::u16string_view key);

// The integer rule of numeric settings: optional leading white space, an optional "+" or "-",
// one or more decimal digits, optional trailing white space and nothing else, with a value in
// the signed 32-bit range. White space is space, tab, LF, VT, FF and CR. Returns the value, or
// nothing when `value` breaks the rule; the consumer of the setting decides what to raise.
std::optional<int32_t> ParseInt32Rule(std::u16string_view value) noexcept;

}  // namespace QuorvelCSC
