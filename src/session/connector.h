// The connector: turns a server name or address and a port into a connected TCP socket, with or
// without a time limit, and the helpers it is built from.
//
// A name is looked up for every address it has, IPv6 and IPv4 (platform/resolver.h); an IPv6
// address may be given as it stands or in brackets. The addresses are tried in the resolver's
// order with the families alternating, Happy Eyeballs' way (RFC 8305): an attempt that has not
// ended after 250 ms gets the next address tried beside it, and one that fails hands over at
// once; the first to connect wins and the others are closed. A failure reports the attempt that
// ended last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "quorvel/client.h"
#include "quorvel/socket_handle.h"

namespace QuorvelCSC {

class Operation;

// Connects to server:port (the port's low 16 bits). `timeout` is in milliseconds, 0 for no
// limit; with a limit each attempt is bounded by it and later sends and receives on the socket
// give up after the same time. Inside a Client's Connect the running operation
// (session/operation.h) bounds the lookup and all attempts by its deadline, and its Cancel ends
// them within 50 ms (the newest attempt at once).
// Returns a connected socket in blocking mode, owned by the caller. On
// failure the socket is closed and the failure goes through the pass-through rule for `callAss`.
// REQUIRES: timeout >= 0.
SocketHandle InternalConnect(const std::optional<std::u16string>& callAss,
                             std::u16string_view server, int32_t port, int32_t timeout,
                             Operation* op = nullptr);

// True when `server` is digits and dots with exactly three dots, each after at least one digit.
bool IsIPAddress(std::u16string_view server) noexcept;

// This machine's name.
std::u16string GetComputerNameW();

}  // namespace QuorvelCSC
