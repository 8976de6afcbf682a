// The pool key of a session: "Server:Port" and the identity that a pooled connection carries,
// with no secret in the clear.
#include "session/pool_key.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/text.h"
#include "session/connection_string.h"

namespace QuorvelCSC {
namespace {

std::u16string KeyOf(AuthType mode, std::u16string_view constr, std::u16string_view server = u"srv",
                     int32_t port = 4711) {
  return SessionPoolKey(server, port, mode, ParseConStr(constr), constr);
}

// The key up to its digest, and the digest's form: "#" and 16 hexadecimal digits.
std::u16string Readable(const std::u16string& key) {
  const size_t hash = key.rfind(u'#');
  if (hash == std::u16string::npos) return key;
  EXPECT_EQ(key.size() - hash, 17u) << Utf16ToUtf8(key);
  EXPECT_EQ(key.find_first_not_of(u"0123456789abcdef", hash + 1), std::u16string::npos);
  return key.substr(0, hash);
}

TEST(SessionPoolKey, NamesTheIdentityWithoutItsSecrets) {
  struct Case {
    AuthType mode;
    std::u16string_view constr;
    std::u16string_view readable;
  } const cases[] = {
      {AuthType::None, u"[;];AUTHENTICATION=None;PASSWORD=hunter2", u"srv:4711"},
      {AuthType::Anonymous, u"Anonymous", u"srv:4711/Anonymous"},
      {AuthType::External, u"[;];AUTHENTICATION=External;TOKEN=hunter2", u"srv:4711/External"},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=hunter2;SECURITYPACKAGE=NTLM",
       u"srv:4711/Windows;DOMAIN=QDOM;USER=carol;SECURITYPACKAGE=NTLM;PASSWORD"},
      {AuthType::Windows, u"QDOM,carol,hunter2",
       u"srv:4711/Windows;DOMAIN=QDOM;USER=carol;PASSWORD"},
      {AuthType::Windows, u"", u"srv:4711/Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.constr));
    const std::u16string key = KeyOf(c.mode, c.constr);
    EXPECT_EQ(key.find(u"hunter2"), std::u16string::npos) << Utf16ToUtf8(key);
    EXPECT_EQ(Readable(key), c.readable);
  }
}

// Keys are equal exactly when every identity setting is: the password and the External text
// count through the digest, absent and empty differ, and settings that choose no identity
// (TIMEOUT) do not count.
TEST(SessionPoolKey, EqualOnlyForTheSameIdentity) {
  const std::u16string base = u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=pw;SECURITYPACKAGE=NTLM";
  struct Case {
    AuthType mode;
    std::u16string_view constr;
    std::u16string_view server;
    int32_t port;
    bool same;
  } const cases[] = {
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=pw;SECURITYPACKAGE=NTLM;TIMEOUT=5",
       u"srv", 4711, true},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=pw2;SECURITYPACKAGE=NTLM", u"srv",
       4711, false},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=;SECURITYPACKAGE=NTLM", u"srv",
       4711, false},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;SECURITYPACKAGE=NTLM", u"srv", 4711, false},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=bob;PASSWORD=pw;SECURITYPACKAGE=NTLM", u"srv",
       4711, false},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=pw", u"srv", 4711, false},
      {AuthType::Windows, base, u"SRV", 4711, false},
      {AuthType::Windows, base, u"srv", 4712, false},
      {AuthType::External, base, u"srv", 4711, false},
  };
  const std::u16string reference = KeyOf(AuthType::Windows, base);
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.constr));
    EXPECT_EQ(KeyOf(c.mode, c.constr, c.server, c.port) == reference, c.same);
  }
  EXPECT_NE(KeyOf(AuthType::External, u"[;];AUTHENTICATION=External;A=1"),
            KeyOf(AuthType::External, u"[;];AUTHENTICATION=External;A=2"));
}

}  // namespace
}  // namespace QuorvelCSC
