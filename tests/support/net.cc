/*
 * Wraps POSIX sockets and Winsock behind one set of calls for the test fixtures, with sockets
 * passed around as plain int and -1 for none. The aliases and helpers at the top absorb the
 * platform differences, so most public functions are written once over them. A server's path is
 * create, bind, listen, wait, accept; a client's is create, connect, wait. Failures come back as
 * return values, and the system's last-error value, which later calls may overwrite, is all that
 * LastErrorText has to go by. Nothing here owns a socket: whoever got one must close it.
 */
#include "support/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <climits>
#include <cstring>

namespace quorvel_test::net {
namespace {

#ifdef _WIN32
using Native = SOCKET;
using Length = int;
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection

// Winsock must be started before the first socket; the fixtures may run before any Client is.
Native Make(int type, int protocol, int family = AF_INET) {
  // A function-local static runs this once, even when several threads make their first socket
  // together. A failed start is not reported here but shows as a failed socket creation.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(0x0202, &data) == 0;
  }();
  (void)started;
  return ::WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
bool Interrupted() { return ::WSAGetLastError() == WSAEINTR; }
// The client gave up between queueing and being accepted; the listener itself is still good.
bool AbortedAccept() { return ::WSAGetLastError() == WSAECONNRESET; }
int PollSet(WSAPOLLFD* p, int timeoutMs) { return ::WSAPoll(p, 1, timeoutMs); }
using PollFd = WSAPOLLFD;
#else
using Native = int;
using Length = socklen_t;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kNoSignal = MSG_NOSIGNAL;

Native Make(int type, int protocol, int family = AF_INET) {
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could carry the descriptor into a child.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}
bool Interrupted() { return errno == EINTR; }
bool AbortedAccept() { return errno == ECONNABORTED; }
int PollSet(pollfd* p, int timeoutMs) { return ::poll(p, 1, timeoutMs); }
using PollFd = pollfd;
#endif

Native N(int fd) { return static_cast<Native>(fd); }

// The byte count a receive or send takes: Winsock's is an int, so larger requests move at most
// INT_MAX bytes at a time (a short count, which every caller handles).
#ifdef _WIN32
int Count(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }
#else
size_t Count(size_t n) { return n; }
#endif

// The value has to fit in an int, since N() must turn it back into the same socket.
int FromNative(Native s) {
#ifdef _WIN32
  if (s == INVALID_SOCKET) return -1;
#endif
  return static_cast<int>(s);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// `address` (numeric IPv4 or IPv6) and `port` as a socket address; its length, 0 when the text
// is not an address.
Length Parse(const char* address, uint16_t port, sockaddr_storage& ss) {
  // Fields not set below, such as the IPv6 scope id, must reach the system as 0.
  ss = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  return 0;
}

// Positive when ready, 0 on time-out, negative on failure; a negative timeout waits without limit.
// Errors and hang-ups count as ready too, so only the next call on the socket tells data from a
// close. On POSIX a signal ends the wait early with -1, as nothing retries here.
int Wait(int fd, short events, int timeoutMs) {
  PollFd p{};
  p.fd = N(fd);
  p.events = events;
  return PollSet(&p, timeoutMs);
}

}  // namespace

int TcpSocket() { return FromNative(Make(SOCK_STREAM, IPPROTO_TCP)); }
int TcpSocketFor(const char* address) {
  sockaddr_storage ss;
  // Only the family is wanted here, so the port does not matter.
  if (Parse(address, 0, ss) == 0) return -1;
  const int fd = FromNative(Make(SOCK_STREAM, IPPROTO_TCP, ss.ss_family));
  if (fd >= 0 && ss.ss_family == AF_INET6) {
    // Keeps an IPv6 socket from also taking IPv4 traffic on its port.
    const int one = 1;
    ::setsockopt(N(fd), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  return fd;
}
int UdpSocket() { return FromNative(Make(SOCK_DGRAM, IPPROTO_UDP)); }

bool SetNonBlocking(int fd) {
#ifdef _WIN32
  u_long on = 1;
  return ::ioctlsocket(N(fd), static_cast<long>(FIONBIO), &on) == 0;
#else
  // The current flags are read first so that setting O_NONBLOCK does not clear the others.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// Has to come before the bind to have an effect on it.
void SetReuseAddress(int fd) {
  const int one = 1;
  ::setsockopt(N(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
}

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(N(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool BindLoopback(int fd, uint16_t port) {
  const sockaddr_in sa = Loopback(port);
  return ::bind(N(fd), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Bind(int fd, const char* address, uint16_t port) {
  sockaddr_storage ss;
  const Length len = Parse(address, port, ss);
  return len != 0 && ::bind(N(fd), reinterpret_cast<const sockaddr*>(&ss), len) == 0;
}

bool Listen(int fd, int backlog) { return ::listen(N(fd), backlog) == 0; }

// After a bind to port 0 this is how the port the system chose is learned; 0 means failure.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  Length len = sizeof ss;
  if (::getsockname(N(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The port stands at the same place in both families' addresses.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

int Accept(int fd) {
  for (;;) {
#ifdef _WIN32
    const Native s = ::accept(N(fd), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return FromNative(s);
    }
#else
    const int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return s;
#endif
    // An interruption or a client that vanished must not look like a dead listener, so both go
    // round again; a blocking listener then waits for the next connection.
    if (!Interrupted() && !AbortedAccept()) return -1;
  }
}

bool ConnectLoopback(int fd, uint16_t port) {
  const sockaddr_in sa = Loopback(port);
  // On a non-blocking socket true may mean only that the attempt has begun; WaitWritable then
  // tells when it has ended, whether in success or failure.
  if (::connect(N(fd), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EINPROGRESS;
#endif
}

bool ConnectTo(int fd, const char* address, uint16_t port) {
  sockaddr_storage ss;
  const Length len = Parse(address, port, ss);
  if (len == 0) return false;
  if (::connect(N(fd), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return true;
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EINPROGRESS;
#endif
}

int WaitReadable(int fd, int timeoutMs) { return Wait(fd, POLLIN, timeoutMs); }
int WaitWritable(int fd, int timeoutMs) { return Wait(fd, POLLOUT, timeoutMs); }

long Recv(int fd, void* buf, size_t n) {
  for (;;) {
    const long r = ::recv(N(fd), static_cast<char*>(buf), Count(n), 0);
    if (r >= 0 || !Interrupted()) return r;
  }
}

long Send(int fd, const void* buf, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and by default end
    // the test process.
    const long r = ::send(N(fd), static_cast<const char*>(buf), Count(n), kNoSignal);
    if (r >= 0 || !Interrupted()) return r;
  }
}

long RecvFrom(int fd, void* buf, size_t n, Endpoint& from) {
  // Goes in as the buffer's capacity and comes back as the sender's address length, which SendTo
  // needs to answer.
  Length len = static_cast<Length>(from.raw.size());
  const long r = ::recvfrom(N(fd), static_cast<char*>(buf), Count(n), 0,
                            reinterpret_cast<sockaddr*>(from.raw.data()), &len);
  from.len = static_cast<int>(len);
  return r;
}

long SendTo(int fd, const void* buf, size_t n, const Endpoint& to) {
  return ::sendto(N(fd), static_cast<const char*>(buf), Count(n), 0,
                  reinterpret_cast<const sockaddr*>(to.raw.data()), static_cast<Length>(to.len));
}

// The descriptor stays open, so its number cannot be reused while another thread is still leaving
// a call on it; Close comes after.
void Shutdown(int fd) {
  ::shutdown(N(fd), kShutBoth);
#ifdef _WIN32
  // A shutdown leaves another thread's blocking receive or accept waiting on Winsock; cancelling
  // the socket's pending operations ends them.
  ::CancelIoEx(reinterpret_cast<HANDLE>(N(fd)), nullptr);
#endif
}

void StopListener(int fd) {
  Shutdown(fd);
#ifdef _WIN32
  // A throwaway connection to the listener's own port gives a blocked accept something to return.
  // The port is read from the socket, so the listener must not be closed yet.
  const int waker = TcpSocket();
  ConnectLoopback(waker, LocalPort(fd));
  Close(waker);
#endif
}

void Close(int fd) {
  // Lets cleanup paths pass on the -1 of a failed creation.
  if (fd < 0) return;
#ifdef _WIN32
  ::closesocket(N(fd));
#else
  ::close(fd);
#endif
}

bool IsSocket(int fd) {
  if (fd <= 0) return false;
  int type = 0;
  Length len = sizeof type;
  // Every socket has a type to report, while the query fails on other handles.
  return ::getsockopt(N(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// False also when the flags cannot be read, as for a closed descriptor.
bool Inheritable(int fd) {
#ifdef _WIN32
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(N(fd)), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
#endif
}

std::string LastErrorText() {
#ifdef _WIN32
  return "Winsock error " + std::to_string(::WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

}  // namespace quorvel_test::net
