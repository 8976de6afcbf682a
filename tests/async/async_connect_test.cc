// AsyncConnect stopped in each phase that waits: the name lookup and the TCP connect of a new
// connection (both off the loop), the reset exchange that proves a pooled connection, the
// authentication frame and the information exchange (on the loop). A cancel through the
// cancellation slot ends it with `cancelled`, the connect deadline with deadline-exceeded; either
// way promptly, the client closed, nothing pooled or leaked, and the same client's next
// AsyncConnect works. Run inside the loopback-only namespace, whose resolver the test plays (one
// that never answers).
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/async_fixture.h"
#include "ref_server.h"
#include "support/fake_dns.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace async_test;
using quorvel_test::Script;
using quorvel_test::SilentPort;
using quorvel_test::TestServer;
using QuorvelCSC::AsyncClient;

constexpr auto kStopAfter = 300ms;

// How an AsyncConnect ended, and how long it took.
struct Ended {
  std::optional<ErrorCode> code;
  Clock::duration took{};
};

// Connects `client`, racing it against a timer of kStopAfter when `cancel` is true.
Ended Connect(Loop& loop, AsyncClient& client, const std::string& server, uint16_t port,
              const std::u16string& constr, bool cancel) {
  Ended out;
  loop.Run([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, kStopAfter);
    const auto start = Clock::now();
    try {
      if (cancel) {
        auto which = co_await (client.AsyncConnect(server, port, constr, asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        // The timer won: the connect was cancelled (it would have raised otherwise).
        if (which.index() == 1) out.code = ErrorCode::Cancelled;
      } else {
        co_await client.AsyncConnect(server, port, constr, asio::use_awaitable);
      }
    } catch (const ClientError& e) {
      out.code = e.Code();
    }
    out.took = Clock::now() - start;
  });
  return out;
}

// The pool's idle connections of one server.
size_t Idle(uint16_t port) { return CSockPool::IdleCount(Key(port)); }

TEST(AsyncConnect, CancelAndDeadlineEndEveryPhase) {
  const bool silentResolver = std::getenv("QUORVEL_NETNS_DNS") != nullptr;
  const int descriptors = quorvel_test::OpenDescriptorCount();
  {
    std::optional<quorvel_test::SilentDns> dns;
    if (silentResolver) dns.emplace();
    SilentPort silent;
    // Every connection answers the information exchange of the Connect that opens it, then
    // stalls on the next frame: the reset of the Connect that takes it from the pool.
    TestServer pooled(std::move(Script().ReadFrame().Reply(5, kInfo).ReadFrame().Stall()));
    TestServer stalling(std::move(Script().ReadFrame().Stall()));
    quorvel_ref::RefServer good;
    Loop loop;
    const std::u16string none = u"[;];AUTHENTICATION=None;TIMEINPOOL=30";

    struct Case {
      const char* phase;
      std::string server;
      uint16_t port;
      std::u16string constr;
      // Run first, when the phase needs a connection in the pool.
      std::function<void()> prepare;
    };
    const auto pool = [&] {
      AsyncClient opener(loop.Io().get_executor(), "QuorvelCSC");
      loop.Run([&]() -> asio::awaitable<void> {
        co_await opener.AsyncConnect("127.0.0.1", pooled.Port(), kNone, asio::use_awaitable);
      });
      opener.Close();
      ASSERT_EQ(Idle(pooled.Port()), 1u);
    };
    std::vector<Case> cases = {
        {"TCP connect", "127.0.0.1", silent.Port(), none, nullptr},
        {"TCP connect within TIMEOUT", "127.0.0.1", silent.Port(), none + u";TIMEOUT=10", nullptr},
        {"reset of a pooled connection", "127.0.0.1", pooled.Port(), kNone, pool},
        {"information exchange", "127.0.0.1", stalling.Port(), none, nullptr},
        {"authentication frame", "127.0.0.1", stalling.Port(),
         u"[;];AUTHENTICATION=External;user=alice;secret=s;TIMEINPOOL=30", nullptr},
    };
    if (silentResolver) {
      cases.push_back({"name lookup", "nowhere.quorvel.test", 4711, none, nullptr});
    } else {
      std::fprintf(stderr, "no namespace resolver: the name lookup phase is not run\n");
    }

    for (const Case& c : cases) {
      for (const bool cancel : {true, false}) {
        SCOPED_TRACE(std::string(c.phase) + (cancel ? ", cancelled" : ", deadline"));
        if (c.prepare) c.prepare();
        AsyncClient client(loop.Io().get_executor(), "QuorvelCSC");
        if (!cancel) client.SetConnectDeadline(kStopAfter);
        const Ended out = Connect(loop, client, c.server, c.port, c.constr, cancel);
        EXPECT_EQ(out.code, cancel ? ErrorCode::Cancelled : ErrorCode::DeadlineExceeded);
        EXPECT_GE(out.took, kStopAfter - 50ms);
        EXPECT_LT(out.took, 2s);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(Idle(c.port), 0u);

        // The same client goes on to a server that answers.
        client.SetConnectDeadline(0ms);
        const Ended next = Connect(loop, client, "127.0.0.1", good.Port(), kNone, false);
        EXPECT_EQ(next.code, std::nullopt);
        EXPECT_TRUE(client.IsConnected());
        client.Close();
        EXPECT_EQ(Idle(good.Port()), 1u);
        DrainPool(good.Port());
      }
    }
  }
  // The abandoned lookups and connects end on their workers (a lookup when the resolver's own
  // time-out of 2 s runs out), their sockets closed.
  const auto until = Clock::now() + 10s;
  while (quorvel_test::OpenDescriptorCount() > descriptors && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(quorvel_test::OpenDescriptorCount(), descriptors);
}

}  // namespace
