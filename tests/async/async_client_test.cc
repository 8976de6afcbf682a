// AsyncClient over scripted loopback servers and the reference server, with an io_context run
// by four threads: replies and error frames, deadlines and cancellation that leave the session
// broken, the pool shared with the blocking Client, many sessions on one loop, and a session
// whose Kerberos credentials wait on a KDC that never answers while the loop serves others.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/async_fixture.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/asio.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "support/loopback.h"
#include "support/stalling_kdc.h"
#include "support/test_server.h"

#if defined(__SANITIZE_THREAD__)
// The fork test's child runs a loop of its own in a process that had threads.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

using namespace async_test;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using quorvel_test::Bytes;
using quorvel_test::FrameBytes;
using quorvel_test::Script;
using quorvel_test::StallingKdc;
using quorvel_test::StallingKdcEnvironment;
using quorvel_test::TestServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::AsyncClient;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSockPool;
using QuorvelCSC::ErrorCode;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StallingKdcEnvironment);

// A connection an AsyncClient hands back is taken by the next session of the same identity,
// blocking or not; another identity opens its own.
TEST(AsyncClient, SharesThePoolWithClientByIdentity) {
  quorvel_ref::RefServer server;
  Loop loop;
  const ArchiveX request = Text(u"ping");
  {
    AsyncClient client(loop.Io().get_executor(), "QuorvelCSC");
    loop.Run([&]() -> asio::awaitable<void> {
      co_await client.AsyncConnect("127.0.0.1", server.Port(), kNone, asio::use_awaitable);
      co_await client.AsyncCall(request, kEcho, asio::use_awaitable);
    });
    client.Close();
  }
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 1u);
  Client blocking(std::string_view("QuorvelCSC"));
  blocking.Connect(u"127.0.0.1", server.Port(), kNone);
  EXPECT_EQ(blocking.Call(request, kEcho)->GetString(), u"ping");
  EXPECT_EQ(server.Accepted(), 1);
  blocking.Close();
  AsyncClient other(loop.Io().get_executor(), "QuorvelCSC");
  loop.Run([&]() -> asio::awaitable<void> {
    co_await other.AsyncConnect("127.0.0.1", server.Port(),
                                u"[;];AUTHENTICATION=Anonymous;TIMEINPOOL=30", asio::use_awaitable);
  });
  EXPECT_EQ(server.Accepted(), 2);
  other.Close();
  DrainPool(server.Port());
}

// A connect cancelled through its cancellation slot ends with `cancelled` in each phase that
// waits (the information exchange on the loop, the Kerberos credentials off it) and leaves the
// session closed, its connection neither pooled nor leaked.
TEST(AsyncClient, CancelledConnectEndsInEveryPhase) {
  const int descriptors = quorvel_test::OpenDescriptorCount();
  {
    Script script;
    script.ReadFrame().Stall();
    TestServer stalling(std::move(script));
    quorvel_ref::RefServer server;
    struct Case {
      const char* name;
      uint16_t port;
      std::u16string constr;
    } cases[] = {{"information exchange", stalling.Port(), kNone},
                 {"credentials off the loop", server.Port(),
                  QuorvelCSC::Utf8ToUtf16(StallingKdc::ConnectionString())}};
    Loop loop;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AsyncClient client(loop.Io().get_executor(), "QuorvelCSC");
      Clock::duration took{};
      loop.Run([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        const auto start = Clock::now();
        auto which =
            co_await (client.AsyncConnect("127.0.0.1", c.port, c.constr, asio::use_awaitable) ||
                      timer.async_wait(asio::use_awaitable));
        took = Clock::now() - start;
        EXPECT_EQ(which.index(), 1u);
      });
      EXPECT_LT(took, 2s);
      EXPECT_FALSE(client.IsConnected());
      EXPECT_EQ(CSockPool::IdleCount(Key(c.port)), 0u);
    }
  }
  // The abandoned Kerberos attempt still runs on its worker until the Kerberos library gives
  // up, holding its connection and the library's own socket to the KDC; nothing else is left.
  EXPECT_LE(quorvel_test::OpenDescriptorCount(), descriptors + 2);
}

