// Work that no wait can end, run on a worker thread within the operation's limits: the wait
// itself (a piece of work that blocks until the test lets it go), and a blocking Connect whose
// Kerberos credentials wait on a KDC that never answers. At the deadline, on Cancel and on a
// stop the Connect ends at once, the Client is closed and connects again, and the connection
// left with the worker is shut down at once and closed, never pooled, when the worker is done.
// Run under ThreadSanitizer too; the wait's tests on Windows as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "quorvel/pool.h"
#include "quorvel/text.h"
#include "session/off_thread.h"
#include "session/operation.h"
#include "session/session.h"
#ifndef _WIN32
#include "support/stalling_kdc.h"
#include "support/test_server.h"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;
using QuorvelCSC::Operation;

// How an operation is ended from outside while it waits.
enum class End { Deadline, Cancel, Stop };

struct Ending {
  const char* what;
  End end;
  ErrorCode code;
};
constexpr Ending kEndings[] = {
    {"deadline", End::Deadline, ErrorCode::DeadlineExceeded},
    {"cancel", End::Cancel, ErrorCode::Cancelled},
    {"stop", End::Stop, ErrorCode::Cancelled},
};

// Ends `run`'s operation as `end` says, 300 ms after it starts (the deadline is set by the
// caller): a Cancel again every 20 ms until `run` returns, so that Cancels race its end too; a
// stop once.
void EndFromOutside(End end, const std::function<void()>& cancel, std::stop_source& stop,
                    const std::function<void()>& run) {
  std::atomic<bool> done{false};
  std::thread outside([&] {
    if (end == End::Deadline) return;
    std::this_thread::sleep_for(300ms);
    if (end == End::Stop) {
      stop.request_stop();
      return;
    }
    while (!done.load()) {
      cancel();
      std::this_thread::sleep_for(20ms);
    }
  });
  run();
  done.store(true);
  outside.join();
}

std::optional<ErrorCode> CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e.Code();
  }
  return std::nullopt;
}

// Work that blocks until released, and says when it has run and when its captures are gone.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> ran{false};
};

TEST(RunOffThread, WorkThatFinishesInTimeIsLetGoBeforeTheWaitReturns) {
  QuorvelCSC::detail::OperationState state;
  Operation op(state, 5s, 0);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::thread::id ranOn;
  EXPECT_TRUE(QuorvelCSC::RunOffThread(
      op, [held = std::move(held), &ranOn] { ranOn = std::this_thread::get_id(); }));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(watch.expired()) << "the work's captures outlived the wait";
  op.Finish();
}

// The wait ends promptly at the deadline, on Cancel and on a stop, while the work goes on; the
// work then runs to its end on the worker and lets go of what it holds there.
TEST(RunOffThread, AWaitEndsAtTheDeadlineOrACancelWhileTheWorkGoesOn) {
  for (const Ending& e : kEndings) {
    SCOPED_TRACE(e.what);
    QuorvelCSC::detail::OperationState state;
    std::stop_source stop;
    const std::stop_token token = stop.get_token();
    auto gate = std::make_shared<Gate>();
    std::weak_ptr<Gate> watch = gate;
    bool finished = true;
    Clock::duration took{};
    EndFromOutside(
        e.end, [&] { QuorvelCSC::CancelOperation(state); }, stop,
        [&] {
          Operation op(state, e.end == End::Deadline ? 300ms : 0ms, 0, &token);
          const auto start = Clock::now();
          finished = QuorvelCSC::RunOffThread(op, [gate] {
            gate->released.wait();
            gate->ran = true;
          });
          took = Clock::now() - start;
          const std::optional<ErrorCode> code =
              CodeOf([&] { Operation::RaiseAbandoned(op.Cancelled()); });
          EXPECT_EQ(code, e.code);
        });
    EXPECT_FALSE(finished);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 800ms);
    EXPECT_FALSE(gate->ran.load());
    gate->release.set_value();
    gate.reset();
    const auto until = Clock::now() + 10s;
    while (!watch.expired() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watch.expired()) << "the abandoned work never let go of what it held";
  }
}

#ifndef _WIN32
using quorvel_test::Bytes;
using quorvel_test::FrameBytes;
using quorvel_test::Script;
using quorvel_test::StallingKdc;
using quorvel_test::StallingKdcEnvironment;
using quorvel_test::TestServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::ConnectionPool;
using QuorvelCSC::PoolCloseReason;
using QuorvelCSC::PoolEvent;
using QuorvelCSC::PoolEventKind;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StallingKdcEnvironment);

