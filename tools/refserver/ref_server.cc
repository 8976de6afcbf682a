#include "ref_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel_ref {

RefServer::RefServer() {
  m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (m_Listen < 0 || ::bind(m_Listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(m_Listen, 64) != 0 || ::pipe(m_Wake) != 0) {
    throw std::runtime_error("reference server: cannot listen on loopback");
  }
  socklen_t len = sizeof sa;
  ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&sa), &len);
  m_Port = ntohs(sa.sin_port);
  m_Acceptor = std::thread([this] { AcceptLoop(); });
}

RefServer::~RefServer() {
  // Wake the acceptor, then end every session by shutting its socket down.
  (void)!::write(m_Wake[1], "x", 1);
  m_Acceptor.join();
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (int fd : m_Open) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : m_Sessions) t.join();
  ::close(m_Listen);
  ::close(m_Wake[0]);
  ::close(m_Wake[1]);
}

void RefServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{m_Listen, POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++m_Accepted;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Open.push_back(fd);
    m_Sessions.emplace_back([this, fd] { Serve(fd); });
  }
}

void RefServer::Serve(int fd) {
  // A probe opens and closes without a byte; a session's frames are served as the protocol
  // grows here.
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Open.erase(std::remove(m_Open.begin(), m_Open.end(), fd), m_Open.end());
  ::close(fd);
}

}  // namespace quorvel_ref
