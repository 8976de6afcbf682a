// Windows authentication end to end: Connect against the reference server, whose acceptor serves
// the token exchange over GSS-API with the keys of a throwaway Kerberos realm on loopback and the
// NTLM users beside it. Every test checks at its end that no descriptor is left open.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "session/connection_string.h"
#include "session/pool_key.h"
#include "support/auth_server.h"
#include "support/krb5_realm.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;
using quorvel_test::Krb5Realm;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::Utf16ToUtf8;
using QuorvelCSC::Utf8ToUtf16;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

// The service principal names the server by the name the client connects with.
constexpr std::string_view kServer = "localhost";

std::string Explicit(const std::string& domain, const std::string& user,
                     const std::string& password, const std::string& more = {}) {
  return "[;];DOMAIN=" + domain + ";USER=" + user + ";PASSWORD=" + password + more;
}

class ConnectWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Krb5Realm::Get().KdcError(), "") << "no KDC for the Kerberos tests";
    ASSERT_EQ(Krb5Realm::Get().NtlmError(), "");
    Krb5Realm::Get().Kdestroy();
    m_Descriptors = quorvel_test::OpenDescriptorCount();
    RefServerOptions options;
    options.keytab = Krb5Realm::Get().Keytab();
    m_Server = std::make_unique<RefServer>(std::move(options));
  }

  void TearDown() override {
    for (const std::u16string& key : m_PoolKeys) {
      while (const auto item = QuorvelCSC::CSockPool::GetItem(key)) {
        QuorvelCSC::platform::closesocket(item->m_Sock);
      }
    }
    m_Server.reset();
    EXPECT_EQ(quorvel_test::OpenDescriptorCount(), m_Descriptors) << "a descriptor leaked";
  }

  // Connects and returns whom the server says it authenticated, then checks that the session
  // works: the version is known and a call is echoed.
  std::u16string Authenticated(Client& client, const std::string& constr) {
    std::optional<ArchiveX> reply = client.Connect(kServer, m_Server->Port(), constr);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return u"(none)";
    EXPECT_EQ(reply->GetString(), u"Authenticated");
    const std::u16string who = reply->GetString().value_or(u"(none)");
    EXPECT_EQ(client.Version(), 5);
    ArchiveX request;
    request.AddInt32(7);
    request.Update();
    std::optional<ArchiveX> echo = client.Call(request, 20);
    EXPECT_TRUE(echo && echo->GetInt32() == 7);
    return who;
  }

  // The pool key of sessions with `constr` in the default mode, drained when the test ends.
  std::u16string PoolKey(const std::string& constr) {
    const std::u16string text = Utf8ToUtf16(constr);
    m_PoolKeys.push_back(QuorvelCSC::SessionPoolKey(Utf8ToUtf16(kServer), m_Server->Port(),
                                                    QuorvelCSC::AuthType::Windows,
                                                    QuorvelCSC::ParseConStr(text), text));
    return m_PoolKeys.back();
  }

  std::unique_ptr<RefServer> m_Server;
  std::vector<std::u16string> m_PoolKeys;
  int m_Descriptors = 0;
};

TEST_F(ConnectWindowsTest, KerberosAndNtlmSessionsWithExplicitCredentials) {
  struct Case {
    std::string constr;
    std::u16string who;
  } const cases[] = {
      {Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kPassword,
                ";SECURITYPACKAGE=Kerberos"),
       u"alice@QUORVEL.TEST"},
      {Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword,
                ";SECURITYPACKAGE=NTLM"),
       u"QDOM\\carol"},
      // The comma form: domain, user, password, with the default package list.
      {std::string(Krb5Realm::kRealm) + "," + Krb5Realm::kUser + "," + Krb5Realm::kPassword,
       u"alice@QUORVEL.TEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constr);
    Client client(std::string_view("QuorvelCSC"));
    EXPECT_EQ(Authenticated(client, c.constr), c.who);
    client.Close();
  }
}

