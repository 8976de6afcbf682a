#include "quorvel/client.h"

#include "platform/socket.h"
#include "quorvel/text.h"
#include "session/connector.h"
#include "session/errors.h"

namespace QuorvelCSC {
namespace {
constexpr uint16_t kWinsockVersion = 0x0202;
constexpr int32_t kPollTimeoutMs = 5;
}  // namespace

Client::Client(std::optional<std::u16string> CallAss) : m_CallAss(std::move(CallAss)) {
  platform::WSADATA data;
  platform::WSAStartup(kWinsockVersion, &data);
}

Client::Client(std::string_view CallAss) : Client(std::optional(Utf8ToUtf16(CallAss))) {}

bool Client::Poll(std::u16string_view Server, int32_t Port) {
  SocketHandle sock = 0;
  try {
    sock = InternalConnect(m_CallAss, Server, Port, kPollTimeoutMs);
  } catch (...) {
    return false;
  }
  platform::closesocket(sock);
  return true;
}

bool Client::Poll(std::string_view Server, int32_t Port) { return Poll(Utf8ToUtf16(Server), Port); }

void Client::Throw(std::u16string_view s) const {
  PassThrough(m_CallAss, s, std::current_exception());
}

}  // namespace QuorvelCSC
