// The pool as an application watches it (quorvel/pool.h): the listener's events for each road a
// pooled connection takes, the statistics, Clear, and all of it under load from several threads.
// Sessions run against the reference server; each test has a server, and so a port, of its own,
// and looks only at the events and keys of that port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/pool.h"
#include "quorvel/text.h"
#include "ref_server.h"

namespace QuorvelCSC {
namespace {

using namespace std::chrono_literals;
using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;

std::u16string Pooled(const std::string& more, int timeInPool = 30) {
  return Utf8ToUtf16("[;];" + more + ";TIMEINPOOL=" + std::to_string(timeInPool) + ";TIMEOUT=5");
}

ArchiveX Request(size_t bytes) {
  ArchiveX ar;
  ar.AddByteArray(std::vector<uint8_t>(bytes, 0x5A));
  ar.Update();
  return ar;
}

// Events of one port as short words, in the order they came.
class Recorder {
 public:
  explicit Recorder(int32_t port) : m_Port(port) {
    ConnectionPool::SetListener([this](const PoolEvent& e) { Record(e); });
  }
  ~Recorder() { ConnectionPool::SetListener(nullptr); }

  std::vector<std::string> Take() {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    return std::exchange(m_Seen, {});
  }
  std::vector<uint64_t> Identities() {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Identities;
  }
  bool WaitFor(const std::string& word, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        for (const std::string& w : m_Seen) {
          if (w == word) return true;
        }
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  void Record(const PoolEvent& e) {
    if (e.Port != m_Port) return;
    // The pool lock is not held here: taking it again would hang.
    (void)ConnectionPool::Statistics();
    static const char* const kKinds[] = {"created", "out", "in", "reset failed", "closed"};
    static const char* const kReasons[] = {"", " expired", " broken", " reset failed", " cleared"};
    std::string word = kKinds[static_cast<int>(e.Kind)];
    if (e.Kind == PoolEventKind::CheckedOut) word += e.Proved ? " reused" : " new";
    word += kReasons[static_cast<int>(e.Reason)];
    EXPECT_EQ(e.Server, u"localhost");
    const std::lock_guard<std::mutex> lock(m_Mutex);
    m_Seen.push_back(word);
    m_Identities.push_back(e.Identity);
  }

  const int32_t m_Port;
  std::mutex m_Mutex;
  std::vector<std::string> m_Seen;
  std::vector<uint64_t> m_Identities;
};

void Session(RefServer& server, const std::u16string& constr, size_t requestBytes = 16) {
  Client client(std::string_view("QuorvelCSC"));
  client.Connect(u"localhost", server.Port(), constr);
  try {
    client.Call(Request(requestBytes), 20);
  } catch (const ClientError&) {
  }
  client.Close();
}

PoolStatistics Delta(const PoolStatistics& a, const PoolStatistics& b) {
  PoolStatistics d;
  d.Created = b.Created - a.Created;
  d.Reused = b.Reused - a.Reused;
  d.Expired = b.Expired - a.Expired;
  d.ClosedBroken = b.ClosedBroken - a.ClosedBroken;
  d.ResetFailures = b.ResetFailures - a.ResetFailures;
  d.Cleared = b.Cleared - a.Cleared;
  return d;
}

TEST(PoolEventsTest, EachRoadOfAConnectionInOrderAndCounted) {
  RefServerOptions options;
  options.maxPayload = 4096;  // a larger request ends the connection: a broken session
  RefServer server(options);
  const std::u16string anonymous = Pooled("ANONYMOUS=True");
  Recorder events(server.Port());
  const PoolStatistics before = ConnectionPool::Statistics();
  using Words = std::vector<std::string>;

  Session(server, anonymous);
  EXPECT_EQ(events.Take(), (Words{"created", "out new", "in"}));
  Session(server, anonymous);
  EXPECT_EQ(events.Take(), (Words{"out reused", "in"}));
  server.FailResets(1);
  Session(server, anonymous);
  EXPECT_EQ(events.Take(),
            (Words{"reset failed", "closed reset failed", "created", "out new", "in"}));
  EXPECT_EQ(ConnectionPool::Clear(u"localhost", server.Port()), 1u);
  EXPECT_EQ(events.Take(), (Words{"closed cleared"}));
  // The stream of a call the server cut off is out of step: closed, not checked in.
  Session(server, anonymous, 8192);
  EXPECT_EQ(events.Take(), (Words{"created", "out new", "closed broken"}));
  // A time in pool below 0 is due at once.
  Session(server, Pooled("ANONYMOUS=True", -1));
  ASSERT_TRUE(events.WaitFor("closed expired"));
  EXPECT_EQ(events.Take(), (Words{"created", "out new", "in", "closed expired"}));

  for (const uint64_t identity : events.Identities()) {
    EXPECT_EQ(identity, events.Identities().front());
    EXPECT_NE(identity, 0u);
  }
  const PoolStatistics d = Delta(before, ConnectionPool::Statistics());
  EXPECT_EQ(d.Created, 4u);
  EXPECT_EQ(d.Reused, 1u);
  EXPECT_EQ(d.ResetFailures, 1u);
  EXPECT_EQ(d.Cleared, 1u);
  EXPECT_EQ(d.ClosedBroken, 1u);
  EXPECT_EQ(d.Expired, 1u);
}

TEST(PoolEventsTest, StatisticsAndClearNameServerPortAndIdentityOnly) {
  RefServer server;
  const int32_t port = server.Port();
  // A listener that raises changes nothing for the sessions.
  ConnectionPool::SetListener([](const PoolEvent&) { throw std::runtime_error("listener"); });
  const std::u16string constrs[] = {
      Pooled("ANONYMOUS=True"), Pooled("AUTHENTICATION=External;USER=carol;TOKEN=t1"),
      Pooled("AUTHENTICATION=External;USER=carol;TOKEN=t2"), Pooled("AUTHENTICATION=None")};
  for (const std::u16string& c : constrs) Session(server, c);
  // Reused: still one idle connection for its identity. External credentials are a secret and
  // choose no identity, so the second External session took the first one's connection too.
  Session(server, constrs[0]);
  ConnectionPool::SetListener(nullptr);

  std::vector<PoolKeyStatistics> mine;
  for (const PoolKeyStatistics& k : ConnectionPool::Statistics().Keys) {
    if (k.Port == port) mine.push_back(k);
  }
  ASSERT_EQ(mine.size(), 3u);
  std::vector<uint64_t> identities;
  for (const PoolKeyStatistics& k : mine) {
    EXPECT_EQ(k.Server, u"localhost");
    EXPECT_EQ(k.Idle, 1u);
    identities.push_back(k.Identity);
  }
  std::sort(identities.begin(), identities.end());
  EXPECT_EQ(identities.front(), 0u) << "AUTHENTICATION=None has no identity";
  EXPECT_EQ(std::unique(identities.begin(), identities.end()), identities.end())
      << "two identities share a number";

  // Clear by server and port as the sessions wrote them, exactly.
  EXPECT_EQ(ConnectionPool::Clear(u"127.0.0.1", port), 0u);
  EXPECT_EQ(ConnectionPool::Clear("localhost", port + 1), 0u);
  EXPECT_EQ(ConnectionPool::Clear("localhost", port), 3u);
  EXPECT_TRUE(server.WaitForOpen(0, 5s)) << "Clear left connections open";
  for (const PoolKeyStatistics& k : ConnectionPool::Statistics().Keys) EXPECT_NE(k.Port, port);
}

// A listener that keeps a gauge of idle connections, and dawdles on every check-in so that the
// timer thread (a time in pool below 0 expires a connection at once), Clear and the other
// sessions get every chance to act on the connection meanwhile. Whichever thread runs first, the
// gauge never goes below zero, and it ends at zero.
TEST(PoolEventsTest, OneConnectionsEventsComeInOrderWhicheverThreadRunsFirst) {
  RefServer server;
  const int32_t port = server.Port();
  std::atomic<int> idle{0};
  std::atomic<int> lowest{0};
  ConnectionPool::SetListener([&idle, &lowest, port](const PoolEvent& e) {
    if (e.Port != port) return;
    int change = 0;
    if (e.Kind == PoolEventKind::CheckedIn) {
      std::this_thread::sleep_for(2ms);
      change = 1;
    } else if ((e.Kind == PoolEventKind::CheckedOut && e.Proved) ||
               e.Kind == PoolEventKind::ResetFailed ||
               (e.Kind == PoolEventKind::Closed &&
                (e.Reason == PoolCloseReason::Expired || e.Reason == PoolCloseReason::Cleared))) {
      change = -1;
    }
    const int now = idle.fetch_add(change) + change;
    int low = lowest.load();
    while (now < low && !lowest.compare_exchange_weak(low, now)) {
    }
  });
  std::atomic<bool> done{false};
  std::thread clearer([&] {
    while (!done) {
      ConnectionPool::Clear(u"localhost", port);
      std::this_thread::sleep_for(3ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&server, t] {
      for (int i = 0; i < 15; ++i) Session(server, Pooled("ANONYMOUS=True", (i + t) % 2 ? 30 : -1));
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  clearer.join();
  ConnectionPool::Clear(u"localhost", port);
  // An expiry taken out just before the Clear may still be on its way to the listener.
  for (int i = 0; i < 500 && idle.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  ConnectionPool::SetListener(nullptr);
  EXPECT_EQ(lowest.load(), 0) << "an event of a connection came before its check-in";
  EXPECT_EQ(idle.load(), 0);
}

// Eight threads run pooled sessions while a listener counts, another thread takes statistics and
// clears, and the listener is replaced now and then; in the end every connection created has
// been closed and every check-out is either new or reused.
TEST(PoolEventsTest, EightThreadsWhileAListenerCounts) {
  RefServer server;
  const int32_t port = server.Port();
  struct Counts {
    std::atomic<int> created{0}, out{0}, reused{0}, in{0}, closed{0};
  } counts;
  const PoolListener count = [&counts, port](const PoolEvent& e) {
    if (e.Port != port) return;
    switch (e.Kind) {
      case PoolEventKind::Created:
        ++counts.created;
        break;
      case PoolEventKind::CheckedOut:
        ++counts.out;
        if (e.Proved) ++counts.reused;
        break;
      case PoolEventKind::CheckedIn:
        ++counts.in;
        break;
      case PoolEventKind::Closed:
        ++counts.closed;
        break;
      case PoolEventKind::ResetFailed:
        break;
    }
  };
  ConnectionPool::SetListener(count);
  constexpr int kThreads = 8;
  constexpr int kSessions = 40;
  std::atomic<bool> done{false};
  std::thread meddler([&] {
    while (!done) {
      (void)ConnectionPool::Statistics();
      ConnectionPool::Clear(u"localhost", port);
      ConnectionPool::SetListener(count);  // the same counts, a new listener object
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server] {
      for (int i = 0; i < kSessions; ++i) Session(server, Pooled("ANONYMOUS=True"));
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  meddler.join();
  ConnectionPool::Clear(u"localhost", port);
  ConnectionPool::SetListener(nullptr);

  EXPECT_EQ(counts.out.load(), kThreads * kSessions);
  EXPECT_EQ(counts.in.load(), kThreads * kSessions);
  EXPECT_EQ(counts.created.load() + counts.reused.load(), counts.out.load());
  EXPECT_EQ(counts.closed.load(), counts.created.load());
  EXPECT_TRUE(server.WaitForOpen(0, 5s));
}

}  // namespace
}  // namespace QuorvelCSC
