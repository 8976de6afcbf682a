// Authentication against real security packages: Kerberos against a throwaway KDC on loopback,
// NTLM through the NTLMSSP plug-in, both served by the reference acceptor inside the scripted
// test server. The Client is attached by hand to a connection (socket, server name, settings)
// as Connect would leave it before authenticating.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/input_limits.h"
#include "platform/security.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "support/auth_server.h"
#include "support/krb5_realm.h"
#include "support/test_server.h"

namespace {

using quorvel_test::AuthRecord;
using quorvel_test::Bytes;
using quorvel_test::FrameBytes;
using quorvel_test::Hex;
using quorvel_test::Krb5Realm;
using quorvel_test::Script;
using quorvel_test::ServeWindowsAuth;
using quorvel_test::TestServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;
using QuorvelCSC::ClientError;
using QuorvelCSC::Utf8ToUtf16;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

const std::u16string kAuthFailed = u"Authentication with server failed";

// The empty token frame that follows a package's last step.
const Bytes kEmptyTokenFrame = Hex("01 00 00 00 00 00 00 00");

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

// A bracket-form connection string of `pairs`. The separator follows the prefix, or the first
// key would begin with "]".
std::u16string Settings(const std::string& pairs) { return u"[;];" + U(pairs); }

::testing::AssertionResult KdcRuns() {
  const std::string& error = Krb5Realm::Get().KdcError();
  if (error.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no KDC for the Kerberos tests: " << error;
}

::testing::AssertionResult NtlmAvailable() {
  const std::string& error = Krb5Realm::Get().NtlmError();
  if (error.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error;
}

// Requests the KDC has answered so far, from its log.
int KdcRequests() {
  std::ifstream in(Krb5Realm::Get().Dir() + "/kdc.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("AS_REQ") != std::string::npos || line.find("TGS_REQ") != std::string::npos) ++n;
  }
  return n;
}

std::string Explicit(const std::string& domain, const std::string& user,
                     const std::string& password) {
  return "DOMAIN=" + domain + ";USER=" + user + ";PASSWORD=" + password;
}

class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override { Krb5Realm::Get().Kdestroy(); }

  // Connects `client` to `server` by the name the service principal carries and gives it the
  // settings of `constr`.
  void Attach(Client& client, const TestServer& server, const std::u16string& constr) {
    ClientAccess::Sock(client) =
        QuorvelCSC::InternalConnect(client_name, u"localhost", server.Port(), 10000);
    ClientAccess::Server(client) = u"localhost";
    ClientAccess::ConStr(client) = QuorvelCSC::ParseConStr(constr);
  }

  // Authenticates in the Windows mode; the reply's string, or the failure's message.
  std::u16string Windows(Client& client) {
    try {
      ArchiveX reply = ClientAccess::AuthenticateWindows(client);
      return reply.GetString().value_or(u"(none)");
    } catch (const ClientError& e) {
      return e.Message();
    }
  }

  // What one Windows authentication against the reference acceptor came to.
  struct Outcome {
    std::u16string reply;              // the reply's string, or the failure's message
    std::vector<std::string> clients;  // whom the acceptor authenticated
    std::vector<Bytes> frames;         // the client's frames
  };
  Outcome Run(const std::string& settings) {
    auto record = std::make_shared<AuthRecord>();
    TestServer server(Script().Do(ServeWindowsAuth(record, quorvel_test::WelcomeReplyFrame())));
    Client client(client_name);
    Attach(client, server, Settings(settings));
    Outcome out;
    out.reply = Windows(client);
    client.Close();
    server.WaitScriptDone(0);
    out.clients = record->Clients();
    out.frames = server.Frames(0);
    return out;
  }

  const std::optional<std::u16string> client_name = std::u16string(u"QuorvelCSC");
};

// Kerberos with explicit credentials, by every spelling that selects it. The user is trimmed,
// the password (blanks at both ends, a comma inside) is not; the target name makes the principal.
// The completing step's empty token still goes out as a frame.
TEST_F(AuthenticateTest, KerberosWithExplicitCredentials) {
  ASSERT_TRUE(KdcRuns());
  const std::string credentials =
      Explicit(Krb5Realm::kRealm, std::string(" ") + Krb5Realm::kUser + "\t", Krb5Realm::kPassword);
  for (const std::string packages :
       {"", ";SECURITYPACKAGE=Kerberos", ";SECURITYPACKAGE=kerberos"}) {
    SCOPED_TRACE(packages);
    const Outcome out = Run(credentials + packages);
    EXPECT_EQ(out.reply, u"Welcome");
    EXPECT_EQ(out.clients, std::vector<std::string>{"alice@QUORVEL.TEST"});
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0][0], 1);
    EXPECT_EQ(out.frames[1], kEmptyTokenFrame);
  }
}

