// Overall time limits of Connect and Call, Cancel from another thread, and TCP keep-alive, over
// scripted loopback servers: one that trickles a byte every 200 ms (each wait is well within
// TIMEOUT, so only an overall limit can end the exchange), ones that stall, and a port whose
// connection attempts are never answered. After a deadline or a cancel the connection is broken:
// no further call touches it and Close never pools it. Run under ThreadSanitizer too, and on
// Windows (without the token exchange and the keep-alive read-back, which need POSIX).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/pool.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#ifndef _WIN32
#include "support/krb5_realm.h"
#endif
#include "support/loopback.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel_test::Bytes;
using quorvel_test::FrameBytes;
using quorvel_test::Hex;
using quorvel_test::Script;
using quorvel_test::TestServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSockPool;
using QuorvelCSC::ErrorCode;
using QuorvelCSC::SocketHandle;

#ifndef _WIN32
using quorvel_test::Krb5Realm;
// For the token exchange, which needs the NTLM package's configuration.
const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);
#endif

constexpr int8_t kEcho = 42;
const Bytes& kInfo = quorvel_test::kVersion5Info;

using quorvel_test::Text;

// Writes `frame` one byte at a time, 200 ms apart.
Script& Trickle(Script& script, const Bytes& frame) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < frame.size(); ++i) cuts.push_back(i);
  return script.WritePieces(frame, cuts, 200ms);
}

struct Outcome {
  std::optional<ErrorCode> code;  // none: no failure
  std::u16string message;
  Clock::duration took{};
};

Outcome Timed(const std::function<void()>& f) {
  Outcome out;
  const auto start = Clock::now();
  try {
    f();
  } catch (const ClientError& e) {
    out.code = e.Code();
    out.message = e.Message();
  }
  out.took = Clock::now() - start;
  return out;
}

// Runs `f` while another thread cancels `client` every 20 ms from `after` on, until `f` is
// done: a Cancel that comes before `f` has started its operation changes nothing.
Outcome RunCancelled(Client& client, const std::function<void()>& f,
                     std::chrono::milliseconds after = 200ms) {
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(after);
    while (!done.load()) {
      client.Cancel();
      std::this_thread::sleep_for(20ms);
    }
  });
  Outcome out = Timed(f);
  done.store(true);
  canceller.join();
  return out;
}

// Runs `f` while another thread requests a stop on `stop` after `after`.
Outcome RunStopped(std::stop_source& stop, const std::function<void()>& f,
                   std::chrono::milliseconds after = 200ms) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(after);
    stop.request_stop();
  });
  Outcome out = Timed(f);
  stopper.join();
  return out;
}

#ifndef _WIN32
int SocketOption(SocketHandle sock, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(static_cast<int>(sock), level, option, &value, &len), 0);
  return value;
}
#endif

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Descriptors = quorvel_test::OpenDescriptorCount(); }
  void TearDown() override {
    if (m_Port != 0) {
      while (const auto item = CSockPool::GetItem(Key())) {
        QuorvelCSC::platform::closesocket(item->m_Sock);
      }
    }
    EXPECT_EQ(quorvel_test::OpenDescriptorCount(), m_Descriptors) << "a descriptor leaked";
  }

  // Sessions with AUTHENTICATION=None file their connections under the bare "Server:Port".
  std::u16string Key() const {
    return u"127.0.0.1:" + QuorvelCSC::Utf8ToUtf16(std::to_string(m_Port));
  }
  // After a deadline or cancel: the session refuses calls without touching the socket, and
  // Close closes the connection rather than pooling it.
  void ExpectBrokenAndNotPooled(Client& client) {
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(Timed([&] { client.Call(Text(u"again"), kEcho); }).code, ErrorCode::ConnectionBroken);
    client.Close();
    EXPECT_EQ(CSockPool::IdleCount(Key()), 0u);
  }

  uint16_t m_Port = 0;
  int m_Descriptors = 0;
};

