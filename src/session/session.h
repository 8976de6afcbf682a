// The state of one session, behind Client's pointer (quorvel/client.h keeps none of it, so that a
// new member never changes what applications were compiled against). Every driver of a session
// (the blocking Client; an asynchronous one) keeps its session in one of these and runs the
// steps of session/steps.h over it; the steps read and write its members, the driver only waits.
//
// Thread safety: a Session is used by one thread at a time, but for `operation`, which Cancel
// reaches from any thread under its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/socket_handle.h"
#include "quorvel/trace.h"
#include "session/connection_string.h"

namespace QuorvelCSC {

class CSockPoolItem;

namespace detail {

struct OffThreadSignal;

// What Cancel shares with the operation running on a session: whether one runs, the socket it
// waits on, and whether it has been cancelled. It belongs to one Session object and stays with
// it (nothing runs while a Client moves).
struct OperationState {
  std::mutex mutex;
  // Guarded by mutex. The socket is 0 while the operation has none; it is cleared before its
  // owner closes it, so Cancel never reaches a descriptor that has been closed and reused.
  bool active = false;
  SocketHandle sock = 0;
  // Written under mutex; read by the running operation without it, before each wait.
  std::atomic<bool> cancelled{false};
  // Guarded by mutex. Set while the operation waits for work on a worker thread rather than on
  // its socket (session/off_thread.h): shutting the socket down does not end that wait, so
  // Cancel wakes it through this.
  OffThreadSignal* offThread = nullptr;
};

struct Session {
  explicit Session(std::optional<std::u16string> callAss) noexcept;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The pass-through rule, applied to the failure being handled.
  [[noreturn]] void Throw(std::u16string_view s) const;
  // The pass-through rule for `failure`.
  [[noreturn]] void Throw(std::exception_ptr failure) const;
  // The trace to hand to the steps: none when no trace is attached.
  const TraceCallback* Trace() const noexcept { return m_Trace ? &m_Trace : nullptr; }
  // Removes PASSWORD from the settings table, wiped, once nothing needs it any more.
  void DropPassword() noexcept;
  // Turns keep-alive on for `s` as SetKeepAlive asked.
  void ApplyKeepAlive(SocketHandle s) noexcept;
  // Raises, untouched by any socket, when no call may go out on the session: not connected,
  // broken, or opened before a fork.
  void CheckCallable() const;
  // After a Connect failed with `failure` (and its driver has stopped waiting on the socket):
  // closes the session and its connection, never into the pool, and raises the failure under
  // the pass-through rule.
  [[noreturn]] void AbandonConnect(std::exception_ptr failure) noexcept(false);
  // See Client::Close.
  void Close() noexcept;
  // The settings of Client's setters of the same names, checked here once for every driver:
  // an out-of-range value raises ErrorCode::InvalidArgument under the pass-through rule and
  // leaves the setting as it was.
  void SetConnectDeadline(std::chrono::milliseconds limit);
  void SetCallDeadline(std::chrono::milliseconds limit);
  void SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval);
  bool IsConnected() const noexcept { return m_Sock != 0 && !m_Broken; }

  SocketHandle m_Sock = 0;
  std::optional<std::u16string> m_Server;
  std::optional<std::u16string> m_CallAss;
  AuthType m_AuthType = AuthType::Windows;
  std::optional<std::u16string> m_ServerName;
  // Its values may hold secrets (PASSWORD; in External mode every value is part of the
  // credentials): whoever replaces or destroys it wipes it first (WipeSettings).
  std::optional<ConStrTable> m_ConStr;
  int32_t m_Timeout = 0;
  int32_t m_InternalTimeInPool = 0;
  int32_t m_TimeInPool = 0;
  // The pooled-connection record of the open session when pooling is on. Shared because the
  // pool files records by identity and hands the same record from session to session; this
  // session holds it only while it is open.
  std::shared_ptr<CSockPoolItem> m_SockPoolItem;
  int8_t m_Version = 0;
  bool m_Disposed = false;
  // Set when the stream of m_Sock may be out of step: a frame failed to go out, a receive
  // failed or timed out (a late reply may still be on its way), or an authentication exchange
  // failed after it had sent a frame. Such a connection is never used again: Call refuses it,
  // and Close closes it rather than pooling it.
  bool m_Broken = false;
  // The fork generation of the process that connected the open session (platform/fork.h).
  uint32_t m_ForkGeneration = 0;
  // The overall limits of Connect and Call; zero for none.
  std::chrono::milliseconds m_ConnectDeadline{0};
  std::chrono::milliseconds m_CallDeadline{0};
  // Keep-alive for the next Connect: idle seconds (0: off) and probe interval (0: the system's).
  int32_t m_KeepAliveIdle = 0;
  int32_t m_KeepAliveInterval = 0;
  OperationState m_Operation;
  TraceCallback m_Trace;
};

}  // namespace detail
}  // namespace QuorvelCSC
