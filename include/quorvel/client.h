// Client: one session with a Quorvel server over TCP. An application constructs one Client per
// session with its calling component name, connects, exchanges archives with Call, and closes.
// Poll probes whether a server accepts TCP connections at all.
//
// Failures are raised as ClientError. Whether an application sees the library's detailed
// messages or the general "Communication error with server" depends on the calling component
// name: detailed messages pass only to a Client constructed with "QuorvelCSC" (in any letter case).
// The failure's code (ClientError::Code) and platform error number are the same under any name,
// and ClientError::Detail keeps the detailed reason for the application's logs.
//
// Text arguments may be UTF-8 or UTF-16, each on its own (TextView); every text a Client hands
// out has a UTF-8 form.
//
// Thread safety: a Client is used by one thread at a time. That includes moving it: a Client
// must not be moved from or into while another thread is inside one of its operations, which
// would go on over members that have just been handed to another object. The one exception is
// Cancel, which any thread may call at any time while the Client exists.
//
// fork(): a session belongs to the process that connected it and must not be used on both sides
// of a fork. In the child, Call on a session that the parent opened raises a ClientError rather
// than share the parent's stream, and Close (or destruction) only closes the child's copy of the
// descriptor: nothing is sent, and the connection is neither shut down nor pooled, so the
// parent's session goes on undisturbed. Sessions that the child connects itself work as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/export.h"
#include "quorvel/socket_handle.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"

namespace QuorvelCSC {

// The authentication mode a connection string chooses: the security-package token exchange,
// external credentials, anonymous, or no exchange at all.
enum class AuthType : int32_t { Windows = 0, External = 1, Anonymous = 2, None = 3 };

// The connection string parsed into upper-case keys and their values.
using ConStrTable = std::unordered_map<std::u16string, std::u16string>;

class CSockPoolItem;
struct ClientAccess;
class Operation;

namespace detail {
// What Cancel shares with the operation running on a Client: whether one runs, the socket it
// waits on, and whether it has been cancelled. It belongs to one Client object and stays with
// it when the session moves (nothing runs during a move).
struct OperationState {
  std::mutex mutex;
  // Guarded by mutex. The socket is 0 while the operation has none; it is cleared before its
  // owner closes it, so Cancel never reaches a descriptor that has been closed and reused.
  bool active = false;
  SocketHandle sock = 0;
  // Written under mutex; read by the running operation without it, before each wait.
  std::atomic<bool> cancelled{false};
};
}  // namespace detail

// One session with a server (see the top of this header).
class QUORVEL_EXPORT Client {
 public:
  // A Client for the calling component `CallAss`, which decides whether failures show the
  // library's detailed messages; none is a name that never matches. Sends nothing.
  explicit Client(std::optional<std::u16string> CallAss);
  // The calling component name as UTF-8.
  explicit Client(std::string_view CallAss);
  // Not copyable: a session is one connection, which one Client owns.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Moving hands the session over whole: its connection (or pooled-connection record), its
  // settings and its calling component name. The moved-from Client is left closed, as a new
  // Client with no calling component name (so it sees only the general failure message), and may
  // connect again. Move assignment first closes the session the target holds, as Close does.
  // REQUIRES: no other thread uses either Client meanwhile.
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  // Closes the session if it is still open (see Close).
  ~Client();

  // True when a TCP connection to Server:Port can be made within 5 milliseconds. Sends nothing
  // and never raises.
  bool Poll(std::u16string_view Server, int32_t Port);
  bool Poll(std::string_view Server, int32_t Port);

  // Opens and prepares the session: parses the connection string `ConStr`, takes a pooled
  // connection to Server:Port (proven by the reset exchange) or opens a new one, authenticates
  // in the mode the connection string chooses, and checks the server's protocol version.
  // Returns the authentication reply archive, or none (AUTHENTICATION=None, or an empty reply
  // to external authentication). On any failure the session is closed before the failure
  // leaves Connect, under the pass-through rule. Server and ConStr may each be UTF-8 or UTF-16
  // (TextView): Connect("db1", 4711, ConStrBuilder()...Build()) mixes the two.
  std::optional<ArchiveX> Connect(TextView Server, int32_t Port, TextView ConStr);

  // True from a successful Connect until Close, Dispose, a Connect that fails, or a failure that
  // leaves the connection broken (Call then refuses it; Close releases it). Says nothing about
  // the server's side: a connection the server dropped shows only in the next Call.
  bool IsConnected() const noexcept { return m_Sock != 0 && !m_Broken; }

  // The server's protocol version from the last information exchange; 0 until known.
  int8_t Version() const noexcept { return m_Version; }
  // The server's own name from the last information exchange, or none.
  const std::optional<std::u16string>& ServerName() const noexcept { return m_ServerName; }
  // The same as UTF-8 (an unpaired surrogate in the server's text reads as U+FFFD).
  std::optional<std::string> ServerNameUtf8() const;
  // True when the server's name is this machine's name, ignoring case.
  bool RunningOnServer() const;

  // Sends the finalised request archive `ar` in a frame of type `hdr` (its low 8 bits) and
  // returns the reply archive, or no archive when the reply is empty. A server error frame is
  // raised as a ClientError carrying the server's text. On a Client that is not connected it
  // fails with ErrorCode::NotConnected ("The session is not connected") and sends nothing.
  std::optional<ArchiveX> Call(const ArchiveX& ar, int32_t hdr);

