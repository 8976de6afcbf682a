// Internal access to a Client's session for the library's own units and its tests.
#pragma once

#include "quorvel/client.h"
#include "session/blocking.h"
#include "session/drivers.h"
#include "session/session.h"
#include "session/steps.h"

namespace QuorvelCSC {

struct ClientAccess {
  static detail::Session& Session(Client& c) { return c.Impl(); }
  static SocketHandle& Sock(Client& c) { return c.Impl().m_Sock; }
  static int32_t& TimeInPool(Client& c) { return c.Impl().m_TimeInPool; }
  // TIMEOUT in milliseconds, which bounds each wait of the Client's calls (0: none).
  static int32_t& Timeout(Client& c) { return c.Impl().m_Timeout; }
  static std::shared_ptr<CSockPoolItem>& SockPoolItem(Client& c) { return c.Impl().m_SockPoolItem; }
  static const std::optional<std::u16string>& CallAss(Client& c) { return c.Impl().m_CallAss; }
  static bool& Disposed(Client& c) { return c.Impl().m_Disposed; }
  static std::optional<std::u16string>& Server(Client& c) { return c.Impl().m_Server; }
  static std::optional<ConStrTable>& ConStr(Client& c) { return c.Impl().m_ConStr; }

  // The authentication modes, run as Connect runs them, outside any operation: the socket's own
  // limits bound their waits.
  static ArchiveX AuthenticateWindows(Client& c) {
    detail::Session& s = c.Impl();
    core::TokenExchangeStep step(s);
    RunOn(s, step);
    return std::move(step.result());
  }
  static ArchiveX Authenticate(Client& c, std::optional<std::u16string_view> domain,
                               std::optional<std::u16string_view> user,
                               std::optional<std::u16string_view> password,
                               std::u16string_view secpack) {
    detail::Session& s = c.Impl();
    core::TokenAttemptStep step(s, domain, user, password, secpack);
    RunOn(s, step);
    return std::move(step.result());
  }
  static std::optional<ArchiveX> AuthenticateExternal(Client& c, std::u16string_view constr) {
    detail::Session& s = c.Impl();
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
