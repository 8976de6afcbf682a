// Internal access to a Client's members for the library's own units and its tests.
#pragma once

#include "quorvel/client.h"

namespace QuorvelCSC {

struct ClientAccess {
  static SocketHandle& Sock(Client& c) { return c.m_Sock; }
  static int32_t& TimeInPool(Client& c) { return c.m_TimeInPool; }
  static std::shared_ptr<CSockPoolItem>& SockPoolItem(Client& c) { return c.m_SockPoolItem; }
  static const std::optional<std::u16string>& CallAss(const Client& c) { return c.m_CallAss; }
  static bool& Disposed(Client& c) { return c.m_Disposed; }
};

}  // namespace QuorvelCSC
