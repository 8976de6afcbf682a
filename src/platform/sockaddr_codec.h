// The contract's SockAddr to and from the system's sockaddr_in and sockaddr_in6, which POSIX and
// Winsock declare alike. Only the platform's implementation files include this, after their own
// socket headers, which declare those types.
#pragma once

#include <cstring>
#include <optional>

#include "platform/socket.h"

namespace QuorvelCSC::platform::sockaddr_codec {

// Writes `name` into `ss` and returns the length it takes, or 0 for a family neither knows.
inline int ToSockaddr(const SockAddr& name, sockaddr_storage& ss) {
  ss = sockaddr_storage{};
  if (name.family == kAfInet) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = name.port;  // already in network byte order
    std::memcpy(&sa->sin_addr, name.addr.data(), 4);
    return static_cast<int>(sizeof *sa);
  }
  if (name.family == kAfInet6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = name.port;
    std::memcpy(&sa->sin6_addr, name.addr.data(), 16);
    sa->sin6_scope_id = name.scopeId;
    return static_cast<int>(sizeof *sa);
  }
  return 0;
}

// The address (without its port) of a resolver's answer; none for another family or a length
// that does not hold the family's whole structure.
inline std::optional<SockAddr> FromSockaddr(const sockaddr* sa, size_t len) {
  SockAddr out;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.family = kAfInet;
    std::memcpy(out.addr.data(), &in->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.family = kAfInet6;
    std::memcpy(out.addr.data(), &in6->sin6_addr, 16);
    out.scopeId = in6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace QuorvelCSC::platform::sockaddr_codec