TEST_F(ConnectWindowsTest, CurrentLogonFromTheTicketCache) {
  ASSERT_EQ(Krb5Realm::Get().Kinit(Krb5Realm::kUser, Krb5Realm::kPassword), "");
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_EQ(Authenticated(client, "[;];SECURITYPACKAGE=Kerberos"), u"alice@QUORVEL.TEST");
}

// Kerberos refuses the password, NTLM takes it: the second package authenticates on the same
// connection.
TEST_F(ConnectWindowsTest, DefaultListFallsBackToNtlmOnTheSameConnection) {
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_EQ(Authenticated(client, Explicit(Krb5Realm::kRealm, Krb5Realm::kUser,
                                           Krb5Realm::kNtlmOnlyPassword)),
            u"QUORVEL.TEST\\alice");
  EXPECT_EQ(m_Server->Accepted(), 1);
}

TEST_F(ConnectWindowsTest, EveryPackageFailingClosesTheSession) {
  const std::string wrong = Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, "wrong");
  for (const auto& [name, message] : {std::pair<std::string_view, std::u16string_view>{
                                          "QuorvelCSC", u"Authentication with server failed"},
                                      {"MyApp", u"Communication error with server"}}) {
    Client client(name);
    try {
      client.Connect(kServer, m_Server->Port(), wrong);
      ADD_FAILURE() << "Connect succeeded";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.Message(), message);
    }
    EXPECT_TRUE(m_Server->WaitForOpen(0, std::chrono::seconds(5))) << "the session stayed open";
  }
}

// A pooled connection is proven by the reset exchange and authenticated afresh by the next
// session, without a new TCP connection.
TEST_F(ConnectWindowsTest, PooledConnectionAuthenticatesAgain) {
  const std::string constr = Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kPassword,
                                      ";SECURITYPACKAGE=Kerberos;TIMEINPOOL=30");
  {
    Client first(std::string_view("QuorvelCSC"));
    EXPECT_EQ(Authenticated(first, constr), u"alice@QUORVEL.TEST");
  }
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(PoolKey(constr)), 1u);
  Client second(std::string_view("QuorvelCSC"));
  EXPECT_EQ(Authenticated(second, constr), u"alice@QUORVEL.TEST");
  EXPECT_EQ(m_Server->Accepted(), 1);
}

// A pooled connection serves only a session with the same identity settings: another user and
// a session without authentication each open a connection of their own, while the same user
// again reuses the idle one, also with another password (which is no part of the pool key):
// authenticating again on the reused connection decides who it serves.
TEST_F(ConnectWindowsTest, PooledConnectionsServeOnlyTheSameIdentity) {
  const std::string pool = ";TIMEINPOOL=30";
  const std::string alice =
      Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kPassword, pool);
  struct Step {
    std::string constr;
    std::u16string who;
    int accepted;
  } const steps[] = {
      {alice, u"alice@QUORVEL.TEST", 1},
      {alice, u"alice@QUORVEL.TEST", 1},
      // Kerberos refuses this password and NTLM takes it: the same user, another password.
      {Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kNtlmOnlyPassword, pool),
       u"QUORVEL.TEST\\alice", 1},
      {Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword,
                ";SECURITYPACKAGE=NTLM" + pool),
       u"QDOM\\carol", 2},
      {alice, u"alice@QUORVEL.TEST", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(Utf16ToUtf8(step.who));
    PoolKey(step.constr);
    Client client(std::string_view("QuorvelCSC"));
    EXPECT_EQ(Authenticated(client, step.constr), step.who);
    EXPECT_EQ(m_Server->Accepted(), step.accepted);
  }
  m_PoolKeys.push_back(u"localhost:" + Utf8ToUtf16(std::to_string(m_Server->Port())));
  Client none(std::string_view("QuorvelCSC"));
  none.Connect(kServer, m_Server->Port(), "[;];AUTHENTICATION=None" + pool);
  EXPECT_EQ(m_Server->Accepted(), 3) << "a session without authentication took an identity";
}

