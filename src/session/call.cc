#include "quorvel/client.h"
#include "session/frames.h"

namespace QuorvelCSC {

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr) {
  // On a Client that is not connected the handle is 0: the send and the receive fail on it and
  // the caller sees the communication error through the pass-through rule.
  return InternalCall(m_CallAss, m_Sock, ar, hdr);
}

}  // namespace QuorvelCSC
