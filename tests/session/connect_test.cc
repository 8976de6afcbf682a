// Session establishment end to end: Connect against the reference server on loopback, in every
// authentication mode, with the settings of the connection string, the pool, the information
// exchange and its version check, and the failure guard. Every test checks at its end that no
// descriptor is left open.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "session/client_access.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "session/frames.h"
#include "session/pool_key.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;
using quorvel_ref::Verdict;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSockPool;

// A caller whose name does not match the source of a failure sees this general text in place of
// the real message.
constexpr std::u16string_view kCommunication = u"Communication error with server";
constexpr std::u16string_view kVersionMessage =
    u"This version of the Quorvel Client is incompatible with the older version of Quorvel "
    u"Server. Please upgrade your Server Software.";

// Nothing here may ever reach a KDC: the default (Windows) mode runs the platform's security
// package, which reads KRB5_CONFIG. Point it at a file of this binary's own, with no realm and
// no DNS, before any test runs.
const bool kKrb5ConfigSet = [] {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters in
  // place.
  char dir[] = "/tmp/quorvel-connect-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return false;
  const std::string path = std::string(dir) + "/krb5.conf";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("[libdefaults]\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n",
               f);
    std::fclose(f);
  }
  ::setenv("KRB5_CONFIG", path.c_str(), 1);
  return true;
}();

std::u16string Key(uint16_t port) {
  return u"127.0.0.1:" + QuorvelCSC::Utf8ToUtf16(std::to_string(port));
}

// The message of the ClientError that `f` raises, or a marker when it raises none.
std::u16string FailureOf(const std::function<void()>& f) {
  // Only ClientError is turned into text; an exception of another type leaves the helper and fails
  // the test. The marker equals no expected message, so a missing failure shows up as an ordinary
  // mismatch.
  try {
    f();
  } catch (const ClientError& e) {
    return e.Message();
  }
  return u"<no failure>";
}

// Compares the number of open descriptors before and after each test. Servers and pool keys are
// recorded as they are made, so that TearDown can release what outlives the test body. Clients are
// locals of the body and are therefore destroyed, with their connections closed or pooled, before
// TearDown runs.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Descriptors = quorvel_test::OpenDescriptorCount(); }

  void TearDown() override {
    // Each recorded port gets its AUTHENTICATION=None key here, so only tests that pool under
    // another identity, or on a server not made by Server(), have to register anything themselves.
    for (uint16_t port : m_Ports) m_PoolKeys.push_back(Key(port));
    for (const std::u16string& key : m_PoolKeys) {
      // GetItem takes the record out of the pool, which leaves its socket for this loop to close.
      // A key with no idle record, or one listed twice, ends the loop at once.
      while (const auto item = CSockPool::GetItem(key)) {
        QuorvelCSC::platform::closesocket(item->m_Sock);
      }
    }
    // The servers hold descriptors of their own, so they must be gone before the count is
    // compared.
    m_Servers.clear();
    EXPECT_EQ(quorvel_test::OpenDescriptorCount(), m_Descriptors) << "a descriptor leaked";
  }

  // A reference server that lives until the end of the test; its idle pooled connections are
  // closed then.
  RefServer& Server(RefServerOptions options = {}) {
    // Held by pointer so that the returned reference stays valid when a later call makes the
    // vector grow; several tests keep two or three servers at a time.
    m_Servers.push_back(std::make_unique<RefServer>(std::move(options)));
    m_Ports.push_back(m_Servers.back()->Port());
    return *m_Servers.back();
  }

  // The pool key of a session to 127.0.0.1:`port` with `constr`, drained when the test ends.
  std::u16string PoolKey(uint16_t port, std::u16string_view constr) {
    // Derives the mode from the settings: an ANONYMOUS key wins whatever its value, then
    // AUTHENTICATION decides, and with neither the mode is Windows. "None" is compared exactly
    // here, so a string spelled "nOnE" would get the key of External mode; callers must use the
    // plain spelling.
    const QuorvelCSC::ConStrTable settings = QuorvelCSC::ParseConStr(constr);
    QuorvelCSC::AuthType mode = QuorvelCSC::AuthType::Windows;
    if (settings.contains(u"ANONYMOUS")) {
      mode = QuorvelCSC::AuthType::Anonymous;
    } else if (const auto it = settings.find(u"AUTHENTICATION"); it != settings.end()) {
      mode = it->second == u"None" ? QuorvelCSC::AuthType::None : QuorvelCSC::AuthType::External;
    }
    m_PoolKeys.push_back(QuorvelCSC::SessionPoolKey(u"127.0.0.1", port, mode, settings, constr));
    return m_PoolKeys.back();
  }

  std::vector<std::unique_ptr<RefServer>> m_Servers;
  std::vector<uint16_t> m_Ports;
  std::vector<std::u16string> m_PoolKeys;
  int m_Descriptors = 0;
};

