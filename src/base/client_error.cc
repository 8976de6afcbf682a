/*
 * Turns error codes into fixed names and builds ClientError objects, keeping each message as
 * UTF-16 and a UTF-8 copy beside it. The constructors delegate until they reach the one that fills
 * the members; UTF-8 messages are converted on the way. Errors can wrap an inner error, and the
 * resulting chain can be followed to its root cause.
 */
#include "quorvel/client_error.h"

#include "quorvel/text.h"

namespace QuorvelCSC {

std::string_view ToString(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Internal:
      return "internal";
    case ErrorCode::Timeout:
      return "timeout";
    case ErrorCode::ConnectionRefused:
      return "connection-refused";
    case ErrorCode::HostNotFound:
      return "host-not-found";
    case ErrorCode::ConnectionLost:
      return "connection-lost";
    case ErrorCode::ConnectionBroken:
      return "connection-broken";
    case ErrorCode::ServerError:
      return "server-error";
    case ErrorCode::AuthenticationFailed:
      return "authentication-failed";
    case ErrorCode::IncompatibleServer:
      return "incompatible-server";
    case ErrorCode::InvalidArgument:
      return "invalid-argument";
    case ErrorCode::NotConnected:
      return "not-connected";
    case ErrorCode::MalformedReply:
      return "malformed-reply";
    case ErrorCode::Cancelled:
      return "cancelled";
    case ErrorCode::DeadlineExceeded:
      return "deadline-exceeded";
    case ErrorCode::OutOfMemory:
      return "out-of-memory";
  }
  // Reached only by a value outside the cases above, such as a cast integer. With no default
  // label, compilers can warn when a new enumerator lacks a name.
  return "unknown";
}

// Internal holds only without an inner error: wrapping a Timeout error gives Timeout again.
ClientError::ClientError(std::u16string message, std::u16string source,
                         std::shared_ptr<const ClientError> inner)
    : ClientError(ErrorCode::Internal, std::move(message), std::move(source), std::move(inner)) {
  // Read from the member: the arguments above may have been moved in any order.
  if (m_Inner) m_Code = m_Inner->Code();
}

// Ill-formed UTF-8 becomes U+FFFD instead of raising a second error.
ClientError::ClientError(std::string_view messageUtf8, std::u16string source,
                         std::shared_ptr<const ClientError> inner)
    : ClientError(Utf8ToUtf16(messageUtf8), std::move(source), std::move(inner)) {}

// m_What converts the member because the parameter is already moved from, so m_Message must be
// declared before m_What.
ClientError::ClientError(ErrorCode code, std::u16string message, std::u16string source,
                         std::shared_ptr<const ClientError> inner)
    : m_Message(std::move(message)),
      m_Source(std::move(source)),
      m_Inner(std::move(inner)),
      m_What(Utf16ToUtf8(m_Message)),
      m_Code(code) {}

// The code given here stands, even when the inner error has another.
ClientError::ClientError(ErrorCode code, std::string_view messageUtf8, std::u16string source,
                         std::shared_ptr<const ClientError> inner)
    : ClientError(code, Utf8ToUtf16(messageUtf8), std::move(source), std::move(inner)) {}

ClientError::ClientError(ErrorCode code, std::u16string message, PlatformFailure platform)
    : ClientError(code, std::move(message)) {
  // Set after m_What is built, so what the platform reported is not part of it.
  m_SystemError = platform.number;
  m_SystemMessage = std::move(platform.text);
}

// Returns this error itself when nothing is wrapped. The reference stays valid only while the
// chain is alive.
const ClientError& ClientError::Innermost() const noexcept {
  const ClientError* e = this;
  while (e->m_Inner) e = e->m_Inner.get();
  return *e;
}

}  // namespace QuorvelCSC
