// The connector: turns a server name or dotted IPv4 address and a port into a connected TCP
// socket, with or without a time limit, and the helpers it is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "quorvel/client.h"

namespace QuorvelCSC {

class Operation;

// Results of the connect wait.
enum ConnectWait : int32_t { kConnected = 0, kConnectFailed = 1, kConnectTimedOut = 2 };

// Connects to server:port (the port's low 16 bits). `timeout` is in milliseconds, 0 for no
// limit; with a limit the connect is bounded and later sends and receives on the socket give up
// after the same time. Inside a Client's Connect its operation `op` (session/operation.h) may
// shorten that limit to its time left, and Cancel reaches the socket from its creation on.
// Returns a connected socket in blocking mode, owned by the caller. On
// failure the socket is closed and the failure goes through the pass-through rule for `callAss`.
// REQUIRES: timeout >= 0.
SocketHandle InternalConnect(const std::optional<std::u16string>& callAss,
                             std::u16string_view server, int32_t port, int32_t timeout,
                             Operation* op = nullptr);

// Connects the new socket `sock` to `servaddr`, waiting at most `timeout` milliseconds.
// Returns kConnected (socket back in blocking mode), kConnectFailed or kConnectTimedOut. Inside
// operation `op` the wait looks at its cancel every so often.
// REQUIRES: timeout > 0.
int32_t WSAAsyncConnect(platform::SOCKET sock, const platform::SockAddrIn& servaddr,
                        int32_t timeout, const Operation* op = nullptr);

// True when `server` is digits and dots with exactly three dots, each after at least one digit.
bool IsIPAddress(std::u16string_view server) noexcept;

// This machine's name.
std::u16string GetComputerNameW();

}  // namespace QuorvelCSC