TEST_F(ConnectTest, NoneSendsOnlyTheInformationRequestAndCompletesASession) {
  RefServer& server = Server();
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_EQ(client.Connect("127.0.0.1", server.Port(), "[;];AUTHENTICATION=nOnE"), std::nullopt);
  // Type 5 is the information request. Seeing it first shows that no authentication frame went
  // ahead of it, which is also why Connect had no reply to return.
  EXPECT_EQ(server.FirstFrameType(0), 5);
  EXPECT_EQ(client.Version(), 5);
  EXPECT_EQ(client.ServerName(), u"QuorvelRef");

  ArchiveX request;
  request.AddString(std::u16string(u"text"));
  request.AddInt64(-7);
  request.AddDouble(2.5);
  request.AddGuid(QuorvelCSC::Guid{});
  request.AddByteArray(std::vector<uint8_t>{1, 2, 3});
  request.Update();
  // The server echoes a frame of type 42, so the values must come back in the order in which they
  // were added.
  std::optional<ArchiveX> echo = client.Call(request, 42);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->GetString(), u"text");
  EXPECT_EQ(echo->GetInt64(), -7);
  EXPECT_EQ(echo->GetDouble(), 2.5);
  EXPECT_EQ(echo->GetGuid(), QuorvelCSC::Guid{});
  EXPECT_EQ(echo->GetByteArray(), (std::vector<uint8_t>{1, 2, 3}));

  // A server error leaves the session in step for the next call.
  ArchiveX fail;
  fail.AddString(std::u16string(u"No such table"));
  fail.Update();
  // The text put into the request comes back as the message of the error that Call raises.
  EXPECT_EQ(FailureOf([&] { client.Call(fail, quorvel_ref::kFrameFail); }), u"No such table");
  EXPECT_TRUE(client.Call(request, 42).has_value());

  client.Close();
  EXPECT_TRUE(server.WaitForOpen(0, 5s)) << "pooling is off: Close closes the connection";
}

TEST_F(ConnectTest, AnonymousModeSendsTheWordAnonymous) {
  // External credentials other than this text are refused, so a reply shows what was sent.
  RefServerOptions options;
  options.credentials = u"something else";
  options.allowAnonymous = true;
  RefServer& server = Server(options);
  for (const std::u16string_view constr :
       {u"Anonymous", u"anonymous", u"[;];AUTHENTICATION=External;ANONYMOUS=True",
        u"[|]|ANONYMOUS=true|AUTHENTICATION=External", u"[;];AUTHENTICATION=ANONYMOUS"}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(constr));
    Client client(u"QuorvelCSC");
    std::optional<ArchiveX> reply = client.Connect(u"127.0.0.1", server.Port(), constr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->GetString(), u"Authenticated");
    EXPECT_EQ(reply->GetString(), u"Anonymous");
  }
  EXPECT_EQ(server.FirstFrameType(0), 2);
}

