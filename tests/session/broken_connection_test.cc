// A connection whose stream may be out of step is never used again: after a call that timed out
// (its reply may still come), the same session refuses further calls without touching the
// socket, and Close closes the connection instead of pooling it, so the late reply never reaches
// another request or another session. An error frame is read whole and leaves the session, and
// its connection, fit for use. Over a scripted loopback server that answers one request later
// than TIMEOUT.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using quorvel_test::Bytes;
using quorvel_test::Hex;
using quorvel_test::Script;
using quorvel_test::TestServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSockPool;

constexpr std::u16string_view kCommunication = u"Communication error with server";
constexpr std::u16string_view kBroken = u"The connection to the server is broken; connect again";
constexpr int8_t kEcho = 42;

const Bytes& kInfo = quorvel_test::kVersion5Info;

using quorvel_test::Text;

// The server's side of a session whose first call is answered 1.5 s late, half a second after
// the client's limit of TIMEOUT=1, and which then waits for the client to close.
Script LateReply() {
  return std::move(Script()
                       .ReadFrame()
                       .Reply(5, kInfo)
                       .ReadFrame()
                       .Pause(1500ms)
                       .Reply(kEcho, Text(u"first").GetBytes())
                       .ExpectClose());
}

std::u16string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e.Message();
  }
  return u"<no failure>";
}

class BrokenConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Descriptors = quorvel_test::OpenDescriptorCount(); }
  void TearDown() override {
    DrainPool();
    EXPECT_EQ(quorvel_test::OpenDescriptorCount(), m_Descriptors) << "a descriptor leaked";
  }

  // Sessions with AUTHENTICATION=None file their connections under the bare "Server:Port".
  std::u16string Key() const {
    return u"127.0.0.1:" + QuorvelCSC::Utf8ToUtf16(std::to_string(m_Port));
  }
  void DrainPool() {
    while (const auto item = CSockPool::GetItem(Key())) {
      QuorvelCSC::platform::closesocket(item->m_Sock);
    }
  }

  uint16_t m_Port = 0;
  int m_Descriptors = 0;
};

TEST_F(BrokenConnectionTest, CallsAfterATimeOutFailAtOnceAndNeverReadTheLateReply) {
  for (const auto& [callAss, seen] :
       {std::pair{u"QuorvelCSC", kBroken}, std::pair{u"MyApp", kCommunication}}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(callAss));
    TestServer server(LateReply());
    Client client{std::u16string(callAss)};
    client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=1");
    EXPECT_EQ(FailureOf([&] { client.Call(Text(u"first"), kEcho); }), kCommunication);
    // The late reply comes while this call would be waiting for its own.
    EXPECT_EQ(FailureOf([&] { client.Call(Text(u"second"), kEcho); }), seen);
    EXPECT_EQ(FailureOf([&] { client.Call(Text(u"third"), kEcho); }), seen);
    client.Close();
    ASSERT_TRUE(server.WaitScriptDone(0));
    EXPECT_TRUE(server.PeerClosed(0));
    EXPECT_EQ(server.Frames(0).size(), 2u) << "only the information request and the first call";
    EXPECT_EQ(server.Received(0).size(), server.Frames(0)[0].size() + server.Frames(0)[1].size())
        << "nothing was sent after the time-out";
  }
}

TEST_F(BrokenConnectionTest, CloseAfterATimeOutPoolsNothingAndTheNextSessionConnectsAfresh) {
  TestServer server(std::vector<Script>{
      LateReply(),
      std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Reply(kEcho,
                                                                       Text(u"second").GetBytes())),
  });
  m_Port = server.Port();
  const std::u16string pooled = u"[;];AUTHENTICATION=None;TIMEOUT=1;TIMEINPOOL=30";

  Client first(u"QuorvelCSC");
  first.Connect(u"127.0.0.1", server.Port(), pooled);
  EXPECT_EQ(FailureOf([&] { first.Call(Text(u"first"), kEcho); }), kCommunication);
  first.Close();
  EXPECT_EQ(CSockPool::IdleCount(Key()), 0u);

  Client second(u"QuorvelCSC");
  second.Connect(u"127.0.0.1", server.Port(), pooled);
  EXPECT_EQ(second.Version(), 5);
  std::optional<ArchiveX> reply = second.Call(Text(u"second"), kEcho);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->GetString(), u"second");
  EXPECT_EQ(server.ConnectionCount(), 2u);
  ASSERT_TRUE(server.WaitScriptDone(0));
  EXPECT_TRUE(server.PeerClosed(0));
  EXPECT_EQ(server.Frames(0).size(), 2u) << "no reset exchange on the broken connection";
  second.Close();
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u) << "a sound connection is pooled as before";
}

// An error frame is read whole: the next call on the session works, and the connection is still
// good enough for the pool.
TEST_F(BrokenConnectionTest, AnErrorFrameLeavesTheSessionAndItsConnectionUsable) {
  TestServer server(std::move(Script()
                                  .ReadFrame()
                                  .Reply(5, kInfo)
                                  .ReadFrame()
                                  .ReplyError(u"Bad")
                                  .ReadFrame()
                                  .Reply(kEcho, Text(u"again").GetBytes())
                                  .ReadFrame()
                                  .Reply(7)));
  m_Port = server.Port();
  Client client(u"QuorvelCSC");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
  EXPECT_EQ(FailureOf([&] { client.Call(Text(u"x"), kEcho); }), u"Bad");
  std::optional<ArchiveX> reply = client.Call(Text(u"again"), kEcho);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->GetString(), u"again");
  client.Close();
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);
}

// Without a connection a call fails at once, touching no socket; that marks no later session
// broken.
TEST_F(BrokenConnectionTest, CallsWithoutAConnectionLeaveTheNextSessionSound) {
  TestServer server(std::move(
      Script().ReadFrame().Reply(5, kInfo).ReadFrame().Reply(kEcho, Text(u"x").GetBytes())));
  Client client(u"QuorvelCSC");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(FailureOf([&] { client.Call(Text(u"x"), kEcho); }), u"The session is not connected");
  }
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
  EXPECT_TRUE(client.Call(Text(u"x"), kEcho).has_value());
}

}  // namespace
