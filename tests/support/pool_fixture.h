// A test fixture for tests that park loopback connections in the process-wide pool: a listener
// of the test's own (whose port makes the test's pool key, so tests never see each other's
// records), connections to it with their server-side ends, and checks at the end that no
// descriptor leaked.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "session/connector.h"
#include "support/loopback.h"

namespace quorvel_test {

class PoolFixture : public ::testing::Test {
 protected:
  struct Link {
    QuorvelCSC::SocketHandle sock = 0;
    int peer = -1;  // the server's end, closed by the fixture
  };

  void SetUp() override {
    m_Descriptors = OpenDescriptorCount();
    m_Scheduled = QuorvelCSC::CSockPool::ScheduledCount();
  }

  void TearDown() override {
    for (int fd : m_Peers) CloseFd(fd);
    EXPECT_EQ(OpenDescriptorCount(), m_Descriptors) << "a socket leaked";
  }

  // A new connection to this test's listener.
  Link OpenLink() {
    Link link;
    link.sock = QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"127.0.0.1",
                                            m_Listener.Port(), 0);
    link.peer = m_Listener.Accept();
    EXPECT_GE(link.peer, 0);
    m_Peers.push_back(link.peer);
    return link;
  }

  // This test's pool key: the server and port it connects to.
  std::u16string Key() const {
    const std::string port = std::to_string(m_Listener.Port());
    return u"127.0.0.1:" + std::u16string(port.begin(), port.end());
  }

  Listener m_Listener;
  std::vector<int> m_Peers;
  int m_Descriptors = 0;
  std::size_t m_Scheduled = 0;
};

}  // namespace quorvel_test