TEST_F(ConnectTest, ExternalModeSendsTheConnectionStringAsPassed) {
  // The stray spaces and the comma matter: the server compares the credentials with this exact
  // text, so a client that trimmed values or rebuilt the string from its parsed settings would be
  // refused.
  const std::u16string constr = u"[;];AUTHENTICATION=External; USER = me ;PASSWORD= p,w ";
  RefServerOptions options;
  options.credentials = constr;
  RefServer& server = Server(options);

  Client client(u"QuorvelCSC");
  std::optional<ArchiveX> reply = client.Connect(u"127.0.0.1", server.Port(), constr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->GetString(), u"Authenticated");
  EXPECT_EQ(reply->GetString(), u"External");

  // The same settings in other words are another text: the server sees exactly what was passed.
  EXPECT_EQ(FailureOf([&] {
              client.Connect(u"127.0.0.1", server.Port(),
                             u"[;];authentication=External; USER = me ;PASSWORD= p,w ");
            }),
            u"Invalid credentials");
}

TEST_F(ConnectTest, AuthenticationVerdictsAndThePassThroughRule) {
  RefServerOptions empty;
  empty.verdict = Verdict::Empty;
  RefServer& emptyServer = Server(empty);
  Client client(u"QuorvelCSC");
  // An empty verdict counts as success but leaves nothing to return. The information exchange
  // still has to follow it, which the version below shows.
  EXPECT_EQ(client.Connect(u"127.0.0.1", emptyServer.Port(), u"Anonymous"), std::nullopt);
  EXPECT_EQ(client.Version(), 5);
  client.Close();

  RefServerOptions refuse;
  refuse.verdict = Verdict::Error;
  refuse.verdictError = u"Go away";
  RefServer& refusing = Server(refuse);
  struct Case {
    std::u16string_view callAss;
    std::u16string_view seen;
  };
  // The server's own message reaches a client named like the library, in any letter case; a client
  // with another name gets the general text for the same refusal.
  for (const Case& c : {Case{u"QuorvelCSC", u"Go away"}, Case{u"quorvelcsc", u"Go away"},
                        Case{u"MyApp", kCommunication}}) {
    Client app{std::u16string(c.callAss)};
    EXPECT_EQ(FailureOf([&] { app.Connect(u"127.0.0.1", refusing.Port(), u"Anonymous"); }), c.seen);
    // The socket member is back to 0 after the failure, so a later Close or the destructor has no
    // connection left to close.
    EXPECT_EQ(ClientAccess::Sock(app), 0u);
  }
  EXPECT_TRUE(refusing.WaitForOpen(0, 5s)) << "a failed Connect closes its session";

  // A failure from outside the library passes through to a caller of that very name, whatever
  // its letter case: a TIMEINPOOL that is no number fails in number parsing.
  Client parser(u"quorvel.number");
  // Caught by hand rather than through FailureOf because the source of the error is checked as
  // well as its message.
  try {
    parser.Connect(u"127.0.0.1", refusing.Port(), u"[;];TIMEINPOOL=abc");
    ADD_FAILURE() << "TIMEINPOOL=abc connected";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Message(), u"TIMEINPOOL is not an integer");
    EXPECT_EQ(e.Source(), u"Quorvel.Number");
  }
  Client library(u"QuorvelCSC");
  // The same failure under the library's name is hidden: its source is Quorvel.Number, which does
  // not match QuorvelCSC, so the general text replaces it.
  EXPECT_EQ(
      FailureOf([&] { library.Connect(u"127.0.0.1", refusing.Port(), u"[;];TIMEINPOOL=abc"); }),
      kCommunication);
}