// The same user with a wrong password takes the idle connection (the key holds no password) and
// fails to authenticate on it: the connection is closed, neither used nor pooled again, and the
// right password afterwards needs a new connection.
TEST_F(ConnectWindowsTest, PooledConnectionTakenWithAWrongPasswordIsClosed) {
  const std::string pool = ";TIMEINPOOL=30";
  const std::string right =
      Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kPassword, pool);
  const std::string wrong = Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, "wrong", pool);
  ASSERT_EQ(PoolKey(right), PoolKey(wrong));
  {
    Client first(std::string_view("QuorvelCSC"));
    EXPECT_EQ(Authenticated(first, right), u"alice@QUORVEL.TEST");
  }
  ASSERT_EQ(QuorvelCSC::CSockPool::IdleCount(m_PoolKeys.back()), 1u);

  Client intruder(std::string_view("QuorvelCSC"));
  try {
    intruder.Connect(kServer, m_Server->Port(), wrong);
    ADD_FAILURE() << "Connect succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Code(), QuorvelCSC::ErrorCode::AuthenticationFailed);
  }
  EXPECT_FALSE(intruder.IsConnected());
  EXPECT_EQ(m_Server->Accepted(), 1) << "the idle connection was the one tried";
  EXPECT_TRUE(m_Server->WaitForOpen(0, std::chrono::seconds(5))) << "it was not closed";
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(m_PoolKeys.back()), 0u);

  Client again(std::string_view("QuorvelCSC"));
  EXPECT_EQ(Authenticated(again, right), u"alice@QUORVEL.TEST");
  EXPECT_EQ(m_Server->Accepted(), 2);
}

// A token exchange that timed out ends its connection: the late reply is read neither by the
// next package nor, through the pool, by the next session, which connects afresh.
TEST_F(ConnectWindowsTest, AuthenticationThatTimedOutPoolsNothing) {
  const quorvel_test::Bytes& info = quorvel_test::kVersion5Info;
  auto record = std::make_shared<quorvel_test::AuthRecord>();
  using quorvel_test::Script;
  quorvel_test::TestServer server(std::vector<Script>{
      std::move(Script().ReadFrame().Pause(1500ms).ReplyError(u"Late").ExpectClose()),
      std::move(Script()
                    .Do(quorvel_test::ServeWindowsAuth(record, quorvel_test::WelcomeReplyFrame()))
                    .ReadFrame()
                    .Reply(5, info)),
  });
  const std::string constr =
      Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword,
               ";SECURITYPACKAGE=NTLM,NTLM;TIMEOUT=1;TIMEINPOOL=30");
  const std::u16string text = Utf8ToUtf16(constr);
  const std::u16string key =
      QuorvelCSC::SessionPoolKey(Utf8ToUtf16(kServer), server.Port(), QuorvelCSC::AuthType::Windows,
                                 QuorvelCSC::ParseConStr(text), text);
  m_PoolKeys.push_back(key);

  Client first(std::string_view("QuorvelCSC"));
  try {
    first.Connect(kServer, server.Port(), constr);
    ADD_FAILURE() << "Connect succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Message(), u"Authentication with server failed");
  }
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(key), 0u);

  Client second(std::string_view("QuorvelCSC"));
  std::optional<ArchiveX> reply = second.Connect(kServer, server.Port(), constr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->GetString(), u"Welcome");
  EXPECT_EQ(record->Clients(), std::vector<std::string>{"QDOM\\carol"});
  EXPECT_EQ(server.ConnectionCount(), 2u);
  ASSERT_TRUE(server.WaitScriptDone(0));
  EXPECT_TRUE(server.PeerClosed(0));
  EXPECT_EQ(server.Frames(0).size(), 1u) << "the first token only: no second package, no reset";
}

}  // namespace
