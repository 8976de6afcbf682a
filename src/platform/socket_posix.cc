// POSIX implementation of the Winsock-shaped socket facility.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/sockaddr_codec.h"

namespace QuorvelCSC::platform {
namespace {

thread_local int t_LastError = 0;
// What the host reported beside t_LastError, for its text: the errno, or a resolver code
// (getaddrinfo's EAI_*) when the lookup failed by itself. 0 when the layer raised the failure.
thread_local int t_LastErrno = 0;
thread_local int t_LastResolver = 0;

int FromErrno(int e) {
  switch (e) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEWOULDBLOCK;  // a pending non-blocking connect, as Winsock says
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

// The errno a Winsock number stands for, for the text of a number recorded by hand: the one
// FromErrno maps to it (the usual one where several map to it). 0 for the resolver's numbers.
int ToErrno(int wsa) {
  switch (wsa) {
    case WSAEINTR:
      return EINTR;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEALREADY:
      return EALREADY;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return ESHUTDOWN;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTDOWN:
      return EHOSTDOWN;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    default:
      return 0;
  }
}

int Record(int wsaError, int hostErrno) {
  t_LastError = wsaError;
  t_LastErrno = hostErrno;
  t_LastResolver = 0;
  return SOCKET_ERROR;
}

int FailErrno(int e) { return Record(FromErrno(e), e); }

int FailErrno() { return FailErrno(errno); }

int Fail(int wsaError) { return Record(wsaError, 0); }

// A receive or send that ran into its time limit reads as a time-out, as on Winsock, not as the
// "would block" POSIX reports for it; its text says so too.
int FailTransfer() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return Record(WSAETIMEDOUT, ETIMEDOUT);
  return FailErrno(e);
}

// strerror_r comes in two shapes (XSI returns a status, GNU the text); either gives the text.
[[maybe_unused]] const char* ErrorTextOf(int status, const char* buf) {
  return status == 0 ? buf : "";
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) { return text; }

bool ValidHandle(SOCKET s) { return s != 0 && s != INVALID_SOCKET && s <= INT_MAX; }

int Fd(SOCKET s) { return static_cast<int>(s); }

bool SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// poll() on `count` descriptors with a limit in milliseconds that survives signals: the
// remaining time is recomputed after an interruption. Returns poll's result.
int PollAll(pollfd* fds, nfds_t count, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutMs == kWsaInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (!unlimited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    const int r = ::poll(fds, count, wait);
    if (r > 0) return r;
    if (r == 0) {
      if (unlimited || Clock::now() >= deadline) return 0;
      continue;  // a step of a wait longer than poll() takes at once
    }
    if (errno != EINTR) return r;
  }
}

// The same on one descriptor, with what happened to it in `revents`.
int PollFor(int fd, short events, uint32_t timeoutMs, short* revents) {
  pollfd p{fd, events, 0};
  const int r = PollAll(&p, 1, timeoutMs);
  if (r > 0) *revents = p.revents;
  return r;
}

}  // namespace

struct WsaEvent {
  int fd = -1;
  long events = 0;
};

int WSAStartup(uint16_t version, WSADATA* data) {
  // Nothing to initialise on POSIX; the call stays so that a Winsock build can fill it in.
  if (data != nullptr) {
    data->wVersion = version;
    data->wHighVersion = 0x0202;
  }
  return 0;
}

int WSAGetLastError() { return t_LastError; }
void WSASetLastError(int err) { Record(err, ToErrno(err)); }

void SetHostError(int hostError) { FailErrno(hostError); }

void SetLookupError(int wsaError, int resolverCode) {
  Record(wsaError, 0);
  t_LastResolver = resolverCode;
}

std::string LastSystemErrorText() {
  if (t_LastResolver != 0) return ::gai_strerror(t_LastResolver);
  if (t_LastErrno == 0) return std::string();
  char buf[256] = "";
  return ErrorTextOf(::strerror_r(t_LastErrno, buf, sizeof buf), buf);
}

SOCKET socket(int af, int type, int protocol) {
  if ((af != kAfInet && af != kAfInet6) || type != kSockStream || protocol != kIpProtoTcp) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(af == kAfInet6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  if (af == kAfInet6) {
    // Connects to IPv6 addresses only, as a Winsock IPv6 socket does by default; IPv4 has
    // sockets of its own.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (fd == 0) {
    // Handle 0 means "no connection" to our callers, so descriptor 0 must never be handed out:
    // move the socket to a higher descriptor.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int e = errno;
    ::close(fd);
    if (moved < 0) {
      errno = e;
      FailErrno();
      return INVALID_SOCKET;
    }
    fd = moved;
  }
  return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  // Linux closes the descriptor even when close() reports EINTR; retrying could close a
  // descriptor another thread has just been given.
  if (::close(Fd(s)) != 0 && errno != EINTR) return FailErrno();
  return 0;
}

int connect(SOCKET s, const SockAddrIn* name, int namelen) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (name == nullptr || namelen != static_cast<int>(sizeof(SockAddrIn))) return Fail(WSAEFAULT);
  SockAddr to;
  to.family = kAfInet;
  to.port = name->port;
  std::memcpy(to.addr.data(), name->addr.data(), 4);
  return connect(s, to);
}

int connect(SOCKET s, const SockAddr& name) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  sockaddr_storage ss;
  const auto len = static_cast<socklen_t>(sockaddr_codec::ToSockaddr(name, ss));
  if (len == 0) return Fail(WSAEAFNOSUPPORT);
  if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return 0;
  if (errno != EINTR) return FailErrno();
  // An interrupted blocking connect goes on in the background: wait for its outcome, as a
  // blocking Winsock connect would.
  short revents = 0;
  if (PollFor(Fd(s), POLLOUT, kWsaInfinite, &revents) < 0) return FailErrno();
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return FailErrno();
  if (err != 0) return FailErrno(err);
  return 0;
}

