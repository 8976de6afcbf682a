#include "session/operation.h"

#include <algorithm>
#include <string>

#include "platform/socket.h"
#include "quorvel/client_error.h"

namespace QuorvelCSC {
namespace {

constexpr std::u16string_view kCancelled = u"The operation was cancelled";
constexpr std::u16string_view kDeadline = u"The operation did not finish within its time limit";

thread_local Operation* t_Current = nullptr;

}  // namespace

void LimitWaits(SocketHandle sock, int32_t ms) noexcept {
  platform::setsockopt(sock, platform::kSolSocket, platform::kSoSndTimeo, &ms, 4);
  platform::setsockopt(sock, platform::kSolSocket, platform::kSoRcvTimeo, &ms, 4);
}

Operation::Operation(detail::OperationState& state, std::chrono::milliseconds deadline,
                     int32_t timeout, int32_t& waitLimit)
    : m_State(state),
      m_Outer(t_Current),
      m_HasDeadline(deadline.count() > 0),
      m_Deadline(m_HasDeadline ? Clock::now() + deadline : Clock::time_point()),
      m_Timeout(timeout),
      m_WaitLimit(waitLimit) {
  {
    const std::lock_guard<std::mutex> lock(m_State.mutex);
    m_State.active = true;
    m_State.sock = 0;
    m_State.cancelled.store(false, std::memory_order_relaxed);
  }
  t_Current = this;
}

Operation::~Operation() {
  if (!m_Finished) {
    const std::lock_guard<std::mutex> lock(m_State.mutex);
    m_State.active = false;
    m_State.sock = 0;
  }
  t_Current = m_Outer;
}

Operation* Operation::Current() noexcept { return t_Current; }

void Operation::Attach(SocketHandle sock) {
  const std::lock_guard<std::mutex> lock(m_State.mutex);
  m_State.sock = sock;
  // A Cancel that came while there was no socket (during the name lookup) still ends the
  // operation at its next wait; shutting the socket down makes the connect itself fail at once.
  if (m_State.cancelled.load(std::memory_order_relaxed)) platform::AbortSocket(sock);
}

void Operation::Detach() noexcept {
  const std::lock_guard<std::mutex> lock(m_State.mutex);
  m_State.sock = 0;
}

void Operation::Finish() {
  bool cancelled = false;
  {
    const std::lock_guard<std::mutex> lock(m_State.mutex);
    m_State.active = false;
    m_State.sock = 0;
    cancelled = m_State.cancelled.load(std::memory_order_relaxed);
  }
  m_Finished = true;
  if (cancelled) throw ClientError(ErrorCode::Cancelled, std::u16string(kCancelled));
}

bool Operation::Cancelled() const noexcept {
  return m_State.cancelled.load(std::memory_order_acquire);
}

void Operation::RestoreLimit(SocketHandle sock) noexcept {
  if (m_HasDeadline || m_WaitLimit == -1 || m_WaitLimit == m_Timeout) return;
  LimitWaits(sock, m_Timeout);
  m_WaitLimit = m_Timeout;
}

int32_t Operation::ConnectLimit() {
  RaiseIfEnded(false);
  if (!m_HasDeadline) return m_Timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_Deadline - Clock::now());
  if (left.count() <= 0) RaiseIfEnded(true);
  const int32_t ms = static_cast<int32_t>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
  return m_Timeout == 0 ? ms : std::min(m_Timeout, ms);
}

bool Operation::PrepareWait(SocketHandle sock) noexcept {
  if (Cancelled()) return false;
  if (!m_HasDeadline) return true;
  const Clock::time_point now = Clock::now();
  if (now >= m_Deadline) return false;
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(m_Deadline - now).count();
  const int64_t want = m_Timeout == 0 ? left : std::min<int64_t>(m_Timeout, left);
  // The limit in place serves while a wait under it cannot end before `want` (it is no shorter)
  // nor more than kSlack after it. 0 means no limit at all, which never serves.
  const int64_t cur = m_WaitLimit;
  if (cur > 0 && cur >= want && cur <= want + kSlack.count()) return true;
  const int32_t ms = static_cast<int32_t>(std::clamp<int64_t>(want, 1, INT32_MAX));
  LimitWaits(sock, ms);
  m_WaitLimit = ms;
  return true;
}

void Operation::RaiseIfEnded(bool timedOut) const {
  if (Cancelled()) throw ClientError(ErrorCode::Cancelled, std::u16string(kCancelled));
  if (!m_HasDeadline) return;
  // A wait cut short by the deadline ends at it; any other failure after it counts as the
  // deadline's too, since the operation could not have gone on anyway.
  const Clock::time_point now = Clock::now();
  if (now >= m_Deadline || (timedOut && now + kSlack >= m_Deadline)) {
    throw ClientError(ErrorCode::DeadlineExceeded, std::u16string(kDeadline));
  }
}

void RaiseIfOperationEnded(bool timedOut) {
  if (const Operation* op = Operation::Current()) op->RaiseIfEnded(timedOut);
}

}  // namespace QuorvelCSC
