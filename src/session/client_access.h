// Internal access to a Client's session for the library's own units and its tests.
#pragma once

#include "quorvel/client.h"
#include "session/blocking.h"
#include "session/drivers.h"
#include "session/session.h"
#include "session/steps.h"

namespace QuorvelCSC {

struct ClientAccess {
  // The Client's session, made anew for a Client that was moved from.
  static detail::Session& Session(Client& c) {
    if (c.m_Impl == nullptr) c.m_Impl = std::make_unique<detail::Session>(std::nullopt);
    return *c.m_Impl;
  }
  static SocketHandle& Sock(Client& c) { return Session(c).m_Sock; }
  static int32_t& TimeInPool(Client& c) { return Session(c).m_TimeInPool; }
  // TIMEOUT in milliseconds, which bounds each wait of the Client's calls (0: none).
  static int32_t& Timeout(Client& c) { return Session(c).m_Timeout; }
  static std::shared_ptr<CSockPoolItem>& SockPoolItem(Client& c) {
    return Session(c).m_SockPoolItem;
  }
  static const std::optional<std::u16string>& CallAss(Client& c) { return Session(c).m_CallAss; }
  static bool& Disposed(Client& c) { return Session(c).m_Disposed; }
  static std::optional<std::u16string>& Server(Client& c) { return Session(c).m_Server; }
  static std::optional<ConStrTable>& ConStr(Client& c) { return Session(c).m_ConStr; }

  // The authentication modes, run as Connect runs them, outside any operation: the socket's own
  // limits bound their waits.
  static ArchiveX AuthenticateWindows(Client& c) {
    detail::Session& s = Session(c);
    core::TokenExchangeStep step(s);
    RunOn(s, step);
    return std::move(step.result());
  }
  static ArchiveX Authenticate(Client& c, std::optional<std::u16string_view> domain,
                               std::optional<std::u16string_view> user,
                               std::optional<std::u16string_view> password,
                               std::u16string_view secpack) {
    detail::Session& s = Session(c);
    core::TokenAttemptStep step(s, domain, user, password, secpack);
    RunOn(s, step);
    return std::move(step.result());
  }
  static std::optional<ArchiveX> AuthenticateExternal(Client& c, std::u16string_view constr) {
    detail::Session& s = Session(c);
    s.CheckCallable();
    core::ExternalAuthStep step(s, constr);
    RunOn(s, step);
    return std::move(step.result());
  }

 private:
  static void RunOn(detail::Session& s, core::Step& step) {
    try {
      Run(step, s.m_Sock, nullptr);
    } catch (...) {
      s.Throw(std::current_exception());
    }
  }
};

}  // namespace QuorvelCSC