  // Overall time limits, beside TIMEOUT (which bounds each wait on its own): one Connect, with
  // every exchange in it (connect, reset, token exchange, information exchange), and one Call
  // (its request and the whole reply) end with ErrorCode::DeadlineExceeded once they have run
  // this long, however the server trickles its bytes. Each wait then lasts at most the lesser of
  // TIMEOUT and the time left. A Call that runs out leaves the connection broken; a Connect that
  // runs out closes it. Zero (the default) sets no overall limit; a negative limit, or one over
  // 2^31 - 1 milliseconds, fails with ErrorCode::InvalidArgument. The name lookup is not
  // bounded: it is the platform resolver's, and cannot be interrupted.
  void SetConnectDeadline(std::chrono::milliseconds limit);
  void SetCallDeadline(std::chrono::milliseconds limit);
  // The overall limit of Connect as set; zero for none.
  std::chrono::milliseconds ConnectDeadline() const noexcept { return m_ConnectDeadline; }
  // The overall limit of Call as set; zero for none.
  std::chrono::milliseconds CallDeadline() const noexcept { return m_CallDeadline; }

  // TCP keep-alive for the session's connection, new or taken from the pool, from the next
  // Connect on: probes start after `idle` without traffic and repeat every `interval` (zero
  // keeps the system's value for either). An idle of zero turns keep-alive off for later
  // sessions (a pooled connection keeps what it had). Whole seconds; negative values fail
  // with ErrorCode::InvalidArgument.
  void SetKeepAlive(std::chrono::seconds idle,
                    std::chrono::seconds interval = std::chrono::seconds(0));

  // Safe to call from any thread at any time. When another thread is inside Connect or Call on
  // this Client, that operation ends promptly with ErrorCode::Cancelled (also when it was about
  // to succeed); the connection is broken (a cancelled Call leaves the session refusing further
  // calls; a cancelled Connect closes it). When nothing is running it does nothing: a later
  // operation runs as usual. Never raises.
  void Cancel() noexcept;

  // Hands every frame this Client sends or receives from now on to `Trace` (quorvel/trace.h),
  // secrets withheld; an empty function ends the trace. The trace stays through Close and later
  // Connects, and moves with the Client. Without one the frames cost nothing extra.
  void SetTrace(TraceCallback Trace) { m_Trace = std::move(Trace); }

  // Ends the session: with pooling on the connection goes back to the pool, to be reused by the
  // next session to the same server and port or closed when its time in pool runs out;
  // otherwise it is closed. Does nothing when the session is not open, so it is safe to call at
  // any time and any number of times.
  // Never raises: a connection the pool cannot take (for want of memory) is closed instead.
  void Close() noexcept;
  // Closes the session now and marks the Client disposed; its destruction then finds nothing
  // open and closes nothing a second time.
  void Dispose() noexcept;

 private:
  friend struct ClientAccess;

  // Connect, once both texts are UTF-16.
  std::optional<ArchiveX> ConnectUtf16(std::u16string_view Server, int32_t Port,
                                       std::u16string_view ConStr);

  // The steps below run inside the operation `op` of this Client's Connect or Call, which
  // bounds and cancels their waits; none (tests) leaves the socket's own limits.
  // Authentication, one mode each: the token exchange over the package list (never none),
  // one attempt with one package, and the external and anonymous request.
  ArchiveX AuthenticateWindows(const Operation* op);
  ArchiveX Authenticate(std::optional<std::u16string_view> domain,
                        std::optional<std::u16string_view> user,
                        std::optional<std::u16string_view> password, std::u16string_view secpack,
                        const Operation* op);
  std::optional<ArchiveX> AuthenticateExternal(std::u16string_view constr, const Operation* op);
  // The information exchange: the server's protocol version and name.
  void GetInformation(const Operation* op);
  // Call, with the request withheld from the trace when `redact` (the external credentials);
  // Connect's steps call it directly.
  std::optional<ArchiveX> CallFrame(const ArchiveX& ar, int32_t hdr, bool redact,
                                    const Operation* op);
  // The trace to hand to the frame layer: none when no trace is attached.
  const TraceCallback* Trace() const noexcept { return m_Trace ? &m_Trace : nullptr; }
  // Removes PASSWORD from the settings table, wiped, once nothing needs it any more.
  void DropPassword() noexcept;

  // `limit` when it is a valid overall limit; otherwise raises, under the pass-through rule.
  std::chrono::milliseconds CheckedDeadline(std::chrono::milliseconds limit) const;
  // Turns keep-alive on for `sock` as SetKeepAlive asked.
  void ApplyKeepAlive(SocketHandle sock) noexcept;

  // Takes every member of `other` and leaves it as a new Client with no calling component
  // name. The one place that lists the members for moving: every member must be listed here.
  void StealFrom(Client& other) noexcept;

  // The pass-through rule, applied to the failure being handled.
  [[noreturn]] void Throw(std::u16string_view s) const;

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
  // Client holds it only while the session is open.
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
  // Not moved: see detail::OperationState.
  detail::OperationState m_Operation;
  TraceCallback m_Trace;
};

}  // namespace QuorvelCSC
