// The handle of a connected TCP socket, shared by the session and the connection pool.
#pragma once

#include <cstdint>

namespace QuorvelCSC {

// An unsigned 32-bit handle of a connected TCP socket; 0 means none.
using SocketHandle = uint32_t;

}  // namespace QuorvelCSC