// External credentials never reach the trace: their frame is withheld, the rest traced.
TEST(AsyncClient, TraceWithholdsCredentials) {
  quorvel_ref::RefServerOptions options;
  quorvel_ref::RefServer server(options);
  Loop loop;
  AsyncClient client(loop.Io().get_executor(), "QuorvelCSC");
  std::mutex mutex;
  std::vector<std::pair<bool, Bytes>> seen;
  client.SetTrace([&](const QuorvelCSC::TraceFrame& f) {
    const std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({f.Redacted, Bytes(f.Payload.begin(), f.Payload.end())});
  });
  const ArchiveX request = Text(u"ping");
  loop.Run([&]() -> asio::awaitable<void> {
    co_await client.AsyncConnect("127.0.0.1", server.Port(),
                                 u"[;];AUTHENTICATION=External;user=alice;secret=hunter2",
                                 asio::use_awaitable);
    co_await client.AsyncCall(request, kEcho, asio::use_awaitable);
  });
  client.Close();
  const std::u16string secret = u"hunter2";
  const auto* raw = reinterpret_cast<const uint8_t*>(secret.data());
  const Bytes needle(raw, raw + secret.size() * 2);
  int redacted = 0;
  for (const auto& [withheld, payload] : seen) {
    redacted += withheld ? 1 : 0;
    EXPECT_EQ(std::search(payload.begin(), payload.end(), needle.begin(), needle.end()),
              payload.end());
  }
  EXPECT_EQ(redacted, 1);
  EXPECT_GE(seen.size(), 6u);
}

