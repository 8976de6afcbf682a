#include "session/operation.h"

#include <algorithm>
#include <string>

#include "platform/socket.h"
#include "quorvel/client_error.h"
#include "session/off_thread.h"

namespace QuorvelCSC {
namespace {

constexpr std::u16string_view kCancelled = u"The operation was cancelled";
constexpr std::u16string_view kDeadline = u"The operation did not finish within its time limit";

}  // namespace

void LimitWaits(SocketHandle sock, int32_t ms) noexcept {
  platform::setsockopt(sock, platform::kSolSocket, platform::kSoSndTimeo, &ms, 4);
  platform::setsockopt(sock, platform::kSolSocket, platform::kSoRcvTimeo, &ms, 4);
}

void CancelOperation(detail::OperationState& state) noexcept {
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.cancelled.store(true, std::memory_order_release);
  // Under the lock, so the socket is still open: its owner takes the lock before closing it.
  if (state.sock != 0) platform::AbortSocket(state.sock);
  // A wait for work on a worker thread ends only when told; its signal outlives the wait.
  if (state.offThread != nullptr) {
    const std::lock_guard<std::mutex> wakeLock(state.offThread->mutex);
    state.offThread->wake.notify_all();
  }
}

void Operation::Stopper::operator()() const noexcept { CancelOperation(*state); }

Operation::Operation(detail::OperationState& state, std::chrono::milliseconds deadline,
                     int32_t timeout, const std::stop_token* stop)
    : m_State(state),
      m_HasDeadline(deadline.count() > 0),
      m_Deadline(m_HasDeadline ? Clock::now() + deadline : Clock::time_point()),
      m_Timeout(timeout) {
  {
    const std::lock_guard<std::mutex> lock(m_State.mutex);
    m_State.active = true;
    m_State.sock = 0;
    m_State.cancelled.store(false, std::memory_order_relaxed);
  }
  // Registered once the operation is active, outside the lock the stop takes: a stop requested
  // already runs right here and cancels the operation before its first step.
  if (stop != nullptr && stop->stop_possible()) m_Stop.emplace(*stop, Stopper{&m_State});
}

Operation::~Operation() {
  if (!m_Finished) {
    const std::lock_guard<std::mutex> lock(m_State.mutex);
    m_State.active = false;
    m_State.sock = 0;
  }
}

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

int32_t Operation::LimitWithin(int32_t timeout) const {
  RaiseIfEnded(false);
  if (!m_HasDeadline) return timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_Deadline - Clock::now());
  if (left.count() <= 0) RaiseIfEnded(true);
  const int32_t ms = static_cast<int32_t>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
  return timeout == 0 ? ms : std::min(timeout, ms);
}

int32_t Operation::ConnectLimit() const { return LimitWithin(m_Timeout); }

int32_t Operation::OffThreadLimit() const { return LimitWithin(0); }

bool Operation::Await(detail::OffThreadSignal& signal) {
  {
    const std::lock_guard<std::mutex> lock(m_State.mutex);
    m_State.offThread = &signal;
  }
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(signal.mutex);
    // Cancel sets the flag before it takes the signal's lock to wake this wait, so the wake-up
    // cannot fall between a look at the flag and the wait.
    const auto over = [&] { return signal.done || Cancelled(); };
    if (m_HasDeadline) {
      signal.wake.wait_until(lock, m_Deadline, over);
    } else {
      signal.wake.wait(lock, over);
    }
    done = signal.done;
  }
  const std::lock_guard<std::mutex> lock(m_State.mutex);
  m_State.offThread = nullptr;
  return done;
}

void Operation::RaiseAbandoned(bool cancelled) {
  if (cancelled) throw ClientError(ErrorCode::Cancelled, std::u16string(kCancelled));
  throw ClientError(ErrorCode::DeadlineExceeded, std::u16string(kDeadline));
}

bool Operation::NextWait(uint32_t& ms) const noexcept {
  if (Cancelled()) return false;
  // TIMEOUT fits 31 bits; 0 is none.
  ms = m_Timeout > 0 ? static_cast<uint32_t>(m_Timeout) : platform::kWsaInfinite;
  if (!m_HasDeadline) return true;
  const Clock::time_point now = Clock::now();
  if (now >= m_Deadline) return false;
  // Rounded up, so the wait never ends before the deadline and the failure reads as its.
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(m_Deadline - now).count();
  ms =
      static_cast<uint32_t>(std::min<int64_t>(left, ms == platform::kWsaInfinite ? INT32_MAX : ms));
  return true;
}

bool Operation::Over() const noexcept {
  return Cancelled() || (m_HasDeadline && Clock::now() >= m_Deadline);
}

bool Operation::Wait(SocketHandle sock, int events) const noexcept {
  uint32_t ms = 0;
  if (!NextWait(ms)) {
    platform::WSASetLastError(platform::WSAETIMEDOUT);
    return false;
  }
  const bool unlimited = ms == platform::kWsaInfinite;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : ms);
  int r = 0;
  for (;;) {
    uint32_t step = platform::kAbortEndsWaits ? platform::kWsaInfinite : kCancelCheckMs;
    if (!unlimited) {
      const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      // The kernel lets a long poll() end up to a thousandth of its limit late (5 ms of 5 s):
      // the wait stops short of its end by more than that and polls the rest on its own.
      step = static_cast<uint32_t>(left > 64 ? left - left / 64 : left);
      if (!platform::kAbortEndsWaits) step = std::min(step, kCancelCheckMs);
    }
    r = platform::WaitSocket(sock, events, step);
    // Where an abort does not end the wait, the cancel is looked at between the steps.
    if (r != 0 || Cancelled()) break;
  }
  if (r > 0) return true;
  if (r == 0) platform::WSASetLastError(platform::WSAETIMEDOUT);
  return false;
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

void RaiseIfEnded(const Operation* op, bool timedOut) {
  if (op != nullptr) op->RaiseIfEnded(timedOut);
}

}  // namespace QuorvelCSC
