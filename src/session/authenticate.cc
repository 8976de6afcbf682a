// Authentication of a session: the Windows token exchange over the package list, and the
// external and anonymous request.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_access.h"
#include "base/byte_block.h"
#include "base/client_error_access.h"
#include "base/input_limits.h"
#include "platform/security.h"
#include "quorvel/client.h"
#include "session/connection_string.h"
#include "session/errors.h"
#include "session/frames.h"
#include "session/operation.h"

namespace QuorvelCSC {
namespace {

constexpr std::u16string_view kAuthFailed = u"Authentication with server failed";
constexpr std::u16string_view kDefaultPackages = u"Kerberos,NTLM";
constexpr std::u16string_view kKerberos = u"Kerberos";
// The service principal of a server is this literal followed by the name the client connects by.
constexpr std::u16string_view kServicePrefix = u"QuorvelServer2003/Quorvel";

[[noreturn]] void FailAttempt() {
  throw ClientError(ErrorCode::AuthenticationFailed, std::u16string(kAuthFailed));
}

// A security call that failed with `status`; `detail` is the backend's own description of it.
[[noreturn]] void FailAttempt(std::u16string_view call, uint32_t status, std::string detail = {}) {
  throw ClientError(ErrorCode::AuthenticationFailed,
                    Global::GetErrCodeMsg(kAuthFailed, call, status),
                    PlatformFailure{status, std::move(detail)});
}

// Every attempt failed: the one message of the mode, with the code and error number of the last
// attempt's failure. A connection that went or a wait that ran out says nothing about the
// credentials, and retrying may well succeed, so its code stands; any other failure of an
// attempt (a security status, the server's refusal) is the credentials' failure.
[[noreturn]] void FailAuthentication(const std::optional<ClientError>& last) {
  ErrorCode code = ErrorCode::AuthenticationFailed;
  PlatformFailure failure;
  if (last.has_value()) {
    switch (last->Code()) {
      case ErrorCode::Timeout:
      case ErrorCode::ConnectionLost:
      case ErrorCode::Cancelled:
      case ErrorCode::DeadlineExceeded:
        code = last->Code();
        break;
      default:
        break;
    }
    failure = PlatformFailure{last->SystemError(), last->SystemMessage()};
  }
  const ClientError error(code, kAuthFailed, std::move(failure));
  if (!last.has_value()) throw error;
  // The message stays the mode's; a log learns how the last attempt ended.
  const std::u16string& how = last->Detail();
  throw ClientErrorAccess::WithDetail(
      error, how.starts_with(kAuthFailed) ? how : std::u16string(kAuthFailed) + u"\r\n" + how);
}

std::optional<std::u16string_view> Setting(const std::optional<ConStrTable>& table,
                                           std::u16string_view key) {
  const std::u16string* value = table.has_value() ? FindSetting(*table, key) : nullptr;
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Reads one frame of the token exchange whole, at most `maxLen` bytes of payload: an error frame
// raises the server's text, an empty payload fails the attempt. `broken` as RecvFrame keeps it;
// `redact`: the payload is a security token, withheld from the trace.
ByteBlock RecvNonEmpty(SocketHandle sock, bool& broken, const TraceCallback* trace, uint32_t maxLen,
                       bool redact, const Operation* op) {
  ClientHeader hdr;
  ByteBlock payload = RecvFrame(sock, hdr, broken, maxLen, trace, redact, op);
  if (payload.size() == 0) FailAttempt();
  return payload;
}

}  // namespace

std::optional<ArchiveX> Client::AuthenticateExternal(std::u16string_view constr,
                                                     const Operation* op) {
  // The credentials text is a secret. Room for the whole request up front (the header, a tag
  // and a length for each of the two items, their code units, and the spare byte an archive
  // keeps behind its last item), so that its bytes are written once, into the buffer wiped
  // below, and never into one that a growth would free.
  constexpr std::u16string_view kName = u"AuthConStr";
  const int64_t size = ArchiveX::kHeaderSize + 2 * (1 + 4) + 2 * int64_t{kName.size()} +
                       2 * static_cast<int64_t>(constr.size()) + 1;
  ArchiveX request(static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  const ArchiveWiper wipe(request);
  request.AddString(kName);
  request.AddString(constr);
  request.Update();
  try {
    // The request is the credentials: a trace sees its type and length only.
    return CallFrame(request, FrameExternalAuth, true, op);
  } catch (const ClientError& e) {
    // An error frame in answer to the credentials is the server refusing them: the same
    // failure, with the code that says so.
    if (e.Code() != ErrorCode::ServerError) throw;
    throw ClientErrorAccess::WithCode(e, ErrorCode::AuthenticationFailed);
  }
}

ArchiveX Client::AuthenticateWindows(const Operation* op) {
  // Views into the settings table: the password is not copied here.
  const std::optional<std::u16string_view> domain = Setting(m_ConStr, u"DOMAIN");
  const std::optional<std::u16string_view> user = Setting(m_ConStr, u"USER");
  const std::optional<std::u16string_view> password = Setting(m_ConStr, u"PASSWORD");
  const std::optional<std::u16string_view> packages = Setting(m_ConStr, u"SECURITYPACKAGE");
  const std::u16string_view list = packages.has_value() ? *packages : kDefaultPackages;

  std::optional<ArchiveX> reply;
  std::optional<ClientError> last;
  // Names are cut at every comma and tried as written, empty ones included.
  for (size_t from = 0; !reply.has_value();) {
    const size_t comma = list.find(u',', from);
    const std::u16string_view name = list.substr(
        from, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - from);
    try {
      reply.emplace(Authenticate(domain, user, password, name, op));
    } catch (const ClientError& e) {
      // The attempt's own text is of no use to the caller: only the overall failure is told,
      // with the last attempt's code and error number.
      last = e;
      // A cancelled Connect, or one past its deadline, ends here whatever the attempt left:
      // its socket may have been shut down, and no later package would have the time.
      if (e.Code() == ErrorCode::Cancelled || e.Code() == ErrorCode::DeadlineExceeded) {
        m_Broken = true;
      }
    } catch (...) {
      last.reset();
    }
    // A failure that left the stream in step (a local one, an error frame, an empty reply) lets
    // the next package start afresh on this connection; after one that did not (a time-out, a
    // cut connection, an oversized token), the next package would read this one's late replies
    // as its own.
    if (!reply.has_value() && m_Broken) break;
    if (comma == std::u16string_view::npos) break;
    from = comma + 1;
  }
  if (reply.has_value()) return std::move(*reply);
  // The session ends here and its connection with it, never into the pool, as after any other
  // failure of Connect: the server has seen part of an exchange that failed and may still take
  // the connection for that attempt's, or read a late token of it.
  m_Broken = true;
  Close();
  FailAuthentication(last);
}

ArchiveX Client::Authenticate(std::optional<std::u16string_view> domain,
                              std::optional<std::u16string_view> user,
                              std::optional<std::u16string_view> password,
                              std::u16string_view secpack, const Operation* op) {
  platform::SecurityIdentity identity;
  identity.package = secpack;
  if (domain.has_value() && user.has_value() && password.has_value()) {
    identity.explicitCredentials = true;
    identity.domain = TrimBlanks(*domain);
    identity.user = TrimBlanks(*user);
    identity.password = *password;
  }
  std::optional<std::u16string> target;
  if (EqualsIgnoreCase(secpack, kKerberos)) {
    target = std::u16string(kServicePrefix) + m_Server.value_or(std::u16string());
  }
  const std::u16string_view server =
      m_Server.has_value() ? std::u16string_view(*m_Server) : std::u16string_view();

  platform::SecurityContext context;
  uint32_t status = context.AcquireCredentials(identity);
  if (status != platform::SEC_E_OK) {
    FailAttempt(u"AcquireCredentialsHandle", status, context.LastErrorDetail());
  }

  ByteBlock input;
  // A package ends its exchange in a few steps; a server that keeps it going is refused.
  for (int round = 0;; ++round) {
    if (round > 0) {
      // Failing here leaves the reply to the last token unread: m_Broken is still set.
      if (round >= limits::kMaxSecurityRounds) FailAttempt();
      input = RecvNonEmpty(m_Sock, m_Broken, Trace(), limits::kMaxSecurityToken, true, op);
    }
    platform::SecurityToken token;
    status =
        context.InitializeContext(target, server, std::span(input.data(), input.size()), token);
    if (status != platform::SEC_E_OK && status != platform::SEC_I_CONTINUE_NEEDED) {
      FailAttempt(u"InitializeSecurityContext", status, context.LastErrorDetail());
    }
    // Sent also when empty: the server waits for the frame that follows the last step. From
    // here on a reply is owed, and the stream counts as out of step until it has been read.
    m_Broken = true;
    const bool whole =
        Send(m_Sock, FrameSecurityToken, token.data(), static_cast<int32_t>(token.size()), op);
    if (whole && Trace() != nullptr) {
      // A token is a secret: its type and length only.
      TraceFrameTo(m_Trace, TraceDirection::Sent, FrameSecurityToken,
                   static_cast<uint32_t>(token.size()), {}, true);
    }
    token.Release();
    if (!whole) {
      RaiseIfEnded(op, false);
      FailAttempt();
    }
    if (status == platform::SEC_E_OK) break;
  }
  // The final reply is an archive, not a token: only the frame layer's own limit applies. The
  // archive takes the received block over, as a Call's reply does.
  return ArchiveXAccess::Adopt(RecvNonEmpty(m_Sock, m_Broken, Trace(), INT32_MAX, false, op));
}

}  // namespace QuorvelCSC
