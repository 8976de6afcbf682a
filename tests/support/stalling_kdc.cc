/*
 * Runs one thread that polls a UDP and a TCP socket on the same port number, discards whatever
 * clients send and writes nothing to them. The constructor has the sockets, wake pipe and
 * configuration file ready before it starts that thread. The destructor wakes the thread through
 * the pipe and joins it before closing any descriptor. The counters are atomics because other
 * threads read them while the loop runs.
 */
#include "support/stalling_kdc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvel_test {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("stalling KDC: " + what + ": " + std::strerror(errno));
}

int Socket(int type) {
  // Non-blocking is required: Serve() drains each socket until a call fails with EAGAIN, and a
  // blocking call there would keep the thread from seeing the stop byte.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  return fd;
}

bool Bind(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fail("getsockname");
  return ntohs(addr.sin_port);
}

std::unique_ptr<StallingKdc> g_Kdc;

}  // namespace

StallingKdc::StallingKdc() {
  // The TCP port first, then UDP on the same number; another process may hold that UDP port,
  // so a few ports are tried.
  for (int attempt = 0; attempt < 20 && m_Port == 0; ++attempt) {
    m_Tcp = Socket(SOCK_STREAM);
    // Port 0 lets the system choose. A failure here throws at once; only a taken UDP port leads to
    // another attempt.
    if (!Bind(m_Tcp, 0) || ::listen(m_Tcp, 64) != 0) Fail("TCP listen");
    const uint16_t port = LocalPort(m_Tcp);
    m_Udp = Socket(SOCK_DGRAM);
    if (Bind(m_Udp, port)) {
      m_Port = port;
    } else {
      ::close(m_Udp);
      ::close(m_Tcp);
      m_Udp = m_Tcp = -1;
    }
  }
  if (m_Port == 0) Fail("no loopback port free for both UDP and TCP");
  if (::pipe2(m_Wake, O_CLOEXEC) != 0) Fail("pipe");

  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-stall-XXXXXX";
  // mkdtemp overwrites the X's in place, so `pattern` holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  m_Dir = pattern;
  m_Config = m_Dir + "/krb5.conf";
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(m_Config) << "[libdefaults]\n  default_realm = " << kRealm
                          << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                             "  dns_canonicalize_hostname = false\n  rdns = false\n"
                             "[realms]\n  "
                          << kRealm << " = {\n    kdc = 127.0.0.1:" << m_Port << "\n  }\n";
  m_Thread = std::thread([this] { Serve(); });
}

StallingKdc::~StallingKdc() {
  const char stop = 0;
  (void)!::write(m_Wake[1], &stop, 1);
  // Closing first would let the loop poll a closed or reused descriptor, and m_Accepted has no
  // lock.
  m_Thread.join();
  for (int fd : m_Accepted) ::close(fd);
  for (int fd : {m_Udp, m_Tcp, m_Wake[0], m_Wake[1]}) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove_all(m_Dir, ignored);
}

void StallingKdc::Serve() {
  std::array<char, 65536> buffer{};
  for (;;) {
    // Rebuilt each round in a fixed order: entry 3 + i belongs to m_Accepted[i].
    std::vector<pollfd> fds = {{m_Wake[0], POLLIN, 0}, {m_Udp, POLLIN, 0}, {m_Tcp, POLLIN, 0}};
    for (int fd : m_Accepted) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      while (::recv(m_Udp, buffer.data(), buffer.size(), 0) >= 0) ++m_Datagrams;
    }
    if (fds[2].revents != 0) {
      for (int fd; (fd = ::accept4(m_Tcp, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        m_Accepted.push_back(fd);
        ++m_Connections;
      }
    }
    // Requests are read and dropped; a connection the client closed is closed here too. The
    // others stay open, unanswered, as long as the client keeps them.
    std::vector<int> open;
    for (size_t i = 3; i < fds.size(); ++i) {
      bool closed = false;
      if (fds[i].revents != 0) {
        for (;;) {
          const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            m_StreamBytes += n;
            continue;
          }
          // 0 is the client's end of stream. EAGAIN means drained, and after EINTR the next poll
          // reports any remaining data again; other errors, such as a reset, close the connection.
          closed = n == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
      }
      if (closed) {
        ::close(fds[i].fd);
      } else {
        open.push_back(fds[i].fd);
      }
    }
    // Connections accepted in this round were not polled yet: they stay.
    for (size_t i = fds.size() - 3; i < m_Accepted.size(); ++i) open.push_back(m_Accepted[i]);
    // With two connections polled and one just accepted, fds has 5 entries, so the loop above
    // starts at 5 - 3 = 2 and carries over m_Accepted[2].
    m_Accepted = std::move(open);
  }
}

void StallingKdcEnvironment::SetUp() {
  // The KDC's thread runs already, but it never reads the environment.
  g_Kdc = std::make_unique<StallingKdc>();
  ::setenv("KRB5_CONFIG", g_Kdc->ConfigPath().c_str(), 1);
  ::setenv("KRB5CCNAME", "MEMORY:quorvel-stalling-kdc", 1);
  ::setenv("KRB5RCACHETYPE", "none", 1);
}

void StallingKdcEnvironment::TearDown() { g_Kdc.reset(); }

// Valid only between SetUp() and TearDown(); outside that span g_Kdc is null.
StallingKdc& StallingKdcEnvironment::Kdc() { return *g_Kdc; }

}  // namespace quorvel_test
