// The pool key of a session: "Server:Port" and the identity settings that a pooled connection
// carries, with nothing in it that comes from a secret, and no two different sessions' keys
// alike however their texts are chosen.
#include "session/pool_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quorvel/text.h"
#include "session/connection_string.h"

namespace QuorvelCSC {
namespace {

std::u16string KeyOf(AuthType mode, std::u16string_view constr, std::u16string_view server = u"srv",
                     int32_t port = 4711, PoolKeyParts* parts = nullptr) {
  PoolKeyParts ignored;
  return SessionPoolKey(server, port, mode, ParseConStr(constr), constr,
                        parts != nullptr ? *parts : ignored);
}

TEST(SessionPoolKey, NamesTheIdentitySettingsAndNothingElse) {
  struct Case {
    AuthType mode;
    std::u16string_view constr;
    std::u16string_view key;
  } const cases[] = {
      {AuthType::None, u"[;];AUTHENTICATION=None;PASSWORD=hunter2", u"srv:4711"},
      {AuthType::Anonymous, u"Anonymous", u"srv:4711/Anonymous#3"},
      {AuthType::External, u"[;];AUTHENTICATION=External;TOKEN=hunter2", u"srv:4711/External#3"},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=hunter2;SECURITYPACKAGE=NTLM",
       u"srv:4711/Windows;DOMAIN[4]=QDOM;USER[5]=carol;SECURITYPACKAGE[4]=NTLM#3"},
      {AuthType::Windows, u"QDOM,carol,hunter2",
       u"srv:4711/Windows;DOMAIN[4]=QDOM;USER[5]=carol#3"},
      {AuthType::Windows, u"[;];USER=;TIMEOUT=5", u"srv:4711/Windows;USER[0]=#3"},
      {AuthType::Windows, u"", u"srv:4711/Windows#3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.constr));
    EXPECT_EQ(KeyOf(c.mode, c.constr), c.key);
  }
}

// Nothing derived from a secret is in the key or its identity number: sessions that differ only
// in the password, or in External mode's credentials text, have the same key and number (the
// reuse is decided by authenticating again, as for every pooled connection).
TEST(SessionPoolKey, NoSecretGoesIntoTheKeyOrItsNumber) {
  const std::vector<std::pair<AuthType, std::vector<std::u16string_view>>> groups = {
      {AuthType::Windows,
       {u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=Autumn2026!", u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=",
        u"[;];DOMAIN=QDOM;USER=carol", u"QDOM,carol,x,y,z"}},
      {AuthType::External,
       {u"[;];AUTHENTICATION=External;TOKEN=Autumn2026!", u"[;];AUTHENTICATION=External;PIN=1",
        u"[|]|AUTHENTICATION=External"}},
  };
  for (const auto& [mode, constrs] : groups) {
    PoolKeyParts first;
    const std::u16string key = KeyOf(mode, constrs.front(), u"srv", 4711, &first);
    EXPECT_EQ(key.find(u"Autumn"), std::u16string::npos) << Utf16ToUtf8(key);
    EXPECT_NE(first.identity, 0u);
    for (const std::u16string_view constr : constrs) {
      SCOPED_TRACE(Utf16ToUtf8(constr));
      PoolKeyParts parts;
      EXPECT_EQ(KeyOf(mode, constr, u"srv", 4711, &parts), key);
      EXPECT_EQ(parts.identity, first.identity);
    }
  }
}

// Keys are equal exactly when server, port, mode and every identity setting are: absent and empty
// differ, settings that choose no identity (TIMEOUT) do not count, and no choice of server name
// or value makes two different sessions' keys alike.
TEST(SessionPoolKey, EqualOnlyForTheSameIdentity) {
  const std::u16string_view base = u"[;];DOMAIN=QDOM;USER=carol;PASSWORD=pw;SECURITYPACKAGE=NTLM";
  EXPECT_EQ(KeyOf(AuthType::Windows, base),
            KeyOf(AuthType::Windows, std::u16string(base) + u";TIMEOUT=5"));

  struct Session {
    AuthType mode;
    std::u16string_view constr;
    std::u16string_view server;
    int32_t port;
  } const sessions[] = {
      {AuthType::Windows, base, u"srv", 4711},
      {AuthType::Windows, base, u"SRV", 4711},
      {AuthType::Windows, base, u"srv", 4712},
      {AuthType::Windows, base, u"srv", -4711},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=bob;SECURITYPACKAGE=NTLM", u"srv", 4711},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=carol", u"srv", 4711},
      {AuthType::Windows, u"[;];DOMAIN=QDOM;USER=", u"srv", 4711},
      {AuthType::Windows, u"[;];DOMAIN=QDOM", u"srv", 4711},
      {AuthType::Windows, u"", u"srv", 4711},
      {AuthType::External, base, u"srv", 4711},
      {AuthType::Anonymous, base, u"srv", 4711},
      {AuthType::None, base, u"srv", 4711},
      // Texts that spell out another session's key, or part of it.
      {AuthType::None, u"", u"srv:4711/Windows#3", 1},
      {AuthType::None, u"", u"srv:4711/Anonymous#3:1", 2},
      {AuthType::Anonymous, u"", u"srv:4711/Anonymous#3", 1},
      {AuthType::Windows, u"[|]|DOMAIN=QDOM;USER[5]=carol", u"srv", 4711},
      {AuthType::Windows, u"[|]|DOMAIN=QDOM]=x;USER[1]=y|USER=carol", u"srv", 4711},
      {AuthType::Windows, u"[|]|USER=carol#3", u"srv", 4711},
      {AuthType::Windows, u"[|]|USER=carol", u"srv:4711/Windows;USER[5]=carol#3", 4711},
  };
  std::set<std::u16string> keys;
  for (const Session& s : sessions) {
    const std::u16string key = KeyOf(s.mode, s.constr, s.server, s.port);
    EXPECT_TRUE(keys.insert(key).second) << "two sessions share " << Utf16ToUtf8(key);
  }
}

}  // namespace
}  // namespace QuorvelCSC
