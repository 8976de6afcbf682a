// One Connect or Call as Cancel and the overall time limit see it. The Client opens an Operation
// for the length of the call and hands it down, as a parameter, to every step, the frame layer
// and the connector; nothing finds it any other way. So an operation belongs to the one Client
// that opened it: a call into the library that runs meanwhile on the same thread (a Poll, or a
// session of another Client, made from a trace callback or a pool listener) is not part of it,
// takes none of its limits and leaves its state alone.
//
//  - Without a deadline every wait blocks in the receive or send itself, under the socket's own
//    limits, which are TIMEOUT (the connector sets them, and Connect on a pooled connection):
//    one system call per wait, as cheap as a wait gets. The kernel keeps those limits coarsely
//    (a wait of a second may end tens of milliseconds late), which TIMEOUT can afford.
//  - With a deadline, before each wait NextWait gives its limit: the lesser of TIMEOUT and the
//    time left. The frame layer waits with poll() for that long and then receives or sends
//    without blocking, so a wait ends within a millisecond or two of the deadline; the socket's
//    limits play no part and are never changed.
//  - Cancel (or a stop requested on the std::stop_token the operation was given, before it
//    started or while it runs) shuts the attached socket down, which wakes whatever wait the
//    operation is in (where the platform's waits do not wake, Wait looks at the cancel every
//    kCancelCheckMs).
//  - Work that no wait can end (a security-package call) runs on a worker thread, and the
//    operation waits for it within the same limits (session/off_thread.h); Cancel wakes that
//    wait too.
//  - A failed wait is then reported as cancelled or past the deadline (RaiseIfEnded) rather
//    than as the lost connection or time-out it looks like.
//
// Thread safety: an Operation belongs to the thread that runs the Client's call; Cancel reaches
// it only through the session's detail::OperationState, under its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "quorvel/client.h"
#include "session/session.h"

namespace QuorvelCSC {

class Operation {
 public:
  using Clock = std::chrono::steady_clock;
  // How far past the deadline a wait that ran out of time may have ended and still count as
  // ended by the deadline (rather than by TIMEOUT).
  static constexpr std::chrono::milliseconds kSlack{10};
  // Where an abort does not end a wait under way (platform::kAbortEndsWaits), waits last at most
  // this long before the operation looks whether it has been cancelled: this bounds how late a
  // cancel is seen there.
  static constexpr uint32_t kCancelCheckMs = 100;

  // Starts an operation on `state` with the overall limit `deadline` (zero: none). `timeout` is
  // the session's TIMEOUT in milliseconds (0: none). A stop requested on `stop` (none: never)
  // cancels it as Cancel does, also when it was requested before the operation started.
  Operation(detail::OperationState& state, std::chrono::milliseconds deadline, int32_t timeout,
            const std::stop_token* stop = nullptr);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Cancel now shuts `sock` down (at once when it came already). Detach before closing it.
  void Attach(SocketHandle sock);
  void Detach() noexcept;

  // Ends the operation on its success path. Raises ErrorCode::Cancelled when Cancel reached it
  // meanwhile: its socket has been shut down and is of no further use.
  void Finish();

  // The limit of the connect wait in milliseconds (0: none): the lesser of TIMEOUT and the time
  // left. Raises when the operation has ended already.
  int32_t ConnectLimit() const;
  // The limit of a wait for work on a worker thread (session/off_thread.h) in milliseconds (0:
  // none): the time left. TIMEOUT bounds each wait on the socket, never a security-package call,
  // which waits on no socket of ours. Raises when the operation has ended already.
  int32_t OffThreadLimit() const;
  // Waits until `signal` is done, the deadline passes or Cancel (or the stop) comes, whichever
  // is first; Cancel wakes it at once. True when the signal is done.
  bool Await(detail::OffThreadSignal& signal);
  // Raises the failure of an operation that stopped waiting for its work on a worker thread:
  // ErrorCode::Cancelled when it was `cancelled`, ErrorCode::DeadlineExceeded otherwise.
  [[noreturn]] static void RaiseAbandoned(bool cancelled);
  // The session's TIMEOUT in milliseconds, once Connect has read it.
  void SetTimeout(int32_t timeout) noexcept { m_Timeout = timeout; }
  // The session's TIMEOUT in milliseconds as the operation knows it.
  int32_t Timeout() const noexcept { return m_Timeout; }

  // Before a wait: false when the operation is over (cancelled, or its deadline has passed);
  // otherwise sets `ms` to the wait's limit in milliseconds, the lesser of TIMEOUT and the time
  // left rounded up (platform::kWsaInfinite: neither bounds it). Never raises.
  bool NextWait(uint32_t& ms) const noexcept;
  // True when the operation is over: cancelled, or past its deadline.
  bool Over() const noexcept;
  // True when its waits must be polled under NextWait's limits (it has a deadline); otherwise
  // they block under the socket's own limits (see the top of this header).
  bool Polls() const noexcept { return m_HasDeadline; }
  // One wait until `sock` is ready for `events` (platform::kWaitRead or kWaitWrite), bounded as
  // NextWait says. True when it is ready; false with the failure recorded for
  // LastSocketFailure: WSAETIMEDOUT when the limit ran out or the operation is over. Never raises.
  bool Wait(SocketHandle sock, int events) const noexcept;
  // After a wait failed (`timedOut`: it ran out of time): raises ErrorCode::Cancelled when the
  // operation was cancelled, ErrorCode::DeadlineExceeded when its deadline has passed (within
  // kSlack); returns otherwise, and the caller reports the failure as it is.
  void RaiseIfEnded(bool timedOut) const;
  bool Cancelled() const noexcept;

 private:
  // The limit of a wait that TIMEOUT `timeout` (0: none) bounds as well as the deadline.
  int32_t LimitWithin(int32_t timeout) const;

  struct Stopper {
    detail::OperationState* state;
    void operator()() const noexcept;
  };

  detail::OperationState& m_State;
  bool m_HasDeadline;
  Clock::time_point m_Deadline;
  int32_t m_Timeout;
  bool m_Finished = false;
  // Last, so it is gone (and a stop running on another thread has returned) before anything
  // else of the operation is.
  std::optional<std::stop_callback<Stopper>> m_Stop;
};

// Cancels the operation running on `state`, if one runs (Client::Cancel). Never raises.
void CancelOperation(detail::OperationState& state) noexcept;

// Sets the send and receive limits of `sock` to `ms` milliseconds (0: none).
void LimitWaits(SocketHandle sock, int32_t ms) noexcept;

// Raises the failure of `op` if it has ended (see Operation::RaiseIfEnded); does nothing without
// an operation.
void RaiseIfEnded(const Operation* op, bool timedOut);

}  // namespace QuorvelCSC
