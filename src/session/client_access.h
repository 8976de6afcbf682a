// Internal access to a Client's members for the library's own units and its tests.
#pragma once

#include "quorvel/client.h"

namespace QuorvelCSC {

struct ClientAccess {
  static SocketHandle& Sock(Client& c) { return c.m_Sock; }
  static int32_t& TimeInPool(Client& c) { return c.m_TimeInPool; }
  // TIMEOUT in milliseconds, which bounds each wait of the Client's calls (0: none).
  static int32_t& Timeout(Client& c) { return c.m_Timeout; }
  static std::shared_ptr<CSockPoolItem>& SockPoolItem(Client& c) { return c.m_SockPoolItem; }
  static const std::optional<std::u16string>& CallAss(const Client& c) { return c.m_CallAss; }
  static bool& Disposed(Client& c) { return c.m_Disposed; }
  static std::optional<std::u16string>& Server(Client& c) { return c.m_Server; }
  static std::optional<ConStrTable>& ConStr(Client& c) { return c.m_ConStr; }

  // The authentication modes, called as Connect would call them, outside any operation: the
  // socket's own limits bound their waits.
  static ArchiveX AuthenticateWindows(Client& c) { return c.AuthenticateWindows(nullptr); }
  static ArchiveX Authenticate(Client& c, std::optional<std::u16string_view> domain,
                               std::optional<std::u16string_view> user,
                               std::optional<std::u16string_view> password,
                               std::u16string_view secpack) {
    return c.Authenticate(domain, user, password, secpack, nullptr);
  }
  static std::optional<ArchiveX> AuthenticateExternal(Client& c, std::u16string_view constr) {
    return c.AuthenticateExternal(constr, nullptr);
  }
};

}  // namespace QuorvelCSC
