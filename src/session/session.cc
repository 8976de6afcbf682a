#include "session/session.h"

#include <climits>
#include <utility>

#include "platform/fork.h"
#include "platform/socket.h"
#include "pool/pool_events.h"
#include "pool/sock_pool.h"
#include "quorvel/client_error.h"
#include "session/errors.h"

namespace QuorvelCSC::detail {
namespace {
constexpr std::u16string_view kNotConnected = u"The session is not connected";
constexpr std::u16string_view kBroken = u"The connection to the server is broken; connect again";
constexpr std::u16string_view kForked = u"The session was opened in another process before a fork";
constexpr std::u16string_view kInvalidDeadline = u"Invalid deadline value";
constexpr std::u16string_view kInvalidKeepAlive = u"Invalid keep-alive value";
}  // namespace

Session::Session(std::optional<std::u16string> callAss) noexcept : m_CallAss(std::move(callAss)) {}

Session::~Session() {
  // Close does nothing once the session is closed, so a session that was closed or disposed
  // closes nothing a second time here, while one that was connected again after Dispose does
  // not leak its connection.
  Close();
  if (m_ConStr.has_value()) WipeSettings(*m_ConStr);
}

void Session::Throw(std::u16string_view s) const {
  PassThrough(m_CallAss, s, std::current_exception());
}

void Session::Throw(std::exception_ptr failure) const {
  PassThrough(m_CallAss, kCommunicationError, std::move(failure));
}

void Session::DropPassword() noexcept {
  if (m_ConStr.has_value()) ErasePassword(*m_ConStr);
}

void Session::ApplyKeepAlive(SocketHandle s) noexcept {
  // Keep-alive is a comfort, not a condition of the session: a socket that refuses it still
  // serves.
  platform::SetKeepAlive(s, true, static_cast<uint32_t>(m_KeepAliveIdle),
                         static_cast<uint32_t>(m_KeepAliveInterval));
}

void Session::CheckCallable() const {
  // Handle 0 is no connection: sending on it would only fail at the receive, and read as a
  // communication failure that a retry could mend. A broken connection may still deliver the
  // reply to an earlier request, which would be taken for the answer to this one. A session
  // opened before a fork(): its stream is the parent's too, and replies would go to whichever
  // process reads first. In none of these cases is a socket touched.
  const bool forked = m_Sock != 0 && m_ForkGeneration != platform::ForkGeneration();
  if (m_Sock != 0 && !m_Broken && !forked) return;
  try {
    if (m_Sock == 0) throw ClientError(ErrorCode::NotConnected, std::u16string(kNotConnected));
    if (forked) throw ClientError(ErrorCode::ConnectionBroken, std::u16string(kForked));
    throw ClientError(ErrorCode::ConnectionBroken, std::u16string(kBroken));
  } catch (...) {
    Throw(kCommunicationError);
  }
}

namespace {
// Raises ErrorCode::InvalidArgument with `message`, under the pass-through rule, unless
// `valid`.
void Require(const Session& s, bool valid, std::u16string_view message) {
  if (valid) return;
  try {
    throw ClientError(ErrorCode::InvalidArgument, std::u16string(message));
  } catch (...) {
    s.Throw(kCommunicationError);
  }
}

// Waits are bounded in 32-bit milliseconds, as TIMEOUT is.
bool ValidDeadline(std::chrono::milliseconds limit) {
  return limit.count() >= 0 && limit.count() <= INT32_MAX;
}
}  // namespace

void Session::SetConnectDeadline(std::chrono::milliseconds limit) {
  Require(*this, ValidDeadline(limit), kInvalidDeadline);
  m_ConnectDeadline = limit;
}

void Session::SetCallDeadline(std::chrono::milliseconds limit) {
  Require(*this, ValidDeadline(limit), kInvalidDeadline);
  m_CallDeadline = limit;
}

void Session::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval) {
  const auto valid = [](std::chrono::seconds v) {
    return v.count() >= 0 && v.count() <= INT32_MAX;
  };
  Require(*this, valid(idle) && valid(interval), kInvalidKeepAlive);
  m_KeepAliveIdle = static_cast<int32_t>(idle.count());
  m_KeepAliveInterval = static_cast<int32_t>(interval.count());
}

void Session::AbandonConnect(std::exception_ptr failure) {
  // The session is closed before the failure leaves, and the connection with it, pooling or
  // not: after a failed exchange its stream may be out of step (a reply that came too late is
  // still on its way), and the next taker's reset exchange would take that reply for its own
  // and read the reset's reply as the next answer. Closing raises nothing, so the failure the
  // caller sees is the one that ended the session.
  DropPassword();
  const std::shared_ptr<CSockPoolItem> item = std::exchange(m_SockPoolItem, nullptr);
  m_Broken = false;
  if (m_Sock != 0) {
    platform::closesocket(std::exchange(m_Sock, 0));
    if (item != nullptr) ReportPoolClosed(*item, PoolCloseReason::Broken);
  }
  Throw(std::move(failure));
}

void Session::Close() noexcept {
  if (m_Sock == 0) {
    // Without a connection nothing is out of step: a later Connect starts sound.
    m_Broken = false;
    return;
  }
  const SocketHandle sock = std::exchange(m_Sock, 0);
  {
    // Closed below or handed to the pool: either way Cancel must not reach it any more.
    const std::lock_guard<std::mutex> lock(m_Operation.mutex);
    if (m_Operation.sock == sock) m_Operation.sock = 0;
  }
  // A connection whose stream is out of step would hand the next session a reply that belongs
  // to this one.
  const bool broken = std::exchange(m_Broken, false);
  // After Close this session owns no record: one it handed back belongs to the pool, and then
  // to whichever session takes it, so keeping a reference would let a later failing Connect
  // hand the same record back a second time.
  std::shared_ptr<CSockPoolItem> item = std::exchange(m_SockPoolItem, nullptr);
  // In the child of a fork() the connection is the parent's: closing this copy of the
  // descriptor leaves it alone, while pooling it would hand the parent's stream to the child's
  // next session.
  if (m_ForkGeneration != platform::ForkGeneration()) {
    platform::closesocket(sock);
    return;
  }
  if (!broken && m_TimeInPool != 0 && item != nullptr && item->m_Sock == sock) {
    try {
      CSockPool::Release(item);
      return;
    } catch (const ClientError&) {
      // The record is idle in the pool already, which owns its socket: closing it here would
      // pull the connection from under the pool's next taker.
      return;
    } catch (...) {
      // The pool had no memory to take the record, which it then leaves untouched: nobody else
      // holds the connection, so it is closed below.
    }
  }
  // Broken, pooling off, or pooling on without a record of this connection (a Connect that
  // failed before it had one): nothing else will ever close the connection, so close it here.
  platform::closesocket(sock);
  if (broken && m_TimeInPool != 0 && item != nullptr && item->m_Sock == sock) {
    ReportPoolClosed(*item, PoolCloseReason::Broken);
  }
}

}  // namespace QuorvelCSC::detail
