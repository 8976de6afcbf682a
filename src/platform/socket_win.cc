// Windows implementation of the socket facility: the contract's operations map straight onto
// Winsock 2, which already has the error numbers, the event-based connect wait and the
// millisecond send and receive limits that the contract is shaped after.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

static_assert(sizeof(QuorvelCSC::platform::SockAddrIn) == sizeof(sockaddr_in));
static_assert(QuorvelCSC::platform::kFdMaxEvents == FD_MAX_EVENTS);
static_assert(QuorvelCSC::platform::kFdConnect == FD_CONNECT);
static_assert(QuorvelCSC::platform::kFdConnectBit == FD_CONNECT_BIT);
static_assert(QuorvelCSC::platform::kWsaWaitTimeout == WSA_WAIT_TIMEOUT);
static_assert(QuorvelCSC::platform::kWsaWaitFailed == WSA_WAIT_FAILED);
static_assert(QuorvelCSC::platform::kWsaInfinite == WSA_INFINITE);
static_assert(QuorvelCSC::platform::kWsaMaxEvents == WSA_MAXIMUM_WAIT_EVENTS);
static_assert(QuorvelCSC::platform::kAfInet6 == AF_INET6);
static_assert(QuorvelCSC::platform::kSolSocket == SOL_SOCKET);
static_assert(QuorvelCSC::platform::kSoSndTimeo == SO_SNDTIMEO);
static_assert(QuorvelCSC::platform::kSoRcvTimeo == SO_RCVTIMEO);

// Winsock spells some of the contract's names as macros (INVALID_SOCKET, WSAEVENT). Their
// native values are taken here, then the macros go, so that inside the namespace below the
// names mean the contract's. The error-number macros expand to the contract's own numbers.
namespace {
constexpr ::SOCKET kNativeInvalidSocket = INVALID_SOCKET;
using NativeEvent = HANDLE;
}  // namespace
#undef INVALID_SOCKET
#undef WSAEVENT
#undef WSA_INVALID_EVENT

#include "platform/sockaddr_codec.h"

namespace QuorvelCSC::platform {

struct WsaEvent {
  NativeEvent handle = nullptr;
};

namespace {

constexpr uint16_t kWinsockVersion = 0x0202;

// Winsock must be started before a socket or a lookup can be made. Clients start it when they
// are constructed; the facility also starts it once for itself, so that its callers (the pool,
// tools, tests) need not know the order. It is never cleaned up: other threads may still be
// using sockets while the process ends.
void EnsureStarted() {
  static const bool started = [] {
    ::WSADATA data;
    return ::WSAStartup(kWinsockVersion, &data) == 0;
  }();
  (void)started;
}

// The last failure of a contract call on this thread. Winsock keeps its code in the thread's
// Win32 last-error slot, which any later system call may overwrite (thread creation, memory,
// the closesocket of a failure path); the copy holds it until the caller reads it.
thread_local int t_LastError = 0;

int Fail(int wsaError) {
  t_LastError = wsaError;
  return SOCKET_ERROR;
}

// Records the code of the Winsock call that just failed.
int Failed() { return Fail(::WSAGetLastError()); }

// Handles are 32 bits in the contract. Windows keeps kernel handles within 32 bits so that
// they can be shared with 32-bit processes, so a Winsock SOCKET always fits.
bool ValidHandle(SOCKET s) { return s != 0 && s != INVALID_SOCKET; }

::SOCKET Native(SOCKET s) { return static_cast<::SOCKET>(s); }

// Sockets are created non-inheritable: a child process the application starts must not keep a
// server connection open. Systems older than Windows 7 SP1 refuse the flag; there the handle is
// made non-inheritable after creation.
::SOCKET CreateTcpSocket(int family) {
  constexpr DWORD kFlags = WSA_FLAG_OVERLAPPED;  // SO_RCVTIMEO and SO_SNDTIMEO need it
  ::SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            kFlags | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == kNativeInvalidSocket && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kFlags);
    if (s != kNativeInvalidSocket) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  return s;
}

}  // namespace