// The current logon, whoever explicit credentials would have named: the ticket cache for
// Kerberos (DOMAIN and USER without PASSWORD are no credentials), the first user of the NTLM
// user file (a password with blanks at both ends) for NTLM. An empty package name leaves
// Negotiate unrestricted.
TEST_F(AuthenticateTest, CurrentLogon) {
  ASSERT_TRUE(NtlmAvailable());
  EXPECT_EQ(Run("SECURITYPACKAGE=NTLM").clients, std::vector<std::string>{"QDOM\\bob"});
  EXPECT_EQ(Run("SECURITYPACKAGE=").clients, std::vector<std::string>{"QDOM\\bob"});

  ASSERT_TRUE(KdcRuns());
  ASSERT_EQ(Krb5Realm::Get().Kinit(Krb5Realm::kUser, Krb5Realm::kPassword), "");
  for (const std::string settings :
       {"SECURITYPACKAGE=Kerberos", "DOMAIN=QDOM;USER=carol;SECURITYPACKAGE=Kerberos"}) {
    SCOPED_TRACE(settings);
    const Outcome out = Run(settings);
    EXPECT_EQ(out.reply, u"Welcome");
    EXPECT_EQ(out.clients, std::vector<std::string>{"alice@QUORVEL.TEST"});
  }
}

// NTLM with explicit credentials is that user, not the current logon's, in three client frames
// (the last empty), and asks the KDC nothing even while a ticket cache is there to tempt it.
TEST_F(AuthenticateTest, NtlmWithExplicitCredentials) {
  ASSERT_TRUE(NtlmAvailable());
  if (Krb5Realm::Get().KdcError().empty()) {
    ASSERT_EQ(Krb5Realm::Get().Kinit(Krb5Realm::kUser, Krb5Realm::kPassword), "");
  }
  const int requests = KdcRequests();
  const Outcome out = Run(
      Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword) +
      ";SECURITYPACKAGE=NTLM");
  EXPECT_EQ(out.reply, u"Welcome");
  EXPECT_EQ(out.clients, std::vector<std::string>{"QDOM\\carol"});
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[2], kEmptyTokenFrame);
  EXPECT_EQ(KdcRequests(), requests);
}

// The default list: the Kerberos password is wrong, which fails before any token; NTLM then
// starts on the same connection and the same credentials pass.
TEST_F(AuthenticateTest, DefaultListFallsToNtlmWhenKerberosFails) {
  ASSERT_TRUE(KdcRuns());
  ASSERT_TRUE(NtlmAvailable());
  const Outcome out =
      Run(Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kNtlmOnlyPassword));
  EXPECT_EQ(out.reply, u"Welcome");
  EXPECT_EQ(out.clients, std::vector<std::string>{"QUORVEL.TEST\\alice"});
  EXPECT_EQ(out.frames.size(), 3u);  // the NTLM attempt's only: Kerberos sent nothing
}

