// The raw socket operations the loopback fixtures use, over BSD sockets or Winsock, so that the
// fixtures themselves read the same on every platform. Descriptors are ints on both: Winsock
// handles fit in 32 bits. The system headers stay in net.cc, so that a test including a fixture
// never sees a Winsock macro beside the library's own socket names.
//
// Thread safety: as the system calls; one socket is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel_test::net {

// A TCP or UDP socket (close-on-exec, not inherited by child processes); -1 on failure.
int TcpSocket();
int UdpSocket();
// A TCP socket of the family of numeric `address` (IPv6 ones IPv6-only); -1 when it is not one.
int TcpSocketFor(const char* address);
bool SetNonBlocking(int fd);
void SetReuseAddress(int fd);
// Pieces of a reply leave when written, not when the kernel has gathered enough.
void SetNoDelay(int fd);

// Binds to 127.0.0.1:`port` (0: one the system chooses).
bool BindLoopback(int fd, uint16_t port);
// Binds to numeric `address` (IPv4 or IPv6) and `port`.
bool Bind(int fd, const char* address, uint16_t port);
bool Listen(int fd, int backlog);
// The local port of a bound socket, or 0 when `fd` is not one.
uint16_t LocalPort(int fd);
// Accepts one connection, retrying interruptions and connections aborted before they were
// taken; -1 when the listener is unusable (or has been shut down).
int Accept(int fd);
// Connects to 127.0.0.1:`port`; on a non-blocking socket true also while the connect is pending.
bool ConnectLoopback(int fd, uint16_t port);
// The same to numeric `address` and `port`.
bool ConnectTo(int fd, const char* address, uint16_t port);

// Waits up to `timeoutMs` until `fd` is readable (data, a close or an error) or writable:
// above 0 when it is, 0 when the time ran out, below 0 on a failure.
int WaitReadable(int fd, int timeoutMs);
int WaitWritable(int fd, int timeoutMs);

// One receive or send, retrying interruptions: the bytes moved, 0 when a receive saw the peer
// close, -1 on a failure. A send to a peer that has gone never raises SIGPIPE.
long Recv(int fd, void* buf, size_t n);
long Send(int fd, const void* buf, size_t n);

// The sender of a datagram, to answer it.
struct Endpoint {
  std::array<uint8_t, 16> raw{};
  int len = 0;
};
long RecvFrom(int fd, void* buf, size_t n, Endpoint& from);
long SendTo(int fd, const void* buf, size_t n, const Endpoint& to);

// Ends both directions, waking a thread blocked receiving, sending or accepting on the socket.
void Shutdown(int fd);
// Shuts listener `fd` down so that its acceptor stops, whether it is blocked accepting or just
// about to: Winsock lets an accept that starts after the shutdown wait on, so there one
// connection is also made to the listener (and closed at once) for that accept to take.
void StopListener(int fd);
// Closes `fd`, ignoring failures and negative descriptors.
void Close(int fd);
// True while `fd` is an open socket.
bool IsSocket(int fd);
// True when a child process would inherit `fd`.
bool Inheritable(int fd);

// The text of the last failure of a call above, for test messages.
std::string LastErrorText();

}  // namespace quorvel_test::net
