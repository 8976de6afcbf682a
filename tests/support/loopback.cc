#include "support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace quorvel_test {

int OpenDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

Listener::Listener(int backlog, uint16_t port) {
  m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_Fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(m_Fd, backlog) != 0) {
    ::close(m_Fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&sa), &len);
  m_Port = ntohs(sa.sin_port);
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
}

int Listener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{m_Fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
}

SilentPort::SilentPort() {
  // Fill the single queue place; on some kernels a backlog of 0 holds one connection, on others
  // a few, so keep connecting until attempts stop completing.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(Port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    m_Fillers.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) break;  // this one is left unanswered: the queue is full
  }
}

SilentPort::~SilentPort() {
  for (int fd : m_Fillers) ::close(fd);
}

uint16_t ClosedPort() {
  Listener l;
  const uint16_t port = l.Port();
  l.Close();
  return port;
}

bool PeerClosesWithoutData(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace quorvel_test
