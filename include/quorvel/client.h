// Client: one session with a Quorvel server over TCP. An application constructs one Client per
// session with its calling component name, connects, exchanges archives with Call, and closes.
// Poll probes whether a server accepts TCP connections at all.
//
// Failures are raised as ClientError. Whether an application sees the library's detailed
// messages or the general "Communication error with server" depends on the calling component
// name: detailed messages pass only to a Client constructed with "QuorvelCSC" (in any letter case).
// The failure's code (ClientError::Code) and platform error number are the same under any name.
//
// Thread safety: a Client holds no locks and is used by one thread at a time. That includes
// moving it: a Client must not be moved from or into while another thread is inside one of its
// operations, which would go on over members that have just been handed to another object.
//
// fork(): a session belongs to the process that connected it and must not be used on both sides
// of a fork. In the child, Call on a session that the parent opened raises a ClientError rather
// than share the parent's stream, and Close (or destruction) only closes the child's copy of the
// descriptor: nothing is sent, and the connection is neither shut down nor pooled, so the
// parent's session goes on undisturbed. Sessions that the child connects itself work as usual.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/export.h"
#include "quorvel/socket_handle.h"
#include "quorvel/trace.h"

namespace QuorvelCSC {

enum class AuthType : int32_t { Windows = 0, External = 1, Anonymous = 2, None = 3 };

// The connection string parsed into upper-case keys and their values.
using ConStrTable = std::unordered_map<std::u16string, std::u16string>;

class CSockPoolItem;
struct ClientAccess;

class QUORVEL_EXPORT Client {
 public:
  explicit Client(std::optional<std::u16string> CallAss);
  // The calling component name as UTF-8.
  explicit Client(std::string_view CallAss);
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
  // leaves Connect, under the pass-through rule.
  std::optional<ArchiveX> Connect(std::u16string_view Server, int32_t Port,
                                  std::u16string_view ConStr);
  std::optional<ArchiveX> Connect(std::string_view Server, int32_t Port, std::string_view ConStr);

  // True from a successful Connect until Close, Dispose, a Connect that fails, or a failure that
  // leaves the connection broken (Call then refuses it; Close releases it). Says nothing about
  // the server's side: a connection the server dropped shows only in the next Call.
  bool IsConnected() const noexcept { return m_Sock != 0 && !m_Broken; }

  // The server's protocol version from the last information exchange; 0 until known.
  int8_t Version() const noexcept { return m_Version; }
  // The server's own name from the last information exchange, or none.
  const std::optional<std::u16string>& ServerName() const noexcept { return m_ServerName; }
  // True when the server's name is this machine's name, ignoring case.
  bool RunningOnServer() const;

  // Sends the finalised request archive `ar` in a frame of type `hdr` (its low 8 bits) and
  // returns the reply archive, or no archive when the reply is empty. A server error frame is
  // raised as a ClientError carrying the server's text. On a Client that is not connected it
  // fails with ErrorCode::NotConnected ("The session is not connected") and sends nothing.
  std::optional<ArchiveX> Call(const ArchiveX& ar, int32_t hdr);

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

  // Authentication, one mode each: the token exchange over the package list (never none),
  // one attempt with one package, and the external and anonymous request.
  ArchiveX AuthenticateWindows();
  ArchiveX Authenticate(std::optional<std::u16string_view> domain,
                        std::optional<std::u16string_view> user,
                        std::optional<std::u16string_view> password, std::u16string_view secpack);
  std::optional<ArchiveX> AuthenticateExternal(std::u16string_view constr);
  // The information exchange: the server's protocol version and name.
  void GetInformation();
  // Reads one frame of the token exchange whole, at most `maxLen` bytes of payload: an error
  // frame raises the server's text, an empty payload fails the attempt. Keeps m_Broken.
  // `redact`: the payload is a security token, withheld from the trace.
  std::vector<uint8_t> RecvNonEmpty(uint32_t maxLen, bool redact);
  // Call, with the request withheld from the trace when `redact` (the external credentials).
  std::optional<ArchiveX> CallFrame(const ArchiveX& ar, int32_t hdr, bool redact);
  // The trace to hand to the frame layer: none when no trace is attached.
  const TraceCallback* Trace() const noexcept { return m_Trace ? &m_Trace : nullptr; }
  // Removes PASSWORD from the settings table, wiped, once nothing needs it any more.
  void DropPassword() noexcept;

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
  TraceCallback m_Trace;
};

}  // namespace QuorvelCSC