TEST_F(ConnectTest, TimeoutValues) {
  RefServer& server = Server();
  struct Case {
    std::u16string_view timeout;  // empty: no TIMEOUT key
    bool valid;
  };
  // The upper bound is where milliseconds still fit a signed 32-bit integer: 2147483 s is
  // 2147483000 ms, below 2147483647, while 2147484 s is 2147484000 ms and above it. Blanks and a
  // plus sign around a whole number are accepted. The entry "=" stands for a TIMEOUT key with an
  // empty value, which is invalid, unlike a missing key.
  const Case cases[] = {{u"", true},     {u"0", true},    {u"2147483", true},
                        {u" +5 ", true}, {u"-1", false},  {u"2147484", false},
                        {u"5s", false},  {u"1.5", false}, {u"=", false}};
  // Counts the valid cases so far. A rejected value must leave the server's count where it was,
  // which shows that the check runs before any connection is opened.
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(c.timeout));
    std::u16string constr = u"[;];AUTHENTICATION=None";
    if (!c.timeout.empty())
      constr += u";TIMEOUT=" + std::u16string(c.timeout == u"=" ? u"" : c.timeout);
    Client client(u"QuorvelCSC");
    const std::u16string failure =
        FailureOf([&] { client.Connect(u"127.0.0.1", server.Port(), constr); });
    if (c.valid) {
      EXPECT_EQ(failure, u"<no failure>");
      ++accepted;
    } else {
      EXPECT_EQ(failure, u"Invalid timeout value");
    }
    EXPECT_EQ(server.Accepted(), accepted) << "an invalid value fails before connecting";
  }
}

TEST_F(ConnectTest, ServerVersionsBelowFiveAreRefused) {
  struct Case {
    char16_t version;
    bool emptyReply;
    int8_t seen;
  };
  // The version is read as a signed 8-bit number, so 128 becomes -128 and 0xFF becomes -1, and
  // both are below five. 0x0104 keeps only its low byte, 4. In the last case the server's version
  // would be good, but its empty reply leaves the client's at 0.
  for (const Case& c : {Case{4, false, 4}, Case{0, false, 0}, Case{128, false, -128},
                        Case{0xFF, false, -1}, Case{0x0104, false, 4}, Case{5, true, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.version));
    RefServerOptions options;
    options.version = c.version;
    options.emptyInformation = c.emptyReply;
    RefServer& server = Server(options);
    for (const std::u16string_view callAss : {u"QuorvelCSC", u"MyApp"}) {
      Client client{std::u16string(callAss)};
      EXPECT_EQ(FailureOf([&] {
                  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
                }),
                callAss == u"MyApp" ? kCommunication : kVersionMessage);
      // The refused version stays readable after the failed Connect, although the session itself
      // is closed.
      EXPECT_EQ(client.Version(), c.seen);
      EXPECT_EQ(ClientAccess::Sock(client), 0u);
    }
    EXPECT_TRUE(server.WaitForOpen(0, 5s)) << "the session is closed";
  }

  // Only the low 8 bits count: a char of 0x0105 is version 5.
  RefServerOptions options;
  options.version = 0x0105;
  RefServer& server = Server(options);
  Client client(u"QuorvelCSC");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
  EXPECT_EQ(client.Version(), 5);
}

TEST_F(ConnectTest, RunningOnServerComparesWithThisMachineIgnoringCase) {
  const std::u16string host = QuorvelCSC::GetComputerNameW();
  ASSERT_FALSE(host.empty());
  std::u16string swapped = host;
  // Swaps the case of ASCII letters only, so the name differs from the host's in nothing but case.
  for (char16_t& c : swapped) {
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - u'a' + u'A');
    } else if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  // Without a dot in the name, find returns npos and substr keeps the whole name.
  const std::u16string shortName = swapped.substr(0, swapped.find(u'.'));
  struct Case {
    std::u16string name;
    bool onServer;
  };
  // For a host "Box.lan" these are "bOX.LAN" and "bOX", which match, then "Box.lanx",
  // "bOX.elsewhere" and an empty name, which do not. A short name matches, but a different domain
  // after it does not.
  for (const Case& c : {Case{swapped, true}, Case{shortName, true}, Case{host + u"x", false},
                        Case{shortName + u".elsewhere", false}, Case{u"", false}}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(c.name));
    RefServerOptions options;
    options.name = c.name;
    RefServer& server = Server(options);
    Client client(u"QuorvelCSC");
    EXPECT_FALSE(client.RunningOnServer()) << "no server name before Connect";
    client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
    EXPECT_EQ(client.RunningOnServer(), c.onServer);
  }
}

