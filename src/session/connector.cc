#include "session/connector.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/host_name.h"
#include "platform/resolver.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "session/errors.h"
#include "session/operation.h"

namespace QuorvelCSC {
namespace {

using Clock = std::chrono::steady_clock;
using platform::SockAddr;

constexpr size_t kComputerNameCapacity = 260;
// Inside an operation, the lookup and the connect waits look at the cancel and the deadline at
// least this often: where nothing wakes a wait at once (the lookup's, a connect wait on
// Windows, the attempts Cancel does not reach), this bounds how late either is seen.
constexpr uint32_t kCheckMs = 50;
// How long an attempt runs alone before the next address is tried beside it (the Connection
// Attempt Delay of Happy Eyeballs, at the value RFC 8305 recommends). An attempt that fails
// sooner starts the next one at once.
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

std::u16string UnableToConnect(std::u16string_view server, int32_t port) {
  std::u16string x = u"Unable to connect to server ";
  x.append(server);
  x.append(u" on port ");
  x.append(Utf8ToUtf16(std::to_string(port)));
  return x;
}

// The name in the narrow encoding the resolver takes. A name holding a NUL code unit cannot be
// passed whole, and a lookup of only its front part would connect somewhere the caller never
// named, so such a name has no narrow form.
std::optional<std::string> NarrowCopy(std::u16string_view server) {
  if (server.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return Utf16ToUtf8(server);
}

[[noreturn]] void RaiseLookupFailure(std::u16string_view server, int32_t port) {
  const PlatformFailure failure = LastSocketFailure();
  throw ClientError(ErrorCode::HostNotFound,
                    Global::GetWSErrMsg(UnableToConnect(server, port), u"gethostbyname",
                                        static_cast<int32_t>(failure.number)),
                    failure);
}

// The wait of one step: at most kCheckMs inside an operation, unbounded outside one.
uint32_t StepLimit(const Operation* op) {
  return op != nullptr ? kCheckMs : platform::kWsaInfinite;
}

// Happy Eyeballs' order: the resolver's, with the families alternating from the family of its
// first address (RFC 8305, section 4), so that a family that does not work here costs one delay
// and not one per address.
std::vector<SockAddr> AlternateFamilies(const std::vector<SockAddr>& found) {
  std::vector<SockAddr> first;
  std::vector<SockAddr> other;
  for (const SockAddr& a : found) (a.family == found.front().family ? first : other).push_back(a);
  std::vector<SockAddr> out;
  out.reserve(found.size());
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

// The addresses to try for `server`: a dotted IPv4 address as it stands; a numeric IPv6 (with
// or without brackets) or other numeric address as read; any other name looked up, within the
// running operation's deadline and until its cancel.
std::vector<SockAddr> Resolve(std::u16string_view server, int32_t port, Operation* op) {
  using namespace platform;
  const std::optional<std::string> narrow = NarrowCopy(server);
  if (!narrow) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    RaiseLookupFailure(server, port);
  }
  if (IsIPAddress(server)) {
    SockAddr a;
    a.family = kAfInet;
    const std::array<uint8_t, 4> v4 = inet_addr(narrow->c_str());
    std::copy(v4.begin(), v4.end(), a.addr.begin());
    return {a};
  }
  const bool bracketed = narrow->size() >= 2 && narrow->front() == '[' && narrow->back() == ']';
  if (bracketed) {
    // "[...]" holds an IPv6 address and nothing else, as in a URL.
    const std::optional<SockAddr> a = NumericAddress(narrow->substr(1, narrow->size() - 2).c_str());
    if (a && a->family == kAfInet6) return {*a};
    WSASetLastError(WSAHOST_NOT_FOUND);
    RaiseLookupFailure(server, port);
  }
  if (const std::optional<SockAddr> a = NumericAddress(narrow->c_str())) return {*a};

  NameLookup lookup(narrow->c_str());
  while (!lookup.Wait(StepLimit(op))) {
    if (op != nullptr) op->RaiseIfEnded(false);  // cancelled, or past the deadline
  }
  if (lookup.Addresses().empty()) {
    lookup.RecordFailure();
    RaiseLookupFailure(server, port);
  }
  return AlternateFamilies(lookup.Addresses());
}

// One connect under way.
struct Attempt {
  platform::SOCKET sock = platform::INVALID_SOCKET;
  platform::WSAEVENT ev = nullptr;
  int32_t limit = 0;  // its limit in milliseconds, 0: none
  Clock::time_point end = Clock::time_point::max();
};

// The attempts of one connect, racing; whatever is still here when it ends is closed. The
// running operation (if any) has one of them attached, so that Cancel ends that attempt at
// once; it is detached before it is closed.
class Race {
 public:
  explicit Race(Operation* op) : m_Op(op) {}
  ~Race() {
    while (!m_Live.empty()) Drop(m_Live.size() - 1);
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  std::vector<Attempt>& Live() { return m_Live; }

  // Starts connecting to `to` with `limit` milliseconds (0: none). False when the connect failed
  // at once; its number is then the thread's last error.
  bool Start(const SockAddr& to, int32_t limit) {
    using namespace platform;
    // A failure below leaves its Winsock number for the connector's message; one that records
    // none must not leave an older number standing.
    WSASetLastError(0);
    Attempt a;
    a.limit = limit;
    if (limit != 0) a.end = Clock::now() + std::chrono::milliseconds(limit);
    a.sock = socket(to.family, kSockStream, kIpProtoTcp);
    if (a.sock == INVALID_SOCKET) return false;
    a.ev = WSACreateEvent();
    // No way to wait for it: fail rather than block.
    if (a.ev == nullptr || WSAEventSelect(a.sock, a.ev, kFdConnect) == SOCKET_ERROR ||
        (connect(a.sock, to) == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)) {
      const int err = WSAGetLastError();
      if (a.ev != nullptr) WSACloseEvent(a.ev);
      closesocket(a.sock);
      WSASetLastError(err);
      return false;
    }
    m_Live.push_back(a);
    Attach(a.sock);
    return true;
  }

  // Closes attempt `i`.
  void Drop(size_t i) {
    const Attempt a = m_Live[i];
    m_Live.erase(m_Live.begin() + static_cast<std::ptrdiff_t>(i));
    if (a.sock == m_Attached) {
      Attach(m_Live.empty() ? 0 : m_Live.back().sock);
    }
    platform::WSACloseEvent(a.ev);
    platform::closesocket(a.sock);
  }

  // Hands attempt `i`, connected, to the caller: back in blocking mode, still attached to the
  // operation. The others are closed.
  platform::SOCKET Win(size_t i) {
    using namespace platform;
    const Attempt a = m_Live[i];
    m_Live.erase(m_Live.begin() + static_cast<std::ptrdiff_t>(i));
    Attach(a.sock);
    while (!m_Live.empty()) Drop(m_Live.size() - 1);
    WSAEventSelect(a.sock, a.ev, 0);
    WSACloseEvent(a.ev);
    uint32_t blocking = 0;
    ioctlsocket(a.sock, kFionbio, &blocking);
    return a.sock;
  }

 private:
  // Cancel shuts the attached socket down; 0 detaches.
  void Attach(platform::SOCKET s) {
    if (m_Op == nullptr || s == m_Attached) return;
    if (s == 0) {
      m_Op->Detach();
    } else {
      m_Op->Attach(s);
    }
    m_Attached = s;
  }

  Operation* m_Op;
  std::vector<Attempt> m_Live;
  platform::SOCKET m_Attached = 0;
};

// How an attempt that did not connect ended, for the failure of the connect as a whole.
struct Outcome {
  int number = 0;         // its Winsock number
  bool timedOut = false;  // it ran out of its limit
  bool timed = false;     // it had a limit
};

// Connects to one of `addresses` (in order, port `port` in network byte order), racing them
// Happy Eyeballs' way; each attempt has `timeout` milliseconds (0: the platform's own limit), or
// inside an operation the lesser of that and the time left. Returns the winner in blocking mode,
// with the limit of its attempt in `limit`; raises with the last attempt's failure.
platform::SOCKET ConnectAny(std::vector<SockAddr> addresses, uint16_t port, int32_t timeout,
                            Operation* op, std::u16string_view server, int32_t portArg,
                            int32_t& limit) {
  using namespace platform;
  for (SockAddr& a : addresses) a.port = port;
  Race race(op);
  std::vector<Attempt>& live = race.Live();
  size_t next = 0;
  Clock::time_point nextStart = Clock::now();
  Outcome last;
  for (;;) {
    if (op != nullptr) op->RaiseIfEnded(false);  // cancelled, or past the deadline
    Clock::time_point now = Clock::now();
    // The next address, when it is due: none is running, or the newest has run for the delay.
    if (next < addresses.size() && (live.empty() || now >= nextStart) &&
        live.size() < kWsaMaxEvents) {
      const int32_t attemptLimit = op != nullptr ? op->ConnectLimit() : timeout;
      if (race.Start(addresses[next++], attemptLimit)) {
        nextStart = Clock::now() + kAttemptDelay;
      } else {
        last = Outcome{WSAGetLastError(), false, attemptLimit != 0};
      }
      continue;
    }
    if (live.empty()) break;  // every address has been tried

    // Wait for a connect to end, up to the earliest of: the next start (when there is room
    // for it), an attempt's end.
    const bool more = next < addresses.size() && live.size() < kWsaMaxEvents;
    Clock::time_point wake = more ? nextStart : Clock::time_point::max();
    for (const Attempt& a : live) wake = std::min(wake, a.end);
    uint32_t ms = StepLimit(op);
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      ms = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, ms == kWsaInfinite ? INT32_MAX : ms));
    }
    std::vector<WSAEVENT> events;
    for (const Attempt& a : live) events.push_back(a.ev);
    const uint32_t r = WSAWaitForMultipleEvents(static_cast<uint32_t>(events.size()), events.data(),
                                                false, ms, false);
    if (r == kWsaWaitFailed) {
      // The wait itself is broken: none of these attempts can be seen to end.
      last = Outcome{WSAGetLastError(), false, live.back().limit != 0};
      while (!live.empty()) race.Drop(live.size() - 1);
      continue;
    }
    if (r != kWsaWaitTimeout && r - kWsaWaitEvent0 < live.size()) {
      const size_t i = r - kWsaWaitEvent0;
      WSANETWORKEVENTS ne;
      if (WSAEnumNetworkEvents(live[i].sock, live[i].ev, &ne) == SOCKET_ERROR) {
        last = Outcome{WSAGetLastError(), false, live[i].limit != 0};
        race.Drop(i);
        nextStart = Clock::now();
      } else if ((ne.lNetworkEvents & kFdConnect) != 0) {
        if (ne.iErrorCode[kFdConnectBit] == 0) {
          if (op != nullptr) op->RaiseIfEnded(false);  // a cancel that came meanwhile
          limit = live[i].limit;
          return race.Win(i);
        }
        last = Outcome{ne.iErrorCode[kFdConnectBit], false, live[i].limit != 0};
        race.Drop(i);
        nextStart = Clock::now();  // a failed attempt hands over at once
      }
    }
    now = Clock::now();
    for (size_t i = live.size(); i-- > 0;) {
      if (now < live[i].end) continue;
      last = Outcome{WSAETIMEDOUT, true, true};
      race.Drop(i);
    }
  }