TEST_F(DeadlineTest, TricklingServerCannotStretchConnectOrCall) {
  const auto limit = 1s;
  {
    Script script;
    script.ReadFrame();
    TestServer server(std::move(Trickle(script, FrameBytes(5, kInfo))));
    m_Port = server.Port();
    Client client(u"QuorvelCSC");
    client.SetConnectDeadline(limit);
    const Outcome out = Timed([&] {
      client.Connect(u"127.0.0.1", m_Port, u"[;];AUTHENTICATION=None;TIMEOUT=1;TIMEINPOOL=30");
    });
    EXPECT_EQ(out.code, ErrorCode::DeadlineExceeded) << QuorvelCSC::Utf16ToUtf8(out.message);
    EXPECT_GE(out.took, limit - 100ms);
    EXPECT_LT(out.took, limit + 1s);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(CSockPool::IdleCount(Key()), 0u);
  }
  {
    Script script;
    script.ReadFrame().Reply(5, kInfo).ReadFrame();
    TestServer server(std::move(Trickle(script, FrameBytes(kEcho, Text(u"slow").GetBytes()))));
    m_Port = server.Port();
    Client client(u"QuorvelCSC");
    client.SetCallDeadline(limit);
    client.Connect(u"127.0.0.1", m_Port, u"[;];AUTHENTICATION=None;TIMEOUT=1;TIMEINPOOL=30");
    const Outcome out = Timed([&] { client.Call(Text(u"hello"), kEcho); });
    EXPECT_EQ(out.code, ErrorCode::DeadlineExceeded);
    EXPECT_GE(out.took, limit - 100ms);
    EXPECT_LT(out.took, limit + 1s);
    ExpectBrokenAndNotPooled(client);
  }
}

// Each wait lasts the lesser of TIMEOUT and the time left, and fails with the code of whichever
// ran out.
TEST_F(DeadlineTest, EachWaitEndsAtTheLesserOfTimeoutAndTheTimeLeft) {
  struct Case {
    const char16_t* timeout;
    std::chrono::milliseconds deadline;
    ErrorCode code;
    std::chrono::milliseconds ends;
  };
  for (const Case& c : {Case{u"1", 0ms, ErrorCode::Timeout, 1000ms},
                        Case{u"1", 300ms, ErrorCode::DeadlineExceeded, 300ms},
                        Case{u"0", 300ms, ErrorCode::DeadlineExceeded, 300ms},
                        Case{u"1", 5000ms, ErrorCode::Timeout, 1000ms}}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(c.timeout) + "s, " + std::to_string(c.deadline.count()));
    TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Stall()));
    Client client(u"QuorvelCSC");
    client.SetCallDeadline(c.deadline);
    client.Connect(u"127.0.0.1", server.Port(),
                   std::u16string(u"[;];AUTHENTICATION=None;TIMEOUT=") + c.timeout);
    const Outcome out = Timed([&] { client.Call(Text(u"hello"), kEcho); });
    EXPECT_EQ(out.code, c.code);
    EXPECT_GE(out.took, c.ends - 50ms);
    EXPECT_LT(out.took, c.ends + 1s);
    EXPECT_FALSE(client.IsConnected());
  }
}

// A request larger than the socket buffers, to a server that reads nothing: the send goes out a
// piece at a time and ends at the deadline, whether TIMEOUT is set or not.
TEST_F(DeadlineTest, ASendThatCannotFinishEndsAtTheDeadline) {
  ArchiveX big;
  big.AddByteArray(std::vector<uint8_t>(32 << 20, 0x5A));
  big.Update();
  for (const char16_t* timeout : {u"0", u"10"}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(timeout));
    TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).Stall()));
    Client client(u"QuorvelCSC");
    client.SetCallDeadline(300ms);
    client.Connect(u"127.0.0.1", server.Port(),
                   std::u16string(u"[;];AUTHENTICATION=None;TIMEOUT=") + timeout);
    const Outcome out = Timed([&] { client.Call(big, kEcho); });
    EXPECT_EQ(out.code, ErrorCode::DeadlineExceeded);
    EXPECT_GE(out.took, 250ms);
    EXPECT_LT(out.took, 2s);
    EXPECT_FALSE(client.IsConnected());
  }
}

