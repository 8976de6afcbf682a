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
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "session/connection_string.h"
#include "session/pool_key.h"
#include "support/krb5_realm.h"
#include "support/loopback.h"

namespace {

using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;
using quorvel_test::Krb5Realm;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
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

}  // namespace
