// The socket facility the library is written against: the Winsock-shaped operations the session
// and the pool call, with Winsock's constants and error numbers on every platform so that
// messages read the same everywhere. One implementation per platform stands beside this header
// (socket_posix.cc here; a Windows build maps these straight onto Winsock).
//
// What callers may rely on:
//  - Handles are unsigned 32-bit. 0 is never a handle of an open socket; INVALID_SOCKET marks a
//    failed creation.
//  - Every failing call records its Winsock error number for WSAGetLastError on the calling
//    thread, and beside it what the host itself reported, for LastSystemErrorText.
//  - Sockets are close-on-exec, and a send to a peer that has gone never raises SIGPIPE.
//  - recv and WSASend are blocking unless the socket was made non-blocking by WSAEventSelect or
//    the call passes kMsgNoWait; a blocking WSASend sends all of its buffers or fails.
//  - WaitSocket waits for a socket with a limit of its own, to the millisecond, so a caller that
//    must end a wait on time (a deadline) polls and then receives or sends with kMsgNoWait, and
//    never depends on the socket's send and receive limits, which some kernels keep coarsely.
//
// Thread safety: every operation may be called from any thread; a socket is used by one thread
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace QuorvelCSC::platform {

using SOCKET = uint32_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Winsock's values, spelled so they cannot collide with the host's own macros.
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 23;
inline constexpr int kSockStream = 1;
inline constexpr int kIpProtoTcp = 6;
inline constexpr int kSolSocket = 0xFFFF;
inline constexpr int kSoSndTimeo = 0x1005;
inline constexpr int kSoRcvTimeo = 0x1006;
inline constexpr long kFdConnect = 16;
inline constexpr int kFdConnectBit = 4;
inline constexpr int kFdMaxEvents = 10;
inline constexpr uint32_t kFionbio = 0x8004667E;
inline constexpr uint32_t kWsaWaitEvent0 = 0;
inline constexpr uint32_t kWsaWaitTimeout = 258;
inline constexpr uint32_t kWsaWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kWsaInfinite = 0xFFFFFFFF;
// A flag of recv and WSASend: do not wait (see there). Not a Winsock value; no Winsock flag
// is accepted.
inline constexpr int kMsgNoWait = 0x40000000;
// What WaitSocket waits for.
inline constexpr int kWaitRead = 1;
inline constexpr int kWaitWrite = 2;
// Whether AbortSocket from another thread ends a WaitSocket under way on the socket. Where it
// does not (Winsock has no I/O pending on the socket during select), a caller that must see an
// abort promptly waits in steps and looks between them.
#ifdef _WIN32
inline constexpr bool kAbortEndsWaits = false;
#else
inline constexpr bool kAbortEndsWaits = true;
#endif
inline constexpr uint32_t kWsaMaxEvents = 64;

// Winsock error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The 16-byte IPv4 socket address, laid out as on the wire of the socket API: family, port in
// network byte order, the 4 address bytes in network order, 8 zero bytes.
struct SockAddrIn {
  uint16_t family = 0;
  uint16_t port = 0;
  std::array<uint8_t, 4> addr{};
  std::array<uint8_t, 8> zero{};
};
static_assert(sizeof(SockAddrIn) == 16);

// An IPv4 or IPv6 socket address: `family` kAfInet (the first 4 bytes of `addr` used) or
// kAfInet6 (all 16, with the scope of a link-local address), the port in network byte order.
struct SockAddr {
  int family = 0;
  uint16_t port = 0;
  std::array<uint8_t, 16> addr{};
  uint32_t scopeId = 0;

  bool operator==(const SockAddr&) const = default;
};

struct WSADATA {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
};

struct WSABUF {
  uint32_t len = 0;
  const void* buf = nullptr;
};

struct WSANETWORKEVENTS {
  long lNetworkEvents = 0;
  std::array<int, kFdMaxEvents> iErrorCode{};
};

struct WsaEvent;
using WSAEVENT = WsaEvent*;

int WSAStartup(uint16_t version, WSADATA* data);
int WSAGetLastError();
// Records `err` as this thread's last failure; its text is then that of the host error `err`
// stands for (on POSIX the errno it is mapped from), if any.
void WSASetLastError(int err);
// Records a failure that the host reported to someone else (an event loop's own receive) as
// this thread's last failure, as if one of these calls had failed with it: `hostError` is an
// errno on POSIX, a Winsock number on Windows.
void SetHostError(int hostError);
// The host's own text for this thread's last failure, for logs: on POSIX that of the errno (or
// the resolver's code) that WSAGetLastError's number was mapped from; on Windows the system's
// text for the Winsock number. Empty when the layer raised the failure itself (an invalid handle
// or argument) or the host has no text for it. Read it before the next call on the thread.
std::string LastSystemErrorText();
// Records a failed name lookup (platform/resolver.h): `wsaError` for WSAGetLastError and, on
// POSIX, `resolverCode`, the getaddrinfo code (EAI_*) it stands for, for LastSystemErrorText
// (0: none).
void SetLookupError(int wsaError, int resolverCode);

// `af` kAfInet or kAfInet6 (an IPv6-only socket), with kSockStream and kIpProtoTcp.
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int connect(SOCKET s, const SockAddrIn* name, int namelen);
// The same for an address of either family, on a socket made for that family.
int connect(SOCKET s, const SockAddr& name);
int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen);
int ioctlsocket(SOCKET s, uint32_t cmd, uint32_t* argp);

