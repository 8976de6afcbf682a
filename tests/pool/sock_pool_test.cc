// The process-wide socket pool with real loopback connections. Each test files its records under
// a key of its own (its listener's port), so tests do not see each other's records; counts of
// scheduled expiries are compared with the count at the start of the test.
#include "pool/sock_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "quorvel/client_error.h"
#include "session/connector.h"
#include "support/loopback.h"
#include "support/pool_fixture.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;
using QuorvelCSC::SocketHandle;
using Clock = std::chrono::steady_clock;

using quorvel_test::PeerIsOpen;

class SockPoolTest : public quorvel_test::PoolFixture {
 protected:
  struct Connection {
    std::shared_ptr<CSockPoolItem> item;
    int peer = -1;
  };

  // A new loopback connection wrapped in a record of `key` (by default this test's key).
  Connection Connect(int32_t timeInPool, std::u16string key = {}) {
    const Link link = OpenLink();
    return {std::make_shared<CSockPoolItem>(link.sock, key.empty() ? Key() : std::move(key),
                                            timeInPool),
            link.peer};
  }

  // Waits for the peer to see the connection closed; gives the time from `since` to then.
  static std::chrono::milliseconds WaitForClose(int peer, Clock::time_point since) {
    EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(peer, 10s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  }
};

TEST_F(SockPoolTest, UnknownKeyGivesNone) {
  EXPECT_EQ(CSockPool::GetItem(Key()), nullptr);
  EXPECT_FALSE(CSockPool::HasKey(Key()));
}

TEST_F(SockPoolTest, TakesBackTheSameRecordAndNeverClosesItLater) {
  const Connection c = Connect(1);
  CSockPool::Release(c.item);
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled + 1);

  const auto taken = CSockPool::GetItem(Key());
  EXPECT_EQ(taken, c.item);
  EXPECT_FALSE(CSockPool::HasKey(Key()));
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);  // the expiry is cancelled

  std::this_thread::sleep_for(1300ms);  // past the record's time in pool
  EXPECT_TRUE(PeerIsOpen(c.peer));
  QuorvelCSC::platform::closesocket(taken->m_Sock);
}

TEST_F(SockPoolTest, TwoRecordsUnderOneKey) {
  const Connection a = Connect(60);
  const Connection b = Connect(60);
  CSockPool::Release(a.item);
  CSockPool::Release(b.item);
  EXPECT_EQ(CSockPool::IdleCount(Key()), 2u);

  std::set<std::shared_ptr<CSockPoolItem>> taken;
  taken.insert(CSockPool::GetItem(Key()));
  taken.insert(CSockPool::GetItem(Key()));
  EXPECT_EQ(taken, (std::set<std::shared_ptr<CSockPoolItem>>{a.item, b.item}));
  EXPECT_EQ(CSockPool::GetItem(Key()), nullptr);
  EXPECT_FALSE(CSockPool::HasKey(Key()));
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
  for (const auto& item : taken) QuorvelCSC::platform::closesocket(item->m_Sock);
}

TEST_F(SockPoolTest, KeysDifferingInLetterCaseAreDifferentKeys) {
  const std::u16string key = u"Host-" + Key();
  const Connection c = Connect(60, key);
  CSockPool::Release(c.item);
  EXPECT_EQ(CSockPool::GetItem(u"host-" + Key()), nullptr);
  EXPECT_EQ(CSockPool::GetItem(u"HOST-" + Key()), nullptr);
  EXPECT_EQ(CSockPool::GetItem(key), c.item);
  QuorvelCSC::platform::closesocket(c.item->m_Sock);
}

TEST_F(SockPoolTest, AnIdleRecordIsClosedAtItsTime) {
  const Connection c = Connect(1);
  const auto released = Clock::now();
  CSockPool::Release(c.item);
  EXPECT_TRUE(PeerIsOpen(c.peer));
  EXPECT_GE(WaitForClose(c.peer, released), 1000ms);
  EXPECT_FALSE(CSockPool::HasKey(Key()));
  EXPECT_EQ(CSockPool::GetItem(Key()), nullptr);
}

TEST_F(SockPoolTest, ReleaseAgainRestartsTheExpiry) {
  const Connection c = Connect(2);
  CSockPool::Release(c.item);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(CSockPool::GetItem(Key()), c.item);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
  const auto again = Clock::now();
  CSockPool::Release(c.item);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled + 1);
  // Had the first expiry survived, the close would come 1.7 s after the second release.
  EXPECT_GE(WaitForClose(c.peer, again), 2000ms);
}

TEST_F(SockPoolTest, NegativeTimeInPoolIsDueAtOnce) {
  const Connection c = Connect(-5);
  CSockPool::Release(c.item);
  WaitForClose(c.peer, Clock::now());
  EXPECT_FALSE(CSockPool::HasKey(Key()));
}

TEST_F(SockPoolTest, SecondReleaseIsRefusedAndChangesNothing) {
  const Connection c = Connect(60);
  CSockPool::Release(c.item);
  try {
    CSockPool::Release(c.item);
    ADD_FAILURE() << "a second release was accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Source(), u"QuorvelCSC");
  }
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled + 1);
  EXPECT_EQ(CSockPool::GetItem(Key()), c.item);
  EXPECT_EQ(CSockPool::GetItem(Key()), nullptr);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
  QuorvelCSC::platform::closesocket(c.item->m_Sock);
}

// The timer thread may have taken an expiry out just before a client takes the record: the late
// expiry must leave a held record alone, and closes it only if it is idle again by then.
TEST_F(SockPoolTest, LateExpiryClosesOnlyAnIdleRecord) {
  const Connection c = Connect(1);
  CSockPool::Release(c.item);
  ASSERT_EQ(CSockPool::GetItem(Key()), c.item);
  CSockPool::TimerFunc(c.item);
  EXPECT_TRUE(PeerIsOpen(c.peer));

  CSockPool::Release(c.item);
  CSockPool::TimerFunc(c.item);
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer, 10s));
  EXPECT_FALSE(CSockPool::HasKey(Key()));
  // The newer expiry still fires later and finds nothing to close.
  const auto deadline = Clock::now() + 10s;
  while (CSockPool::ScheduledCount() != m_Scheduled && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
}

// The pool and its timer thread are never torn down: a process that exits with connections
// idle, and with expiries firing as it goes, ends at once and cleanly.
TEST_F(SockPoolTest, ExitWithThePoolInUseEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 20; ++i) CSockPool::Release(Connect(i % 2 == 0 ? -1 : 60).item);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