  if (op != nullptr) op->RaiseIfEnded(last.timedOut);
  if (last.timedOut) {
    throw ClientError(ErrorCode::Timeout, std::u16string(u"The connection timed out"));
  }
  WSASetLastError(last.number);
  const PlatformFailure failure = LastSocketFailure();
  throw ClientError(
      ConnectFailureCode(last.number),
      last.timed ? UnableToConnect(server, portArg)
                 : Global::GetWSErrMsg(UnableToConnect(server, portArg), u"connect", last.number),
      failure);
}

}  // namespace

bool IsIPAddress(std::u16string_view server) noexcept {
  if (server.empty()) return false;
  int dots = 0;
  bool digit = false;
  for (const char16_t c : server) {
    if (c == u'.') {
      if (!digit) return false;
      ++dots;
      digit = false;
    } else if (c >= u'0' && c <= u'9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 3;
}

std::u16string GetComputerNameW() { return platform::GetComputerName(kComputerNameCapacity); }

SocketHandle InternalConnect(const std::optional<std::u16string>& callAss,
                             std::u16string_view server, int32_t port, int32_t timeout,
                             Operation* op) {
  using namespace platform;
  // Inside a Connect: Cancel reaches the lookup and every attempt, and the
  // Connect's deadline bounds them all as well as TIMEOUT each attempt.
  try {
    std::vector<SockAddr> addresses = Resolve(server, port, op);
    int32_t limit = 0;
    const SOCKET sock =
        ConnectAny(std::move(addresses), Htons(static_cast<uint16_t>(port & 0xFFFF)), timeout, op,
                   server, port, limit);
    // Later sends and receives give up after TIMEOUT, not after the attempt's limit that a
    // deadline may have shortened: a deadline bounds its waits by other means.
    if (timeout != 0) {
      setsockopt(sock, kSolSocket, kSoSndTimeo, &timeout, 4);
      setsockopt(sock, kSolSocket, kSoRcvTimeo, &timeout, 4);
    }
    return sock;
  } catch (...) {
    if (op != nullptr) op->Detach();
    PassThrough(callAss, kCommunicationError, std::current_exception());
  }
}

}  // namespace QuorvelCSC
