// The blocking driver: runs the protocol core's steps (session/steps.h) over a blocking socket,
// each wait bounded and cancelled by the Client operation it belongs to (session/operation.h),
// or, without one (the pool, tests), by the socket's own limits. It adds nothing to the steps
// but the waiting.
//
// Thread safety: free functions over a socket that one thread uses at a time.
#pragma once

#include <cstddef>
#include <optional>

#include "quorvel/socket_handle.h"
#include "session/steps.h"

namespace QuorvelCSC {

class Operation;

// Carries out one Write or Read of a step on `sock` (a Work is nothing to wait for): returns the
// bytes received (0 for a Write). A transfer that fails is raised as the frame layer raises it
// (session/frames.h): cancelled or past the deadline when the operation `op` ended, otherwise
// the connection lost or the wait timed out.
size_t Perform(SocketHandle sock, const core::Io& io, const Operation* op);

// The asynchronous driver's transfer: as much of a Write or Read of a step on `sock` as the
// socket takes or has at once, never waiting. A Write advances io.out past what went and gives 0
// once all of it went; a Read gives the bytes received. None when the socket would block (wait
// for it, then try again). Failures are raised as Perform raises them.
std::optional<size_t> PerformNow(SocketHandle sock, core::Io& io, const Operation* op);
// Raises the failure of a receive or send that gave `r` (0: the peer closed the connection;
// SOCKET_ERROR: the failure recorded for WSAGetLastError), as Perform raises it.
[[noreturn]] void RaiseTransferFailed(int r, const Operation* op);
// Raises the failure of a wait whose limit ran out, as Perform raises it: past the deadline or
// cancelled when the operation `op` ended, otherwise the time-out.
[[noreturn]] void RaiseWaitTimedOut(const Operation* op);

// Runs `step`, which only writes, reads and works, on `sock` to its end.
void Run(core::Step& step, SocketHandle sock, const Operation* op);

}  // namespace QuorvelCSC
