// Call as the blocking Client drives it: the core's CallStep (session/steps.h) over blocking
// waits, which its Operation bounds and Cancel ends.
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "session/blocking.h"
#include "session/drivers.h"
#include "session/errors.h"
#include "session/operation.h"
#include "session/session.h"
#include "session/steps.h"

namespace QuorvelCSC {
namespace {
bool EndsConnection(ErrorCode code) {
  return code == ErrorCode::Cancelled || code == ErrorCode::DeadlineExceeded;
}
}  // namespace

std::optional<ArchiveX> CallFrame(detail::Session& s, const ArchiveX& ar, int32_t hdr, bool redact,
                                  const Operation* op) {
  s.CheckCallable();
  try {
    core::CallStep step(ar, hdr, s.m_Broken, s.Trace(), redact);
    Run(step, s.m_Sock, op);
    return std::move(step.result());
  } catch (...) {
    s.Throw(kCommunicationError);
  }
}

std::optional<ArchiveX> BlockingCall(detail::Session& s, const ArchiveX& ar, int32_t hdr,
                                     const std::stop_token* stop) {
  // A Call made from inside this session's own Connect or Call (from its trace callback) must
  // not start an operation over the running one, whose state Cancel shares: it runs within the
  // socket's own limits, and a Cancel of the running operation shuts that socket down all the
  // same. Only this thread writes `active` (under the mutex, for Cancel), so it reads it freely.
  if (s.m_Operation.active) return CallFrame(s, ar, hdr, false, nullptr);
  // From here until the reply has been read Cancel (and `stop`) reaches this call, and its
  // deadline runs.
  Operation op(s.m_Operation, s.m_CallDeadline, s.m_Timeout, stop);
  try {
    if (s.m_Sock != 0) op.Attach(s.m_Sock);
    std::optional<ArchiveX> reply = CallFrame(s, ar, hdr, false, &op);
    op.Finish();
    return reply;
  } catch (const ClientError& e) {
    // The socket has been shut down, or a reply is still owed: either way the stream is of no
    // further use.
    if (EndsConnection(e.Code()) && s.m_Sock != 0) s.m_Broken = true;
    s.Throw(kCommunicationError);
  }
}

}  // namespace QuorvelCSC