TEST_F(ConnectTest, ConnectOnAnOpenClientClosesTheOldConnectionFirst) {
  RefServer& server = Server();
  Client client(u"QuorvelCSC");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_TRUE(server.WaitForOpen(1, 5s)) << "the first connection was closed";

  // With pooling on the old connection goes back to the pool, and this Connect takes it again.
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
  // The first pooled Connect closed connection 2, which was opened without pooling, and opened
  // connection 3. The second one handed 3 to the pool and took it straight back, so no fourth was
  // accepted.
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_TRUE(server.WaitForOpen(1, 5s));
  // The client holds the connection again, so its record is not among the idle ones.
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 0u);
}

TEST_F(ConnectTest, ConnectAfterDisposeOpensANewSessionThatDestructionCloses) {
  RefServer& server = Server();
  {
    Client client(u"QuorvelCSC");
    client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
    client.Dispose();
    EXPECT_TRUE(server.WaitForOpen(0, 5s));
    client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
    ArchiveX request;
    request.AddInt32(1);
    request.Update();
    EXPECT_TRUE(client.Call(request, 42).has_value());
    EXPECT_TRUE(server.WaitForOpen(1, 5s));
  }
  EXPECT_TRUE(server.WaitForOpen(0, 5s)) << "destruction closed the second session";
}

TEST_F(ConnectTest, PooledConnectionIsReusedWithoutANewConnection) {
  RefServer& server = Server();
  const std::u16string constr = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";
  {
    Client first(u"QuorvelCSC");
    first.Connect(u"127.0.0.1", server.Port(), constr);
    first.Close();
  }
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 1u);
  Client second(u"QuorvelCSC");
  second.Connect(u"127.0.0.1", server.Port(), constr);
  EXPECT_EQ(server.Accepted(), 1) << "the pooled connection was reused";
  EXPECT_EQ(second.Version(), 5);
  second.Close();

  // TIMEINPOOL=0 is no pooling: a new connection, closed by Close.
  Client third(u"QuorvelCSC");
  third.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=0");
  EXPECT_EQ(server.Accepted(), 2);
  third.Close();
  // The one left open is the connection that `second` returned to the pool; the one opened by
  // `third` is gone.
  EXPECT_TRUE(server.WaitForOpen(1, 5s));
}

// A pooled connection serves only a session with the same identity settings: the mode, and in
// Windows mode DOMAIN, USER and SECURITYPACKAGE. Secrets choose nothing: a session with other
// External credentials takes the connection and authenticates on it again, which decides.
TEST_F(ConnectTest, PooledConnectionsServeOnlyTheSameIdentity) {
  RefServer& server = Server();
  const std::u16string none = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";
  const std::u16string anonymous = u"[;];ANONYMOUS=True;TIMEINPOOL=30";
  const std::u16string external = u"[;];AUTHENTICATION=External;TIMEINPOOL=30;PASSWORD=one";
  const std::u16string otherExternal = u"[;];AUTHENTICATION=External;TIMEINPOOL=30;PASSWORD=two";
  struct Step {
    std::u16string_view constr;
    int accepted;
  };
  for (const Step& step : {Step{none, 1}, Step{anonymous, 2}, Step{external, 3}, Step{external, 3},
                           Step{otherExternal, 3}, Step{anonymous, 3}, Step{none, 3}}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(step.constr));
    PoolKey(server.Port(), step.constr);
    Client client(u"QuorvelCSC");
    client.Connect(u"127.0.0.1", server.Port(), step.constr);
    EXPECT_EQ(server.Accepted(), step.accepted);
  }
}

