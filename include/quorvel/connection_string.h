// Connection strings without guesswork. Connect reads any text and silently falls back to the
// defaults for whatever it does not recognise, so a typo ("Anonymos", "TIMOUT=2") quietly means
// Windows authentication with the current logon, or no time limit. ValidateConnectionString
// says what in a text would be ignored or fail, and where; ConStrBuilder writes a correct text
// from typed values, so an application never writes the forms by hand.
//
// Problem texts never repeat a password, nor any part of the text that may belong to one.
//
// Every refusal of the builder is a ClientError with the code InvalidArgument.
//
// Thread safety: ValidateConnectionString is a pure function; a ConStrBuilder is used by one
// thread at a time, and its const members may be called from several threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/client.h"
#include "quorvel/export.h"
#include "quorvel/text.h"

namespace QuorvelCSC {

// The kinds of problem ValidateConnectionString reports.
enum class ConStrProblemKind : int32_t {
  NoForm,              // the text fits no form, or not the one it looks like
  MalformedBracket,    // the bracket prefix or a pair is written so that settings are lost
  IgnoredText,         // a part without "=" or without a key, which nothing reads
  UnknownKey,          // a key that nothing reads
  DuplicateKey,        // a key given again: only its last value counts
  BlankAroundEquals,   // a blank around "=" that becomes part of a value never trimmed
  UnknownValue,        // a value of AUTHENTICATION, ANONYMOUS or SECURITYPACKAGE with no effect
  OutOfRange,          // TIMEOUT or TIMEINPOOL outside its rule: Connect fails, or pools oddly
  PartialCredentials,  // DOMAIN, USER and PASSWORD given partly (the current logon is used)
  IgnoredSetting,      // a setting the chosen mode does not read
  InvalidUtf8,         // UTF-8 text that is not UTF-8 (the UTF-8 form only)
};

// One problem of a connection string.
struct ConStrProblem {
  // Where the problem is: an offset into the text as passed, in UTF-16 code units, or in bytes
  // for the UTF-8 form.
  size_t Position = 0;
  ConStrProblemKind Kind = ConStrProblemKind::NoForm;  // what kind of problem it is
  // One plain sentence or two: what is wrong and what Connect makes of it.
  std::u16string Message;

  // The message as UTF-8.
  std::string MessageUtf8() const { return Utf16ToUtf8(Message); }
};

// Every problem of `ConStr`, in the order of their positions; none for a text that means what it
// says. Connect is not changed by it: it still reads the text as it always has.
QUORVEL_EXPORT std::vector<ConStrProblem> ValidateConnectionString(std::u16string_view ConStr);
QUORVEL_EXPORT std::vector<ConStrProblem> ValidateConnectionString(std::string_view ConStr);
// Any other text (u8"...", std::u8string, a TextView). A template only so that the forms above
// stay the ones chosen wherever they fit.
template <std::same_as<void> = void>
std::vector<ConStrProblem> ValidateConnectionString(TextView ConStr) {
  return ConStr.IsUtf16() ? ValidateConnectionString(ConStr.Utf16())
                          : ValidateConnectionString(ConStr.Utf8());
}

// Builds a bracket-form connection string from typed values:
//
//   std::u16string constr = ConStrBuilder().Authentication(AuthType::Anonymous)
//                               .Timeout(10).TimeInPool(30).Build();
//
// Settings not given are left out, so they take Connect's defaults. Build picks a separator
// that occurs in no key and no value, so values may hold ";", ",", "=", brackets and blanks,
// and the text reads back to exactly the values given. The password is wiped from the
// builder's memory when it is replaced or the builder is destroyed; the built text belongs to
// the caller.
class QUORVEL_EXPORT ConStrBuilder {
 public:
  ConStrBuilder() = default;
  ~ConStrBuilder();
  // Not copyable or movable: every copy of the password would need wiping.
  ConStrBuilder(const ConStrBuilder&) = delete;
  ConStrBuilder& operator=(const ConStrBuilder&) = delete;

  // AUTHENTICATION: Windows leaves the key out (the default), the others name their mode.
  ConStrBuilder& Authentication(AuthType Mode);
  // TIMEOUT in seconds, 0 (no limit) to 2147483; another value fails with "Invalid timeout
  // value".
  ConStrBuilder& Timeout(int32_t Seconds);
  // TIMEINPOOL in seconds: 0 is no pooling. A negative value fails: it would pool connections
  // only to close them at once.
  ConStrBuilder& TimeInPool(int32_t Seconds);
  // DOMAIN, USER and PASSWORD together, for Windows authentication with explicit credentials
  // (empty texts included). Each may be UTF-8 or UTF-16; UTF-8 that is not UTF-8 fails.
  ConStrBuilder& Credentials(TextView Domain, TextView User, TextView Password);
  // SECURITYPACKAGE: the packages to try, in order. A name that is empty, holds "," or begins
  // or ends with a blank fails (none would match a package), as does an empty list.
  ConStrBuilder& SecurityPackages(std::initializer_list<TextView> Names);
  ConStrBuilder& SecurityPackages(const std::vector<std::u16string>& Names);
  ConStrBuilder& SecurityPackages(const std::vector<std::string>& Names);
  // A key of the application's own, for a server that reads more from the credentials text of
  // External authentication. Fails for a key of the library (use the typed setters), an empty
  // key, and a key holding "=" or with a blank at either end. Setting a key again replaces its
  // value.
  ConStrBuilder& Set(TextView Key, TextView Value);

  // The connection string, which Connect takes as it is, beside a server name in either
  // encoding. Fails only when every separator candidate occurs in some key or value.
  std::u16string Build() const;
  // The same as UTF-8; fails too when a value holds an unpaired surrogate, which UTF-8 cannot
  // carry.
  std::string BuildUtf8() const;

 private:
  struct Pair {
    std::u16string key;
    std::u16string value;
  };
  // Replaces or appends the pair of `key`.
  QUORVEL_LOCAL void Put(std::u16string_view key, std::u16string_view value);

  // In the order they are written; every value is wiped when replaced or destroyed. A list, so
  // that no value is ever moved to new storage and left behind unwiped.
  std::list<Pair> m_Pairs;
};

}  // namespace QuorvelCSC
