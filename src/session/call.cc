#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "session/errors.h"
#include "session/frames.h"

namespace QuorvelCSC {
namespace {
constexpr std::u16string_view kBroken = u"The connection to the server is broken; connect again";
}  // namespace

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr) {
  if (m_Broken && m_Sock != 0) {
    // A reply to an earlier request may still come on this connection and would be taken for
    // the answer to this one: the socket is not touched again.
    try {
      throw ClientError(std::u16string(kBroken));
    } catch (...) {
      Throw(kCommunicationError);
    }
  }
  // On a Client that is not connected the handle is 0: the send and the receive fail on it and
  // the caller sees the communication error through the pass-through rule.
  return InternalCall(m_CallAss, m_Sock, ar, hdr, m_Broken);
}

}  // namespace QuorvelCSC