TEST_F(ConnectTest, PooledConnectionExpiresAfterItsTimeInPool) {
  RefServer& server = Server();
  Client client(u"QuorvelCSC");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=1");
  client.Close();
  // Checked straight after Close, well inside the one second that TIMEINPOOL=1 allows.
  EXPECT_EQ(server.Open(), 1) << "idle in the pool";
  EXPECT_TRUE(server.WaitForOpen(0, 5s)) << "closed by the pool's timer";
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 0u);
}

TEST_F(ConnectTest, FailedResetIsSkippedAndClosedForTheNextIdleConnection) {
  RefServer& server = Server();
  const std::u16string constr = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";
  {
    // Both clients must be connected at the same time. One after the other, the second would take
    // the first one's idle connection and the pool would hold only one.
    Client a(u"QuorvelCSC");
    Client b(u"QuorvelCSC");
    a.Connect(u"127.0.0.1", server.Port(), constr);
    b.Connect(u"127.0.0.1", server.Port(), constr);
  }  // both go back to the pool
  ASSERT_EQ(CSockPool::IdleCount(Key(server.Port())), 2u);

  server.FailResets(1);
  Client c(u"QuorvelCSC");
  c.Connect(u"127.0.0.1", server.Port(), constr);
  EXPECT_EQ(server.Accepted(), 2) << "the second idle connection served; none was opened";
  EXPECT_TRUE(server.WaitForOpen(1, 5s)) << "the skipped connection was closed";
  // One idle connection failed its reset and was closed, and the other now belongs to `c`, so
  // nothing is left in the pool.
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 0u);
}

TEST_F(ConnectTest, ResetOfAPooledConnectionIsBoundedByThisSessionsTimeout) {
  RefServer& server = Server();
  {
    Client opener(u"QuorvelCSC");
    opener.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
  }  // pooled, opened without any limit

  // The peer of the pooled connection says nothing any more, as one that vanished.
  server.StallResets(1);
  // Runs on its own thread so that the test can put a limit on a Connect that might block.
  auto connect = std::async(std::launch::async, [&] {
    Client client(u"QuorvelCSC");
    client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30;TIMEOUT=1");
    return client.Version();
  });
  // Ten seconds is far above the one-second TIMEOUT. The servers must go before FAIL returns,
  // because a future made by std::async waits in its destructor until its task has ended, and that
  // task would still be waiting for the silent peer.
  if (connect.wait_for(10s) != std::future_status::ready) {
    m_Servers.clear();  // ends the wait, so the test can report instead of hanging
    FAIL() << "the reset exchange waited without limit";
  }
  EXPECT_EQ(connect.get(), 5);
  EXPECT_EQ(server.Accepted(), 2) << "a new connection replaced the silent one";
  EXPECT_TRUE(server.WaitForOpen(1, 5s)) << "the silent connection was closed";
}

TEST_F(ConnectTest, ConnectionOfAFailedConnectIsNeverPooled) {
  // The information reply comes after the client has given up: the stream is out of step.
  const quorvel_test::Bytes& info = quorvel_test::kVersion5Info;
  // The first connection answers after 1.5 s, half a second past the client's one-second limit,
  // and then replies to every further frame, so a wrongly pooled connection would not fall silent
  // on the next session. The second script serves the new connection that is expected instead.
  quorvel_test::TestServer server(
      {quorvel_test::Script().ReadFrame().Pause(1500ms).Reply(5, info).AnswerEveryFrame(
           quorvel_test::FrameBytes(7)),
       quorvel_test::Script().ReadFrame().Reply(5, info).ExpectClose()});
  // This server does not come from Server(), so its port is registered by hand for TearDown to
  // drain what `next` leaves in the pool.
  m_Ports.push_back(server.Port());

  Client late(u"QuorvelCSC");
  EXPECT_EQ(FailureOf([&] {
              late.Connect(u"127.0.0.1", server.Port(),
                           u"[;];AUTHENTICATION=None;TIMEINPOOL=30;TIMEOUT=1");
            }),
            kCommunication);
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 0u);

  Client next(u"QuorvelCSC");
  next.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
  EXPECT_EQ(next.Version(), 5);
  EXPECT_EQ(next.ServerName(), u"SRV");
  // Two connections show that `next` opened its own instead of taking over the one that timed out.
  EXPECT_EQ(server.ConnectionCount(), 2u);
  next.Dispose();  // pooled
}

