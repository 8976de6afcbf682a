// Session establishment: Connect, the information exchange and the session's properties.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/fork.h"
#include "platform/secret.h"
#include "platform/socket.h"
#include "pool/pool_events.h"
#include "pool/sock_pool.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/operation.h"
#include "session/pool_key.h"

namespace QuorvelCSC {
namespace {

// The client's protocol version, sent in the information request; also the oldest server
// version accepted.
constexpr int8_t kClientVersion = 5;
// TIMEOUT is given in seconds and kept in milliseconds, which must fit 32 signed bits.
constexpr int32_t kMaxTimeoutSeconds = 2147483;
constexpr int32_t kMillisecondsPerSecond = 1000;

constexpr std::u16string_view kInvalidTimeout = u"Invalid timeout value";
constexpr std::u16string_view kVersionMessage =
    u"This version of the Quorvel Client is incompatible with the older version of Quorvel "
    u"Server. Please upgrade your Server Software.";
// A TIMEINPOOL that is not a number is a failure of number parsing, not of the library: it
// carries a source of its own, as the connection string's other consumers expect.
constexpr std::u16string_view kNumberSource = u"Quorvel.Number";
constexpr std::u16string_view kTimeInPoolNotANumber = u"TIMEINPOOL is not an integer";

}  // namespace

std::optional<ArchiveX> Client::ConnectUtf16(std::u16string_view Server, int32_t Port,
                                             std::u16string_view ConStr) {
  // A session still open would otherwise be overwritten and its connection never closed.
  Close();
  // From here on Cancel reaches this Connect, and its deadline runs. TIMEOUT is not known yet;
  // the operation learns it once the connection string has been read. Every step is handed the
  // operation; nothing else reaches it.
  Operation op(m_Operation, m_ConnectDeadline, 0);
  try {
    m_Disposed = false;
    m_ForkGeneration = platform::ForkGeneration();

    // Parsed straight from the caller's text, so the only copies of its secrets are the
    // table's, wiped when the table goes.
    if (m_ConStr.has_value()) WipeSettings(*m_ConStr);
    m_ConStr = ParseConStr(ConStr);
    const ConStrTable& settings = *m_ConStr;

    m_AuthType = AuthType::Windows;
    if (const std::u16string* mode = FindSetting(settings, u"AUTHENTICATION")) {
      if (EqualsIgnoreCase(*mode, u"External")) {
        m_AuthType = AuthType::External;
      } else if (EqualsIgnoreCase(*mode, u"None")) {
        m_AuthType = AuthType::None;
      } else if (EqualsIgnoreCase(*mode, u"Anonymous")) {
        m_AuthType = AuthType::Anonymous;
      }
    }

    if (const std::u16string* value = FindSetting(settings, u"TIMEINPOOL")) {
      const std::optional<int32_t> seconds = ParseInt32Rule(*value);
      if (!seconds) {
        throw ClientError(ErrorCode::InvalidArgument, std::u16string(kTimeInPoolNotANumber),
                          std::u16string(kNumberSource));
      }
      m_TimeInPool = *seconds;
    } else {
      m_TimeInPool = m_InternalTimeInPool;
    }

    if (const std::u16string* anonymous = FindSetting(settings, u"ANONYMOUS")) {
      if (EqualsIgnoreCase(*anonymous, u"True")) m_AuthType = AuthType::Anonymous;
    }

    if (const std::u16string* value = FindSetting(settings, u"TIMEOUT")) {
      const std::optional<int32_t> seconds = ParseInt32Rule(*value);
      if (!seconds || *seconds < 0 || *seconds > kMaxTimeoutSeconds) {
        throw ClientError(ErrorCode::InvalidArgument, std::u16string(kInvalidTimeout));
      }
      m_Timeout = *seconds * kMillisecondsPerSecond;
    }
    op.SetTimeout(m_Timeout);

    m_Server = std::u16string(Server);

    if (m_TimeInPool != 0) {
      PoolKeyParts parts;
      const std::u16string key = SessionPoolKey(Server, Port, m_AuthType, settings, ConStr, parts);
      const auto started = std::chrono::steady_clock::now();
      const auto checkedOut = [&started](const CSockPoolItem& item, bool proved) {
        PoolEvent e = PoolEventOf(item, PoolEventKind::CheckedOut);
        e.Proved = proved;
        e.Duration = std::chrono::steady_clock::now() - started;
        ReportPoolEvent(e);
      };
      while ((m_SockPoolItem = CSockPool::GetItem(key)) != nullptr) {
        m_Sock = m_SockPoolItem->m_Sock;
        op.Attach(m_Sock);
        // The connection carries the send and receive limits of the session that opened it,
        // possibly none; a peer that vanished without a word would then hold the reset
        // exchange, and this Connect, for ever. This session's TIMEOUT bounds its waits instead.
        LimitWaits(m_Sock, m_Timeout);
        if (m_KeepAliveIdle != 0) ApplyKeepAlive(m_Sock);
        if (Reset(m_CallAss, m_Sock, Trace(), &op)) {
          checkedOut(*m_SockPoolItem, true);
          break;
        }
        ReportPoolEvent(PoolEventOf(*m_SockPoolItem, PoolEventKind::ResetFailed));
        // Nobody else will ever see this connection again: close it rather than leak it.
        op.Detach();
        platform::closesocket(std::exchange(m_Sock, 0));
        ReportPoolClosed(*m_SockPoolItem, PoolCloseReason::ResetFailed);
        // A reset that failed because this Connect was cancelled or ran out of time ends it;
        // the next pooled connection would only fail the same way.
        op.RaiseIfEnded(false);
      }
      if (m_SockPoolItem == nullptr) {
        m_Sock = InternalConnect(m_CallAss, *m_Server, Port, m_Timeout, &op);
        if (m_KeepAliveIdle != 0) ApplyKeepAlive(m_Sock);
        m_SockPoolItem =
            std::make_shared<CSockPoolItem>(m_Sock, key, m_TimeInPool, std::move(parts));
        ReportPoolEvent(PoolEventOf(*m_SockPoolItem, PoolEventKind::Created));
        checkedOut(*m_SockPoolItem, false);
      }
    } else {
      m_Sock = InternalConnect(m_CallAss, *m_Server, Port, m_Timeout, &op);
      if (m_KeepAliveIdle != 0) ApplyKeepAlive(m_Sock);
    }

    std::optional<ArchiveX> reply;
    switch (m_AuthType) {
      case AuthType::Windows:
        reply = AuthenticateWindows(&op);
        break;
      case AuthType::External:
        reply = AuthenticateExternal(ConStr, &op);
        break;
      case AuthType::Anonymous:
        reply = AuthenticateExternal(u"Anonymous", &op);
        break;
      case AuthType::None:
        break;
    }
    DropPassword();

    GetInformation(&op);
    op.Finish();
    return reply;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // The session is closed before the failure leaves, and the connection with it, pooling or
    // not: after a failed exchange its stream may be out of step (a reply that came too late
    // is still on its way), and the next taker's reset exchange would take that reply for its
    // own and read the reset's reply as the next answer. Closing raises nothing, so the
    // failure the caller sees is the one that ended the session.
    DropPassword();
    const std::shared_ptr<CSockPoolItem> item = std::exchange(m_SockPoolItem, nullptr);
    m_Broken = false;
    op.Detach();
    if (m_Sock != 0) {
      platform::closesocket(std::exchange(m_Sock, 0));
      if (item != nullptr) ReportPoolClosed(*item, PoolCloseReason::Broken);
    }
    PassThrough(m_CallAss, kCommunicationError, failure);
  }
}

void Client::ApplyKeepAlive(SocketHandle sock) noexcept {
  // Keep-alive is a comfort, not a condition of the session: a socket that refuses it still
  // serves.
  platform::SetKeepAlive(sock, true, static_cast<uint32_t>(m_KeepAliveIdle),
                         static_cast<uint32_t>(m_KeepAliveInterval));
}

void Client::DropPassword() noexcept {
  if (m_ConStr.has_value()) ErasePassword(*m_ConStr);
}

void Client::GetInformation(const Operation* op) {
  try {
    ArchiveX request;
    request.AddChar(static_cast<char16_t>(kClientVersion));
    request.Update();
    std::optional<ArchiveX> reply =
        InternalCall(m_CallAss, m_Sock, request, FrameInformation, m_Broken, Trace(), false, op);
    if (!reply.has_value()) {
      m_Version = 0;
    } else {
      m_Version = static_cast<int8_t>(static_cast<uint8_t>(reply->GetChar() & 0xFF));
      m_ServerName = reply->GetString();
    }
    if (m_Version < kClientVersion) {
      throw ClientError(ErrorCode::IncompatibleServer, std::u16string(kVersionMessage));
    }
  } catch (...) {
    Throw(kCommunicationError);
  }
}

bool Client::RunningOnServer() const {
  if (!m_ServerName || m_ServerName->empty()) return false;
  const std::u16string host = GetComputerNameW();
  if (host.empty()) return false;
  // Windows reports the short machine name; a POSIX host name may be fully qualified. The
  // server's name matches the whole host name or its first label.
  const std::u16string_view shortName = std::u16string_view(host).substr(0, host.find(u'.'));
  return EqualsIgnoreCase(*m_ServerName, host) || EqualsIgnoreCase(*m_ServerName, shortName);
}

}  // namespace QuorvelCSC