int WSAStartup(uint16_t version, WSADATA* data) {
  ::WSADATA native;
  const int rc = ::WSAStartup(version, &native);
  if (data != nullptr) {
    data->wVersion = rc == 0 ? native.wVersion : 0;
    data->wHighVersion = rc == 0 ? native.wHighVersion : 0;
  }
  return rc;
}

int WSAGetLastError() { return t_LastError; }
void WSASetLastError(int err) { t_LastError = err; }
void SetLookupError(int wsaError, int /*resolverCode*/) { t_LastError = wsaError; }
void SetHostError(int hostError) { t_LastError = hostError; }

std::string LastSystemErrorText() {
  if (t_LastError == 0) return std::string();
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(t_LastError), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) out.assign(text, n);
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in a line break.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

SOCKET socket(int af, int type, int protocol) {
  if ((af != kAfInet && af != kAfInet6) || type != kSockStream || protocol != kIpProtoTcp) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  EnsureStarted();
  // An IPv6 socket is IPv6-only, Winsock's default.
  const ::SOCKET s = CreateTcpSocket(af == kAfInet6 ? AF_INET6 : AF_INET);
  if (s == kNativeInvalidSocket) {
    Failed();
    return INVALID_SOCKET;
  }
  if (s == 0 || s >= INVALID_SOCKET) {
    // Never seen, but a handle the contract cannot carry must not be truncated into another.
    ::closesocket(s);
    Fail(WSAEMFILE);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(s);
}

int closesocket(SOCKET s) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  return ::closesocket(Native(s)) == 0 ? 0 : Failed();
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
  const int len = sockaddr_codec::ToSockaddr(name, ss);
  if (len == 0) return Fail(WSAEAFNOSUPPORT);
  return ::connect(Native(s), reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : Failed();
}

int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (level != kSolSocket || (optname != kSoSndTimeo && optname != kSoRcvTimeo)) {
    return Fail(WSAEINVAL);
  }
  if (optval == nullptr || optlen != 4) return Fail(WSAEFAULT);
  DWORD ms = 0;  // Winsock takes the limit as a DWORD count of milliseconds, 0 for none
  std::memcpy(&ms, optval, 4);
  return ::setsockopt(Native(s), SOL_SOCKET, optname, reinterpret_cast<const char*>(&ms),
                      sizeof ms) == 0
             ? 0
             : Failed();
}

int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* argp) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (cmd != kFionbio || argp == nullptr) return Fail(WSAEINVAL);
  u_long value = *argp;
  return ::ioctlsocket(Native(s), static_cast<long>(FIONBIO), &value) == 0 ? 0 : Failed();
}

uint16_t Htons(uint16_t hostshort) { return ::htons(hostshort); }

std::array<uint8_t, 4> inet_addr(const char* cp) {
  std::array<uint8_t, 4> out{0xFF, 0xFF, 0xFF, 0xFF};
  if (cp == nullptr) return out;
  const unsigned long a = ::inet_addr(cp);
  static_assert(sizeof(in_addr) == 4);
  std::memcpy(out.data(), &a, 4);
  return out;
}

namespace {

// select() on one socket, up to `timeoutMs` (kWsaInfinite: no limit). A failure, or the peer's
// end, counts as ready: the call that follows reports it.
int SelectFor(::SOCKET s, int events, uint32_t timeoutMs) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeoutMs / 1000);
  tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
  // The first argument is ignored by Winsock.
  const int r =
      ::select(0, events == kWaitRead ? &ready : nullptr, events == kWaitWrite ? &ready : nullptr,
               &failed, timeoutMs == kWsaInfinite ? nullptr : &tv);
  if (r == SOCKET_ERROR) return Failed();
  return r > 0 ? 1 : 0;
}

