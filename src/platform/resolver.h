// Turning a server name into the addresses to connect to, in a form whose waits the caller
// drives, so that an overall time limit or a cancel from another thread can end a lookup that the
// resolver would let run on for many seconds.
//
// POSIX looks names up with c-ares: one resolver channel per lookup, reading /etc/hosts and
// /etc/resolv.conf as the system's resolver does, sorted by destination address selection (RFC
// 6724). It holds no thread: the lookup advances only inside Wait, on the caller's thread, and
// ending it closes its sockets at once. (The channel's sockets and time-outs are what an event
// loop would wait on instead.) Windows runs GetAddrInfoW on a helper thread and waits for its
// end; a lookup given up there finishes on the helper, which then frees what it holds.
//
// Lookup failures carry Winsock's codes: WSAHOST_NOT_FOUND (11001) for a name that does not
// exist, WSATRY_AGAIN (11002) when no resolver answered, WSANO_RECOVERY (11003) for a resolver
// failure, WSANO_DATA (11004) for a name with no address.
//
// Thread safety: a NameLookup is used by one thread at a time; any number may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace QuorvelCSC::platform {

// The address `host` spells when it is numeric: IPv4 in any form inet_aton reads, or IPv6
// (a link-local one with its "%scope"), read as getaddrinfo with AI_NUMERICHOST reads it. Nothing
// otherwise. Looks nothing up. The port is 0.
std::optional<SockAddr> NumericAddress(const char* host);

class NameLookup {
 public:
  // Starts looking `name` up (UTF-8, NUL-terminated) for addresses of either family. Never
  // waits for the network; a lookup that cannot start is done at once, with its failure.
  explicit NameLookup(const char* name);
  // Ends a lookup still under way.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Waits up to `ms` milliseconds for the lookup to advance and advances it. True once done.
  bool Wait(uint32_t ms);
  bool Done() const noexcept;
  // Once done: the addresses in the resolver's order, ports 0; empty when the lookup failed.
  const std::vector<SockAddr>& Addresses() const noexcept;
  // Once done and failed: records the failure for WSAGetLastError and LastSystemErrorText.
  void RecordFailure() const;

  struct State;

 private:
  std::shared_ptr<State> m_State;
};

}  // namespace QuorvelCSC::platform
