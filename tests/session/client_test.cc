// Client as an ordinary C++ value: moved, held in containers, returned from factories, asked
// whether it is connected; and the library's version. Sessions run against the reference server
// on loopback.
#include "quorvel/archive.h"
#include "quorvel/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/connection_string.h"
#include "quorvel/text.h"
#include "quorvel/version.h"
#include "ref_server.h"
#include "session/client_access.h"
#include "support/loopback.h"
#include "support/pool_fixture.h"

namespace {

using namespace std::chrono_literals;
using quorvel_ref::RefServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;
using QuorvelCSC::ClientError;

static_assert(std::is_nothrow_move_constructible_v<Client>);
static_assert(std::is_nothrow_move_assignable_v<Client>);
static_assert(!std::is_copy_constructible_v<Client> && !std::is_copy_assignable_v<Client>);
static_assert(std::is_nothrow_destructible_v<Client>);
static_assert(noexcept(std::declval<Client&>().Close()));
static_assert(noexcept(std::declval<Client&>().Dispose()));
static_assert(noexcept(std::declval<const Client&>().IsConnected()));

constexpr std::string_view kAnonymous = "[;];ANONYMOUS=True";

// The reference server echoes frames of the application's own types.
void ExpectEcho(Client& client, int32_t number) {
  ArchiveX request;
  request.AddInt32(number);
  request.Update();
  std::optional<ArchiveX> reply = client.Call(request, 42);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->GetInt32(), number);
}

Client ConnectedClient(uint16_t port, std::string_view constr = kAnonymous) {
  Client client(std::string_view("QuorvelCSC"));
  client.Connect("127.0.0.1", port, constr);
  return client;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Descriptors = quorvel_test::OpenDescriptorCount(); }
  void TearDown() override {
    m_Keys.push_back(Key());
    for (const std::u16string& key : m_Keys) {
      while (const auto item = QuorvelCSC::CSockPool::GetItem(key)) {
        QuorvelCSC::platform::closesocket(item->m_Sock);
      }
    }
    // The server's ends of the connections are this process's descriptors too.
    EXPECT_TRUE(m_Server.WaitForOpen(0, 5s));
    EXPECT_EQ(quorvel_test::OpenDescriptorCount(), m_Descriptors) << "a descriptor leaked";
  }

  std::u16string Key() const {
    return u"127.0.0.1:" + QuorvelCSC::Utf8ToUtf16(std::to_string(m_Server.Port()));
  }

  RefServer m_Server;
  // Pool keys of identities other than AUTHENTICATION=None, drained when the test ends.
  std::vector<std::u16string> m_Keys;
  int m_Descriptors = 0;
};

TEST_F(ClientTest, MovedSessionKeepsWorkingAndTheMovedFromOneIsClosedAndReusable) {
  Client first = ConnectedClient(m_Server.Port());
  ASSERT_TRUE(first.IsConnected());

  Client second(std::move(first));
  EXPECT_TRUE(second.IsConnected());
  EXPECT_EQ(second.Version(), 5);
  EXPECT_EQ(second.ServerName(), u"QuorvelRef");
  ExpectEcho(second, 7);
  // The session went whole: the moved-from Client owns no connection and no settings.
  EXPECT_FALSE(first.IsConnected());
  EXPECT_EQ(first.Version(), 0);
  EXPECT_EQ(first.ServerName(), std::nullopt);
  EXPECT_EQ(ClientAccess::ConStr(first), std::nullopt);
  first.Close();  // closes nothing of the moved session's
  ExpectEcho(second, 8);

  // Without its calling component name it sees only the general message.
  ArchiveX request;
  request.Update();
  try {
    first.Call(request, 42);
    ADD_FAILURE() << "a call without a connection succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Message(), u"Communication error with server");
  }
  first.Connect("127.0.0.1", m_Server.Port(), kAnonymous);
  EXPECT_TRUE(first.IsConnected());
  ExpectEcho(first, 9);
  ExpectEcho(second, 10);
  EXPECT_EQ(m_Server.Accepted(), 2);

  second.Close();
  EXPECT_FALSE(second.IsConnected());
  EXPECT_TRUE(m_Server.WaitForOpen(1, 5s));
}