// A session opened before fork() refuses calls in the child, untouched, and goes on in the
// parent.
TEST(AsyncClient, SessionOpenedBeforeForkFailsInTheChild) {
  quorvel_ref::RefServer server;
  asio::io_context io;
  AsyncClient client(io.get_executor(), "QuorvelCSC");
  const ArchiveX request = Text(u"ping");
  std::exception_ptr failure;
  client.AsyncConnect("127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None",
                      [&](std::exception_ptr e, std::optional<ArchiveX>) { failure = e; });
  io.run();
  ASSERT_EQ(failure, nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    io.notify_fork(asio::io_context::fork_child);
    io.restart();
    std::optional<ErrorCode> code;
    client.AsyncCall(request, kEcho,
                     [&](std::exception_ptr e, std::optional<ArchiveX>) { code = CodeOf(e); });
    io.run();
    ::_exit(code == ErrorCode::ConnectionBroken ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  io.restart();
  std::optional<ArchiveX> reply;
  client.AsyncCall(request, kEcho, [&](std::exception_ptr e, std::optional<ArchiveX> r) {
    failure = e;
    reply = std::move(r);
  });
  io.run();
  EXPECT_EQ(failure, nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->GetString(), u"ping");
  client.Close();
  DrainPool(server.Port());
}

// The reference server in a child process of its own, so that its sessions' descriptors and
// threads are not this process's.
class ChildRefServer {
 public:
  explicit ChildRefServer(size_t maxConnections) {
    int port[2];
    int hold[2];
    if (::pipe(port) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
    m_Pid = ::fork();
    if (m_Pid == 0) {
      ::close(port[0]);
      ::close(hold[1]);
      quorvel_ref::RefServerOptions options;
      options.maxConnections = maxConnections;
      quorvel_ref::RefServer server(options);
      const uint16_t p = server.Port();
      if (::write(port[1], &p, sizeof p) != sizeof p) ::_exit(1);
      char c = 0;
      // Serves until the parent closes its end.
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(port[1]);
    ::close(hold[0]);
    m_Hold = hold[1];
    if (m_Pid < 0 || ::read(port[0], &m_Port, sizeof m_Port) != sizeof m_Port) {
      throw std::runtime_error("the reference server did not start");
    }
    ::close(port[0]);
  }
  ~ChildRefServer() {
    ::close(m_Hold);
    ::waitpid(m_Pid, nullptr, 0);
  }
  uint16_t Port() const { return m_Port; }

 private:
  pid_t m_Pid = -1;
  int m_Hold = -1;
  uint16_t m_Port = 0;
};

// 10,000 sessions on one io_context run by four threads against the reference server, all
// connected and calling at once, each reply checked. Under ThreadSanitizer, which neither keeps
// up with a server's thread per session in that number nor with threads in a fork's child, 2,000
// sessions against a server in this process.
TEST(AsyncClient, TenThousandSessionsOnOneLoop) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kSessions = 2000;
  quorvel_ref::RefServerOptions options;
  options.maxConnections = kSessions + 16;
  quorvel_ref::RefServer server(options);
#else
  constexpr int kSessions = 10000;
  ChildRefServer server(kSessions + 16);
#endif
  Loop loop;
  std::vector<std::unique_ptr<AsyncClient>> clients;
  std::vector<ArchiveX> requests;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<AsyncClient>(loop.Io().get_executor(), "QuorvelCSC"));
    requests.push_back(Text(QuorvelCSC::Utf8ToUtf16(std::to_string(i))));
  }
  std::atomic<int> good{0};
  std::atomic<int> failed{0};
  std::atomic<int> running{kSessions};
  for (int i = 0; i < kSessions; ++i) {
    asio::co_spawn(
        loop.Io(),
        [&, i]() -> asio::awaitable<void> {
          AsyncClient& c = *clients[static_cast<size_t>(i)];
          const std::u16string expected = QuorvelCSC::Utf8ToUtf16(std::to_string(i));
          try {
            co_await c.AsyncConnect("127.0.0.1", server.Port(),
                                    u"[;];AUTHENTICATION=None;TIMEOUT=60", asio::use_awaitable);
            for (int k = 0; k < 3; ++k) {
              auto reply = co_await c.AsyncCall(requests[static_cast<size_t>(i)], kEcho,
                                                asio::use_awaitable);
              if (reply && reply->GetString() == expected) ++good;
            }
          } catch (const ClientError&) {
            ++failed;
          }
          c.Close();
          if (running.fetch_sub(1) == 1) running.notify_all();
        },
        asio::detached);
  }
  for (int r = running.load(); r > 0; r = running.load()) running.wait(r);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(good.load(), 3 * kSessions);
}

// While one session's Kerberos credentials wait on a KDC that never answers, the loop serves
// 100 other sessions; the waiting one ends at its connect deadline, long before the Kerberos
// library gives up.
TEST(AsyncClient, AStallingKdcNeverBlocksTheLoop) {
  quorvel_ref::RefServer server;
  Loop loop;
  AsyncClient stalled(loop.Io().get_executor(), "QuorvelCSC");
  stalled.SetConnectDeadline(2s);
  std::promise<std::pair<std::optional<ErrorCode>, Clock::duration>> outcome;
  const auto start = Clock::now();
  stalled.AsyncConnect("127.0.0.1", server.Port(), StallingKdc::ConnectionString(),
                       [&](std::exception_ptr e, std::optional<ArchiveX>) {
                         outcome.set_value({CodeOf(e), Clock::now() - start});
                       });
  const ArchiveX request = Text(u"busy");
  std::atomic<int> served{0};
  std::vector<std::future<void>> others;
  for (int i = 0; i < 100; ++i) {
    others.push_back(asio::co_spawn(
        loop.Io(),
        [&]() -> asio::awaitable<void> {
          AsyncClient c(co_await asio::this_coro::executor, "QuorvelCSC");
          co_await c.AsyncConnect("127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None",
                                  asio::use_awaitable);
          for (int k = 0; k < 10; ++k) co_await c.AsyncCall(request, kEcho, asio::use_awaitable);
          ++served;
        },
        asio::use_future));
  }
  for (auto& f : others) f.get();
  EXPECT_EQ(served.load(), 100);
  const auto [code, took] = outcome.get_future().get();
  EXPECT_EQ(code, ErrorCode::DeadlineExceeded);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(stalled.IsConnected());
}

}  // namespace
