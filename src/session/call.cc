#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "session/errors.h"
#include "session/frames.h"

namespace QuorvelCSC {
namespace {
constexpr std::u16string_view kNotConnected = u"The session is not connected";
}  // namespace

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr) {
  // Handle 0 is no connection: sending on it would only fail at the receive, and read as a
  // communication failure that a retry could mend. Nothing touches a socket here.
  if (m_Sock == 0) {
    try {
      throw ClientError(ErrorCode::NotConnected, std::u16string(kNotConnected));
    } catch (...) {
      Throw(kCommunicationError);
    }
  }
  return InternalCall(m_CallAss, m_Sock, ar, hdr);
}

}  // namespace QuorvelCSC