// Switches the socket between blocking and non-blocking mode.
bool SetNonBlocking(::SOCKET s, bool on) {
  u_long arg = on ? 1 : 0;
  return ::ioctlsocket(s, static_cast<long>(FIONBIO), &arg) == 0;
}

}  // namespace

int recv(SOCKET s, void* buf, int len, int flags) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (len < 0 || (buf == nullptr && len > 0) || (flags & ~kMsgNoWait) != 0) {
    return Fail(WSAEINVAL);
  }
  // Winsock has no per-call flag for it: look whether anything has come first.
  if ((flags & kMsgNoWait) != 0) {
    const int r = SelectFor(Native(s), kWaitRead, 0);
    if (r == SOCKET_ERROR) return r;
    if (r == 0) return Fail(WSAEWOULDBLOCK);
  }
  const int n = ::recv(Native(s), static_cast<char*>(buf), len, 0);
  return n >= 0 ? n : Failed();
}

int WSASend(SOCKET s, const WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags) {
  if (sent != nullptr) *sent = 0;
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  constexpr uint32_t kMaxBuffers = 16;  // the library sends a header and a payload
  constexpr auto kNoWait = static_cast<uint32_t>(kMsgNoWait);
  if ((buffers == nullptr && count > 0) || (flags & ~kNoWait) != 0 || count > kMaxBuffers) {
    return Fail(WSAEINVAL);
  }
  ::WSABUF native[kMaxBuffers];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (buffers[i].len == 0) continue;
    native[n].len = buffers[i].len;
    native[n].buf = static_cast<CHAR*>(const_cast<void*>(buffers[i].buf));
    ++n;
  }
  if ((flags & kNoWait) != 0) {
    // Winsock has no per-call flag for it: the socket is non-blocking for this one send, which
    // then takes what fits and reports a short count or WSAEWOULDBLOCK.
    if (n == 0) return 0;
    if (!SetNonBlocking(Native(s), true)) return Failed();
    DWORD done = 0;
    const int rc = ::WSASend(Native(s), native, n, &done, 0, nullptr, nullptr);
    const int err = rc == 0 ? 0 : ::WSAGetLastError();
    SetNonBlocking(Native(s), false);
    if (rc != 0) return Fail(err);
    if (sent != nullptr) *sent = done;
    return 0;
  }
  // A blocking send completes in full or fails; a short count (a send limit running out part
  // way) goes on from where it stopped, so that a frame is never cut short silently.
  uint64_t total = 0;
  uint32_t first = 0;
  while (first < n) {
    DWORD done = 0;
    if (::WSASend(Native(s), native + first, n - first, &done, 0, nullptr, nullptr) != 0) {
      return Failed();
    }
    total += done;
    while (first < n && done >= native[first].len) {
      done -= native[first].len;
      ++first;
    }
    if (first < n) {
      native[first].buf += done;
      native[first].len -= done;
    }
  }
  if (sent != nullptr) *sent = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  return 0;
}

int WaitSocket(SOCKET s, int events, uint32_t timeoutMs) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (events != kWaitRead && events != kWaitWrite) return Fail(WSAEINVAL);
  // select takes its limit in one piece; a longer one than its seconds field holds is waited for
  // in steps.
  constexpr uint32_t kStepMs = 24u * 60 * 60 * 1000;
  if (timeoutMs == kWsaInfinite || timeoutMs <= kStepMs) {
    return SelectFor(Native(s), events, timeoutMs);
  }
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    const auto wait =
        static_cast<uint32_t>(now >= end ? 0 : std::min<ULONGLONG>(end - now, kStepMs));
    const int r = SelectFor(Native(s), events, wait);
    if (r != 0 || ::GetTickCount64() >= end) return r;
  }
}

WSAEVENT WSACreateEvent() {
  const NativeEvent handle = ::WSACreateEvent();
  if (handle == nullptr) {
    Failed();
    return nullptr;
  }
  auto* ev = new (std::nothrow) WsaEvent{handle};
  if (ev == nullptr) {
    ::WSACloseEvent(handle);
    Fail(WSAENOBUFS);
  }
  return ev;
}

