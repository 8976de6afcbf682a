// Small loopback fixtures over raw sockets (support/net.h): a listener on a port the system
// chooses, a peer that never answers, and a count of this process's open descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel_test {

// Number of descriptors open in this process (from /proc/self/fd); on Windows, of open sockets.
int OpenDescriptorCount();

// A TCP listener on 127.0.0.1 (or another numeric address) and a port chosen by the system.
class Listener {
 public:
  // On `port`, or on one the system chooses when it is 0. Throws std::runtime_error when the
  // port cannot be had.
  explicit Listener(int backlog = 16, uint16_t port = 0, const char* address = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return m_Port; }
  int Fd() const { return m_Fd; }
  // Accepts one connection, or returns -1 when none came within `timeout`.
  int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

// A loopback port whose connection attempts are never answered: a listener with a backlog of 0
// whose only queue place is already taken, so the kernel drops further SYNs.
class SilentPort {
 public:
  // On `address` and `port` (0: one the system chooses); throws as Listener does.
  explicit SilentPort(const char* address = "127.0.0.1", uint16_t port = 0);
  ~SilentPort();
  uint16_t Port() const { return m_Listener.Port(); }

 private:
  const char* m_Address;
  Listener m_Listener;
  std::vector<int> m_Fillers;
};

// A port on which nothing listens (bound then closed), so connections are refused.
uint16_t ClosedPort();

// True when this machine's loopback has the IPv6 address ::1.
bool HasIpv6Loopback();

// Reads until the peer closes or `timeout` passes; true when the peer closed without sending a
// byte.
bool PeerClosesWithoutData(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True while the peer has seen neither data nor a close.
bool PeerIsOpen(int fd);

// Closes a descriptor, ignoring failures.
void CloseFd(int fd);

// A connection to 127.0.0.1:port with no library code in between, for comparisons with it.
// Throws std::runtime_error when it cannot be made.
int RawConnect(uint16_t port);

// Sends all of `request` and reads exactly reply.size() bytes back into `reply`, over raw socket
// calls. Throws std::runtime_error when the connection fails or ends first.
void RawRoundTrip(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply);
// The same into the `replySize` bytes at `reply`.
void RawRoundTrip(int fd, const std::vector<uint8_t>& request, uint8_t* reply, size_t replySize);

}  // namespace quorvel_test
