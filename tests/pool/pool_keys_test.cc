// The pool's bookkeeping across many keys and within one key's idle records: keys that have
// emptied are dropped in sweeps without losing the keys that still hold records, and an idle
// record that leaves from the middle of its key's records leaves the others findable and
// expirable.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "support/loopback.h"
#include "support/pool_fixture.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;

class PoolKeysTest : public quorvel_test::PoolFixture {};

TEST_F(PoolKeysTest, SweepingEmptiedKeysKeepsTheOthers) {
  const Link link = OpenLink();
  // Records that only ever pass through the pool share one socket; none is left to expire.
  const auto kept = std::make_shared<CSockPoolItem>(link.sock, u"kept-" + Key(), 3600);
  CSockPool::Release(kept);
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    const std::u16string key = u"many-" + std::u16string(n.begin(), n.end()) + u"-" + Key();
    const auto item = std::make_shared<CSockPoolItem>(link.sock, key, 3600);
    CSockPool::Release(item);
    ASSERT_EQ(CSockPool::GetItem(key), item);
    ASSERT_FALSE(CSockPool::HasKey(key));
  }
  EXPECT_EQ(CSockPool::IdleCount(u"kept-" + Key()), 1u);
  EXPECT_EQ(CSockPool::GetItem(u"kept-" + Key()), kept);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
  QuorvelCSC::platform::closesocket(link.sock);
}

TEST_F(PoolKeysTest, ARecordLeavingFromTheMiddleLeavesTheRestInOrder) {
  const Link a = OpenLink();
  const Link b = OpenLink();
  const Link c = OpenLink();
  const auto first = std::make_shared<CSockPoolItem>(a.sock, Key(), 60);
  const auto middle = std::make_shared<CSockPoolItem>(b.sock, Key(), 60);
  const auto last = std::make_shared<CSockPoolItem>(c.sock, Key(), 60);
  CSockPool::Release(first);
  CSockPool::Release(middle);
  CSockPool::Release(last);

  // The middle record expires; the last takes its place among the idle records.
  CSockPool::TimerFunc(middle);
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(b.peer, 10s));
  EXPECT_EQ(CSockPool::IdleCount(Key()), 2u);
  // The moved record must still be known as idle where it now stands, or its expiry would
  // leave it behind with its socket open.
  CSockPool::TimerFunc(last);
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer, 10s));
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);

  EXPECT_EQ(CSockPool::GetItem(Key()), first);
  EXPECT_EQ(CSockPool::GetItem(Key()), nullptr);
  EXPECT_FALSE(CSockPool::HasKey(Key()));
  // The two later expiries are still scheduled (the direct calls above stood in for them);
  // taking the first cancelled its own.
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled + 2);
  QuorvelCSC::platform::closesocket(first->m_Sock);
}

}  // namespace
