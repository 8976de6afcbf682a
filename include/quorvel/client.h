// Client: one session with a Quorvel server over TCP. An application constructs one Client per
// session with its calling component name, connects, exchanges archives with Call, and closes.
// Poll probes whether a server accepts TCP connections at all.
//
// Failures are raised as ClientError. Whether an application sees the library's detailed
// messages or the general "Communication error with server" depends on the calling component
// name: detailed messages pass only to a Client constructed with "QuorvelCSC" (in any letter case).
//
// Thread safety: a Client holds no locks and is used by one thread at a time.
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

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/export.h"
#include "quorvel/socket_handle.h"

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

  // The server's protocol version from the last information exchange; 0 until known.
  int8_t Version() const noexcept { return m_Version; }
  // The server's own name from the last information exchange, or none.
  const std::optional<std::u16string>& ServerName() const noexcept { return m_ServerName; }
  // True when the server's name is this machine's name, ignoring case.
  bool RunningOnServer() const;

  // Sends the finalised request archive `ar` in a frame of type `hdr` (its low 8 bits) and
  // returns the reply archive, or no archive when the reply is empty. A server error frame is
  // raised as a ClientError carrying the server's text.
  std::optional<ArchiveX> Call(const ArchiveX& ar, int32_t hdr);

  // Ends the session: with pooling on the connection goes back to the pool, to be reused by the
  // next session to the same server and port or closed when its time in pool runs out;
  // otherwise it is closed. Does nothing when the session is not open, so it is safe to call at
  // any time and any number of times.
  void Close();
  // Closes the session now and marks the Client disposed; its destruction then finds nothing
  // open and closes nothing a second time.
  void Dispose();

 private:
  friend struct ClientAccess;

  // Authentication, one mode each: the token exchange over the package list (never none),
  // one attempt with one package, and the external and anonymous request.
  ArchiveX AuthenticateWindows();
  ArchiveX Authenticate(const std::optional<std::u16string>& domain,
                        const std::optional<std::u16string>& user,
                        const std::optional<std::u16string>& password, std::u16string_view secpack);
  std::optional<ArchiveX> AuthenticateExternal(std::u16string_view constr);
  // The information exchange: the server's protocol version and name.
  void GetInformation();

  // The pass-through rule, applied to the failure being handled.
  [[noreturn]] void Throw(std::u16string_view s) const;

  SocketHandle m_Sock = 0;
  std::optional<std::u16string> m_Server;
  std::optional<std::u16string> m_CallAss;
  AuthType m_AuthType = AuthType::Windows;
  std::optional<std::u16string> m_ServerName;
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
  // The fork generation of the process that connected the open session (platform/fork.h).
  uint32_t m_ForkGeneration = 0;
};

}  // namespace QuorvelCSC
