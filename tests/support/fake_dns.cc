#include "support/fake_dns.h"

#include <stdexcept>

#include "support/net.h"

namespace quorvel_test {

namespace {

int BindPort53() {
  const int fd = net::UdpSocket();
  if (fd < 0 || !net::BindLoopback(fd, 53)) {
    net::Close(fd);
    throw std::runtime_error("cannot bind 127.0.0.1:53");
  }
  return fd;
}

}  // namespace

FakeDns::FakeDns() {
  m_Fd = BindPort53();
  m_Thread = std::thread([this] {
    unsigned char msg[512];
    while (!m_Stop.load()) {
      if (net::WaitReadable(m_Fd, 50) <= 0) continue;
      net::Endpoint from;
      const long n = net::RecvFrom(m_Fd, msg, sizeof msg, from);
      if (n < 12) continue;
      ++m_Queries;
      // Same id and question; a response with recursion available and rcode 3 (NXDOMAIN), no
      // answer, authority or additional records.
      msg[2] = 0x81;
      msg[3] = 0x83;
      for (int i = 6; i < 12; ++i) msg[i] = 0;
      net::SendTo(m_Fd, msg, static_cast<size_t>(n), from);
    }
  });
}

FakeDns::~FakeDns() {
  m_Stop.store(true);
  m_Thread.join();
  net::Close(m_Fd);
}

// The queries wait in the socket's queue, unread, until it is closed.
SilentDns::SilentDns() : m_Fd(BindPort53()) {}

SilentDns::~SilentDns() { net::Close(m_Fd); }

}  // namespace quorvel_test