int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (level != kSolSocket || (optname != kSoSndTimeo && optname != kSoRcvTimeo)) {
    return Fail(WSAEINVAL);
  }
  if (optval == nullptr || optlen != 4) return Fail(WSAEFAULT);
  int32_t ms = 0;
  std::memcpy(&ms, optval, 4);
  // Winsock reads the limit as an unsigned count of milliseconds with 0 for none.
  const uint32_t ums = static_cast<uint32_t>(ms);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ums / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ums % 1000) * 1000);
  const int opt = optname == kSoSndTimeo ? SO_SNDTIMEO : SO_RCVTIMEO;
  if (::setsockopt(Fd(s), SOL_SOCKET, opt, &tv, sizeof tv) != 0) return FailErrno();
  return 0;
}

int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* argp) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (cmd != kFionbio || argp == nullptr) return Fail(WSAEINVAL);
  if (!SetNonBlocking(Fd(s), *argp != 0)) return FailErrno();
  return 0;
}

uint16_t Htons(uint16_t hostshort) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(hostshort >> 8),
                            static_cast<uint8_t>(hostshort & 0xFF)};
  uint16_t out;
  std::memcpy(&out, bytes, 2);
  return out;
}

std::array<uint8_t, 4> inet_addr(const char* cp) {
  std::array<uint8_t, 4> out{0xFF, 0xFF, 0xFF, 0xFF};
  if (cp == nullptr) return out;
  const in_addr_t a = ::inet_addr(cp);
  std::memcpy(out.data(), &a, 4);
  return out;
}

int recv(SOCKET s, void* buf, int len, int flags) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (len < 0 || (buf == nullptr && len > 0) || (flags & ~kMsgNoWait) != 0) {
    return Fail(WSAEINVAL);
  }
  const bool noWait = (flags & kMsgNoWait) != 0;
  for (;;) {
    const ssize_t n = ::recv(Fd(s), buf, static_cast<size_t>(len), noWait ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // Without waiting, "would block" means only that nothing has come yet.
    return noWait ? FailErrno() : FailTransfer();
  }
}

