#include "session/steps.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "archive/archive_access.h"
#include "base/client_error_access.h"
#include "base/input_limits.h"
#include "base/little_endian.h"
#include "base/secret.h"
#include "platform/fork.h"
#include "platform/socket.h"
#include "pool/pool_events.h"
#include "pool/sock_pool.h"
#include "quorvel/client_error.h"
#include "session/connection_string.h"
#include "session/errors.h"
#include "session/operation.h"
#include "session/session.h"

namespace QuorvelCSC::core {
namespace {

constexpr std::u16string_view kInvalidLength = u"Invalid frame length";
constexpr std::u16string_view kNoMemory = u"Not enough memory for the frame payload";
constexpr uint32_t kMaxPayload = static_cast<uint32_t>(INT32_MAX);

[[noreturn]] void Fail(ErrorCode code, std::u16string_view message) {
  throw ClientError(code, std::u16string(message));
}

// The server's error text: UTF-16LE code units up to the first NUL unit. A payload without a
// NUL, or with an odd byte at its end, gives the whole units it holds and nothing beyond.
std::u16string ErrorText(std::span<const uint8_t> payload) {
  std::u16string text;
  text.reserve(payload.size() / 2);
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    const char16_t unit = DecodeFixed16(payload.data() + i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

bool EndsOperation(ErrorCode code) {
  return code == ErrorCode::Cancelled || code == ErrorCode::DeadlineExceeded;
}

}  // namespace

Io Io::WriteOf(Buffer a, Buffer b) noexcept {
  Io io;
  io.kind = Write;
  io.out[0] = a;
  io.out[1] = b;
  io.outCount = 2;
  return io;
}

Io Io::ReadInto(uint8_t* in, size_t size, bool fresh) noexcept {
  Io io;
  io.kind = Read;
  io.in = in;
  io.inSize = size;
  io.fresh = fresh;
  return io;
}

Io Io::Of(Kind kind) noexcept {
  Io io;
  io.kind = kind;
  return io;
}

Io Step::Opened(SocketHandle) {
  throw ClientError(ErrorCode::Internal, u"A connection came to a step that asked for none");
}

Io Step::Fail(std::exception_ptr failure) { std::rethrow_exception(failure); }

// --- FrameReader -------------------------------------------------------------------------------

Io FrameReader::Start(bool fresh) noexcept {
  // From the first byte of a frame until its last the stream is out of step.
  m_Broken = true;
  m_InPayload = false;
  m_Got = 0;
  return Io::ReadInto(m_Raw, m_Mode == Mode::Reply ? sizeof m_Raw : ClientHeader::kSize, fresh);
}

Io FrameReader::StartPayload(uint32_t len) { return BeginPayload(len, 0); }

Io FrameReader::BeginPayload(uint32_t len, size_t have) {
  if (len > kMaxPayload) Fail(ErrorCode::MalformedReply, kInvalidLength);
  // What came with the header belongs to this frame or the stream is out of step: a reply is
  // followed by nothing until the next request.
  if (have > len) Fail(ErrorCode::MalformedReply, kInvalidLength);
  m_Header.size = len;
  m_InPayload = true;
  m_Got = have;
  try {
    // A length up to the limit is taken at its word: one block of exactly that size, which
    // nothing zeroes first and the reply archive then owns. Beyond it the block grows by
    // doubling as bytes really arrive (NextPayloadRead), so a header that lies costs at most
    // twice what was actually sent.
    m_Payload = ByteBlock(std::min<size_t>(len, limits::kMaxUpfrontPayload));
  } catch (const std::bad_alloc&) {
    Fail(ErrorCode::OutOfMemory, kNoMemory);
  }
  if (have != 0) std::copy_n(m_Raw + ClientHeader::kSize, have, m_Payload.data());
  if (m_Got == len) return PayloadDone();
  return NextPayloadRead();
}

Io FrameReader::NextPayloadRead() {
  if (m_Got == m_Payload.size()) {
    try {
      // realloc moves a large block by remapping its pages, so what has arrived is not copied.
      m_Payload.Resize(std::min<size_t>(m_Header.size, 2 * m_Payload.size()));
    } catch (const std::bad_alloc&) {
      Fail(ErrorCode::OutOfMemory, kNoMemory);
    }
  }
  return Io::ReadInto(m_Payload.data() + m_Got, m_Payload.size() - m_Got, false);
}

Io FrameReader::Received(size_t n) {
  m_Got += n;
  if (m_InPayload) {
    if (m_Got < m_Header.size) return NextPayloadRead();
    return PayloadDone();
  }
  // TCP is a byte stream: a header may come in several pieces, and all 8 bytes are needed
  // before the stream is back in step.
  constexpr size_t kHeader = ClientHeader::kSize;
  if (m_Got < kHeader) return Io::ReadInto(m_Raw + m_Got, kHeader - m_Got, false);
  const size_t have = m_Got - kHeader;
  m_Header = ClientHeader::Decode(m_Raw);
  if (m_Header.type == FrameError) {
    // Read whole so that the next call finds the stream in step; bounded like any frame.
    const uint32_t limit = m_Mode == Mode::HeaderOnly ? INT32_MAX : m_MaxLen;
    if (m_Header.size > std::min(limit, limits::kMaxErrorFrame)) {
      Fail(ErrorCode::MalformedReply, kInvalidLength);
    }
    return BeginPayload(m_Header.size, have);
  }
  if (m_Mode == Mode::HeaderOnly) return Io::Of(Io::Done);
  if (m_Header.size > m_MaxLen) Fail(ErrorCode::MalformedReply, kInvalidLength);
  return BeginPayload(m_Header.size, have);
}

Io FrameReader::PayloadDone() {
  if (m_Mode == Mode::Payload) return Io::Of(Io::Done);
  const std::span<const uint8_t> bytes(m_Payload.data(), m_Payload.size());
  if (m_Trace != nullptr) {
    TraceFrameTo(*m_Trace, TraceDirection::Received, m_Header.type, m_Header.size, bytes, m_Redact);
  }
  if (m_Header.type == FrameError) {
    std::u16string text = ErrorText(bytes);
    m_Broken = false;
    Fail(ErrorCode::ServerError, text);
  }
  m_Broken = false;
  return Io::Of(Io::Done);
}

// --- CallStep, ResetStep, InformationStep ------------------------------------------------------

Io CallStep::Resume(size_t n) {
  switch (m_Phase) {
    case 0: {
      // The archive's own bytes, from its start index to its recorded end, in place. An archive
      // built over bytes with a corrupt header may record an end outside its buffer: View()
      // fails then and nothing is sent.
      const std::span<const uint8_t> bytes = m_Request.View();
      ClientHeader(m_Type, static_cast<uint32_t>(bytes.size())).Encode(m_HeaderBytes);
      m_Body = {bytes.data(), bytes.size()};
      // From the request on a reply is owed, so the stream counts as out of step until the
      // reply has been read whole.
      m_Broken = true;
      m_Phase = 1;
      return Io::WriteOf({m_HeaderBytes, sizeof m_HeaderBytes}, m_Body);
    }
    case 1:
      if (m_Trace != nullptr) {
        TraceFrameTo(*m_Trace, TraceDirection::Sent, m_Type, static_cast<uint32_t>(m_Body.size),
                     std::span(m_Body.data, m_Body.size), m_Redact);
      }
      m_Phase = 2;
      return m_Reader.Start(true);
    default: {
      const Io io = m_Reader.Received(n);
      if (io.kind != Io::Done) return io;
      if (m_Reader.header().size != 0) {
        m_Result.emplace(ArchiveXAccess::Adopt(std::move(m_Reader.payload())));
      }
      return io;
    }
  }
}

namespace {
// Room for the few bytes of a request the steps make themselves: a session connecting holds
// them, and the default capacity is sized for records, not for these.
constexpr int32_t kSmallRequest = 32;

ArchiveX EmptyArchive() {
  ArchiveX empty(kSmallRequest);
  empty.Update();
  return empty;
}
}  // namespace

// The reply only proves the connection; whatever it carries is dropped.
ResetStep::ResetStep(bool& broken, const TraceCallback* trace)
    : m_Empty(EmptyArchive()), m_Call(m_Empty, FrameReset, broken, trace, false) {}

namespace {
// The client's protocol version, sent in the information request; also the oldest server
// version accepted.
constexpr int8_t kClientVersion = 5;
constexpr std::u16string_view kVersionMessage =
    u"This version of the Quorvel Client is incompatible with the older version of Quorvel "
    u"Server. Please upgrade your Server Software.";

ArchiveX VersionRequest() {
  ArchiveX request(kSmallRequest);
  request.AddChar(static_cast<char16_t>(kClientVersion));
  request.Update();
  return request;
}
}  // namespace

InformationStep::InformationStep(detail::Session& session)
    : m_Session(session),
      m_Request(VersionRequest()),
      m_Call(m_Request, FrameInformation, session.m_Broken, session.Trace(), false) {}

Io InformationStep::Resume(size_t n) {
  const Io io = m_Call.Resume(n);
  if (io.kind != Io::Done) return io;
  std::optional<ArchiveX>& reply = m_Call.result();
  if (!reply.has_value()) {
    m_Session.m_Version = 0;
  } else {
    m_Session.m_Version = static_cast<int8_t>(static_cast<uint8_t>(reply->GetChar() & 0xFF));
    m_Session.m_ServerName = reply->GetString();
  }
  if (m_Session.m_Version < kClientVersion) {
    throw ClientError(ErrorCode::IncompatibleServer, std::u16string(kVersionMessage));
  }
  return io;
}

// --- Authentication ----------------------------------------------------------------------------

namespace {

constexpr std::u16string_view kAuthFailed = u"Authentication with server failed";
constexpr std::u16string_view kDefaultPackages = u"Kerberos,NTLM";
constexpr std::u16string_view kKerberos = u"Kerberos";
// The service principal of a server is this literal followed by the name the client connects by.
constexpr std::u16string_view kServicePrefix = u"QuorvelServer2003/Quorvel";
constexpr std::u16string_view kCredentialsName = u"AuthConStr";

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

// The credentials request. Room for the whole request up front (the header, a tag and a length
// for each of the two items, their code units, and the spare byte an archive keeps behind its
// last item), so that its bytes are written once, into the buffer the step wipes, and never into
// one that a growth would free.
ArchiveX CredentialsRequest(std::u16string_view constr) {
  const int64_t size = ArchiveX::kHeaderSize + 2 * (1 + 4) + 2 * int64_t{kCredentialsName.size()} +
                       2 * static_cast<int64_t>(constr.size()) + 1;
  ArchiveX request(static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  try {
    request.AddString(kCredentialsName);
    request.AddString(constr);
    request.Update();
  } catch (...) {
    ArchiveAccess::Wipe(request);
    throw;
  }
  return request;
}

}  // namespace

ExternalAuthStep::ExternalAuthStep(detail::Session& session, std::u16string_view constr)
    : m_Request(CredentialsRequest(constr)),
      // The request is the credentials: a trace sees its type and length only.
      m_Call(m_Request, FrameExternalAuth, session.m_Broken, session.Trace(), true) {}

ExternalAuthStep::~ExternalAuthStep() { ArchiveAccess::Wipe(m_Request); }

Io ExternalAuthStep::Resume(size_t n) {
  try {
    return m_Call.Resume(n);
  } catch (const ClientError& e) {
    // An error frame in answer to the credentials is the server refusing them: the same
    // failure, with the code that says so.
    if (e.Code() != ErrorCode::ServerError) throw;
    throw ClientErrorAccess::WithCode(e, ErrorCode::AuthenticationFailed);
  }
}

TokenAttemptStep::TokenAttemptStep(detail::Session& session,
                                   std::optional<std::u16string_view> domain,
                                   std::optional<std::u16string_view> user,
                                   std::optional<std::u16string_view> password,
                                   std::u16string_view secpack)
    : m_Session(session) {
  m_Identity.package = secpack;
  if (domain.has_value() && user.has_value() && password.has_value()) {
    m_Identity.explicitCredentials = true;
    m_Identity.domain = TrimBlanks(*domain);
    m_Identity.user = TrimBlanks(*user);
    m_Identity.password = *password;
  }
  if (EqualsIgnoreCase(secpack, kKerberos)) {
    m_Target = std::u16string(kServicePrefix) + m_Session.m_Server.value_or(std::u16string());
  }
}

Io TokenAttemptStep::SecurityCall() {
  if (m_Round == 0) {
    m_Status = m_Context.AcquireCredentials(m_Identity);
    if (m_Status != platform::SEC_E_OK) {
      FailAttempt(u"AcquireCredentialsHandle", m_Status, m_Context.LastErrorDetail());
    }
  }
  const std::u16string_view server = m_Session.m_Server.has_value()
                                         ? std::u16string_view(*m_Session.m_Server)
                                         : std::u16string_view();
  m_Status = m_Context.InitializeContext(m_Target, server,
                                         std::span(m_Input.data(), m_Input.size()), m_Token);
  if (m_Status != platform::SEC_E_OK && m_Status != platform::SEC_I_CONTINUE_NEEDED) {
    FailAttempt(u"InitializeSecurityContext", m_Status, m_Context.LastErrorDetail());
  }
  // Sent also when empty: the server waits for the frame that follows the last step. From here
  // on a reply is owed, and the stream counts as out of step until it has been read.
  ClientHeader(FrameSecurityToken, static_cast<uint32_t>(m_Token.size())).Encode(m_TokenHeader);
  m_Session.m_Broken = true;
  m_Phase = Phase::Sent;
  return Io::WriteOf({m_TokenHeader, sizeof m_TokenHeader}, {m_Token.data(), m_Token.size()});
}

Io TokenAttemptStep::Resume(size_t n) {
  switch (m_Phase) {
    case Phase::Start:
      // The credentials and the first token may take the security package to the network.
      m_Phase = Phase::Security;
      return Io::Of(Io::Work);
    case Phase::Security:
      return SecurityCall();
    case Phase::Sent: {
      if (m_Session.Trace() != nullptr) {
        // A token is a secret: its type and length only.
        TraceFrameTo(m_Session.m_Trace, TraceDirection::Sent, FrameSecurityToken,
                     static_cast<uint32_t>(m_Token.size()), {}, true);
      }
      m_Token.Release();
      if (m_Status == platform::SEC_E_OK) {
        // The final reply is an archive, not a token: only the frame layer's own limit applies.
        m_Reader.emplace(m_Session.m_Broken, INT32_MAX, m_Session.Trace(), false);
        m_Phase = Phase::Reply;
        return m_Reader->Start(true);
      }
      // A package ends its exchange in a few steps; a server that keeps it going is refused.
      // Failing here leaves the reply to the last token unread: the stream stays broken.
      if (++m_Round >= limits::kMaxSecurityRounds) FailAttempt();
      m_Reader.emplace(m_Session.m_Broken, limits::kMaxSecurityToken, m_Session.Trace(), true);
      m_Phase = Phase::Token;
      return m_Reader->Start(true);
    }
    case Phase::Token: {
      const Io io = m_Reader->Received(n);
      if (io.kind != Io::Done) return io;
      if (m_Reader->payload().size() == 0) FailAttempt();
      m_Input = std::move(m_Reader->payload());
      m_Phase = Phase::Security;
      return Io::Of(Io::Work);
    }
    case Phase::Reply: {
      const Io io = m_Reader->Received(n);
      if (io.kind != Io::Done) return io;
      if (m_Reader->payload().size() == 0) FailAttempt();
      // The archive takes the received block over, as a Call's reply does.
      m_Result = ArchiveXAccess::Adopt(std::move(m_Reader->payload()));
      return io;
    }
  }
  FailAttempt();
}

TokenExchangeStep::TokenExchangeStep(detail::Session& session)
    : m_Session(session),
      // Views into the settings table: the password is not copied here.
      m_Domain(Setting(session.m_ConStr, u"DOMAIN")),
      m_User(Setting(session.m_ConStr, u"USER")),
      m_Password(Setting(session.m_ConStr, u"PASSWORD")) {
  const std::optional<std::u16string_view> packages = Setting(session.m_ConStr, u"SECURITYPACKAGE");
  m_List = packages.has_value() ? *packages : kDefaultPackages;
}

Io TokenExchangeStep::NextAttempt() {
  // Names are cut at every comma and tried as written, empty ones included.
  const size_t comma = m_List.find(u',', m_From);
  const std::u16string_view name = m_List.substr(
      m_From, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - m_From);
  m_More = comma != std::u16string_view::npos;
  m_From = comma + 1;
  try {
    m_Attempt.reset();
    m_Attempt.emplace(m_Session, m_Domain, m_User, m_Password, name);
    return m_Attempt->Resume(0);
  } catch (...) {
    return AttemptFailed();
  }
}

Io TokenExchangeStep::AttemptFailed() {
  try {
    throw;
  } catch (const ClientError& e) {
    // The attempt's own text is of no use to the caller: only the overall failure is told, with
    // the last attempt's code and error number.
    m_Last = e;
    // A cancelled Connect, or one past its deadline, ends here whatever the attempt left: its
    // socket may have been shut down, and no later package would have the time.
    if (EndsOperation(e.Code())) m_Session.m_Broken = true;
  } catch (...) {
    m_Last.reset();
  }
  // A failure that left the stream in step (a local one, an error frame, an empty reply) lets
  // the next package start afresh on this connection; after one that did not (a time-out, a cut
  // connection, an oversized token), the next package would read this one's late replies as its
  // own.
  if (!m_Session.m_Broken && m_More) return NextAttempt();
  // The session ends here and its connection with it, never into the pool, as after any other
  // failure of Connect: the server has seen part of an exchange that failed and may still take
  // the connection for that attempt's, or read a late token of it.
  m_Attempt.reset();
  m_Session.m_Broken = true;
  m_Session.Close();
  FailAuthentication(m_Last);
}

Io TokenExchangeStep::Resume(size_t n) {
  if (!m_Attempt.has_value()) return NextAttempt();
  try {
    return m_Attempt->Resume(n);
  } catch (...) {
    return AttemptFailed();
  }
}

Io TokenExchangeStep::Fail(std::exception_ptr failure) {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const ClientError& e) {
      // A token that did not go out whole fails the attempt as the credentials' failure; a
      // cancel or the deadline stays what it is.
      if (!EndsOperation(e.Code()) && m_Attempt.has_value() && m_Attempt->Writing()) {
        FailAttempt();
      }
      throw;
    }
  } catch (...) {
    return AttemptFailed();
  }
}

// --- Connect -----------------------------------------------------------------------------------

namespace {
// TIMEOUT is given in seconds and kept in milliseconds, which must fit 32 signed bits.
constexpr int32_t kMaxTimeoutSeconds = 2147483;
constexpr int32_t kMillisecondsPerSecond = 1000;
constexpr std::u16string_view kInvalidTimeout = u"Invalid timeout value";
// A TIMEINPOOL that is not a number is a failure of number parsing, not of the library: it
// carries a source of its own, as the connection string's other consumers expect.
constexpr std::u16string_view kNumberSource = u"Quorvel.Number";
constexpr std::u16string_view kTimeInPoolNotANumber = u"TIMEINPOOL is not an integer";
}  // namespace

void ConnectStep::ReadSettings() {
  detail::Session& s = m_Session;
  // Parsed straight from the caller's text, so the only copies of its secrets are the table's,
  // wiped when the table goes.
  if (s.m_ConStr.has_value()) WipeSettings(*s.m_ConStr);
  s.m_ConStr = ParseConStr(m_ConStr);
  const ConStrTable& settings = *s.m_ConStr;

  s.m_AuthType = AuthType::Windows;
  if (const std::u16string* mode = FindSetting(settings, u"AUTHENTICATION")) {
    if (EqualsIgnoreCase(*mode, u"External")) {
      s.m_AuthType = AuthType::External;
    } else if (EqualsIgnoreCase(*mode, u"None")) {
      s.m_AuthType = AuthType::None;
    } else if (EqualsIgnoreCase(*mode, u"Anonymous")) {
      s.m_AuthType = AuthType::Anonymous;
    }
  }
  if (const std::u16string* value = FindSetting(settings, u"TIMEINPOOL")) {
    const std::optional<int32_t> seconds = ParseInt32Rule(*value);
    if (!seconds) {
      throw ClientError(ErrorCode::InvalidArgument, std::u16string(kTimeInPoolNotANumber),
                        std::u16string(kNumberSource));
    }
    s.m_TimeInPool = *seconds;
  } else {
    s.m_TimeInPool = s.m_InternalTimeInPool;
  }
  if (const std::u16string* anonymous = FindSetting(settings, u"ANONYMOUS")) {
    if (EqualsIgnoreCase(*anonymous, u"True")) s.m_AuthType = AuthType::Anonymous;
  }
  if (const std::u16string* value = FindSetting(settings, u"TIMEOUT")) {
    const std::optional<int32_t> seconds = ParseInt32Rule(*value);
    if (!seconds || *seconds < 0 || *seconds > kMaxTimeoutSeconds) {
      throw ClientError(ErrorCode::InvalidArgument, std::u16string(kInvalidTimeout));
    }
    s.m_Timeout = *seconds * kMillisecondsPerSecond;
  }
  s.m_Server = std::u16string(m_Server);
}

Io ConnectStep::OpenNew() {
  detail::Session& s = m_Session;
  Io io = Io::Of(Io::Open);
  io.host = *s.m_Server;
  io.port = m_Port;
  io.timeout = s.m_Timeout;
  m_Phase = Phase::Opening;
  return io;
}

Io ConnectStep::TakePooled() {
  detail::Session& s = m_Session;
  s.m_SockPoolItem = CSockPool::GetItem(m_Key);
  if (s.m_SockPoolItem == nullptr) {
    return OpenNew();
  }
  s.m_Sock = s.m_SockPoolItem->m_Sock;
  // The connection carries the send and receive limits of the session that opened it, possibly
  // none; a peer that vanished without a word would then hold the reset exchange, and this
  // Connect, for ever. This session's TIMEOUT bounds its waits instead.
  LimitWaits(s.m_Sock, s.m_Timeout);
  if (s.m_KeepAliveIdle != 0) s.ApplyKeepAlive(s.m_Sock);
  Io io = Io::Of(Io::Adopt);
  io.sock = s.m_Sock;
  io.timeout = s.m_Timeout;
  m_Phase = Phase::Adopted;
  return io;
}

namespace {
void ReportCheckedOut(const CSockPoolItem& item, bool proved,
                      std::chrono::steady_clock::time_point started) {
  PoolEvent e = PoolEventOf(item, PoolEventKind::CheckedOut);
  e.Proved = proved;
  e.Duration = std::chrono::steady_clock::now() - started;
  ReportPoolEvent(e);
}
}  // namespace

Io ConnectStep::ResetFailed(std::exception_ptr failure) {
  m_Subs.emplace<std::monostate>();
  m_Sub = nullptr;
  ReportPoolEvent(PoolEventOf(*m_Session.m_SockPoolItem, PoolEventKind::ResetFailed));
  m_ResetFailure = std::move(failure);
  // The driver stops waiting on it first; then nobody else will ever see this connection again:
  // it is closed rather than leaked (Resume, Phase::Dropped).
  Io io = Io::Of(Io::Drop);
  io.sock = m_Session.m_Sock;
  m_Phase = Phase::Dropped;
  return io;
}

Io ConnectStep::Authenticate() {
  detail::Session& s = m_Session;
  switch (s.m_AuthType) {
    case AuthType::Windows:
      m_Sub = &m_Subs.emplace<TokenExchangeStep>(s);
      break;
    case AuthType::External:
      m_Sub = &m_Subs.emplace<ExternalAuthStep>(s, m_ConStr);
      break;
    case AuthType::Anonymous:
      m_Sub = &m_Subs.emplace<ExternalAuthStep>(s, u"Anonymous");
      break;
    case AuthType::None:
      return Inform();
  }
  m_Phase = Phase::Authenticating;
  return Run(m_Sub->Resume(0), Phase::Authenticating);
}

Io ConnectStep::Inform() {
  m_Session.DropPassword();
  m_Sub = &m_Subs.emplace<InformationStep>(m_Session);
  m_Phase = Phase::Informing;
  return Run(m_Sub->Resume(0), Phase::Informing);
}

Io ConnectStep::Run(Io io, Phase phase) {
  if (io.kind != Io::Done) return io;
  switch (phase) {
    case Phase::Proving:
      m_Subs.emplace<std::monostate>();
      ReportCheckedOut(*m_Session.m_SockPoolItem, true, m_Started);
      return Authenticate();
    case Phase::Authenticating:
      if (auto* token = std::get_if<TokenExchangeStep>(&m_Subs)) {
        m_Reply.emplace(std::move(token->result()));
      }
      if (auto* external = std::get_if<ExternalAuthStep>(&m_Subs)) {
        m_Reply = std::move(external->result());
      }
      m_Subs.emplace<std::monostate>();
      m_Sub = nullptr;
      return Inform();
    default:
      m_Subs.emplace<std::monostate>();
      m_Sub = nullptr;
      // Nothing reads the settings once the session is open; an idle session keeps neither
      // their memory nor their secrets.
      if (m_Session.m_ConStr.has_value()) {
        WipeSettings(*m_Session.m_ConStr);
        m_Session.m_ConStr.reset();
      }
      return io;
  }
}

Io ConnectStep::Resume(size_t n) {
  detail::Session& s = m_Session;
  switch (m_Phase) {
    case Phase::Start:
      // A session still open would otherwise be overwritten and its connection never closed.
      s.Close();
      s.m_Disposed = false;
      s.m_ForkGeneration = platform::ForkGeneration();
      ReadSettings();
      if (s.m_TimeInPool != 0) {
        m_Key = SessionPoolKey(m_Server, m_Port, s.m_AuthType, *s.m_ConStr, m_ConStr, m_Parts);
        m_Started = std::chrono::steady_clock::now();
        return TakePooled();
      } else {
        return OpenNew();
      }
    case Phase::Adopted:
      m_Sub = &m_Subs.emplace<ResetStep>(s.m_Broken, s.Trace());
      m_Phase = Phase::Proving;
      [[fallthrough]];
    case Phase::Proving:
      try {
        return Run(m_Sub->Resume(n), Phase::Proving);
      } catch (...) {
        // Once the reset is done, a failure is the next step's, not the pooled connection's.
        if (!std::holds_alternative<ResetStep>(m_Subs)) throw;
        return ResetFailed(std::current_exception());
      }
    case Phase::Dropped: {
      platform::closesocket(std::exchange(s.m_Sock, 0));
      ReportPoolClosed(*s.m_SockPoolItem, PoolCloseReason::ResetFailed);
      s.m_SockPoolItem.reset();
      s.m_Broken = false;
      // A reset that failed because this Connect was cancelled or ran out of time ends it; the
      // next pooled connection would only fail the same way.
      try {
        std::rethrow_exception(std::exchange(m_ResetFailure, nullptr));
      } catch (const ClientError& e) {
        if (EndsOperation(e.Code())) throw;
      } catch (...) {
      }
      return TakePooled();
    }
    case Phase::Authenticating:
    case Phase::Informing:
      return Run(m_Sub->Resume(n), m_Phase);
    case Phase::Opening:
      break;
  }
  throw ClientError(ErrorCode::Internal, u"Connect resumed out of order");
}

Io ConnectStep::Opened(SocketHandle sock) {
  detail::Session& s = m_Session;
  s.m_Sock = sock;
  if (s.m_KeepAliveIdle != 0) s.ApplyKeepAlive(sock);
  if (s.m_TimeInPool != 0) {
    s.m_SockPoolItem =
        std::make_shared<CSockPoolItem>(sock, m_Key, s.m_TimeInPool, std::move(m_Parts));
    ReportPoolEvent(PoolEventOf(*s.m_SockPoolItem, PoolEventKind::Created));
    ReportCheckedOut(*s.m_SockPoolItem, false, m_Started);
  }
  return Authenticate();
}

Io ConnectStep::Fail(std::exception_ptr failure) {
  switch (m_Phase) {
    case Phase::Proving:
      return ResetFailed(std::move(failure));
    case Phase::Authenticating:
    case Phase::Informing:
      return Run(m_Sub->Fail(std::move(failure)), m_Phase);
    default:
      break;
  }
  std::rethrow_exception(failure);
}

}  // namespace QuorvelCSC::core
