#include <exception>

#include "platform/fork.h"
#include "quorvel/client.h"
#include "session/errors.h"
#include "session/frames.h"

namespace QuorvelCSC {

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr) {
  // A session opened before a fork(): its stream is the parent's too, and replies would go to
  // whichever process reads first.
  if (m_Sock != 0 && m_ForkGeneration != platform::ForkGeneration()) {
    PassThrough(m_CallAss, kCommunicationError,
                std::make_exception_ptr(ClientError(
                    std::u16string(u"The session was opened in another process before a fork"))));
  }
  // On a Client that is not connected the handle is 0: the send and the receive fail on it and
  // the caller sees the communication error through the pass-through rule.
  return InternalCall(m_CallAss, m_Sock, ar, hdr);
}

}  // namespace QuorvelCSC