TEST_F(ConnectTest, FailureMatrixLeavesNoDescriptorOpen) {
  RefServerOptions old;
  old.version = 4;
  RefServer& oldServer = Server(old);
  RefServerOptions refuse;
  refuse.verdict = Verdict::Error;
  RefServer& refusing = Server(refuse);
  RefServer& plain = Server();
  const uint16_t closed = quorvel_test::ClosedPort();

  struct Case {
    uint16_t port;
    std::u16string_view settings;
    std::u16string_view message;  // as the library's own name sees it
  };
  // The cases fail at different stages: in the settings, while connecting, in the server's
  // verdict, in the version check and in the Windows token exchange. With two pooling settings and
  // two client names, the six cases make 24 Connects.
  const Case cases[] = {
      {plain.Port(), u"TIMEOUT=-1", u"Invalid timeout value"},
      {plain.Port(), u"TIMEINPOOL=abc", kCommunication},
      {closed, u"AUTHENTICATION=None;TIMEOUT=5", u"Unable to connect to server 127.0.0.1 on port "},
      {refusing.Port(), u"ANONYMOUS=True", u"Access denied"},
      {oldServer.Port(), u"AUTHENTICATION=None", kVersionMessage},
      {plain.Port(), u"AUTHENTICATION=Windows", u"Authentication with server failed"},
  };
  for (const Case& c : cases) {
    // A later key wins, so the pooling setting goes first.
    for (const std::u16string_view pooling : {u"[;];", u"[;];TIMEINPOOL=30;"}) {
      for (const std::u16string_view callAss : {u"QuorvelCSC", u"MyApp"}) {
        const std::u16string constr = std::u16string(pooling) + std::u16string(c.settings);
        SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(constr + u" as " + std::u16string(callAss)));
        Client client{std::u16string(callAss)};
        const std::u16string failure =
            FailureOf([&] { client.Connect(u"127.0.0.1", c.port, constr); });
        if (callAss == u"MyApp") {
          // A client with a foreign name gets the same text whichever stage failed.
          EXPECT_EQ(failure, kCommunication);
        } else {
          // Only the start is compared, because the message for the closed port goes on after "on
          // port ". For a message listed in full, this does not notice extra text at its end.
          EXPECT_EQ(failure.substr(0, c.message.size()), c.message);
        }
        EXPECT_EQ(ClientAccess::Sock(client), 0u);
        // A failed Connect pools nothing, a failed Windows exchange included.
        EXPECT_EQ(CSockPool::IdleCount(QuorvelCSC::SessionPoolKey(
                      u"127.0.0.1", c.port, QuorvelCSC::AuthType::Windows,
                      QuorvelCSC::ParseConStr(constr), constr)),
                  0u);
        // The AUTHENTICATION=None cases would pool under this plain key, so it is checked beside
        // the Windows one.
        EXPECT_EQ(CSockPool::IdleCount(Key(c.port)), 0u);
      }
    }
  }
  // No Server() call recorded this port, so it is added here to be drained like the others.
  m_Ports.push_back(closed);
  for (RefServer* s : {&oldServer, &refusing, &plain}) EXPECT_TRUE(s->WaitForOpen(0, 5s));
}

