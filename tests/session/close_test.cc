// Closing a session: Close, Dispose and destruction, with pooling off and on, over real loopback
// connections. A connected Client is made by hand: a connector socket and the members that
// Connect would set.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/client.h"
#include "session/client_access.h"
#include "session/connector.h"
#include "support/loopback.h"
#include "support/pool_fixture.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;
using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;
using QuorvelCSC::SocketHandle;

using quorvel_test::PeerIsOpen;

class CloseTest : public quorvel_test::PoolFixture {
 protected:
  using Connection = Link;

  // Makes `client` a session over a new connection, without pooling.
  Connection Connect(Client& client) {
    const Connection c = OpenLink();
    ClientAccess::Sock(client) = c.sock;
    return c;
  }

  // The same with pooling on, the connection held by a record of this test's key whose own time
  // in pool is `recordTimeInPool`.
  Connection ConnectPooled(Client& client, int32_t timeInPool, int32_t recordTimeInPool) {
    const Connection c = Connect(client);
    ClientAccess::TimeInPool(client) = timeInPool;
    ClientAccess::SockPoolItem(client) =
        std::make_shared<CSockPoolItem>(c.sock, Key(), recordTimeInPool);
    return c;
  }

  // Takes this test's idle records back and closes them.
  void DrainPool() {
    while (const auto item = CSockPool::GetItem(Key())) {
      QuorvelCSC::platform::closesocket(item->m_Sock);
    }
  }
};

TEST_F(CloseTest, CloseOfANeverConnectedClientDoesNothing) {
  Client client(u"QuorvelCSC");
  client.Close();
  client.Close();
  EXPECT_EQ(ClientAccess::Sock(client), 0u);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
}

TEST_F(CloseTest, PoolingOffClosesTheConnectionOnce) {
  Client client(u"QuorvelCSC");
  const Connection first = Connect(client);
  client.Close();
  EXPECT_EQ(ClientAccess::Sock(client), 0u);
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(first.peer));

  // A new socket is likely to get the number just freed; a second Close must not close it.
  const Connection other = OpenLink();
  client.Close();
  EXPECT_TRUE(PeerIsOpen(other.peer));
  QuorvelCSC::platform::closesocket(other.sock);
}

TEST_F(CloseTest, PoolingOnKeepsTheConnectionIdleForTheRecordsOwnTime) {
  Client client(u"QuorvelCSC");
  // The session's own setting is 1 s; the record was made with 60 s, and that is what counts.
  const Connection c = ConnectPooled(client, 1, 60);
  const std::shared_ptr<CSockPoolItem> record = ClientAccess::SockPoolItem(client);
  client.Close();
  EXPECT_EQ(ClientAccess::Sock(client), 0u);
  EXPECT_EQ(ClientAccess::SockPoolItem(client), nullptr);  // the record is the pool's now
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);

  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(PeerIsOpen(c.peer));
  EXPECT_EQ(CSockPool::GetItem(Key()), record);
  client.Close();  // closed already: hands nothing back a second time
  EXPECT_FALSE(CSockPool::HasKey(Key()));
  QuorvelCSC::platform::closesocket(record->m_Sock);
}

// With pooling on but no record of the connection (a Connect that failed before it had one),
// the connection is closed rather than leaked, and no foreign record is handed to the pool.
TEST_F(CloseTest, PoolingOnWithoutARecordOfTheConnectionClosesIt) {
  {
    Client client(u"QuorvelCSC");
    const Connection c = Connect(client);
    ClientAccess::TimeInPool(client) = 30;
    client.Close();
    EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer));
  }
  {
    Client client(u"QuorvelCSC");
    const Connection stale = OpenLink();
    const Connection c = Connect(client);
    ClientAccess::TimeInPool(client) = 30;
    ClientAccess::SockPoolItem(client) = std::make_shared<CSockPoolItem>(stale.sock, Key(), 30);
    client.Close();
    EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer));
    EXPECT_TRUE(PeerIsOpen(stale.peer));
    EXPECT_FALSE(CSockPool::HasKey(Key()));
    QuorvelCSC::platform::closesocket(stale.sock);
  }
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled);
}

TEST_F(CloseTest, DisposeThenDestructionClosesOnce) {
  Connection other;
  {
    Client client(u"QuorvelCSC");
    const Connection c = Connect(client);
    client.Dispose();
    EXPECT_TRUE(ClientAccess::Disposed(client));
    EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer));
    other = OpenLink();  // likely the number just freed
  }
  EXPECT_TRUE(PeerIsOpen(other.peer));
  QuorvelCSC::platform::closesocket(other.sock);

  {
    Client client(u"QuorvelCSC");
    ConnectPooled(client, 30, 30);
    client.Dispose();
  }
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);
  EXPECT_EQ(CSockPool::ScheduledCount(), m_Scheduled + 1);
  DrainPool();
}

TEST_F(CloseTest, DestructionClosesAnOpenSession) {
  Connection c;
  {
    Client client(u"QuorvelCSC");
    c = Connect(client);
  }
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer));

  {
    Client client(u"QuorvelCSC");
    c = ConnectPooled(client, 30, 30);
  }
  EXPECT_EQ(CSockPool::IdleCount(Key()), 1u);
  EXPECT_TRUE(PeerIsOpen(c.peer));
  DrainPool();

  // A Client connected again after Dispose still closes its connection when destroyed.
  {
    Client client(u"QuorvelCSC");
    client.Dispose();
    c = Connect(client);
  }
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(c.peer));
}

}  // namespace