// Explicit credentials that are wrong fail the attempt; they never turn into the current logon,
// though both a ticket cache and an NTLM default user are there.
TEST_F(AuthenticateTest, WrongExplicitCredentialsNeverFallBack) {
  ASSERT_TRUE(KdcRuns());
  ASSERT_TRUE(NtlmAvailable());
  ASSERT_EQ(Krb5Realm::Get().Kinit(Krb5Realm::kUser, Krb5Realm::kPassword), "");
  // Empty values count as given: explicit empty credentials, which name nobody.
  for (const std::string& credentials : {Explicit(Krb5Realm::kRealm, "bob", "wrong"),
                                         Explicit("QDOM", "bob", "wrong"), Explicit("", "", "")}) {
    SCOPED_TRACE(credentials);
    const Outcome out = Run(credentials);
    EXPECT_EQ(out.reply, kAuthFailed);
    EXPECT_TRUE(out.clients.empty());
  }
}

// A refusal from the server ends the attempt wherever it comes; the next package starts again
// with a first token on the same connection.
TEST_F(AuthenticateTest, ServerRefusalFailsOnlyThatAttempt) {
  ASSERT_TRUE(NtlmAvailable());
  struct Case {
    const char* name;
    Script script;
    size_t framesBeforeRetry;
  };
  auto record = std::make_shared<AuthRecord>();
  auto serve = [&] { return ServeWindowsAuth(record, quorvel_test::WelcomeReplyFrame()); };
  std::vector<Case> cases;
  cases.push_back({"error frame for the first token",
                   std::move(Script().ReadFrame().ReplyError(u"Go away").Do(serve())), 1});
  cases.push_back(
      {"error frame as the final reply",
       std::move(Script()
                     .Do(ServeWindowsAuth(record, quorvel_test::ErrorFrameBytes(u"Not you")))
                     .Do(serve())),
       3});
  cases.push_back({"empty final reply",
                   std::move(Script().Do(ServeWindowsAuth(record, FrameBytes(9))).Do(serve())), 3});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(std::vector<Script>{std::move(c.script)});
    Client client(client_name);
    Attach(client, server, Settings("SECURITYPACKAGE=NTLM,NTLM"));
    EXPECT_EQ(Windows(client), u"Welcome");
    ASSERT_TRUE(server.WaitScriptDone(0));
    const std::vector<Bytes> frames = server.Frames(0);
    ASSERT_EQ(frames.size(), c.framesBeforeRetry + 3);
    // The retry opens with the same kind of first token as the failed attempt.
    EXPECT_EQ(frames[c.framesBeforeRetry].size(), frames[0].size());
  }
}

// A server token longer than any package accepts fails the attempt before its bytes are read.
// Its bytes are then still on their way, so the exchange ends there: a next package would read
// them as its own reply. A token of exactly the limit is read, refused by the package, and the
// next package starts on the same connection.
TEST_F(AuthenticateTest, ServerTokenAboveTheLimitEndsTheExchangeUnread) {
  ASSERT_TRUE(NtlmAvailable());
  const std::u16string settings = Settings(
      Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword) +
      ";SECURITYPACKAGE=NTLM,NTLM");
  for (const uint32_t length :
       {QuorvelCSC::limits::kMaxSecurityToken, QuorvelCSC::limits::kMaxSecurityToken + 1}) {
    SCOPED_TRACE(length);
    const bool withinLimit = length <= QuorvelCSC::limits::kMaxSecurityToken;
    const Bytes token = FrameBytes(9, Bytes(length, 0x5A));
    Script script;
    script.ReadFrame().Write(token);
    if (withinLimit) script.ReadFrame().ReplyError(u"No");
    TestServer server(std::move(script.ExpectClose()));
    Client client(client_name);
    Attach(client, server, settings);
    EXPECT_EQ(Windows(client), kAuthFailed);
    EXPECT_EQ(ClientAccess::Sock(client), 0u);
    ASSERT_TRUE(server.WaitScriptDone(0));
    EXPECT_TRUE(server.PeerClosed(0));
    const std::vector<Bytes> frames = server.Frames(0);
    ASSERT_EQ(frames.size(), withinLimit ? 2u : 1u);
    if (!withinLimit) {
      EXPECT_EQ(server.Received(0).size(), frames[0].size()) << "the second package was tried";
    }
  }
}

