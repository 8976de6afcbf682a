#include "support/loopback.h"

#ifndef _WIN32
#include <dirent.h>
#endif

#include <stdexcept>
#include <thread>

#include "support/net.h"

namespace quorvel_test {

#ifdef _WIN32
// Windows lists no descriptor table; the open sockets are counted instead, by asking each handle
// value a socket of this process can have whether it is one. Handles are multiples of 4, given
// out lowest first, so the first few thousand values hold every socket a test makes.
int OpenDescriptorCount() {
  constexpr int kHandleValues = 16384;
  int n = 0;
  for (int h = 4; h < kHandleValues; h += 4) {
    if (net::IsSocket(h)) ++n;
  }
  return n;
}
#else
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
#endif

Listener::Listener(int backlog, uint16_t port, const char* address) {
  m_Fd = net::TcpSocketFor(address);
  if (m_Fd < 0) throw std::runtime_error("socket");
  net::SetReuseAddress(m_Fd);
  if (!net::Bind(m_Fd, address, port) || !net::Listen(m_Fd, backlog)) {
    net::Close(m_Fd);
    throw std::runtime_error("bind/listen");
  }
  m_Port = net::LocalPort(m_Fd);
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  net::Close(m_Fd);
  m_Fd = -1;
}

int Listener::Accept(std::chrono::milliseconds timeout) {
  if (net::WaitReadable(m_Fd, static_cast<int>(timeout.count())) <= 0) return -1;
  return net::Accept(m_Fd);
}

SilentPort::SilentPort(const char* address, uint16_t port)
    : m_Address(address), m_Listener(0, port, address) {
  // Fill the single queue place; on some kernels a backlog of 0 holds one connection, on others
  // a few, so keep connecting until attempts stop completing.
  for (int i = 0; i < 8; ++i) {
    const int fd = net::TcpSocketFor(m_Address);
    net::SetNonBlocking(fd);
    net::ConnectTo(fd, m_Address, Port());
    m_Fillers.push_back(fd);
    if (net::WaitWritable(fd, 200) == 0) break;  // this one is left unanswered: the queue is full
  }
}

SilentPort::~SilentPort() {
  for (int fd : m_Fillers) net::Close(fd);
}

uint16_t ClosedPort() {
  Listener l;
  const uint16_t port = l.Port();
  l.Close();
  return port;
}

bool HasIpv6Loopback() {
  try {
    Listener probe(1, 0, "::1");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool PeerClosesWithoutData(int fd, std::chrono::milliseconds timeout) {
  if (net::WaitReadable(fd, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return net::Recv(fd, &c, 1) == 0;
}

bool PeerIsOpen(int fd) { return net::WaitReadable(fd, 0) == 0; }

void CloseFd(int fd) { net::Close(fd); }

int RawConnect(uint16_t port) {
  const int fd = net::TcpSocket();
  if (fd < 0 || !net::ConnectLoopback(fd, port)) {
    if (fd >= 0) net::Close(fd);
    throw std::runtime_error("raw connect failed");
  }
  return fd;
}

void RawRoundTrip(int fd, const std::vector<uint8_t>& request, uint8_t* reply, size_t replySize) {
  for (size_t sent = 0; sent < request.size();) {
    const long n = net::Send(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) throw std::runtime_error("raw send failed");
    sent += static_cast<size_t>(n);
  }
  for (size_t got = 0; got < replySize;) {
    const long n = net::Recv(fd, reply + got, replySize - got);
    if (n <= 0) throw std::runtime_error("raw recv failed");
    got += static_cast<size_t>(n);
  }
}

void RawRoundTrip(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  RawRoundTrip(fd, request, reply.data(), reply.size());
}

}  // namespace quorvel_test