TEST_F(ClientTest, MoveAssignmentClosesTheTargetsSessionFirst) {
  Client target = ConnectedClient(m_Server.Port());
  Client source = ConnectedClient(m_Server.Port());
  ASSERT_TRUE(m_Server.WaitForOpen(2, 5s));

  target = std::move(source);
  EXPECT_TRUE(m_Server.WaitForOpen(1, 5s)) << "the target's own connection stayed open";
  ExpectEcho(target, 1);
  EXPECT_FALSE(source.IsConnected());

  // Self-assignment leaves the session as it is.
  Client& alias = target;
  target = std::move(alias);
  ExpectEcho(target, 2);
}

TEST_F(ClientTest, MoveAssignmentHandsThePooledRecordOverOnce) {
  Client target = ConnectedClient(m_Server.Port(), "[;];ANONYMOUS=True;TIMEINPOOL=30");
  Client source = ConnectedClient(m_Server.Port(), "[;];ANONYMOUS=True;TIMEINPOOL=30");
  const auto record = ClientAccess::SockPoolItem(source);
  ASSERT_NE(record, nullptr);

  // The target's connection goes back to the pool; the source's record moves with its session.
  target = std::move(source);
  EXPECT_EQ(ClientAccess::SockPoolItem(target), record);
  EXPECT_EQ(ClientAccess::SockPoolItem(source), nullptr);
  // Anonymous sessions file their connections under a key of that identity.
  const std::u16string key = record->m_Con;
  m_Keys.push_back(key);
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(key), 1u);
  source.Close();
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(key), 1u);
  target.Close();
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(key), 2u);
  EXPECT_EQ(m_Server.Accepted(), 2);
}

TEST_F(ClientTest, ClientsLiveInAVectorAndComeFromFactories) {
  std::vector<Client> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(ConnectedClient(m_Server.Port()));
  clients.emplace_back(std::string_view("QuorvelCSC"));  // not connected
  // Growth moved the sessions around; each still works over its own connection.
  for (int i = 0; i < 5; ++i) ExpectEcho(clients[static_cast<size_t>(i)], i);
  EXPECT_FALSE(clients.back().IsConnected());
  EXPECT_EQ(m_Server.Accepted(), 5);

  clients.erase(clients.begin());
  EXPECT_TRUE(m_Server.WaitForOpen(4, 5s));
  clients.clear();
  EXPECT_TRUE(m_Server.WaitForOpen(0, 5s));
}

TEST_F(ClientTest, IsConnectedFollowsTheSession) {
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_FALSE(client.IsConnected());
  client.Connect("127.0.0.1", m_Server.Port(), kAnonymous);
  EXPECT_TRUE(client.IsConnected());
  client.Dispose();
  EXPECT_FALSE(client.IsConnected());
  // A Connect that fails leaves it closed.
  EXPECT_THROW(client.Connect("127.0.0.1", quorvel_test::ClosedPort(), kAnonymous), ClientError);
  EXPECT_FALSE(client.IsConnected());
}