// The reference server trusts nothing a client sends.
class RefServerTest : public ConnectTest {
 protected:
  // Opens a bare connection without any session exchange, so that a test decides every byte the
  // server receives. The caller owns the socket.
  QuorvelCSC::SocketHandle Open(const RefServer& server) {
    return QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"127.0.0.1", server.Port(),
                                       5000);
  }
  // True when the server ends the connection without a further byte.
  static bool ServerCloses(QuorvelCSC::SocketHandle sock) {
    // recv returns 0 only when the peer has ended the connection in order; a byte that arrives, or
    // an error, gives another value and so false. The socket is closed here in every case, so the
    // caller must not use it again.
    uint8_t byte = 0;
    const bool closed = QuorvelCSC::platform::recv(sock, &byte, 1, 0) == 0;
    QuorvelCSC::platform::closesocket(sock);
    return closed;
  }
};

TEST_F(RefServerTest, MalformedRequestsGetAnErrorFrameAndTheConnectionGoesOn) {
  RefServer& server = Server();
  const QuorvelCSC::SocketHandle sock = Open(server);
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  // The payload cannot be parsed as a request of these types. The server answers each with an
  // error frame, which RecvHeader raises as a ClientError, and keeps the same connection open for
  // the next round.
  for (const int8_t type : {int8_t{2}, int8_t{5}, int8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_TRUE(QuorvelCSC::Send(sock, type, garbage, sizeof garbage));
    QuorvelCSC::ClientHeader hdr;
    EXPECT_THROW(QuorvelCSC::RecvHeader(sock, hdr), ClientError);
  }
  // Still in step: an echo comes back whole.
  EXPECT_TRUE(QuorvelCSC::Send(sock, 42, garbage, sizeof garbage));
  QuorvelCSC::ClientHeader hdr;
  QuorvelCSC::RecvHeader(sock, hdr);
  // Type 42 is echoed without being parsed, so the bytes that were refused above come back
  // unchanged. An unread remainder of an earlier reply would show up here instead.
  EXPECT_EQ(QuorvelCSC::Recv(sock, hdr.size),
            std::vector<uint8_t>(garbage, garbage + sizeof garbage));
  QuorvelCSC::platform::closesocket(sock);
}

TEST_F(RefServerTest, OversizedStalledAndSurplusConnectionsAreDropped) {
  RefServerOptions options;
  options.maxPayload = 1024;
  // Short, so that the stalled connection below is dropped quickly.
  options.frameTimeout = 200ms;
  options.maxConnections = 1;
  RefServer& server = Server(options);

  // A length past the limit: closed before anything is read or allocated for it.
  QuorvelCSC::SocketHandle sock = Open(server);
  // A complete header of eight bytes: type 42, then a length far above the limit of 1024. It is
  // written raw because no payload follows it.
  const uint8_t lie[] = {42, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  const QuorvelCSC::platform::WSABUF buf{sizeof lie, lie};
  uint32_t sent = 0;
  QuorvelCSC::platform::WSASend(sock, &buf, 1, &sent, 0);
  EXPECT_TRUE(ServerCloses(sock));
  // With one connection allowed, the server must have let go of this one first; otherwise the next
  // Open would be turned away as surplus and the stall would not be tested.
  ASSERT_TRUE(server.WaitForOpen(0, 5s));

  // Half a header, then nothing: closed once the frame time has passed.
  sock = Open(server);
  const QuorvelCSC::platform::WSABUF half{4, lie};
  QuorvelCSC::platform::WSASend(sock, &half, 1, &sent, 0);
  // Opened while the stalled connection still holds the only slot, so this must follow the half
  // header directly: once the 200 ms are over, the slot is free and the server would accept it.
  const QuorvelCSC::SocketHandle surplus = Open(server);
  EXPECT_TRUE(ServerCloses(surplus)) << "one connection at a time";
  EXPECT_TRUE(ServerCloses(sock));
}

}  // namespace
