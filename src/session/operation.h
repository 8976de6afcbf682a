// One Connect or Call as Cancel and the overall time limit see it. The Client opens an Operation
// for the length of the call; the frame layer and the connector, which know nothing of Clients,
// reach it through Operation::Current() before each wait and when a wait fails:
//
//  - Before each receive and send, PrepareWait makes the socket's limit the lesser of TIMEOUT and
//    the time left. The limit is a socket option, so setting it costs a system call; it is set
//    again only once it would let a wait run more than kSlack past the deadline, so a Call that
//    answers quickly sets nothing and costs what one without a deadline costs.
//  - Cancel shuts the attached socket down, which wakes whatever wait the operation is in.
//  - A failed wait is then reported as cancelled or past the deadline (RaiseIfEnded) rather
//    than as the lost connection or time-out it looks like.
//
// Thread safety: an Operation belongs to the thread that runs the Client's call; Cancel reaches
// it only through the Client's detail::OperationState, under its mutex.
#pragma once

#include <chrono>
#include <cstdint>

#include "quorvel/client.h"

namespace QuorvelCSC {

class Operation {
 public:
  using Clock = std::chrono::steady_clock;
  // How far past the deadline a wait may end; also how much of a limit may go unused before
  // the socket's limit is shortened again.
  static constexpr std::chrono::milliseconds kSlack{10};

  // Starts an operation on `state` with the overall limit `deadline` (zero: none). `timeout` is
  // the session's TIMEOUT in milliseconds (0: none) and `waitLimit` the Client's record of the
  // limit set on its socket (see Client::m_WaitLimit), kept up to date here.
  Operation(detail::OperationState& state, std::chrono::milliseconds deadline, int32_t timeout,
            int32_t& waitLimit);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // The operation running on this thread, or none.
  static Operation* Current() noexcept;
  bool Of(const detail::OperationState& state) const noexcept { return &m_State == &state; }

  // Cancel now shuts `sock` down (at once when it came already). Detach before closing it.
  void Attach(SocketHandle sock);
  void Detach() noexcept;

  // Ends the operation on its success path. Raises ErrorCode::Cancelled when Cancel reached it
  // meanwhile: its socket has been shut down and is of no further use.
  void Finish();

  // For a Call without a deadline: sets the socket's limit back to TIMEOUT when a deadline had
  // shortened it.
  void RestoreLimit(SocketHandle sock) noexcept;
  // The limit of the connect wait in milliseconds (0: none): the lesser of TIMEOUT and the time
  // left. Raises when the operation has ended already.
  int32_t ConnectLimit();
  // The session's TIMEOUT in milliseconds, once Connect has read it.
  void SetTimeout(int32_t timeout) noexcept { m_Timeout = timeout; }
  // Records the limit the connector set on a new socket.
  void NoteLimit(int32_t ms) noexcept { m_WaitLimit = ms; }

  // Before a receive or send on `sock`: false when the operation is over (cancelled, or its
  // deadline has passed); otherwise bounds the wait by what is left. Never raises.
  bool PrepareWait(SocketHandle sock) noexcept;
  // After a wait failed (`timedOut`: it ran out of time): raises ErrorCode::Cancelled when the
  // operation was cancelled, ErrorCode::DeadlineExceeded when its deadline has passed (within
  // kSlack); returns otherwise, and the caller reports the failure as it is.
  void RaiseIfEnded(bool timedOut) const;
  bool Cancelled() const noexcept;

 private:
  detail::OperationState& m_State;
  Operation* m_Outer;
  bool m_HasDeadline;
  Clock::time_point m_Deadline;
  int32_t m_Timeout;
  int32_t& m_WaitLimit;
  bool m_Finished = false;
};

// Sets the send and receive limits of `sock` to `ms` milliseconds (0: none).
void LimitWaits(SocketHandle sock, int32_t ms) noexcept;

// Raises the failure of an operation that has ended, if the running one has (see
// Operation::RaiseIfEnded); does nothing outside an operation.
void RaiseIfOperationEnded(bool timedOut);

}  // namespace QuorvelCSC
