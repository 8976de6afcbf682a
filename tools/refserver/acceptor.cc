/*
 * Runs the server side of a GSS-API token exchange over frames. ServeTokenExchange feeds each
 * client token to Acceptor::Accept and sends back the reply token until the exchange completes,
 * fails or exceeds its limits. An Acceptor holds one credential and one security context, so it
 * serves a single exchange and refuses more tokens once that has ended. A failure to get the
 * credential is kept at construction and reported by the first Accept.
 */
#include "acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <utility>

namespace quorvel_ref {
namespace {

// The length must equal the number of bytes and leaves out the literal's closing NUL. Not const,
// because the OID set below takes a plain pointer.
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

constexpr int8_t kFrameError = 0;
constexpr int8_t kFrameSecurityToken = 1;

// GSS-API hands out one message per call and leaves `context` nonzero while more remain, hence the
// loop. Messages of both codes are joined with "; ", and a zero minor code adds none.
std::string StatusText(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  auto append = [&out](OM_uint32 code, int type) {
    OM_uint32 context = 0;
    do {
      OM_uint32 ignored = 0;
      gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
      if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &text))) {
        break;
      }
      if (!out.empty()) out += "; ";
      out.append(static_cast<const char*>(text.value), text.length);
      gss_release_buffer(&ignored, &text);
    } while (context != 0);
  };
  append(major, GSS_C_GSS_CODE);
  if (minor != 0) append(minor, GSS_C_MECH_CODE);
  return out;
}

}  // namespace

// Owns the GSS-API handles; the destructor releases those that were obtained.
struct Acceptor::Impl {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  // Set when the constructor could not get a credential. The constructor does not throw, so Accept
  // must test this before using `cred`.
  std::string credError;
  std::string clientName;
  // Set on completion and on every failure, after which Accept no longer touches the context.
  bool done = false;

  ~Impl() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  }
};

Acceptor::Acceptor(const AcceptorConfig& config) : m_Impl(std::make_unique<Impl>()) {
  OM_uint32 minor = 0;
  // SPNEGO's acquisition from a cred store makes credentials its acceptor then refuses ("not a
  // server credential"), so an explicit keytab is registered with the Kerberos mechanism
  // instead: it holds for the whole process, which serves one service.
  if (!config.keytab.empty()) {
    const OM_uint32 major = gsskrb5_register_acceptor_identity(config.keytab.c_str());
    if (GSS_ERROR(major)) {
      m_Impl->credError = "gsskrb5_register_acceptor_identity: " + StatusText(major, 0);
      return;
    }
  }
  gss_OID_set_desc spnego = {1, &kSpnegoOid};
  const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &spnego,
                                           GSS_C_ACCEPT, &m_Impl->cred, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    m_Impl->cred = GSS_C_NO_CREDENTIAL;
    m_Impl->credError = "gss_acquire_cred: " + StatusText(major, minor);
  }
}

Acceptor::~Acceptor() = default;