// Every call that takes text takes UTF-8 and UTF-16 for each argument alike, in every form an
// application holds them; every text the library hands out has a UTF-8 form. The mixtures must
// compile (and pick one overload each); the runs check that both encodings mean the same.
TEST_F(ClientTest, TextTypesMixInEveryCall) {
  using QuorvelCSC::AuthType;
  using QuorvelCSC::ConStrBuilder;
  using QuorvelCSC::TextView;
  // nullptr and null pointers are the empty text, never a read through a null pointer.
  static_assert(TextView(nullptr).empty() && TextView(static_cast<const char*>(nullptr)).empty() &&
                TextView(static_cast<const char16_t*>(nullptr)).empty());
  static_assert(std::is_constructible_v<TextView, const char*> &&
                std::is_constructible_v<TextView, const char16_t*> &&
                std::is_constructible_v<TextView, const char8_t*>);

  const std::string host8 = "127.0.0.1";
  const std::u16string host16 = u"127.0.0.1";
  const std::string anonymous8 = "[;];ANONYMOUS=True";
  const std::u16string anonymous16 = u"[;];ANONYMOUS=True";
  const char* const hostPointer = "127.0.0.1";
  const int32_t port = m_Server.Port();
  Client client(std::string_view("QuorvelCSC"));
  const auto connected = [&client](const std::optional<ArchiveX>&) {
    EXPECT_TRUE(client.IsConnected());
    client.Close();
  };
  // Literals, strings, views and pointers of either kind, in any pairing.
  connected(client.Connect("127.0.0.1", port,
                           ConStrBuilder().Authentication(AuthType::Anonymous).Build()));
  connected(client.Connect(u"127.0.0.1", port,
                           ConStrBuilder().Authentication(AuthType::Anonymous).BuildUtf8()));
  connected(client.Connect(host8, port, anonymous16));
  connected(client.Connect(host16, port, anonymous8));
  connected(client.Connect(std::string_view(host8), port, std::u16string_view(anonymous16)));
  connected(client.Connect(std::u16string_view(host16), port, std::string_view(anonymous8)));
  connected(client.Connect(hostPointer, port, anonymous16.c_str()));
  connected(client.Connect(u8"127.0.0.1", port, u"[;];ANONYMOUS=True"));
  connected(client.Connect("127.0.0.1", port, "[;];ANONYMOUS=True"));
  connected(client.Connect(u"127.0.0.1", port, u"[;];ANONYMOUS=True"));
  EXPECT_TRUE(client.Poll(host8, port) && client.Poll(host16, port) &&
              client.Poll("127.0.0.1", port) && client.Poll(u"127.0.0.1", port) &&
              client.Poll(u8"127.0.0.1", port) && client.Poll(TextView(host16), port));
  // The calling component name too: u8"..." and a TextView pick the same rule as the others.
  Client named8(u8"quorvelcsc");
  Client namedView(TextView(u"MyApp"));
  EXPECT_THROW(named8.Connect(u"127.0.0.1", 1, anonymous16), QuorvelCSC::ClientError);
  try {
    namedView.Connect(u"127.0.0.1", 1, anonymous16);
    ADD_FAILURE() << "connected to port 1";
  } catch (const QuorvelCSC::ClientError& e) {
    EXPECT_STREQ(e.what(), "Communication error with server");
  }
  try {
    named8.Connect(u"127.0.0.1", 1, anonymous16);
  } catch (const QuorvelCSC::ClientError& e) {
    EXPECT_STRNE(e.what(), "Communication error with server");
  }

  // The texts the library hands out, in UTF-8 too.
  client.Connect(host8, port, anonymous16);
  ASSERT_TRUE(client.ServerName().has_value());
  EXPECT_EQ(client.ServerNameUtf8(), QuorvelCSC::Utf16ToUtf8(*client.ServerName()));
  client.Close();
  const std::vector<QuorvelCSC::ConStrProblem> problems =
      QuorvelCSC::ValidateConnectionString(std::string_view("[;];TIMOUT=2"));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].MessageUtf8(), QuorvelCSC::Utf16ToUtf8(problems[0].Message));

  // The builder: each argument in either encoding gives the same text.
  const std::u16string built = ConStrBuilder()
                                   .Credentials(u"d\u00FC", "u", std::u16string(u"p;w"))
                                   .SecurityPackages({"NTLM", u"Kerberos"})
                                   .Set("APP", u"x")
                                   .Build();
  EXPECT_EQ(ConStrBuilder()
                .Credentials("d\xC3\xBC", std::u16string_view(u"u"), std::string("p;w"))
                .SecurityPackages(std::vector<std::string>{"NTLM", "Kerberos"})
                .Set(u"APP", "x")
                .Build(),
            built);
  EXPECT_EQ(built, u"[|]|DOMAIN=d\u00FC|USER=u|PASSWORD=p;w|SECURITYPACKAGE=NTLM,Kerberos|APP=x");

  // Failures: message and source in either encoding, texts out in both.
  const ClientError e(QuorvelCSC::ErrorCode::InvalidArgument, "bad", u"App");
  EXPECT_EQ(e.Message(), u"bad");
  EXPECT_EQ(e.SourceUtf8(), "App");
  const ClientError f(u"bad", "App");
  EXPECT_EQ(f.Source(), u"App");
}

