// Client: one session with a Quorvel server over TCP. An application constructs one Client per
// session with its calling component name, connects, exchanges archives with Call, and closes.
// Poll probes whether a server accepts TCP connections at all. The archives that Connect and
// Call return are declared in quorvel/archive.h and the failures in quorvel/client_error.h, which
// this header includes, so that a caller of Connect and Call needs no other header (object items
// aside: their graphs are quorvel/nrbf.h's).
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
// Cancel, which any thread may call at any time while the Client exists and is not being moved.
//
// ABI: the Client's state lives behind one pointer, so that members added in later releases
// never change the layout applications were compiled against.
//
// fork(): a session belongs to the process that connected it and must not be used on both sides
// of a fork. In the child, Call on a session that the parent opened raises a ClientError rather
// than share the parent's stream, and Close (or destruction) only closes the child's copy of the
// descriptor: nothing is sent, and the connection is neither shut down nor pooled, so the
// parent's session goes on undisturbed. Sessions that the child connects itself work as usual.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/export.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"

namespace QuorvelCSC {

// The authentication mode a connection string chooses: the security-package token exchange,
// external credentials, anonymous, or no exchange at all.
enum class AuthType : int32_t { Windows = 0, External = 1, Anonymous = 2, None = 3 };

struct ClientAccess;

namespace detail {
struct Session;
}  // namespace detail

// One session with a server (see the top of this header).
class QUORVEL_EXPORT Client {
 public:
  // A Client for the calling component `CallAss`, which decides whether failures show the
  // library's detailed messages; none is a name that never matches. Sends nothing.
  explicit Client(std::optional<std::u16string> CallAss);
  // The calling component name as UTF-8.
  explicit Client(std::string_view CallAss);
  // The calling component name in either encoding, as TextView takes it (u8"..." among them).
  template <std::same_as<void> = void>
  explicit Client(TextView CallAss) : Client(std::optional<std::u16string>(ToUtf16(CallAss))) {}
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
  // Poll with the server's name in either encoding, as TextView takes it.
  template <std::same_as<void> = void>
  bool Poll(TextView Server, int32_t Port) {
    return Server.IsUtf16() ? Poll(Server.Utf16(), Port) : Poll(Server.Utf8(), Port);
  }

  // Opens and prepares the session: parses the connection string `ConStr`, takes a pooled
  // connection to Server:Port (proven by the reset exchange) or opens a new one, authenticates
  // in the mode the connection string chooses, and checks the server's protocol version.
  // Returns the authentication reply archive, or none (AUTHENTICATION=None, or an empty reply
  // to external authentication). On any failure the session is closed before the failure
  // leaves Connect, under the pass-through rule. Server and ConStr may each be UTF-8 or UTF-16
  // (TextView): Connect("db1", 4711, ConStrBuilder()...Build()) mixes the two.
  std::optional<ArchiveX> Connect(TextView Server, int32_t Port, TextView ConStr);
  // The same, ended by `Stop` as by Cancel: a stop requested before Connect starts or while it
  // runs ends it with ErrorCode::Cancelled and closes the session (a stop requested before it
  // starts is not lost, unlike a Cancel then). The stop stays requested, so every later
  // operation given the same token ends the same way at once.
  std::optional<ArchiveX> Connect(TextView Server, int32_t Port, TextView ConStr,
                                  std::stop_token Stop);

  // True from a successful Connect until Close, Dispose, a Connect that fails, or a failure that
  // leaves the connection broken (Call then refuses it; Close releases it). Says nothing about
  // the server's side: a connection the server dropped shows only in the next Call.
  bool IsConnected() const noexcept;

  // The server's protocol version from the last information exchange; 0 until known.
  int8_t Version() const noexcept;
  // The server's own name from the last information exchange, or none.
  const std::optional<std::u16string>& ServerName() const noexcept;
  // The same as UTF-8 (an unpaired surrogate in the server's text reads as U+FFFD).
  std::optional<std::string> ServerNameUtf8() const;
  // True when the server's name is this machine's name, ignoring case.
  bool RunningOnServer() const;

  // Sends the finalised request archive `ar` in a frame of type `hdr` (its low 8 bits) and
  // returns the reply archive, or no archive when the reply is empty. A server error frame is
  // raised as a ClientError carrying the server's text. On a Client that is not connected it
  // fails with ErrorCode::NotConnected ("The session is not connected") and sends nothing.
  std::optional<ArchiveX> Call(const ArchiveX& ar, int32_t hdr);
  // The same, ended by `Stop` as by Cancel: a stop requested before Call starts or while it
  // runs ends it with ErrorCode::Cancelled and leaves the session broken, as a cancelled Call
  // does; nothing is sent when the stop came first.
  std::optional<ArchiveX> Call(const ArchiveX& ar, int32_t hdr, std::stop_token Stop);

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
  std::chrono::milliseconds ConnectDeadline() const noexcept;
  // The overall limit of Call as set; zero for none.
  std::chrono::milliseconds CallDeadline() const noexcept;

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
  void SetTrace(TraceCallback Trace);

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

  // Every piece of the session's state lives behind this pointer (src/session/session.h), so
  // that a new member never changes the layout applications were compiled against. A Client
  // that has been moved from holds none until it is used again. The library reaches it through
  // ClientAccess (src/session/client_access.h) rather than a private member function, so that
  // nothing private stands in the shared library's interface.
  std::unique_ptr<detail::Session> m_Impl;
};

}  // namespace QuorvelCSC
