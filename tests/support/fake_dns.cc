#include "support/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvel_test {

FakeDns::FakeDns() {
  m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (m_Fd < 0 || ::bind(m_Fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (m_Fd >= 0) ::close(m_Fd);
    throw std::runtime_error("cannot bind 127.0.0.1:53");
  }
  m_Thread = std::thread([this] {
    unsigned char msg[512];
    while (!m_Stop.load()) {
      pollfd p{m_Fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(m_Fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++m_Queries;
      // Same id and question; a response with recursion available and rcode 3 (NXDOMAIN), no
      // answer, authority or additional records.
      msg[2] = 0x81;
      msg[3] = 0x83;
      for (int i = 6; i < 12; ++i) msg[i] = 0;
      ::sendto(m_Fd, msg, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

FakeDns::~FakeDns() {
  m_Stop.store(true);
  m_Thread.join();
  ::close(m_Fd);
}

}  // namespace quorvel_test