// A deadline bounds only its own call. A later call without one, and the next session that
// takes the connection from the pool, wait as their TIMEOUT says (here: none), not as the last
// deadline left them.
TEST_F(DeadlineTest, AShortenedWaitLimitOutlivesNeitherTheCallNorTheSession) {
  const Bytes late = FrameBytes(kEcho, Text(u"late").GetBytes());
  TestServer server(std::move(Script()
                                  .ReadFrame()
                                  .Reply(5, kInfo)
                                  .ReadFrame()
                                  .Reply(kEcho, Text(u"quick").GetBytes())
                                  .ReadFrame()
                                  .Pause(500ms)
                                  .Write(late)
                                  .ReadFrame()
                                  .Reply(kEcho, Text(u"quick").GetBytes())
                                  .ReadFrame()  // the next session's reset
                                  .Reply(7)
                                  .ReadFrame()
                                  .Reply(5, kInfo)
                                  .ReadFrame()
                                  .Pause(500ms)
                                  .Write(late)
                                  .ExpectClose()));
  m_Port = server.Port();
  const std::u16string constr = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";
  {
    Client first(u"QuorvelCSC");
    first.Connect(u"127.0.0.1", m_Port, constr);
    first.SetCallDeadline(200ms);
    EXPECT_EQ(first.Call(Text(u"a"), kEcho)->GetString(), u"quick");
    first.SetCallDeadline(0ms);
    EXPECT_EQ(first.Call(Text(u"b"), kEcho)->GetString(), u"late");
    first.SetCallDeadline(200ms);
    EXPECT_EQ(first.Call(Text(u"c"), kEcho)->GetString(), u"quick");
    EXPECT_EQ(CSockPool::IdleCount(Key()), 0u);
  }
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);
  Client second(u"QuorvelCSC");
  second.Connect(u"127.0.0.1", m_Port, constr);
  EXPECT_EQ(second.Call(Text(u"c"), kEcho)->GetString(), u"late");
  EXPECT_EQ(server.ConnectionCount(), 1u);
  second.Close();
}

TEST_F(DeadlineTest, CancelDuringConnectEndsItPromptly) {
  quorvel_test::SilentPort silent;
  TestServer stalling(std::move(Script().ReadFrame().Stall()));
  struct Case {
    const char* what;
    uint16_t port;
    const char16_t* constr;
  };
  for (const Case& c : {
           Case{"blocking connect", silent.Port(), u"[;];AUTHENTICATION=None"},
           Case{"connect wait", silent.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=10"},
           Case{"information exchange", stalling.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=30"},
       }) {
    SCOPED_TRACE(c.what);
    Client client(u"QuorvelCSC");
    const Outcome out =
        RunCancelled(client, [&] { client.Connect(u"127.0.0.1", c.port, c.constr); });
    EXPECT_EQ(out.code, ErrorCode::Cancelled) << QuorvelCSC::Utf16ToUtf8(out.message);
    EXPECT_LT(out.took, 2s);
    EXPECT_FALSE(client.IsConnected());
  }
  m_Port = stalling.Port();
  EXPECT_EQ(CSockPool::IdleCount(Key()), 0u);
}

#ifndef _WIN32
// The server takes the first token and never answers it.
TEST_F(DeadlineTest, CancelDuringTheTokenExchange) {
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  TestServer server(std::move(Script().ReadFrame().Stall()));
  Client client(u"QuorvelCSC");
  const std::u16string constr = QuorvelCSC::Utf8ToUtf16(
      std::string("[;];SECURITYPACKAGE=NTLM,NTLM;DOMAIN=") + Krb5Realm::kNtlmDomain +
      ";USER=" + Krb5Realm::kNtlmOtherUser + ";PASSWORD=" + Krb5Realm::kNtlmOtherPassword);
  const Outcome out =
      RunCancelled(client, [&] { client.Connect(u"localhost", server.Port(), constr); });
  EXPECT_EQ(out.code, ErrorCode::Cancelled);
  EXPECT_EQ(out.message, u"Authentication with server failed");
  EXPECT_LT(out.took, 2s);
  EXPECT_EQ(server.Frames(0).size(), 1u) << "the second package was tried after the cancel";
}
#endif

// Under any calling component name the code says what happened.
TEST_F(DeadlineTest, CancelDuringACallBreaksTheSession) {
  for (const char16_t* callAss : {u"QuorvelCSC", u"MyApp"}) {
    SCOPED_TRACE(QuorvelCSC::Utf16ToUtf8(callAss));
    TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Stall()));
    m_Port = server.Port();
    Client client{std::u16string(callAss)};
    client.Connect(u"127.0.0.1", m_Port, u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
    const Outcome out = RunCancelled(client, [&] { client.Call(Text(u"hello"), kEcho); });
    EXPECT_EQ(out.code, ErrorCode::Cancelled);
    EXPECT_LT(out.took, 2s);
    ExpectBrokenAndNotPooled(client);
  }
}

// A stop token ends an operation as Cancel does, and a stop requested before the operation
// starts is not lost: it ends the operation before anything goes out, and every later one given
// the same token.
TEST_F(DeadlineTest, AStopRequestedBeforehandEndsConnectAndCall) {
  TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Stall()));
  m_Port = server.Port();
  std::stop_source stopped;
  stopped.request_stop();
  Client client(u"QuorvelCSC");
  const std::u16string_view constr = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";
  for (int i = 0; i < 2; ++i) {
    const Outcome out =
        Timed([&] { client.Connect(u"127.0.0.1", m_Port, constr, stopped.get_token()); });
    EXPECT_EQ(out.code, ErrorCode::Cancelled) << QuorvelCSC::Utf16ToUtf8(out.message);
    EXPECT_FALSE(client.IsConnected());
  }
  // A token on which no stop can come changes nothing.
  client.Connect(u"127.0.0.1", m_Port, constr, std::stop_token());
  ASSERT_TRUE(client.IsConnected());
  const Outcome out = Timed([&] { client.Call(Text(u"hello"), kEcho, stopped.get_token()); });
  EXPECT_EQ(out.code, ErrorCode::Cancelled);
  EXPECT_EQ(server.Frames(0).size(), 1u) << "the stopped call sent its request";
  ExpectBrokenAndNotPooled(client);
}