// A failing path sets `error` and leaves `state` as Step starts out; only Continue and Complete
// are assigned. The context is carried from call to call, so tokens must arrive in the client's
// order.
Acceptor::Step Acceptor::Accept(std::span<const uint8_t> clientToken) {
  Impl& s = *m_Impl;
  Step step;
  if (s.done) {
    step.error = "the exchange has ended";
    return step;
  }
  if (!s.credError.empty()) {
    s.done = true;
    step.error = s.credError;
    return step;
  }
  if (clientToken.empty()) {
    s.done = true;
    step.error = "empty security token";
    return step;
  }
  gss_buffer_desc in = {clientToken.size(), const_cast<uint8_t*>(clientToken.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  const OM_uint32 major =
      gss_accept_sec_context(&minor, &s.context, s.cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &source,
                             nullptr, &out, nullptr, nullptr, nullptr);
  OM_uint32 ignored = 0;
  // The token's memory belongs to GSS-API, so it is copied before the buffer is released.
  if (out.length != 0) {
    const auto* bytes = static_cast<const uint8_t*>(out.value);
    step.token.assign(bytes, bytes + out.length);
  }
  gss_release_buffer(&ignored, &out);
  if (GSS_ERROR(major)) {
    s.done = true;
    step.token.clear();  // a reject token is not sent: the error frame says it
    step.error = StatusText(major, minor);
  } else if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
    step.state = State::Continue;
  } else {
    s.done = true;
    step.state = State::Complete;
    gss_buffer_desc display = GSS_C_EMPTY_BUFFER;
    // If the name cannot be displayed, the exchange is still complete and ClientName stays empty.
    if (!GSS_ERROR(gss_display_name(&ignored, source, &display, nullptr))) {
      s.clientName.assign(static_cast<const char*>(display.value), display.length);
      // Some mechanisms count a terminating NUL in the name's length.
      while (!s.clientName.empty() && s.clientName.back() == '\0') s.clientName.pop_back();
      gss_release_buffer(&ignored, &display);
    }
  }
  if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
  return step;
}

// Empty until Accept has reached Complete.
std::string Acceptor::ClientName() const { return m_Impl->clientName; }

std::vector<uint8_t> ErrorFramePayload(std::string_view text) {
  std::vector<uint8_t> payload;
  // GSS-API's texts are ASCII; any other byte is shown as "?" rather than decoded.
  for (char c : text) {
    const auto unit = static_cast<unsigned char>(c);
    payload.push_back(unit < 0x80 ? unit : static_cast<uint8_t>('?'));
    payload.push_back(0);
  }
  payload.push_back(0);
  payload.push_back(0);
  return payload;
}

namespace {

// Reads the client's next token frame. False after an error frame was sent, or when the
// connection ended.
bool ReadToken(FrameIo& io, std::vector<uint8_t>& token) {
  // `token` is overwritten by whatever frame arrives, so the caller may use it only after a true
  // result.
  int8_t type = 0;
  if (!io.ReadFrame(type, token)) return false;
  if (type != kFrameSecurityToken) {
    io.WriteFrame(kFrameError, ErrorFramePayload("Expected a security token"));
    return false;
  }
  return true;
}

}  // namespace

// `clientName` and `failureDetail` may be null. The detail is filled only when Accept fails and
// goes to the caller alone; the client just reads "Authentication failed".
bool ServeTokenExchange(Acceptor& acceptor, FrameIo& io, std::vector<uint8_t> firstToken,
                        std::string* clientName, std::string* failureDetail) {
  std::vector<uint8_t> token = std::move(firstToken);
  for (int tokens = 1;; ++tokens) {
    // Both limits are tested before the token reaches GSS-API. Exactly kMaxClientTokens tokens may
    // be processed, each of up to kMaxClientTokenSize bytes; the next one is refused.
    if (tokens > kMaxClientTokens || token.size() > kMaxClientTokenSize) {
      io.WriteFrame(kFrameError, ErrorFramePayload("Security token refused"));
      return false;
    }
    Acceptor::Step step = acceptor.Accept(token);
    if (step.state == Acceptor::State::Failed) {
      if (failureDetail != nullptr) *failureDetail = step.error;
      io.WriteFrame(kFrameError, ErrorFramePayload("Authentication failed"));
      return false;
    }
    if (step.state == Acceptor::State::Complete) {
      if (!step.token.empty()) {
        // The client completes on this token and answers with its last, empty one.
        io.WriteFrame(kFrameSecurityToken, step.token);
        // This last answer is not given to Accept, which has already ended and would report an
        // error.
        if (!ReadToken(io, token)) return false;
        if (!token.empty()) {
          io.WriteFrame(kFrameError, ErrorFramePayload("Unexpected security token"));
          return false;
        }
      }
      // Set only on success, after the client's final answer if one was due, so a failed exchange
      // leaves the caller's string untouched.
      if (clientName != nullptr) *clientName = acceptor.ClientName();
      return true;
    }
    io.WriteFrame(kFrameSecurityToken, step.token);
    if (!ReadToken(io, token)) return false;
  }
}

}  // namespace quorvel_ref