// The pool key holds no secret, so a session with other External credentials takes the idle
// connection; authenticating again on it decides: the server refuses, and the connection is
// closed, never used for a call nor pooled again.
TEST(ClientPoolTest, APooledConnectionTakenWithWrongCredentialsIsClosed) {
  const std::u16string right = u"[;];AUTHENTICATION=External;TIMEINPOOL=30;TOKEN=right";
  const std::u16string wrong = u"[;];AUTHENTICATION=External;TIMEINPOOL=30;TOKEN=wrong";
  quorvel_ref::RefServerOptions options;
  options.credentials = right;
  options.requireAuthentication = true;
  RefServer server(options);
  const std::u16string key =
      u"127.0.0.1:" + QuorvelCSC::Utf8ToUtf16(std::to_string(server.Port())) + u"/External#9";
  {
    Client first(u"QuorvelCSC");
    first.Connect(u"127.0.0.1", server.Port(), right);
    ExpectEcho(first, 1);
  }
  ASSERT_EQ(QuorvelCSC::CSockPool::IdleCount(key), 1u);

  Client intruder(u"QuorvelCSC");
  try {
    intruder.Connect(u"127.0.0.1", server.Port(), wrong);
    ADD_FAILURE() << "Connect succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Code(), QuorvelCSC::ErrorCode::AuthenticationFailed);
  }
  EXPECT_FALSE(intruder.IsConnected());
  EXPECT_EQ(server.Accepted(), 1) << "the idle connection was the one tried";
  EXPECT_TRUE(server.WaitForOpen(0, 5s)) << "the refused connection stayed open";
  EXPECT_EQ(QuorvelCSC::CSockPool::IdleCount(key), 0u);

  Client again(u"QuorvelCSC");
  again.Connect(u"127.0.0.1", server.Port(), right);
  ExpectEcho(again, 2);
  EXPECT_EQ(server.Accepted(), 2);
  again.Close();
  while (const auto item = QuorvelCSC::CSockPool::GetItem(key)) {
    QuorvelCSC::platform::closesocket(item->m_Sock);
  }
}

class ClientCloseTest : public quorvel_test::PoolFixture {};

// Close raises nothing. A record the pool already holds idle (which the pool refuses to take a
// second time) stays the pool's, its connection open for the pool's next taker.
TEST_F(ClientCloseTest, CloseRaisesNothingAndLeavesThePoolsConnectionAlone) {
  const Link link = OpenLink();
  const auto record = std::make_shared<QuorvelCSC::CSockPoolItem>(link.sock, Key(), 30);
  QuorvelCSC::CSockPool::Release(record);
  Client client(u"QuorvelCSC");
  ClientAccess::Sock(client) = link.sock;
  ClientAccess::TimeInPool(client) = 30;
  ClientAccess::SockPoolItem(client) = record;
  client.Close();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(quorvel_test::PeerIsOpen(link.peer));
  EXPECT_EQ(QuorvelCSC::CSockPool::GetItem(Key()), record);
  QuorvelCSC::platform::closesocket(record->m_Sock);
}

TEST(VersionTest, HeaderAndLibraryAgree) {
  const QuorvelCSC::VersionInfo v = QuorvelCSC::LibraryVersion();
  EXPECT_EQ(v.Major, QUORVEL_VERSION_MAJOR);
  EXPECT_EQ(v.Minor, QUORVEL_VERSION_MINOR);
  EXPECT_EQ(v.Patch, QUORVEL_VERSION_PATCH);
  EXPECT_STREQ(v.Text, QUORVEL_VERSION);
  EXPECT_EQ(std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Patch),
            v.Text);
  static_assert(QUORVEL_VERSION_NUMBER == QUORVEL_VERSION_MAJOR * 10000 +
                                              QUORVEL_VERSION_MINOR * 100 + QUORVEL_VERSION_PATCH);
}

}  // namespace