constexpr int8_t kEcho = 42;

using quorvel_test::Text;

// The pool's events for one port, as the listener saw them.
class PoolWatch {
 public:
  explicit PoolWatch(int32_t port) : m_Port(port) {
    ConnectionPool::SetListener([this](const PoolEvent& e) {
      if (e.Port != m_Port) return;
      const std::lock_guard<std::mutex> lock(m_Mutex);
      m_Events.push_back({e.Kind, e.Reason});
    });
  }
  ~PoolWatch() { ConnectionPool::SetListener(nullptr); }
  size_t Count(PoolEventKind kind, PoolCloseReason reason = PoolCloseReason::None) const {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto& [k, r] : m_Events) n += k == kind && r == reason ? 1 : 0;
    return n;
  }

 private:
  int32_t m_Port;
  mutable std::mutex m_Mutex;
  std::vector<std::pair<PoolEventKind, PoolCloseReason>> m_Events;
};

// The Kerberos library waits about half a minute for the stalling KDC, inside one call. The
// Connect does not: it ends at its deadline, Cancel or stop. Each connection to the server is
// shut down at once (the server sees its end), and when the Kerberos library has given up on the
// worker it is closed as broken, never checked in to the pool, though the session pools.
TEST(OffThreadConnect, AStalledKerberosLoginEndsAtTheDeadlineCancelOrStop) {
  TestServer stalled(std::move(Script().ExpectClose()));
  const Bytes echo = FrameBytes(kEcho, Text(u"ok").GetBytes());
  TestServer good(
      std::move(Script().ReadFrame().Reply(5, quorvel_test::kVersion5Info).AnswerEveryFrame(echo)));
  PoolWatch pool(stalled.Port());
  const std::u16string constr =
      QuorvelCSC::Utf8ToUtf16(StallingKdc::ConnectionString() + ";TIMEINPOOL=30");
  size_t conn = 0;
  for (const Ending& e : kEndings) {
    SCOPED_TRACE(e.what);
    Client client(std::string_view("QuorvelCSC"));
    client.SetConnectDeadline(e.end == End::Deadline ? 2s : 20s);
    std::stop_source stop;
    std::optional<ErrorCode> code;
    Clock::duration took{};
    EndFromOutside(
        e.end, [&] { client.Cancel(); }, stop,
        [&] {
          const auto start = Clock::now();
          code = CodeOf(
              [&] { client.Connect(u"127.0.0.1", stalled.Port(), constr, stop.get_token()); });
          took = Clock::now() - start;
        });
    EXPECT_EQ(code, e.code);
    if (e.end == End::Deadline) {
      EXPECT_GE(took, 1990ms);
      EXPECT_LT(took, 2500ms);
    } else {
      EXPECT_GE(took, 290ms);
      EXPECT_LT(took, 1s);
    }
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(stalled.WaitScriptDone(conn, 2s)) << "the abandoned connection was left open";
    EXPECT_TRUE(stalled.PeerClosed(conn));
    ++conn;
    // The same Client connects again, with the settings it had, and works.
    client.Connect(u"127.0.0.1", good.Port(), u"[;];AUTHENTICATION=None;TIMEINPOOL=0");
    EXPECT_EQ(client.Call(Text(u"hello"), kEcho)->GetString(), u"ok");
    EXPECT_EQ(client.ConnectDeadline(), e.end == End::Deadline ? 2s : 20s);
    client.Close();
  }
  EXPECT_EQ(pool.Count(PoolEventKind::Created), std::size(kEndings));
  // The workers end when the Kerberos library gives up, on its own schedule.
  const auto until = Clock::now() + std::chrono::seconds(StallingKdc::kStallSeconds + 20);
  while (pool.Count(PoolEventKind::Closed, PoolCloseReason::Broken) < std::size(kEndings) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pool.Count(PoolEventKind::Closed, PoolCloseReason::Broken), std::size(kEndings));
  EXPECT_EQ(pool.Count(PoolEventKind::CheckedIn), 0u);
  EXPECT_EQ(ConnectionPool::Statistics().Keys.size(), 0u);
}
#endif

}  // namespace