int WSASend(SOCKET s, const WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags) {
  if (sent != nullptr) *sent = 0;
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if ((buffers == nullptr && count > 0) || (flags & ~static_cast<uint32_t>(kMsgNoWait)) != 0 ||
      count > IOV_MAX) {
    return Fail(WSAEINVAL);
  }
  const bool noWait = (flags & static_cast<uint32_t>(kMsgNoWait)) != 0;
  // Fixed storage: the frame layer sends from a noexcept path and must not allocate. Buffers are
  // gathered a batch at a time; a frame needs two, so one batch is the usual case.
  constexpr size_t kBatch = 8;
  iovec iov[kBatch];
  uint64_t total = 0;
  uint32_t next = 0;
  for (bool full = false; !full;) {
    size_t n = 0;
    for (; next < count && n < kBatch; ++next) {
      if (buffers[next].len > 0)
        iov[n++] = {const_cast<void*>(buffers[next].buf), buffers[next].len};
    }
    if (n == 0) break;
    // A blocking send on POSIX may still return a short count (a signal, a send time limit
    // running out part-way): carry on from where it stopped so a frame is never cut short
    // silently.
    size_t first = 0;
    while (first < n) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = n - first;
      const ssize_t r = ::sendmsg(Fd(s), &msg, MSG_NOSIGNAL | (noWait ? MSG_DONTWAIT : 0));
      if (r < 0) {
        if (errno == EINTR) continue;
        if (!noWait) return FailTransfer();
        // The socket takes no more now: what went out so far is the result.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || total == 0) return FailErrno();
        full = true;
        break;
      }
      total += static_cast<uint64_t>(r);
      size_t left = static_cast<size_t>(r);
      while (first < n && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  if (sent != nullptr) *sent = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  return 0;
}

int WaitSocket(SOCKET s, int events, uint32_t timeoutMs) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (events != kWaitRead && events != kWaitWrite) return Fail(WSAEINVAL);
  short revents = 0;
  // A failure or the peer's end shows in revents as well; the call that follows reports it.
  const int r = PollFor(Fd(s), events == kWaitRead ? POLLIN : POLLOUT, timeoutMs, &revents);
  if (r < 0) return FailErrno();
  return r > 0 ? 1 : 0;
}

WSAEVENT WSACreateEvent() { return new (std::nothrow) WsaEvent(); }

bool WSACloseEvent(WSAEVENT ev) {
  delete ev;
  return ev != nullptr;
}

int WSAEventSelect(SOCKET s, WSAEVENT ev, long networkEvents) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (ev == nullptr) return Fail(WSAEINVAL);
  ev->fd = networkEvents != 0 ? Fd(s) : -1;
  ev->events = networkEvents;
  // Winsock makes a socket non-blocking when events are selected and leaves it so when the
  // selection is cancelled; only ioctlsocket(FIONBIO, 0) makes it blocking again.
  if (networkEvents != 0 && !SetNonBlocking(Fd(s), true)) return FailErrno();
  return 0;
}

uint32_t WSAWaitForMultipleEvents(uint32_t count, const WSAEVENT* events, bool waitAll,
                                  uint32_t timeoutMs, bool /*alertable*/) {
  if (count == 0 || count > kWsaMaxEvents || events == nullptr || (waitAll && count != 1)) {
    Fail(WSAEINVAL);
    return kWsaWaitFailed;
  }
  pollfd fds[kWsaMaxEvents];
  for (uint32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr || events[i]->fd < 0 || (events[i]->events & kFdConnect) == 0) {
      Fail(WSAEINVAL);
      return kWsaWaitFailed;
    }
    fds[i] = pollfd{events[i]->fd, POLLOUT, 0};
  }
  const int r = PollAll(fds, count, timeoutMs);
  if (r < 0) {
    FailErrno();
    return kWsaWaitFailed;
  }
  for (uint32_t i = 0; i < count && r > 0; ++i) {
    if (fds[i].revents != 0) return kWsaWaitEvent0 + i;
  }
  return kWsaWaitTimeout;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT ev, WSANETWORKEVENTS* out) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (ev == nullptr || out == nullptr) return Fail(WSAEFAULT);
  *out = WSANETWORKEVENTS{};
  if ((ev->events & kFdConnect) == 0) return 0;
  short revents = 0;
  if (PollFor(Fd(s), POLLOUT, 0, &revents) <= 0) return 0;  // nothing has happened yet
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailErrno();
  out->lNetworkEvents = kFdConnect;
  out->iErrorCode[kFdConnectBit] = FromErrno(err);
  return 0;
}

int AbortSocket(SOCKET s) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  // Shutting both directions down wakes a thread blocked in recv (which then reads the end of
  // the stream), in a send (EPIPE), in poll() on the socket, and in a connect under way (which
  // fails with ECONNRESET). A socket that is not connected yet, or already shut, reports
  // ENOTCONN, and its waits have been woken all the same.
  if (::shutdown(Fd(s), SHUT_RDWR) != 0 && errno != ENOTCONN) return FailErrno();
  return 0;
}

int SetKeepAlive(SOCKET s, bool on, uint32_t idleSeconds, uint32_t intervalSeconds) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  const int enable = on ? 1 : 0;
  if (::setsockopt(Fd(s), SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) != 0) {
    return FailErrno();
  }
  if (!on) return 0;
  const auto set = [&](int option, uint32_t seconds) {
    if (seconds == 0) return true;
    const int value = static_cast<int>(std::min<uint32_t>(seconds, INT_MAX));
    return ::setsockopt(Fd(s), IPPROTO_TCP, option, &value, sizeof value) == 0;
  };
#if defined(TCP_KEEPIDLE)
  if (!set(TCP_KEEPIDLE, idleSeconds)) return FailErrno();
#elif defined(TCP_KEEPALIVE)
  if (!set(TCP_KEEPALIVE, idleSeconds)) return FailErrno();
#endif
#if defined(TCP_KEEPINTVL)
  if (!set(TCP_KEEPINTVL, intervalSeconds)) return FailErrno();
#endif
  (void)set;
  return 0;
}

}  // namespace QuorvelCSC::platform
