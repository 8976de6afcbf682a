#include "session/connector.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/host_name.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "session/errors.h"
#include "session/operation.h"

namespace QuorvelCSC {
namespace {

constexpr size_t kComputerNameCapacity = 260;
// Inside an operation that can be cancelled the connect wait looks at the cancel every so often:
// where shutting a connecting socket down does not end the wait by itself, this bounds how late
// a cancel is seen.
constexpr uint32_t kCancelCheckMs = Operation::kCancelCheckMs;

// Waits for the connect event up to `timeout` milliseconds, in steps inside an operation.
uint32_t WaitForConnect(platform::WSAEVENT ev, uint32_t timeout, const Operation* op) {
  using Clock = std::chrono::steady_clock;
  if (op == nullptr) return platform::WSAWaitForMultipleEvents(1, &ev, true, timeout, false);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    const uint32_t step = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kCancelCheckMs));
    const uint32_t r = platform::WSAWaitForMultipleEvents(1, &ev, true, step, false);
    if (r != platform::kWsaWaitTimeout || left <= static_cast<int64_t>(kCancelCheckMs)) return r;
    // Reads as a failed connect, which the caller reports as cancelled.
    if (op->Cancelled()) return platform::kWsaWaitFailed;
  }
}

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

int32_t WSAAsyncConnect(platform::SOCKET sock, const platform::SockAddrIn& servaddr,
                        int32_t timeout, const Operation* op) {
  using namespace platform;
  // A failure below leaves its Winsock number for the connector's message; one that records
  // none must not leave an older number standing.
  WSASetLastError(0);
  WSAEVENT ev = WSACreateEvent();
  if (ev == nullptr) return kConnectFailed;  // no way to bound the wait: fail rather than block
  struct EventCloser {
    WSAEVENT ev;
    ~EventCloser() { WSACloseEvent(ev); }
  } closer{ev};

  WSAEventSelect(sock, ev, kFdConnect);
  if (connect(sock, &servaddr, static_cast<int>(sizeof servaddr)) == SOCKET_ERROR &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    return kConnectFailed;
  }
  if (WaitForConnect(ev, static_cast<uint32_t>(timeout), op) == kWsaWaitTimeout) {
    return kConnectTimedOut;
  }
  WSANETWORKEVENTS events;
  if (WSAEnumNetworkEvents(sock, ev, &events) == SOCKET_ERROR) return kConnectFailed;
  // A wait that ended without the connect event (the wait itself failed) is no connection.
  if ((events.lNetworkEvents & kFdConnect) == 0) return kConnectFailed;
  if (events.iErrorCode[kFdConnectBit] != 0) {
    WSASetLastError(events.iErrorCode[kFdConnectBit]);
    return kConnectFailed;
  }

  WSAEventSelect(sock, ev, 0);
  uint32_t blocking = 0;
  ioctlsocket(sock, kFionbio, &blocking);
  return kConnected;
}

SocketHandle InternalConnect(const std::optional<std::u16string>& callAss,
                             std::u16string_view server, int32_t port, int32_t timeout,
                             Operation* op) {
  using namespace platform;
  SOCKET sock = INVALID_SOCKET;
  // Inside a Connect: Cancel may shut this socket down from now until it is closed or handed
  // back, and the connect wait is bounded by the Connect's deadline as well as by `timeout`.
  try {
    sock = socket(kAfInet, kSockStream, kIpProtoTcp);
    if (op != nullptr && sock != INVALID_SOCKET) op->Attach(sock);

    SockAddrIn addr{};
    addr.family = static_cast<uint16_t>(kAfInet);
    addr.port = Htons(static_cast<uint16_t>(port & 0xFFFF));

    const std::optional<std::string> narrow = NarrowCopy(server);
    if (narrow && IsIPAddress(server)) {
      addr.addr = inet_addr(narrow->c_str());
    } else {
      std::optional<std::array<uint8_t, 4>> found;
      if (narrow) {
        found = gethostbyname(narrow->c_str());
      } else {
        WSASetLastError(WSAHOST_NOT_FOUND);
      }
      if (!found) {
        const PlatformFailure failure = LastSocketFailure();
        throw ClientError(ErrorCode::HostNotFound,
                          Global::GetWSErrMsg(UnableToConnect(server, port), u"gethostbyname",
                                              static_cast<int32_t>(failure.number)),
                          failure);
      }
      addr.addr = *found;
    }

    const int32_t limit = op != nullptr ? op->ConnectLimit() : timeout;
    if (limit != 0) {
      switch (WSAAsyncConnect(sock, addr, limit, op)) {
        case kConnectFailed: {
          const PlatformFailure failure = LastSocketFailure();
          if (op != nullptr) op->RaiseIfEnded(false);
          throw ClientError(ConnectFailureCode(static_cast<int>(failure.number)),
                            UnableToConnect(server, port), failure);
        }
        case kConnectTimedOut:
          if (op != nullptr) op->RaiseIfEnded(true);
          throw ClientError(ErrorCode::Timeout, std::u16string(u"The connection timed out"));
        default:
          break;
      }
      // TIMEOUT, not the deadline's shorter limit: a deadline bounds its waits by other means.
      setsockopt(sock, kSolSocket, kSoSndTimeo, &timeout, 4);
      setsockopt(sock, kSolSocket, kSoRcvTimeo, &timeout, 4);
    } else if (connect(sock, &addr, static_cast<int>(sizeof addr)) == SOCKET_ERROR) {
      const PlatformFailure failure = LastSocketFailure();
      if (op != nullptr) op->RaiseIfEnded(false);
      throw ClientError(ConnectFailureCode(static_cast<int>(failure.number)),
                        Global::GetWSErrMsg(UnableToConnect(server, port), u"connect",
                                            static_cast<int32_t>(failure.number)),
                        failure);
    }
    return sock;
  } catch (...) {
    if (op != nullptr) op->Detach();
    closesocket(sock);
    PassThrough(callAss, kCommunicationError, std::current_exception());
  }
}

}  // namespace QuorvelCSC