TEST_F(DeadlineTest, AStopDuringAStalledCallBreaksTheSession) {
  TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Stall()));
  m_Port = server.Port();
  Client client(u"MyApp");
  client.Connect(u"127.0.0.1", m_Port, u"[;];AUTHENTICATION=None;TIMEINPOOL=30");
  std::stop_source stop;
  const Outcome out =
      RunStopped(stop, [&] { client.Call(Text(u"hello"), kEcho, stop.get_token()); });
  EXPECT_EQ(out.code, ErrorCode::Cancelled);
  EXPECT_LT(out.took, 2s);
  ExpectBrokenAndNotPooled(client);
}

#ifndef _WIN32
TEST_F(DeadlineTest, AStopDuringTheTokenExchange) {
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  TestServer server(std::move(Script().ReadFrame().Stall()));
  Client client(u"QuorvelCSC");
  const std::u16string constr = QuorvelCSC::Utf8ToUtf16(
      std::string("[;];SECURITYPACKAGE=NTLM,NTLM;DOMAIN=") + Krb5Realm::kNtlmDomain +
      ";USER=" + Krb5Realm::kNtlmOtherUser + ";PASSWORD=" + Krb5Realm::kNtlmOtherPassword);
  std::stop_source stop;
  const Outcome out = RunStopped(
      stop, [&] { client.Connect(u"localhost", server.Port(), constr, stop.get_token()); });
  EXPECT_EQ(out.code, ErrorCode::Cancelled);
  EXPECT_LT(out.took, 2s);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(server.Frames(0).size(), 1u) << "the second package was tried after the stop";
}
#endif

TEST_F(DeadlineTest, CancelWithNothingRunningChangesNothing) {
  const Bytes echo = FrameBytes(kEcho, Text(u"ok").GetBytes());
  TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).AnswerEveryFrame(echo)));
  Client client(u"QuorvelCSC");
  client.Cancel();
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=5");
  client.Cancel();
  EXPECT_EQ(client.Call(Text(u"a"), kEcho)->GetString(), u"ok");
  client.Cancel();
  EXPECT_EQ(client.Call(Text(u"b"), kEcho)->GetString(), u"ok");
  EXPECT_TRUE(client.IsConnected());
}

// Cancels racing calls that end on their own: each call either works or is cancelled (and the
// session is then connected again), and no descriptor is shut down or leaked after its owner
// has let it go.
TEST_F(DeadlineTest, CancelRacingTheEndOfOperations) {
  const Bytes echo = FrameBytes(kEcho, Text(u"ok").GetBytes());
  // In rounds, each with a server of its own: every cancelled call costs a connection, and the
  // server keeps a thread per connection until it stops.
  for (int round = 0; round < 6; ++round) {
    TestServer server(std::move(Script().ReadFrame().Reply(5, kInfo).AnswerEveryFrame(echo)));
    Client client(u"QuorvelCSC");
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load()) {
        client.Cancel();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    struct Join {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Join() {
        done.store(true);
        thread.join();
      }
    } join{done, canceller};
    for (int i = 0; i < 50; ++i) {
      if (!client.IsConnected()) {
        const Outcome out = Timed([&] {
          client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=5");
        });
        ASSERT_TRUE(!out.code.has_value() || out.code == ErrorCode::Cancelled);
        continue;
      }
      const Outcome out = Timed([&] { client.Call(Text(u"x"), kEcho); });
      ASSERT_TRUE(!out.code.has_value() || out.code == ErrorCode::Cancelled);
      EXPECT_EQ(client.IsConnected(), !out.code.has_value());
    }
  }
}

