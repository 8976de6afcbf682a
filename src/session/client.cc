// Client: the blocking driver's public face. Every piece of state is the session's
// (session/session.h); every step is the core's (session/steps.h).
#include "quorvel/client.h"

#include <utility>

#include "base/secret.h"
#include "platform/socket.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "session/drivers.h"
#include "session/errors.h"
#include "session/off_thread.h"
#include "session/operation.h"
#include "session/session.h"

namespace QuorvelCSC {
namespace {
constexpr uint16_t kWinsockVersion = 0x0202;
constexpr int32_t kPollTimeoutMs = 5;

// What a Client that was moved from shows until it is used again: a new Client's values.
const std::optional<std::u16string> kNoName;
}  // namespace

Client::Client(std::optional<std::u16string> CallAss)
    : m_Impl(std::make_unique<detail::Session>(std::move(CallAss))) {
  platform::WSADATA data;
  platform::WSAStartup(kWinsockVersion, &data);
}

Client::Client(std::string_view CallAss) : Client(std::optional(Utf8ToUtf16(CallAss))) {}

// The moved-from Client holds no session; the next use makes it a new one with no calling
// component name (ClientAccess::Session).
Client::Client(Client&& other) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // The session being replaced is closed (as Close does) and its settings wiped as it goes.
    m_Impl = std::move(other.m_Impl);
  }
  return *this;
}

Client::~Client() = default;

bool Client::IsConnected() const noexcept { return m_Impl != nullptr && m_Impl->IsConnected(); }

int8_t Client::Version() const noexcept { return m_Impl != nullptr ? m_Impl->m_Version : 0; }

const std::optional<std::u16string>& Client::ServerName() const noexcept {
  return m_Impl != nullptr ? m_Impl->m_ServerName : kNoName;
}

std::optional<std::string> Client::ServerNameUtf8() const {
  const std::optional<std::u16string>& name = ServerName();
  if (!name.has_value()) return std::nullopt;
  return Utf16ToUtf8(*name);
}

bool Client::RunningOnServer() const {
  const std::optional<std::u16string>& name = ServerName();
  if (!name || name->empty()) return false;
  const std::u16string host = GetComputerNameW();
  if (host.empty()) return false;
  // Windows reports the short machine name; a POSIX host name may be fully qualified. The
  // server's name matches the whole host name or its first label.
  const std::u16string_view shortName = std::u16string_view(host).substr(0, host.find(u'.'));
  return EqualsIgnoreCase(*name, host) || EqualsIgnoreCase(*name, shortName);
}

std::chrono::milliseconds Client::ConnectDeadline() const noexcept {
  return m_Impl != nullptr ? m_Impl->m_ConnectDeadline : std::chrono::milliseconds(0);
}

std::chrono::milliseconds Client::CallDeadline() const noexcept {
  return m_Impl != nullptr ? m_Impl->m_CallDeadline : std::chrono::milliseconds(0);
}

void Client::SetConnectDeadline(std::chrono::milliseconds limit) {
  ClientAccess::Session(*this).SetConnectDeadline(limit);
}

void Client::SetCallDeadline(std::chrono::milliseconds limit) {
  ClientAccess::Session(*this).SetCallDeadline(limit);
}

void Client::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval) {
  ClientAccess::Session(*this).SetKeepAlive(idle, interval);
}

void Client::SetTrace(TraceCallback Trace) {
  ClientAccess::Session(*this).m_Trace = std::move(Trace);
}

void Client::Cancel() noexcept { CancelHeld(m_Impl); }

bool Client::Poll(std::u16string_view Server, int32_t Port) {
  SocketHandle sock = 0;
  try {
    // In no operation, whatever runs meanwhile: a Poll made inside a Connect or Call (from a
    // trace callback, a pool listener) keeps its own 5 ms and is no business of their Cancel.
    sock = InternalConnect(m_Impl != nullptr ? m_Impl->m_CallAss : kNoName, Server, Port,
                           kPollTimeoutMs, nullptr);
  } catch (...) {
    return false;
  }
  platform::closesocket(sock);
  return true;
}

bool Client::Poll(std::string_view Server, int32_t Port) { return Poll(Utf8ToUtf16(Server), Port); }

namespace {
std::optional<ArchiveX> ConnectText(std::unique_ptr<detail::Session>& held, TextView Server,
                                    int32_t Port, TextView ConStr, const std::stop_token* stop) {
  if (ConStr.IsUtf16()) {
    if (Server.IsUtf16()) return BlockingConnect(held, Server.Utf16(), Port, ConStr.Utf16(), stop);
    return BlockingConnect(held, Utf8ToUtf16(Server.Utf8()), Port, ConStr.Utf16(), stop);
  }
  // The converted text holds whatever secrets the caller's does.
  std::u16string constr = Utf8ToUtf16(ConStr.Utf8());
  const WipeOnExit<std::u16string> wipe(constr);
  return BlockingConnect(held, ToUtf16(Server), Port, constr, stop);
}
}  // namespace

// Connect may leave the Client with another session (see BlockingConnect), so it is handed the
// pointer, made first if the Client was moved from.
std::optional<ArchiveX> Client::Connect(TextView Server, int32_t Port, TextView ConStr) {
  ClientAccess::Session(*this);
  return ConnectText(m_Impl, Server, Port, ConStr, nullptr);
}

std::optional<ArchiveX> Client::Connect(TextView Server, int32_t Port, TextView ConStr,
                                        std::stop_token Stop) {
  ClientAccess::Session(*this);
  return ConnectText(m_Impl, Server, Port, ConStr, &Stop);
}

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr) {
  return BlockingCall(ClientAccess::Session(*this), ar, hdr, nullptr);
}

std::optional<ArchiveX> Client::Call(const ArchiveX& ar, int32_t hdr, std::stop_token Stop) {
  return BlockingCall(ClientAccess::Session(*this), ar, hdr, &Stop);
}

void Client::Close() noexcept {
  if (m_Impl != nullptr) m_Impl->Close();
}

void Client::Dispose() noexcept {
  if (m_Impl == nullptr) return;
  m_Impl->Close();
  m_Impl->m_Disposed = true;
}

}  // namespace QuorvelCSC
