#include "quorvel/client.h"

#include <climits>
#include <utility>

#include "platform/secret.h"
#include "platform/socket.h"
#include "quorvel/text.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "session/errors.h"

namespace QuorvelCSC {
namespace {
constexpr uint16_t kWinsockVersion = 0x0202;
constexpr int32_t kPollTimeoutMs = 5;
}  // namespace

Client::Client(std::optional<std::u16string> CallAss) : m_CallAss(std::move(CallAss)) {
  platform::WSADATA data;
  platform::WSAStartup(kWinsockVersion, &data);
}

Client::Client(std::string_view CallAss) : Client(std::optional(Utf8ToUtf16(CallAss))) {}

Client::Client(Client&& other) noexcept { StealFrom(other); }

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Close();
    StealFrom(other);
  }
  return *this;
}

void Client::StealFrom(Client& other) noexcept {
  // Every member, in declaration order. A member left out would stay behind with the moved-from
  // Client (a connection twice owned, or a session's identity carried into a new one).
  m_Sock = std::exchange(other.m_Sock, 0);
  m_Server = std::exchange(other.m_Server, std::nullopt);
  m_CallAss = std::exchange(other.m_CallAss, std::nullopt);
  m_AuthType = std::exchange(other.m_AuthType, AuthType::Windows);
  m_ServerName = std::exchange(other.m_ServerName, std::nullopt);
  // The table being replaced may hold a password or External credentials.
  if (m_ConStr.has_value()) WipeSettings(*m_ConStr);
  m_ConStr = std::move(other.m_ConStr);
  other.m_ConStr.reset();
  m_Timeout = std::exchange(other.m_Timeout, 0);
  m_InternalTimeInPool = std::exchange(other.m_InternalTimeInPool, 0);
  m_TimeInPool = std::exchange(other.m_TimeInPool, 0);
  m_SockPoolItem = std::exchange(other.m_SockPoolItem, nullptr);
  m_Version = std::exchange(other.m_Version, 0);
  m_Disposed = std::exchange(other.m_Disposed, false);
  m_Broken = std::exchange(other.m_Broken, false);
  m_ForkGeneration = std::exchange(other.m_ForkGeneration, 0);
  m_ConnectDeadline = std::exchange(other.m_ConnectDeadline, std::chrono::milliseconds(0));
  m_CallDeadline = std::exchange(other.m_CallDeadline, std::chrono::milliseconds(0));
  m_KeepAliveIdle = std::exchange(other.m_KeepAliveIdle, 0);
  m_KeepAliveInterval = std::exchange(other.m_KeepAliveInterval, 0);
  m_Trace = std::exchange(other.m_Trace, nullptr);
  // m_Operation stays with each object: nothing runs during a move, so there is nothing in it
  // to hand over.
}

namespace {
constexpr std::u16string_view kInvalidDeadline = u"Invalid deadline value";
constexpr std::u16string_view kInvalidKeepAlive = u"Invalid keep-alive value";
}  // namespace

void Client::SetConnectDeadline(std::chrono::milliseconds limit) {
  m_ConnectDeadline = CheckedDeadline(limit);
}

void Client::SetCallDeadline(std::chrono::milliseconds limit) {
  m_CallDeadline = CheckedDeadline(limit);
}

std::chrono::milliseconds Client::CheckedDeadline(std::chrono::milliseconds limit) const {
  // Waits are bounded in 32-bit milliseconds, as TIMEOUT is.
  try {
    if (limit.count() < 0 || limit.count() > INT32_MAX) {
      throw ClientError(ErrorCode::InvalidArgument, std::u16string(kInvalidDeadline));
    }
  } catch (...) {
    Throw(kCommunicationError);
  }
  return limit;
}

void Client::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval) {
  try {
    if (idle.count() < 0 || idle.count() > INT32_MAX || interval.count() < 0 ||
        interval.count() > INT32_MAX) {
      throw ClientError(ErrorCode::InvalidArgument, std::u16string(kInvalidKeepAlive));
    }
  } catch (...) {
    Throw(kCommunicationError);
  }
  m_KeepAliveIdle = static_cast<int32_t>(idle.count());
  m_KeepAliveInterval = static_cast<int32_t>(interval.count());
}

void Client::Cancel() noexcept {
  const std::lock_guard<std::mutex> lock(m_Operation.mutex);
  if (!m_Operation.active) return;
  m_Operation.cancelled.store(true, std::memory_order_release);
  // Under the lock, so the socket is still open: its owner takes the lock before closing it.
  if (m_Operation.sock != 0) platform::AbortSocket(m_Operation.sock);
}

bool Client::Poll(std::u16string_view Server, int32_t Port) {
  SocketHandle sock = 0;
  try {
    // In no operation, whatever runs meanwhile: a Poll made inside a Connect or Call (from a
    // trace callback, a pool listener) keeps its own 5 ms and is no business of their Cancel.
    sock = InternalConnect(m_CallAss, Server, Port, kPollTimeoutMs, nullptr);
  } catch (...) {
    return false;
  }
  platform::closesocket(sock);
  return true;
}

bool Client::Poll(std::string_view Server, int32_t Port) { return Poll(Utf8ToUtf16(Server), Port); }

std::optional<ArchiveX> Client::Connect(TextView Server, int32_t Port, TextView ConStr) {
  if (ConStr.IsUtf16()) {
    if (Server.IsUtf16()) return ConnectUtf16(Server.Utf16(), Port, ConStr.Utf16());
    return ConnectUtf16(Utf8ToUtf16(Server.Utf8()), Port, ConStr.Utf16());
  }
  // The converted text holds whatever secrets the caller's does.
  std::u16string constr = Utf8ToUtf16(ConStr.Utf8());
  const platform::WipeOnExit<std::u16string> wipe(constr);
  return ConnectUtf16(ToUtf16(Server), Port, constr);
}

std::optional<std::string> Client::ServerNameUtf8() const {
  if (!m_ServerName.has_value()) return std::nullopt;
  return Utf16ToUtf8(*m_ServerName);
}

void Client::Throw(std::u16string_view s) const {
  PassThrough(m_CallAss, s, std::current_exception());
}

}  // namespace QuorvelCSC