// True when `sock` has been shut down on this side: a receive finds the end of the stream (or,
// on Winsock, the shutdown) at once, where one on a socket still open waits for its 50 ms limit.
bool ShutDown(SocketHandle sock) {
  namespace platform = QuorvelCSC::platform;
  const int32_t ms = 50;
  platform::setsockopt(sock, platform::kSolSocket, platform::kSoRcvTimeo, &ms, 4);
  char byte = 0;
  const int r = platform::recv(sock, &byte, 1, 0);
  return r == 0 || (r < 0 && platform::WSAGetLastError() != platform::WSAETIMEDOUT);
}

// A Client's operation is its own. Library calls made on the same thread while it runs, from its
// trace callback (inside Call) or from the pool listener (inside Connect), are not part of it:
// a Poll keeps its 5 ms limit instead of the operation's, and neither it nor a whole session of
// another Client is reached by the first Client's Cancel, which shuts down only that Client's
// own socket. (A Poll that connected and closed its socket once left its descriptor attached, so
// the next session given that number was shut down in place of the Client's own.)
TEST_F(DeadlineTest, CallsMadeInsideAnotherClientsOperationAreNoPartOfIt) {
  quorvel_test::SilentPort silent;
  quorvel_test::Listener listening;
  const Bytes echo = FrameBytes(kEcho, Text(u"ok").GetBytes());
  TestServer other(std::move(Script().ReadFrame().Reply(5, kInfo).AnswerEveryFrame(echo)));
  TestServer stalling(std::move(Script().ReadFrame().Stall()));
  TestServer stallingCall(std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Stall()));
  // Long enough that a Poll taking the outer operation's limit instead of its own shows.
  const auto outerLimit = 8s;

  struct Nested {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    Clock::duration silentPoll{};
    bool pollSilent = true;
    bool pollListening = false;
    std::optional<ErrorCode> failure;
    std::unique_ptr<Client> second;
  };
  // Runs once, on the thread of the outer operation.
  const auto runNested = [&](Nested& n) {
    if (n.started.exchange(true)) return;
    Client poller(u"QuorvelCSC");
    const auto start = Clock::now();
    n.pollSilent = poller.Poll(u"127.0.0.1", silent.Port());
    n.silentPoll = Clock::now() - start;
    // Connects, closes its socket, and frees its descriptor number for the next session.
    n.pollListening = poller.Poll(u"127.0.0.1", listening.Port());
    n.second = std::make_unique<Client>(u"QuorvelCSC");
    n.failure = Timed([&] {
                  n.second->Connect(u"127.0.0.1", other.Port(), u"[;];AUTHENTICATION=None");
                  n.second->Call(Text(u"z"), kEcho);
                }).code;
    n.done = true;
  };
  // After the nested calls: the outer Client's Cancel, then the second Client goes on.
  const auto cancelAfterNested = [](Client& outer, Nested& n, const std::function<void()>& f) {
    std::atomic<bool> over{false};
    std::thread canceller([&] {
      const auto give_up = Clock::now() + 30s;
      while (!n.done && !over && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
      while (!over) {
        outer.Cancel();
        std::this_thread::sleep_for(20ms);
      }
    });
    Outcome out = Timed(f);
    over = true;
    canceller.join();
    return out;
  };
  const auto expectNestedUntouched = [&](Nested& n) {
    ASSERT_TRUE(n.done);
    EXPECT_FALSE(n.pollSilent);
    EXPECT_LT(n.silentPoll, 2s) << "the Poll took the outer operation's limit";
    EXPECT_TRUE(n.pollListening);
    EXPECT_EQ(n.failure, std::nullopt);
    EXPECT_EQ(Timed([&] { n.second->Call(Text(u"after"), kEcho); }).code, std::nullopt)
        << "the outer Cancel reached the second Client";
    EXPECT_TRUE(n.second->IsConnected());
  };

  {
    SCOPED_TRACE("from the trace callback inside Call");
    Nested n;
    Client outer(u"QuorvelCSC");
    outer.SetCallDeadline(outerLimit);
    outer.Connect(u"127.0.0.1", stallingCall.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=60");
    outer.SetTrace([&](const QuorvelCSC::TraceFrame& f) {
      if (f.Direction == QuorvelCSC::TraceDirection::Sent && f.Type == kEcho) runNested(n);
    });
    const Outcome out = cancelAfterNested(outer, n, [&] { outer.Call(Text(u"x"), kEcho); });
    EXPECT_EQ(out.code, ErrorCode::Cancelled);
    EXPECT_LT(out.took, outerLimit - 2s) << "the Cancel did not reach the Client's own socket";
    EXPECT_TRUE(ShutDown(ClientAccess::Sock(outer)));
    expectNestedUntouched(n);
    EXPECT_FALSE(ShutDown(ClientAccess::Sock(*n.second)));
    outer.SetTrace(nullptr);
  }
  {
    SCOPED_TRACE("from the pool listener inside Connect");
    Nested n;
    m_Port = stalling.Port();
    QuorvelCSC::ConnectionPool::SetListener([&](const QuorvelCSC::PoolEvent& e) {
      if (e.Kind == QuorvelCSC::PoolEventKind::Created) runNested(n);
    });
    Client outer(u"QuorvelCSC");
    outer.SetConnectDeadline(outerLimit);
    const Outcome out = cancelAfterNested(outer, n, [&] {
      outer.Connect(u"127.0.0.1", m_Port, u"[;];AUTHENTICATION=None;TIMEOUT=60;TIMEINPOOL=30");
    });
    QuorvelCSC::ConnectionPool::SetListener(nullptr);
    EXPECT_EQ(out.code, ErrorCode::Cancelled);
    EXPECT_LT(out.took, outerLimit - 2s) << "the Cancel did not reach the Client's own socket";
    EXPECT_FALSE(outer.IsConnected());
    expectNestedUntouched(n);
    EXPECT_FALSE(ShutDown(ClientAccess::Sock(*n.second)));
  }
}

#ifndef _WIN32
TEST_F(DeadlineTest, KeepAliveOnNewAndPooledConnections) {
  const std::u16string constr = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";
  TestServer server(std::move(Script()
                                  .ReadFrame()
                                  .Reply(5, kInfo)
                                  .ReadFrame()  // the reset
                                  .Reply(7)
                                  .ReadFrame()
                                  .Reply(5, kInfo)
                                  .ExpectClose()));
  m_Port = server.Port();
  {
    Client plain(u"QuorvelCSC");
    plain.Connect(u"127.0.0.1", m_Port, constr);
    EXPECT_EQ(SocketOption(ClientAccess::Sock(plain), SOL_SOCKET, SO_KEEPALIVE), 0);
  }
  Client client(u"QuorvelCSC");
  client.SetKeepAlive(45s, 7s);
  client.Connect(u"127.0.0.1", m_Port, constr);
  ASSERT_EQ(server.ConnectionCount(), 1u) << "the pooled connection was not reused";
  const SocketHandle sock = ClientAccess::Sock(client);
  EXPECT_NE(SocketOption(sock, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(SocketOption(sock, IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(SocketOption(sock, IPPROTO_TCP, TCP_KEEPINTVL), 7);

  TestServer other(std::move(Script().ReadFrame().Reply(5, kInfo).ExpectClose()));
  Client fresh(u"QuorvelCSC");
  fresh.SetKeepAlive(30s);
  fresh.Connect(u"127.0.0.1", other.Port(), u"[;];AUTHENTICATION=None");
  EXPECT_NE(SocketOption(ClientAccess::Sock(fresh), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(SocketOption(ClientAccess::Sock(fresh), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  fresh.Close();

  // Settings move with the session; wrong ones are the caller's mistake.
  Client moved(std::move(client));
  EXPECT_TRUE(moved.IsConnected());
  EXPECT_EQ(Timed([&] { moved.SetKeepAlive(-1s); }).code, ErrorCode::InvalidArgument);
  EXPECT_EQ(Timed([&] { moved.SetCallDeadline(-1ms); }).code, ErrorCode::InvalidArgument);
  EXPECT_EQ(Timed([&] { moved.SetConnectDeadline(std::chrono::hours(24 * 30)); }).code,
            ErrorCode::InvalidArgument);
  moved.Close();
}
#endif

}  // namespace