// Package lists in which nothing can authenticate: nothing is sent, the session is closed and
// only the overall failure is told.
TEST_F(AuthenticateTest, EveryPackageFailing) {
  for (const std::string packages :
       {"SECURITYPACKAGE= NTLM", "SECURITYPACKAGE=Negotiate", "SECURITYPACKAGE=Kerberos, NTLM",
        "SECURITYPACKAGE=Foo,Bar", "SECURITYPACKAGE=Kerberos"}) {
    SCOPED_TRACE(packages);
    TestServer server(Script().ExpectClose());
    Client client(client_name);
    Attach(client, server, Settings(packages));
    EXPECT_EQ(Windows(client), kAuthFailed);
    EXPECT_EQ(ClientAccess::Sock(client), 0u);
    ASSERT_TRUE(server.WaitScriptDone(0));
    EXPECT_TRUE(server.PeerClosed(0));
    EXPECT_TRUE(server.Received(0).empty());
  }
}

// One attempt's own failure texts carry the call and the status.
TEST_F(AuthenticateTest, AttemptFailureTexts) {
  TestServer server(Script().ReadFrame().Reply(9, Hex("01 02 03")).ExpectClose());
  Client client(client_name);
  Attach(client, server, u"");
  auto attempt = [&](std::u16string_view package) {
    try {
      ClientAccess::Authenticate(client, std::nullopt, std::nullopt, std::nullopt, package);
    } catch (const ClientError& e) {
      return e.Message();
    }
    return std::u16string(u"(no failure)");
  };
  EXPECT_EQ(attempt(u" NTLM"), kAuthFailed + u"\r\nAcquireCredentialsHandle failed: 0x80090305");
  if (NtlmAvailable()) {
    // The server answers the first token with bytes that are no token.
    EXPECT_EQ(attempt(u"NTLM").substr(0, kAuthFailed.size() + 2 + 25),
              kAuthFailed + u"\r\nInitializeSecurityContext");
  }
  EXPECT_NE(ClientAccess::Sock(client), 0u);  // a failed attempt leaves the session open
  // Nothing follows a failed step (not even a reject token): the first token is all the server
  // got before the connection closed.
  client.Close();
  ASSERT_TRUE(server.WaitScriptDone(0));
  const std::vector<Bytes> frames = server.Frames(0);
  ASSERT_EQ(frames.size(), NtlmAvailable() ? 1u : 0u);
  EXPECT_EQ(server.Received(0).size(), frames.empty() ? 0u : frames[0].size());
}

// External and anonymous modes: one request archive in a frame of type 2.
TEST_F(AuthenticateTest, ExternalAndAnonymousRequests) {
  const std::u16string constr = u"[;]AUTHENTICATION=External;USER=x";
  TestServer server(
      Script().ReadFrame().Reply(9, Hex("08 00 00 00 00 00 00 00")).ReadFrame().Reply(9));
  Client client(client_name);
  Attach(client, server, constr);

  const std::optional<ArchiveX> reply = ClientAccess::AuthenticateExternal(client, constr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Count(), 0);
  // An empty reply gives none.
  EXPECT_FALSE(ClientAccess::AuthenticateExternal(client, u"Anonymous").has_value());

  ASSERT_TRUE(server.WaitScriptDone(0));
  const std::vector<Bytes> frames = server.Frames(0);
  ASSERT_EQ(frames.size(), 2u);
  ArchiveX external(Bytes(frames[0].begin() + 8, frames[0].end()));
  EXPECT_EQ(frames[0][0], 2);
  EXPECT_EQ(external.GetString(), u"AuthConStr");
  EXPECT_EQ(external.GetString(), constr);
  // The anonymous request, 56 bytes.
  EXPECT_EQ(frames[1],
            Hex("02 00 00 00 38 00 00 00"
                "38 00 00 00 02 00 00 00"
                "00 0A 00 00 00 41 00 75 00 74 00 68 00 43 00 6F 00 6E 00 53 00 74 00 72 00"
                "00 09 00 00 00 41 00 6E 00 6F 00 6E 00 79 00 6D 00 6F 00 75 00 73 00"));
}

}  // namespace
