#include "session/connection_string.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/secret.h"
#include "base/utf8.h"
#include "platform/security.h"
#include "quorvel/client_error.h"
#include "quorvel/connection_string.h"
#include "quorvel/text.h"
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
  WipeSecret(key);
  WipeSecret(slot);
  slot.assign(value);
}

// Cuts the whole text, prefix included, at every separator. The prefix's own "[" stands alone
// (no "=") and so is skipped; a pair written straight after the prefix starts with its "]" and
// matches no key, as the form has always been read.
void ParseBracketForm(std::u16string_view s, ConStrTable& table) {
  ForEachSegment(s, [&table](const ConStrSegment& segment) {
    if (segment.eq == std::u16string_view::npos) return;
    SetSetting(table, SettingKey(segment.text.substr(0, segment.eq)),
               segment.text.substr(segment.eq + 1));
  });
}

void ParseCommaForm(std::u16string_view s, ConStrTable& table) {
  const std::optional<CommaCuts> cuts = FindCommaCuts(s);
  if (!cuts) return;
  // Everything after the second comma is the password, later commas and blanks included.
  SetSetting(table, std::u16string(kDomainKey), Trim(s.substr(0, cuts->first)));
  SetSetting(table, std::u16string(kUserKey),
             Trim(s.substr(cuts->first + 1, cuts->second - cuts->first - 1)));
  SetSetting(table, std::u16string(kPasswordKey), s.substr(cuts->second + 1));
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

bool IsBracketForm(std::u16string_view s) noexcept {
  return s.size() >= kBracketPrefixLength && s[0] == u'[' && s[2] == u']';
}

std::u16string SettingKey(std::u16string_view asWritten) {
  // Upper-casing the key as written and then trimming it gives the same as trimming first:
  // ASCII folding neither makes nor removes a blank. Trimming first makes one string, not two,
  // which matters when the "key" is a piece of a password that holds the separator.
  return ToUpperAscii(Trim(asWritten));
}

std::optional<CommaCuts> FindCommaCuts(std::u16string_view s) noexcept {
  const size_t first = s.find(u',');
  if (first == std::u16string_view::npos) return std::nullopt;
  const size_t second = s.find(u',', first + 1);
  if (second == std::u16string_view::npos) return std::nullopt;
  return CommaCuts{first, second};
}

void WipeSettings(ConStrTable& table) noexcept {
  // Keys too: a bracket-form key is whatever came before an "=", which in External mode is as
  // much a part of the credentials as the values. An extracted node's key may be written.
  while (!table.empty()) {
    auto node = table.extract(table.begin());
    WipeSecret(node.key());
    WipeSecret(node.mapped());
  }
}

void ErasePassword(ConStrTable& table) noexcept {
  const auto it = table.find(std::u16string(kPasswordKey));
  if (it == table.end()) return;
  WipeSecret(it->second);
  table.erase(it);
}

const std::u16string* FindSetting(const ConStrTable& table, std::u16string_view key) {
  const auto it = table.find(std::u16string(key));
  return it == table.end() ? nullptr : &it->second;
}

// --- Validation ---------------------------------------------------------------------------------

namespace {

constexpr std::u16string_view kAuthenticationKey = u"AUTHENTICATION";
constexpr std::u16string_view kTimeoutKey = u"TIMEOUT";
constexpr std::u16string_view kTimeInPoolKey = u"TIMEINPOOL";
constexpr std::u16string_view kSecurityPackageKey = u"SECURITYPACKAGE";
constexpr std::u16string_view kLibraryKeys[] = {kAuthenticationKey, kAnonymousKey,      kTimeoutKey,
                                                kTimeInPoolKey,     kDomainKey,         kUserKey,
                                                kPasswordKey,       kSecurityPackageKey};
// The values of AUTHENTICATION that choose a mode, and the one that names the default.
constexpr std::u16string_view kModeNames[] = {u"External", u"None", u"Anonymous"};
constexpr std::u16string_view kWindowsMode = u"Windows";
constexpr std::u16string_view kFalse = u"False";
// TIMEOUT is given in seconds and kept in milliseconds, which must fit 32 signed bits.
constexpr int32_t kMaxTimeoutSeconds = 2147483;
// A misspelling is named only when it is this close to a word of the library.
constexpr size_t kMaxSuggestionDistance = 2;

bool IsLibraryKey(std::u16string_view key) noexcept {
  for (std::u16string_view k : kLibraryKeys) {
    if (k == key) return true;
  }
  return false;
}

size_t EditDistance(std::u16string_view a, std::u16string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t cost = UpperAscii(a[i - 1]) == UpperAscii(b[j - 1]) ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A key that may stand for a password: PASSWORD itself, a misspelling of it, or a name of the
// same meaning. Its value may hold the separator, so what follows it may be pieces of a secret.
// Compared ignoring case on the text as it stands, since a copy could be a piece of a password.
bool MayNameAPassword(std::u16string_view key) {
  constexpr size_t kMaxPasswordDistance = 3;
  const auto contains = [key](std::u16string_view word) {
    for (size_t i = 0; i + word.size() <= key.size(); ++i) {
      if (EqualsIgnoreCase(key.substr(i, word.size()), word)) return true;
    }
    return false;
  };
  return contains(u"PASS") || contains(u"PWD") ||
         EditDistance(key, kPasswordKey) <= kMaxPasswordDistance;
}

// Library settings whose values are never secrets, in any mode: a pair of one of these cannot
// run on into the pairs after it unnoticed by the one who wrote it.
bool IsPlainSetting(std::u16string_view key) noexcept {
  return key == kAuthenticationKey || key == kAnonymousKey || key == kTimeoutKey ||
         key == kTimeInPoolKey;
}

// The word of `words` that `text` most likely misspells, or an empty view.
template <size_t N>
std::u16string_view Suggestion(std::u16string_view text, const std::u16string_view (&words)[N]) {
  std::u16string_view best;
  size_t bestDistance = kMaxSuggestionDistance + 1;
  for (std::u16string_view w : words) {
    const size_t d = EditDistance(text, w);
    // Short words are all close to each other; a guess must keep most of the word.
    if (d < bestDistance && 2 * d < w.size()) {
      best = w;
      bestDistance = d;
    }
  }
  return best;
}

std::u16string Quoted(std::u16string_view s) { return u"\"" + std::u16string(s) + u"\""; }

// A pair of the bracket form as written.
struct WrittenPair {
  std::u16string key;
  size_t keyPos;
  size_t valuePos;
  std::u16string_view value;
  // A blank stands right before the "=".
  bool blankBeforeEquals;
  // No pair before it may hold a secret (a password, or in External mode any value of the
  // credentials), so its text cannot be a piece of one that holds the separator and may be
  // repeated in a problem text.
  bool mayEcho;
};

class Checker {
 public:
  explicit Checker(std::u16string_view s) : m_Text(s) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  // A key after a PASSWORD pair may be a piece of the password (one that holds the separator):
  // every key copy is wiped.
  ~Checker() {
    for (WrittenPair& pair : m_Pairs) WipeSecret(pair.key);
  }

  std::vector<ConStrProblem> Run() {
    if (m_Text.empty()) return {};
    if (IsBracketForm(m_Text)) {
      CheckBracketForm();
    } else if (EqualsIgnoreCase(m_Text, kAnonymousWord)) {
      // The anonymous form says all it can.
    } else if (const std::optional<CommaCuts> cuts = FindCommaCuts(m_Text)) {
      CheckCommaForm(*cuts);
    } else {
      CheckNoForm();
    }
    std::stable_sort(
        m_Problems.begin(), m_Problems.end(),
        [](const ConStrProblem& a, const ConStrProblem& b) { return a.Position < b.Position; });
    return std::move(m_Problems);
  }

 private:
  void Add(size_t pos, ConStrProblemKind kind, std::u16string message) {
    m_Problems.push_back(ConStrProblem{pos, kind, std::move(message)});
  }

  void CheckNoForm() {
    if (EqualsIgnoreCase(Trim(m_Text), kAnonymousWord)) {
      Add(0, ConStrProblemKind::NoForm,
          u"The word Anonymous with blanks around it is not the anonymous form, so Windows "
          u"authentication with the current logon is used; write Anonymous alone.");
    } else if (m_Text[0] == u'[') {
      Add(0, ConStrProblemKind::MalformedBracket,
          u"The text begins with \"[\" but not with the bracket prefix (\"[\", one separator "
          u"character, \"]\", such as [;]), so no setting is read and every setting takes its "
          u"default: Windows authentication with the current logon.");
    } else {
      std::u16string message =
          u"The text fits no form of connection string, so every setting takes its default: "
          u"Windows authentication with the current logon.";
      if (EditDistance(m_Text, kAnonymousWord) <= kMaxSuggestionDistance) {
        Add(0, ConStrProblemKind::NoForm, message + u" Did you mean Anonymous?");
        return;
      }
      message += m_Text.find(u'=') != std::u16string_view::npos
                     ? u" Settings need the bracket prefix in front, such as [;];KEY=value."
                     : u" The forms are [;];KEY=value;..., the word Anonymous, and "
                       u"domain,user,password.";
      Add(0, ConStrProblemKind::NoForm, std::move(message));
    }
  }

  void CheckCommaForm(const CommaCuts& cuts) {
    // Never repeats a part: the third is a password.
    const std::u16string_view domain = m_Text.substr(0, cuts.first);
    if (domain.find(u'=') != std::u16string_view::npos) {
      Add(0, ConStrProblemKind::NoForm,
          u"The text holds two commas, so it is read as domain,user,password, not as settings; "
          u"key=value pairs need the bracket prefix in front, such as [;];KEY=value.");
      return;
    }
    const std::u16string_view user = m_Text.substr(cuts.first + 1, cuts.second - cuts.first - 1);
    if (Trim(domain).empty() && Trim(user).empty() && cuts.second + 1 == m_Text.size()) {
      AddEmptyCredentials(0);
    }
  }

  void AddEmptyCredentials(size_t pos) {
    Add(pos, ConStrProblemKind::PartialCredentials,
        u"Domain, user and password are all empty: they are used as explicit empty credentials, "
        u"not as the current logon; leave all three out to use the current logon.");
  }

  void CheckBracketForm() {
    const char16_t sep = m_Text[1];
    if (sep == u'=') {
      Add(1, ConStrProblemKind::MalformedBracket,
          u"The separator \"=\" cuts every pair apart, so no setting is read; choose a separator "
          u"that no value holds, such as \";\".");
      return;
    }
    // With a letter of PASSWORD as the separator the key cannot be written whole, so wherever
    // a password stands, its pieces may be anywhere: no key is repeated.
    for (const char16_t c : kPasswordKey) {
      if (UpperAscii(sep) == c) m_AfterPassword = true;
    }
    // Room for every segment up front: a reallocation would move the keys and leave copies
    // behind that are never wiped.
    m_Pairs.reserve(static_cast<size_t>(std::count(m_Text.begin(), m_Text.end(), sep)) + 1);
    ForEachSegment(m_Text, [this, sep](const ConStrSegment& segment) { Take(segment, sep); });

    // The table Connect would build: the last value of each key. Its keys are views of the
    // pairs' own, which stay put from here on.
    for (size_t i = 0; i < m_Pairs.size(); ++i) m_Last[m_Pairs[i].key] = i;
    const WrittenPair* anonymous = Final(kAnonymousKey);
    const WrittenPair* authentication = Final(kAuthenticationKey);
    if (anonymous != nullptr && EqualsIgnoreCase(anonymous->value, kTrue)) {
      m_Mode = AuthType::Anonymous;
    } else if (authentication != nullptr) {
      for (std::u16string_view name : kModeNames) {
        if (EqualsIgnoreCase(authentication->value, name)) m_Mode = ModeOf(name);
      }
    }
    if (m_Mode == AuthType::External) {
      // Every value is a part of the credentials: after the first that may be a secret, no key
      // is repeated.
      bool secretBefore = false;
      for (WrittenPair& pair : m_Pairs) {
        if (secretBefore) pair.mayEcho = false;
        if (!IsPlainSetting(pair.key)) secretBefore = true;
      }
    }

    for (size_t i = 0; i < m_Pairs.size(); ++i) {
      const WrittenPair& pair = m_Pairs[i];
      if (m_Last[pair.key] != i) {
        Add(pair.keyPos, ConStrProblemKind::DuplicateKey,
            (IsLibraryKey(pair.key) || pair.mayEcho ? pair.key : u"This key") +
                u" is given again later; only the last value counts.");
        continue;
      }
      CheckPair(pair);
    }
    CheckCombinations(anonymous, authentication);
  }

  static AuthType ModeOf(std::u16string_view name) {
    if (name == u"External") return AuthType::External;
    if (name == u"None") return AuthType::None;
    return AuthType::Anonymous;
  }

  const WrittenPair* Final(std::u16string_view key) const {
    const auto it = m_Last.find(key);
    return it == m_Last.end() ? nullptr : &m_Pairs[it->second];
  }

  // Files one segment as the parser would read it.
  void Take(const ConStrSegment& segment, char16_t sep) {
    if (segment.offset == 0) return;  // the prefix's "[" (or nothing, with "[" as separator)
    std::u16string_view text = segment.text;
    size_t offset = segment.offset;
    if (offset == 2 && sep != u']') {
      // The segment that begins with the prefix's "]".
      text.remove_prefix(1);
      ++offset;
      if (segment.eq != std::u16string_view::npos) {
        const std::u16string key = SettingKey(text.substr(0, segment.eq - 1));
        const std::u16string prefix{u'[', sep, u']', sep};
        Add(offset, ConStrProblemKind::MalformedBracket,
            u"This pair" + std::u16string(IsLibraryKey(key) ? u" (" + key + u")" : u"") +
                u" follows the prefix directly, so its key begins with \"]\" and it is "
                u"ignored; write the separator after \"]\": " +
                prefix + u"KEY=value.");
        if (MayNameAPassword(key)) m_AfterPassword = true;
      } else if (!Trim(text).empty()) {
        AddIgnoredText(offset);
      }
      return;
    }
    if (segment.eq == std::u16string_view::npos) {
      if (!Trim(text).empty()) {
        AddIgnoredText(offset);
        // PASSWORD written without "=" (with ":", say) may still be followed by its pieces.
        if (MayNameAPassword(Trim(text))) m_AfterPassword = true;
      }
      return;
    }
    const std::u16string_view written = text.substr(0, segment.eq);
    std::u16string key = SettingKey(written);
    if (key.empty()) {
      Add(offset, ConStrProblemKind::IgnoredText, u"This pair has no key and is ignored.");
      return;
    }
    size_t lead = 0;
    while (lead < written.size() && IsBlank(written[lead])) ++lead;
    const bool isPassword = MayNameAPassword(key);
    m_Pairs.push_back(WrittenPair{std::move(key), offset + lead, offset + segment.eq + 1,
                                  text.substr(segment.eq + 1),
                                  segment.eq > 0 && IsBlank(written.back()), !m_AfterPassword});
    if (isPassword) m_AfterPassword = true;
  }

  void AddIgnoredText(size_t pos) {
    Add(pos, ConStrProblemKind::IgnoredText,
        m_AfterPassword ? u"This part has no \"=\" and is ignored. If it belongs to the password, "
                          u"the password holds the separator: choose a separator it does not "
                          u"hold."
                        : u"This part has no \"=\" and is ignored.");
  }

  void CheckPair(const WrittenPair& pair) {
    const std::u16string_view key = pair.key;
    const std::u16string_view value = pair.value;
    if (key == kAuthenticationKey) {
      if (IsMode(value) || EqualsIgnoreCase(value, kWindowsMode)) return;
      if (IsMode(Trim(value)) || EqualsIgnoreCase(Trim(value), kWindowsMode)) {
        AddBlankInValue(pair, u"so it names no mode and Windows authentication is used");
        return;
      }
      std::u16string message =
          u"AUTHENTICATION names no mode, so Windows authentication is used; the modes are "
          u"External, None and Anonymous (Windows when the key is left out).";
      if (pair.mayEcho) AppendSuggestion(message, Suggestion(value, kModeNames));
      Add(pair.valuePos, ConStrProblemKind::UnknownValue, std::move(message));
    } else if (key == kAnonymousKey) {
      if (EqualsIgnoreCase(value, kTrue) || EqualsIgnoreCase(value, kFalse)) return;
      if (EqualsIgnoreCase(Trim(value), kTrue)) {
        AddBlankInValue(pair, u"so anonymous authentication is not used");
        return;
      }
      Add(pair.valuePos, ConStrProblemKind::UnknownValue,
          u"ANONYMOUS has an effect only with the value True, so anonymous authentication is not "
          u"used.");
    } else if (key == kTimeoutKey) {
      const std::optional<int32_t> seconds = ParseInt32Rule(value);
      if (!seconds || *seconds < 0 || *seconds > kMaxTimeoutSeconds) {
        Add(pair.valuePos, ConStrProblemKind::OutOfRange,
            u"TIMEOUT must be a whole number of seconds from 0 to 2147483 (0: no limit); Connect "
            u"fails with \"Invalid timeout value\".");
      }
    } else if (key == kTimeInPoolKey) {
      const std::optional<int32_t> seconds = ParseInt32Rule(value);
      if (!seconds) {
        Add(pair.valuePos, ConStrProblemKind::OutOfRange,
            u"TIMEINPOOL must be a whole number of seconds from 0 to 2147483647 (0: no pooling); "
            u"Connect fails on this value.");
      } else if (*seconds < 0) {
        Add(pair.valuePos, ConStrProblemKind::OutOfRange,
            u"A negative TIMEINPOOL turns pooling on but closes the connection as soon as the "
            u"session ends; give 0 (no pooling) to 2147483647 seconds.");
      }
    } else if (key == kSecurityPackageKey) {
      CheckPackages(pair);
    } else if (key == kPasswordKey) {
      if (pair.blankBeforeEquals && !value.empty() && IsBlank(value.front())) {
        Add(pair.valuePos, ConStrProblemKind::BlankAroundEquals,
            u"PASSWORD is written with blanks around \"=\": the blank after \"=\" is part of the "
            u"password.");
      }
    } else if (key == kDomainKey || key == kUserKey) {
      // Trimmed before use: blanks around "=" change nothing.
    } else {
      CheckUnknownKey(pair);
    }
  }

  static bool IsMode(std::u16string_view value) noexcept {
    for (std::u16string_view name : kModeNames) {
      if (EqualsIgnoreCase(value, name)) return true;
    }
    return false;
  }

  static void AppendSuggestion(std::u16string& message, std::u16string_view suggestion) {
    if (!suggestion.empty()) message += u" Did you mean " + std::u16string(suggestion) + u"?";
  }

  void AddBlankInValue(const WrittenPair& pair, std::u16string_view consequence) {
    Add(pair.valuePos, ConStrProblemKind::BlankAroundEquals,
        u"The value of " + pair.key +
            u" has a blank at its start or end and values are never "
            u"trimmed, " +
            std::u16string(consequence) + u"; write " + pair.key +
            u"=value with no blank around \"=\".");
  }

  void CheckPackages(const WrittenPair& pair) {
    bool empty = false;
    bool blank = false;
    std::u16string_view rest = pair.value;
    for (;;) {
      const size_t comma = rest.find(u',');
      const std::u16string_view name = rest.substr(0, comma);
      empty = empty || name.empty();
      blank = blank || (!name.empty() && (IsBlank(name.front()) || IsBlank(name.back())));
      if (comma == std::u16string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (blank) {
      Add(pair.valuePos, ConStrProblemKind::BlankAroundEquals,
          u"A package name in SECURITYPACKAGE has a blank at its start or end; names are never "
          u"trimmed, so it matches no package.");
    }
    if (empty) {
      Add(pair.valuePos, ConStrProblemKind::UnknownValue,
          u"SECURITYPACKAGE holds an empty package name, which matches no package.");
    }
  }

  void CheckUnknownKey(const WrittenPair& pair) {
    const std::u16string_view suggestion =
        pair.mayEcho ? Suggestion(pair.key, kLibraryKeys) : std::u16string_view();
    if (m_Mode == AuthType::External) {
      // The server reads the whole text as the credentials: keys of its own are expected, but
      // a near miss of a library key is most likely a typo.
      if (suggestion.empty()) return;
      Add(pair.keyPos, ConStrProblemKind::UnknownKey,
          Quoted(pair.key) +
              u" is no setting of the library (with External authentication the "
              u"server still receives it in the credentials text). Did you mean " +
              std::u16string(suggestion) + u"?");
      return;
    }
    if (!pair.mayEcho) {
      Add(pair.keyPos, ConStrProblemKind::UnknownKey,
          u"This key is unknown and nothing reads it. If it belongs to the password, the "
          u"password holds the separator: choose a separator it does not hold.");
      return;
    }
    std::u16string message = u"Unknown key " + Quoted(pair.key) + u", which nothing reads.";
    if (suggestion.empty()) {
      message +=
          u" The keys are AUTHENTICATION, ANONYMOUS, TIMEOUT, TIMEINPOOL, DOMAIN, USER, PASSWORD "
          u"and SECURITYPACKAGE.";
    } else {
      AppendSuggestion(message, suggestion);
    }
    Add(pair.keyPos, ConStrProblemKind::UnknownKey, std::move(message));
  }

  void CheckCombinations(const WrittenPair* anonymous, const WrittenPair* authentication) {
    if (m_Mode == AuthType::Anonymous && anonymous != nullptr && authentication != nullptr &&
        !EqualsIgnoreCase(authentication->value, u"Anonymous")) {
      Add(authentication->keyPos, ConStrProblemKind::IgnoredSetting,
          u"ANONYMOUS=True overrides AUTHENTICATION, so anonymous authentication is used.");
    }

    const WrittenPair* domain = Final(kDomainKey);
    const WrittenPair* user = Final(kUserKey);
    const WrittenPair* password = Final(kPasswordKey);
    const WrittenPair* given[] = {domain, user, password};
    const std::u16string_view names[] = {kDomainKey, kUserKey, kPasswordKey};
    size_t first = std::u16string_view::npos;
    size_t count = 0;
    std::u16string present;
    std::u16string missing;
    for (size_t i = 0; i < 3; ++i) {
      std::u16string& list = given[i] != nullptr ? present : missing;
      if (!list.empty()) list += u" and ";
      list += names[i];
      if (given[i] != nullptr) {
        first = std::min(first, given[i]->keyPos);
        ++count;
      }
    }
    if (count == 3) present = u"DOMAIN, USER and PASSWORD";  // a list of three reads better so
    const std::u16string_view verb = count == 1 ? u" is" : u" are";
    const bool windows = m_Mode == AuthType::Windows;
    if (!present.empty() && !missing.empty() && windows) {
      Add(first, ConStrProblemKind::PartialCredentials,
          present + std::u16string(verb) + u" given without " + missing +
              u": the three are used only together, so Windows authentication uses the current "
              u"logon and ignores what is given.");
    } else if (missing.empty() && windows && Trim(domain->value).empty() &&
               Trim(user->value).empty() && password->value.empty()) {
      AddEmptyCredentials(first);
    }
    if (!windows && m_Mode != AuthType::External) {
      if (!present.empty()) {
        Add(first, ConStrProblemKind::IgnoredSetting,
            present + std::u16string(verb) +
                u" read only by Windows authentication and ignored in this mode.");
      }
      if (const WrittenPair* packages = Final(kSecurityPackageKey)) {
        Add(packages->keyPos, ConStrProblemKind::IgnoredSetting,
            u"SECURITYPACKAGE is read only by Windows authentication; in this mode it is "
            u"ignored.");
      }
    }
  }

  std::u16string_view m_Text;
  std::vector<WrittenPair> m_Pairs;
  std::unordered_map<std::u16string_view, size_t> m_Last;
  AuthType m_Mode = AuthType::Windows;
  // A pair or part that may hold a password came before, or the separator is a letter of
  // PASSWORD: no key from here on is repeated.
  bool m_AfterPassword = false;
  std::vector<ConStrProblem> m_Problems;
};

}  // namespace

std::vector<ConStrProblem> ValidateConnectionString(std::u16string_view ConStr) {
  return Checker(ConStr).Run();
}

std::vector<ConStrProblem> ValidateConnectionString(std::string_view ConStr) {
  // Connect converts as Utf8ToUtf16 does: an ill-formed sequence becomes one U+FFFD for its
  // first byte. The same walk maps each code unit back to its byte.
  std::u16string text;
  std::vector<size_t> byteOf;
  text.reserve(ConStr.size());
  byteOf.reserve(ConStr.size() + 1);
  std::vector<ConStrProblem> problems;
  for (size_t i = 0; i < ConStr.size();) {
    char32_t cp = 0;
    size_t len = utf8::Decode(ConStr, i, cp);
    if (len == 0) {
      if (problems.empty()) {
        problems.push_back(ConStrProblem{
            i, ConStrProblemKind::InvalidUtf8,
            u"The text is not valid UTF-8 from here on; Connect reads each bad byte as U+FFFD, "
            u"which changes any value that holds it."});
      }
      cp = utf8::kReplacement;
      len = 1;
    }
    if (cp >= 0x10000) {
      text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      byteOf.push_back(i);
    } else {
      text.push_back(static_cast<char16_t>(cp));
    }
    byteOf.push_back(i);
    i += len;
  }
  byteOf.push_back(ConStr.size());
  for (ConStrProblem& p : Checker(text).Run()) {
    p.Position = byteOf[p.Position];
    problems.push_back(std::move(p));
  }
  // The converted text may hold a password: wipe it before it is freed.
  WipeSecret(text);
  std::stable_sort(
      problems.begin(), problems.end(),
      [](const ConStrProblem& a, const ConStrProblem& b) { return a.Position < b.Position; });
  return problems;
}

// --- Builder ------------------------------------------------------------------------------------

namespace {

// Separators in the order they are tried: ASCII punctuation first, then Latin-1 signs, so that
// a value holding every ASCII mark still finds one. Never "=", the brackets, blanks, letters or
// digits.
constexpr std::u16string_view kSeparators =
    u";|,&#!~^*+:/\\@$%?'\"`<>(){}-_.\u00A6\u00A7\u00A4\u00AC\u00B6\u00B7\u00A1\u00BF\u00D7\u00F7";

// Every refusal is of what the application asked for.
[[noreturn]] void FailBuild(std::u16string message) {
  throw ClientError(ErrorCode::InvalidArgument, message);
}

// The names joined with ",", each checked: the list is cut at "," and names are never trimmed.
template <typename Names>
std::u16string PackageList(const Names& names) {
  std::u16string list;
  for (std::u16string_view name : names) {
    if (name.empty() || name.find(u',') != std::u16string_view::npos || IsBlank(name.front()) ||
        IsBlank(name.back())) {
      FailBuild(
          u"Invalid security package name: it is empty, holds \",\" or has a blank at its "
          u"start or end");
    }
    if (!list.empty()) list.push_back(u',');
    list.append(name);
  }
  if (list.empty()) FailBuild(u"Invalid security package list: no package is named");
  return list;
}

}  // namespace

ConStrBuilder::~ConStrBuilder() {
  for (Pair& pair : m_Pairs) WipeSecret(pair.value);
}

void ConStrBuilder::Put(std::u16string_view key, std::u16string_view value) {
  for (Pair& pair : m_Pairs) {
    if (EqualsIgnoreCase(pair.key, key)) {
      // Wiped before the new value may take other storage.
      WipeSecret(pair.value);
      pair.value.assign(value);
      return;
    }
  }
  m_Pairs.push_back(Pair{std::u16string(key), std::u16string(value)});
}

ConStrBuilder& ConStrBuilder::Authentication(AuthType Mode) {
  switch (Mode) {
    case AuthType::Windows:
      std::erase_if(m_Pairs, [](const Pair& p) { return p.key == kAuthenticationKey; });
      break;
    case AuthType::External:
      Put(kAuthenticationKey, u"External");
      break;
    case AuthType::Anonymous:
      Put(kAuthenticationKey, u"Anonymous");
      break;
    case AuthType::None:
      Put(kAuthenticationKey, u"None");
      break;
  }
  return *this;
}

ConStrBuilder& ConStrBuilder::Timeout(int32_t Seconds) {
  if (Seconds < 0 || Seconds > kMaxTimeoutSeconds) FailBuild(u"Invalid timeout value");
  Put(kTimeoutKey, Utf8ToUtf16(std::to_string(Seconds)));
  return *this;
}

ConStrBuilder& ConStrBuilder::TimeInPool(int32_t Seconds) {
  if (Seconds < 0) FailBuild(u"Invalid time in pool: give 0 (no pooling) or more seconds");
  Put(kTimeInPoolKey, Utf8ToUtf16(std::to_string(Seconds)));
  return *this;
}

ConStrBuilder& ConStrBuilder::Credentials(TextView Domain, TextView User, TextView Password) {
  // All three are checked before anything is kept, so a refused call leaves the builder as it
  // was.
  const std::u16string domain = utf8::ToUtf16Checked(Domain);
  const std::u16string user = utf8::ToUtf16Checked(User);
  std::u16string password = utf8::ToUtf16Checked(Password);
  const WipeOnExit<std::u16string> wipe(password);
  Put(kDomainKey, domain);
  Put(kUserKey, user);
  Put(kPasswordKey, password);
  return *this;
}

ConStrBuilder& ConStrBuilder::SecurityPackages(std::initializer_list<TextView> Names) {
  std::vector<std::u16string> names;
  names.reserve(Names.size());
  for (TextView name : Names) names.push_back(utf8::ToUtf16Checked(name));
  return SecurityPackages(names);
}

ConStrBuilder& ConStrBuilder::SecurityPackages(const std::vector<std::u16string>& Names) {
  Put(kSecurityPackageKey, PackageList(Names));
  return *this;
}

ConStrBuilder& ConStrBuilder::SecurityPackages(const std::vector<std::string>& Names) {
  std::vector<std::u16string> names;
  names.reserve(Names.size());
  for (const std::string& name : Names)
    names.push_back(utf8::ToUtf16Checked(std::string_view(name)));
  return SecurityPackages(names);
}

ConStrBuilder& ConStrBuilder::Set(TextView Key, TextView Value) {
  const std::u16string key = utf8::ToUtf16Checked(Key);
  if (key.empty() || key.find(u'=') != std::u16string_view::npos || IsBlank(key.front()) ||
      IsBlank(key.back())) {
    FailBuild(
        u"Invalid connection string key: it is empty, holds \"=\" or has a blank at its "
        u"start or end");
  }
  if (IsLibraryKey(SettingKey(key))) {
    FailBuild(u"The key " + SettingKey(key) + u" is set through its own builder call");
  }
  // The value may be part of External mode's credentials.
  std::u16string value = utf8::ToUtf16Checked(Value);
  const WipeOnExit<std::u16string> wipe(value);
  Put(key, value);
  return *this;
}

std::u16string ConStrBuilder::Build() const {
  char16_t sep = 0;
  for (char16_t candidate : kSeparators) {
    const bool used = std::any_of(m_Pairs.begin(), m_Pairs.end(), [candidate](const Pair& p) {
      return p.key.find(candidate) != std::u16string::npos ||
             p.value.find(candidate) != std::u16string::npos;
    });
    if (!used) {
      sep = candidate;
      break;
    }
  }
  if (sep == 0) {
    FailBuild(
        u"No separator is free for the connection string: every candidate character "
        u"occurs in a key or value");
  }
  // Sized first and written once, so the text holding the password never reallocates and
  // leaves no copy behind.
  size_t size = kBracketPrefixLength;
  for (const Pair& p : m_Pairs) size += 1 + p.key.size() + 1 + p.value.size();
  std::u16string out;
  out.reserve(size);
  out.push_back(u'[');
  out.push_back(sep);
  out.push_back(u']');
  for (const Pair& p : m_Pairs) {
    out.push_back(sep);
    out.append(p.key);
    out.push_back(u'=');
    out.append(p.value);
  }
  return out;
}

std::string ConStrBuilder::BuildUtf8() const {
  std::u16string text = Build();
  if (!utf8::IsWellFormed(text)) {
    WipeSecret(text);
    FailBuild(u"A connection string value holds an unpaired surrogate, which UTF-8 cannot carry");
  }
  std::string out = Utf16ToUtf8(text);
  WipeSecret(text);
  return out;
}

}  // namespace QuorvelCSC
