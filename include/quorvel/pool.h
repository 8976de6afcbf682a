// The process-wide pool of idle connections, as an application sees it: events as connections
// come and go, statistics on demand, and Clear to drop idle connections (after a server restart
// or a change of credentials, say).
//
// A connection is the pool's business only in sessions with pooling on (TIMEINPOOL other than 0).
// Such a connection is created (a new TCP connection), checked out (to the session that opened
// it, or to a later one after the reset exchange proved it), checked in (Close hands it back),
// and in the end closed: its time in the pool ran out, its stream was broken, the reset exchange
// failed, or Clear dropped it.
//
// Nothing here reveals a session's identity: a connection is named by the server and port its
// session connected to and an opaque identity number, equal for sessions with the same
// authentication mode and identity settings and meaningless outside this process.
//
// Thread safety: every function may be called from any thread. The listener is called on the
// thread where the event happened (an application thread, or the pool's timer thread for an
// expiry), with no lock of the library held, possibly from several threads at once.
//
// Order: the events of one connection reach the listener in the order they happened, one at a
// time, on any number of processors and under any scheduling: the listener's call for one event
// has returned before the next event of the same connection is reported, so a listener that
// keeps a count of idle connections never sees it go below zero. To that end CheckedIn is
// reported just before the connection becomes idle: during that call no session can take it,
// it cannot expire, Clear does not see it and Statistics does not count it yet. Events of
// different connections may come in any order and at the same time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/export.h"
#include "quorvel/text.h"

namespace QuorvelCSC {

// What happened to a pooled connection.
enum class PoolEventKind : uint8_t {
  Created,      // a new connection for a pooling session
  CheckedOut,   // a session took the connection (Proved: after a reset exchange)
  CheckedIn,    // Close hands it back to the pool; it is idle once the listener returns
  ResetFailed,  // the reset exchange on an idle connection failed; it is closed next
  Closed,       // the connection is gone, for Reason
};

// Why a pooled connection was closed.
enum class PoolCloseReason : uint8_t {
  None,         // not a Closed event
  Expired,      // idle for its whole time in pool
  Broken,       // its stream was out of step (a failed call or a failed Connect), or the pool
                // had no memory to take it back
  ResetFailed,  // the reset exchange failed
  Cleared,      // Clear dropped it
};

// One event of the pool, as the listener gets it.
struct PoolEvent {
  PoolEventKind Kind = PoolEventKind::Created;  // what happened
  // The server as the application wrote it; valid only during the listener's call.
  std::u16string_view Server;
  int32_t Port = 0;  // the port the session connected to
  // Opaque: equal for the same authentication mode and identity settings, 0 for sessions
  // without authentication.
  uint64_t Identity = 0;
  // CheckedOut: true when a reset exchange proved an idle connection, false for a new one.
  bool Proved = false;
  // CheckedOut: how long it took to get the connection ready (the takes and reset exchanges,
  // or the new connection's connect).
  std::chrono::nanoseconds Duration{0};
  PoolCloseReason Reason = PoolCloseReason::None;  // Closed: why

  // Server as UTF-8.
  std::string ServerUtf8() const { return Utf16ToUtf8(Server); }
};

// May use the pool and ConnectionPool itself (no lock is held). Whatever it raises is dropped.
using PoolListener = std::function<void(const PoolEvent&)>;

// The idle connections of one server, port and identity.
struct PoolKeyStatistics {
  std::u16string Server;  // as the application wrote it
  int32_t Port = 0;       // the port
  uint64_t Identity = 0;  // opaque, as PoolEvent::Identity
  std::size_t Idle = 0;   // idle connections now

  // Server as UTF-8.
  std::string ServerUtf8() const { return Utf16ToUtf8(Server); }
};

// The pool's state now and its totals.
struct PoolStatistics {
  // One entry per server, port and identity that has idle connections now.
  std::vector<PoolKeyStatistics> Keys;
  // Totals since the process started.
  uint64_t Created = 0;        // new connections of pooling sessions
  uint64_t Reused = 0;         // idle connections proved by a reset exchange and taken
  uint64_t Expired = 0;        // closed at the end of their time in pool
  uint64_t ClosedBroken = 0;   // closed because their stream was out of step
  uint64_t ResetFailures = 0;  // reset exchanges that failed
  uint64_t Cleared = 0;        // closed by Clear
};

// The process-wide pool of idle connections, for observing and clearing it. All members lock
// inside and may be called from any thread.
class QUORVEL_EXPORT ConnectionPool {
 public:
  ConnectionPool() = delete;

  // Sets the one listener of the process, replacing the one before (an empty function removes
  // it). A call of the old listener may still be under way on another thread when this returns.
  static void SetListener(PoolListener Listener);

  // The idle connections per server, port and identity, and the totals; never the identity
  // settings themselves.
  static PoolStatistics Statistics();

  // Closes every idle connection, or those of sessions to Server:Port (compared exactly, as
  // written), and returns how many. Connections in use are left alone.
  static std::size_t Clear();
  static std::size_t Clear(std::u16string_view Server, int32_t Port);
  static std::size_t Clear(std::string_view Server, int32_t Port);
  // Any other text (u8"...", std::u8string, a TextView). A template only so that the forms above
  // stay the ones chosen wherever they fit.
  template <std::same_as<void> = void>
  static std::size_t Clear(TextView Server, int32_t Port) {
    return Server.IsUtf16() ? Clear(Server.Utf16(), Port) : Clear(Server.Utf8(), Port);
  }
};

}  // namespace QuorvelCSC
