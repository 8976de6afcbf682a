#include "platform/fork.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/operation.h"

namespace QuorvelCSC {
namespace {
constexpr std::u16string_view kNotConnected = u"The session is not connected";
constexpr std::u16string_view kBroken = u"The connection to the server is broken; connect again";
constexpr std::u16string_view kForked = u"The session was opened in another process before a fork";

bool EndsConnection(ErrorCode code) {
  return code == ErrorCode::Cancelled || code == ErrorCode::DeadlineExceeded;
}
}  // namespace

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr) {
  // A Call made from inside this Client's own Connect or Call (from its trace callback) must not
  // start an operation over the running one, whose state Cancel shares: it runs within the
  // socket's own limits, and a Cancel of the running operation shuts that socket down all the
  // same. Only this thread writes `active` (under the mutex, for Cancel), so it reads it freely.
  if (m_Operation.active) return CallFrame(ar, hdr, false, nullptr);
  // From here until the reply has been read Cancel reaches this call, and its deadline runs.
  Operation op(m_Operation, m_CallDeadline, m_Timeout);
  try {
    if (m_Sock != 0) op.Attach(m_Sock);
    std::optional<ArchiveX> reply = CallFrame(ar, hdr, false, &op);
    op.Finish();
    return reply;
  } catch (const ClientError& e) {
    // The socket has been shut down, or a reply is still owed: either way the stream is of no
    // further use.
    if (EndsConnection(e.Code()) && m_Sock != 0) m_Broken = true;
    Throw(kCommunicationError);
  }
}

std::optional<ArchiveX> Client::CallFrame(const ArchiveX& ar, int32_t hdr, bool redact,
                                          const Operation* op) {
  // Handle 0 is no connection: sending on it would only fail at the receive, and read as a
  // communication failure that a retry could mend. A broken connection may still deliver the
  // reply to an earlier request, which would be taken for the answer to this one. A session
  // opened before a fork(): its stream is the parent's too, and replies would go to whichever
  // process reads first. In none of these cases is a socket touched.
  const bool forked = m_Sock != 0 && m_ForkGeneration != platform::ForkGeneration();
  if (m_Sock == 0 || m_Broken || forked) {
    try {
      if (m_Sock == 0) throw ClientError(ErrorCode::NotConnected, std::u16string(kNotConnected));
      if (forked) throw ClientError(ErrorCode::ConnectionBroken, std::u16string(kForked));
      throw ClientError(ErrorCode::ConnectionBroken, std::u16string(kBroken));
    } catch (...) {
      Throw(kCommunicationError);
    }
  }
  return InternalCall(m_CallAss, m_Sock, ar, hdr, m_Broken, Trace(), redact, op);
}

}  // namespace QuorvelCSC
