/*
 * Builds the library's exception object and derives new failures from existing ones. The data sits
 * in one heap-allocated state that is filled in before a ClientError takes it as const, and the
 * accessors only hand out references into it. The public constructors reach NewState, which
 * converts the texts to both encodings up front, so reading a failure later converts and allocates
 * nothing. Deriving a failure copies the state and edits the copy, so the original keeps its
 * values.
 */
#include "quorvel/client_error.h"

#include <optional>
#include <utility>

#include "base/client_error_access.h"
#include "quorvel/text.h"

namespace QuorvelCSC {

// The views point at string literals, so they never dangle. A value outside the listed enumerators
// leaves the switch and yields "unknown".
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
  return "unknown";
}

// The accessors dereference the state unchecked, so a ClientError must hold a non-null one.
struct ClientError::State {
  std::u16string message;
  std::u16string source;
  std::shared_ptr<const ClientError> inner;
  std::string what;
  std::string sourceUtf8;
  ErrorCode code = ErrorCode::Internal;
  int64_t systemError = 0;
  std::string systemMessage;
  // Kept only where the detail says more than the message, which it mostly does not.
  std::optional<std::u16string> detail;
  // Set and reset together with `detail`; otherwise Detail() and DetailUtf8() would describe
  // different texts.
  std::optional<std::string> detailUtf8;

  void SetDetail(std::u16string text) {
    // Converted before the move below empties `text`.
    detailUtf8 = Utf16ToUtf8(text);
    detail = std::move(text);
  }
};

std::shared_ptr<ClientError::State> ClientErrorAccess::NewState(
    ErrorCode code, TextView message, TextView source, std::shared_ptr<const ClientError> inner,
    PlatformFailure platform) {
  auto state = std::make_shared<ClientError::State>();
  state->message = ToUtf16(message);
  state->what = ToUtf8(message);
  state->source = ToUtf16(source);
  state->sourceUtf8 = ToUtf8(source);
  state->inner = std::move(inner);
  state->code = code;
  state->systemError = platform.number;
  state->systemMessage = std::move(platform.text);
  // A platform number without text adds nothing here, so such a failure without a cause stores no
  // detail.
  if (!state->systemMessage.empty() || state->inner != nullptr) {
    std::u16string detail = state->message;
    if (!state->systemMessage.empty()) {
      detail += u" (" + Utf8ToUtf16(state->systemMessage) + u")";
    }
    // One level is enough: the inner Detail() already carries its own causes. Message "A",
    // platform text "B" and an inner detail "C" give "A (B)", a CR LF, then "C".
    if (state->inner != nullptr) detail += u"\r\n" + state->inner->Detail();
    state->SetDetail(std::move(detail));
  }
  return state;
}

ClientError::ClientError(std::shared_ptr<const State> state) noexcept : m_State(std::move(state)) {}

// Takes over the cause's code, or Internal without a cause. `inner` is copied, not moved, because
// another argument of the same call reads it and argument order is unspecified.
ClientError::ClientError(TextView message, TextView source,
                         std::shared_ptr<const ClientError> inner)
    : ClientError(inner != nullptr ? inner->Code() : ErrorCode::Internal, message, source, inner) {}

ClientError::ClientError(ErrorCode code, TextView message, TextView source,
                         std::shared_ptr<const ClientError> inner)
    : m_State(ClientErrorAccess::NewState(code, message, source, std::move(inner),
                                          PlatformFailure{})) {}

ClientError::ClientError(ErrorCode code, TextView message, PlatformFailure platform)
    : m_State(ClientErrorAccess::NewState(code, message, kLibrarySource, nullptr,
                                          std::move(platform))) {}

ClientError::~ClientError() = default;

// The references and the what() pointer stay valid only while some owner keeps this state alive.
const std::u16string& ClientError::Message() const noexcept { return m_State->message; }
const char* ClientError::what() const noexcept { return m_State->what.c_str(); }
const std::u16string& ClientError::Source() const noexcept { return m_State->source; }
const std::string& ClientError::SourceUtf8() const noexcept { return m_State->sourceUtf8; }
const std::shared_ptr<const ClientError>& ClientError::Inner() const noexcept {
  return m_State->inner;
}
ErrorCode ClientError::Code() const noexcept { return m_State->code; }
int64_t ClientError::SystemError() const noexcept { return m_State->systemError; }
const std::string& ClientError::SystemMessage() const noexcept { return m_State->systemMessage; }

const std::u16string& ClientError::Detail() const noexcept {
  return m_State->detail.has_value() ? *m_State->detail : m_State->message;
}

const std::string& ClientError::DetailUtf8() const noexcept {
  return m_State->detailUtf8.has_value() ? *m_State->detailUtf8 : m_State->what;
}

// Returns this object itself when there is no cause. The result is owned by the chain, so it must
// not outlive this failure's state.
const ClientError& ClientError::Innermost() const noexcept {
  const ClientError* e = this;
  while (e->Inner()) e = e->Inner().get();
  return *e;
}

ClientError ClientErrorAccess::Replacement(ErrorCode code, std::u16string_view message,
                                           int64_t number, std::u16string_view detail) {
  std::shared_ptr<ClientError::State> state = ClientErrorAccess::NewState(
      code, message, kLibrarySource, nullptr, PlatformFailure{number, std::string()});
  // NewState stored no detail, having neither platform text nor cause, so an equal text can rely
  // on the fallback to the message. An empty `detail` with a non-empty message is stored, and
  // Detail() is then empty.
  if (detail != state->message) state->SetDetail(std::u16string(detail));
  return ClientError(std::move(state));
}

ClientError ClientErrorAccess::WithCode(const ClientError& e, ErrorCode code) {
  // Copies the strings but shares the inner cause.
  auto state = std::make_shared<ClientError::State>(*e.m_State);
  state->code = code;
  return ClientError(std::move(state));
}

ClientError ClientErrorAccess::WithDetail(const ClientError& e, std::u16string_view detail) {
  auto state = std::make_shared<ClientError::State>(*e.m_State);
  // Cleared first: if the new detail equals the message, nothing is stored below and the copied
  // old detail would otherwise survive.
  state->detail.reset();
  state->detailUtf8.reset();
  if (detail != state->message) state->SetDetail(std::u16string(detail));
  return ClientError(std::move(state));
}

}  // namespace QuorvelCSC