// The port's 16 bits in network byte order.
uint16_t Htons(uint16_t hostshort);

// The 4 bytes of a dotted IPv4 address ("a.b.c.d"), or 255.255.255.255 (INADDR_NONE) when the
// text is not one.
std::array<uint8_t, 4> inet_addr(const char* cp);

// Receives up to `len` bytes: the count received, 0 when the peer has closed, SOCKET_ERROR on a
// failure or when the receive time limit ran out (WSAETIMEDOUT). `flags` is 0 or kMsgNoWait:
// then only what has come already is taken, and nothing there yet fails with WSAEWOULDBLOCK
// (on POSIX at no cost beyond the receive; Winsock, which has no such flag, looks first).
int recv(SOCKET s, void* buf, int len, int flags);

// Sends every byte of `count` buffers in order as one operation. Returns 0 and the count sent,
// or SOCKET_ERROR. Only blocking sends are supported (no overlapped operation). With
// `flags` kMsgNoWait it sends what the socket takes at once, which may be less than all (the
// count tells), and fails with WSAEWOULDBLOCK when it takes nothing.
int WSASend(SOCKET s, const WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags);

// Waits until `s` can be read (`events` kWaitRead: data, the peer's close or a failure is
// there) or written (kWaitWrite) without blocking, for at most `timeoutMs` milliseconds
// (kWsaInfinite: no limit); a signal does not shorten it. Returns 1 when ready, 0 when the time
// ran out, SOCKET_ERROR on a failure. Readiness may still meet WSAEWOULDBLOCK in the call that
// follows (wait again then).
int WaitSocket(SOCKET s, int events, uint32_t timeoutMs);

// Network events for the connect wait.
WSAEVENT WSACreateEvent();
bool WSACloseEvent(WSAEVENT ev);
// Selecting FD_CONNECT makes the socket non-blocking; 0 cancels the selection.
int WSAEventSelect(SOCKET s, WSAEVENT ev, long networkEvents);
// Waits up to `timeoutMs` (kWsaInfinite: no limit) for the connect event of one of `count`
// sockets (at most kWsaMaxEvents; `waitAll` true only with one). Returns kWsaWaitEvent0 plus the
// index of the first one whose connect has completed (or failed), kWsaWaitTimeout or
// kWsaWaitFailed.
uint32_t WSAWaitForMultipleEvents(uint32_t count, const WSAEVENT* events, bool waitAll,
                                  uint32_t timeoutMs, bool alertable);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT ev, WSANETWORKEVENTS* events);

// Ends every blocking call on `s` that another thread is in: a blocked connect, receive or send
// returns promptly with a failure, and on a connected socket every later receive and send fails
// too (a socket whose connect was ended is fit only for closesocket). A connect wait
// (WSAWaitForMultipleEvents) ends too on POSIX, but not on Windows, where no I/O is pending
// during it: a caller that must see the abort there waits in steps. Unlike
// closesocket the handle stays valid, so it may be called from another thread while the
// socket's owner still uses it; only the owner closes it. Sends nothing but what shutting the
// connection down sends (a FIN, or a reset for a connect under way).
int AbortSocket(SOCKET s);

// TCP keep-alive: with `on`, probes start after `idleSeconds` without traffic and repeat every
// `intervalSeconds`, where the platform lets them be set (0 leaves the system's own value);
// without, keep-alive is switched off.
int SetKeepAlive(SOCKET s, bool on, uint32_t idleSeconds, uint32_t intervalSeconds);

}  // namespace QuorvelCSC::platform
