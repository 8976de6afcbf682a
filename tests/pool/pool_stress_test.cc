// Many threads take and release pooled connections under a few keys while expiries of a second
// or less keep firing on the pool's timer thread. Run under ThreadSanitizer as well. A held
// connection must never be closed by the pool, nothing may be refused, and at the end every
// socket is closed and the pool holds nothing of this test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/client_error.h"
#include "session/connector.h"
#include "support/loopback.h"
#include "support/net.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;
using QuorvelCSC::SocketHandle;
using Clock = std::chrono::steady_clock;

// The local port of a descriptor, or 0 when it is not an open socket.
uint16_t LocalPort(SocketHandle sock) {
  return quorvel_test::net::LocalPort(static_cast<int>(sock));
}

// A record that remembers which connection it was made for, so that a holder can tell that its
// socket is still that connection (not closed, and not a reused descriptor number).
struct TrackedItem : CSockPoolItem {
  TrackedItem(SocketHandle sock, std::u16string con, int32_t timeinpool)
      : CSockPoolItem(sock, std::move(con), timeinpool), m_Port(LocalPort(sock)) {}
  const uint16_t m_Port;
};

bool StillItsConnection(const std::shared_ptr<CSockPoolItem>& item) {
  const uint16_t port = LocalPort(item->m_Sock);
  return port != 0 && port == static_cast<const TrackedItem&>(*item).m_Port;
}

TEST(PoolStress, TakeAndReleaseWhileExpiriesFire) {
  constexpr int kThreads = 8;
  constexpr int kMaxRecords = 1000;
  constexpr auto kRunFor = 2s;
  const std::u16string keys[] = {u"stress-a:1", u"stress-b:1", u"stress-c:1"};
  const int descriptorsAtStart = quorvel_test::OpenDescriptorCount();
  const std::size_t scheduledAtStart = CSockPool::ScheduledCount();

  std::atomic<int> created{0};
  std::atomic<int> takes{0};
  std::atomic<int> closedByTaker{0};
  std::atomic<int> notItsConnection{0};
  std::atomic<int> refused{0};
  std::atomic<int> connectFailed{0};
  {
    quorvel_test::Listener listener(256);
    std::atomic<bool> stop{false};
    // The peers are not needed: accepting and closing at once keeps the backlog free.
    std::thread acceptor([&] {
      while (!stop.load()) quorvel_test::CloseFd(listener.Accept(20ms));
    });

    const auto deadline = Clock::now() + kRunFor;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand rng(static_cast<unsigned>(t) + 1);
        while (Clock::now() < deadline) {
          const std::u16string& key = keys[rng() % 3];
          std::shared_ptr<CSockPoolItem> item = CSockPool::GetItem(key);
          if (item) {
            ++takes;
            if (!StillItsConnection(item)) ++notItsConnection;
          } else if (created.fetch_add(1) < kMaxRecords) {
            SocketHandle sock = 0;
            try {
              sock = QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"127.0.0.1",
                                                 listener.Port(), 0);
            } catch (const QuorvelCSC::ClientError&) {
              // A new socket closed under its creator's hands shows here.
              ++connectFailed;
              continue;
            }
            // Mostly one second; some are due at once.
            const int32_t timeInPool = rng() % 4 == 0 ? -1 : 1;
            item = std::make_shared<TrackedItem>(sock, key, timeInPool);
          } else {
            std::this_thread::yield();
            continue;
          }
          std::this_thread::yield();  // hold it for a moment
          if (!StillItsConnection(item)) ++notItsConnection;
          if (rng() % 50 == 0) {
            // The taker owns what it took and may drop it.
            QuorvelCSC::platform::closesocket(item->m_Sock);
            ++closedByTaker;
            continue;
          }
          try {
            CSockPool::Release(std::move(item));
          } catch (const QuorvelCSC::ClientError&) {
            ++refused;
          }
        }
      });
    }
    for (auto& th : threads) th.join();

    // Take back whatever is still idle; expiries already under way find nothing to close.
    int drained = 0;
    for (const auto& key : keys) {
      while (const auto item = CSockPool::GetItem(key)) {
        if (!StillItsConnection(item)) ++notItsConnection;
        QuorvelCSC::platform::closesocket(item->m_Sock);
        ++drained;
      }
      EXPECT_FALSE(CSockPool::HasKey(key));
    }
    EXPECT_EQ(CSockPool::ScheduledCount(), scheduledAtStart);
    stop.store(true);
    acceptor.join();

    const int records = std::min(created.load(), kMaxRecords) - connectFailed.load();
    const int expired = records - closedByTaker.load() - drained;
    RecordProperty("records", records);
    RecordProperty("takes", takes.load());
    RecordProperty("expired", expired);
    EXPECT_GT(takes.load(), 0);
    EXPECT_GT(expired, 0) << "no expiry fired during the run";
  }
  EXPECT_EQ(notItsConnection.load(), 0) << "a held connection was closed by the pool";
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(connectFailed.load(), 0);
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), descriptorsAtStart) << "a socket leaked";
}

}  // namespace