bool WSACloseEvent(WSAEVENT ev) {
  if (ev == nullptr) return false;
  const bool closed = ::WSACloseEvent(ev->handle) != FALSE;
  delete ev;
  return closed;
}

int WSAEventSelect(SOCKET s, WSAEVENT ev, long networkEvents) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (ev == nullptr) return Fail(WSAEINVAL);
  return ::WSAEventSelect(Native(s), ev->handle, networkEvents) == 0 ? 0 : Failed();
}

uint32_t WSAWaitForMultipleEvents(uint32_t count, const WSAEVENT* events, bool waitAll,
                                  uint32_t timeoutMs, bool alertable) {
  if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr ||
      (waitAll && count != 1)) {
    Fail(WSAEINVAL);
    return kWsaWaitFailed;
  }
  NativeEvent native[WSA_MAXIMUM_WAIT_EVENTS];
  for (uint32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) {
      Fail(WSAEINVAL);
      return kWsaWaitFailed;
    }
    native[i] = events[i]->handle;
  }
  const DWORD r = ::WSAWaitForMultipleEvents(count, native, waitAll ? TRUE : FALSE, timeoutMs,
                                             alertable ? TRUE : FALSE);
  if (r == WSA_WAIT_FAILED) Failed();
  return r;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT ev, WSANETWORKEVENTS* out) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  if (ev == nullptr || out == nullptr) return Fail(WSAEFAULT);
  ::WSANETWORKEVENTS native{};
  if (::WSAEnumNetworkEvents(Native(s), ev->handle, &native) != 0) return Failed();
  out->lNetworkEvents = native.lNetworkEvents;
  std::copy(std::begin(native.iErrorCode), std::end(native.iErrorCode), out->iErrorCode.begin());
  return 0;
}

int AbortSocket(SOCKET s) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  // Shutting down ends the connection for both sides; cancelling the handle's pending I/O is
  // what wakes a thread blocked in recv, send or a blocking connect on it (each is I/O on the
  // socket's handle inside Winsock, which a blocking call waits for). Neither frees the handle.
  // A socket not yet connected refuses the shutdown (WSAENOTCONN), and has no I/O to cancel but
  // the connect's.
  const bool shut = ::shutdown(Native(s), SD_BOTH) == 0 || ::WSAGetLastError() == WSAENOTCONN;
  const int shutError = shut ? 0 : ::WSAGetLastError();
  if (::CancelIoEx(reinterpret_cast<HANDLE>(Native(s)), nullptr) == FALSE &&
      ::GetLastError() != ERROR_NOT_FOUND && !shut) {
    return Fail(shutError);
  }
  return 0;
}

int SetKeepAlive(SOCKET s, bool on, uint32_t idleSeconds, uint32_t intervalSeconds) {
  if (!ValidHandle(s)) return Fail(WSAENOTSOCK);
  // One call sets all three; Windows has no "system value" for the times, so its defaults
  // (two hours, one second) stand in for 0.
  constexpr uint32_t kDefaultIdleMs = 2 * 60 * 60 * 1000;
  constexpr uint32_t kDefaultIntervalMs = 1000;
  const auto ms = [](uint32_t seconds, uint32_t fallback) {
    return seconds == 0 ? fallback
                        : static_cast<ULONG>(std::min<uint64_t>(seconds * 1000ull, 0xFFFFFFFFull));
  };
  tcp_keepalive values{};
  values.onoff = on ? 1 : 0;
  values.keepalivetime = ms(idleSeconds, kDefaultIdleMs);
  values.keepaliveinterval = ms(intervalSeconds, kDefaultIntervalMs);
  DWORD returned = 0;
  return ::WSAIoctl(Native(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                    nullptr, nullptr) == 0
             ? 0
             : Failed();
}

}  // namespace QuorvelCSC::platform
