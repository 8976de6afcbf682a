// ClientError is the one failure type the library raises. It carries a message, the name of the
// component that raised it ("QuorvelCSC" for the library's own failures), optionally the failure
// it wraps, a code that says what kind of failure it is and, where a platform call failed, that
// call's error number and the platform's text for it.
//
// The code and the error number are what an application acts on: the message is for people and
// reaches an application only under the calling component name "QuorvelCSC" (see Client). Under
// any other name the library replaces its failures by "Communication error with server", and the
// replacement keeps the code and the error number of the failure it replaces but neither its
// message nor the platform's text: what() is what an application shows its users, and the texts
// may name hosts, principals and realms (a security package describes its failures with the
// principal and the realm it tried). The replacement keeps them apart in Detail(), which is for
// the application's logs alone.
//
// Thread safety: immutable after construction; may be shared between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/export.h"
#include "quorvel/text.h"

namespace QuorvelCSC {

// The source name of every failure the library raises itself.
inline constexpr std::u16string_view kLibrarySource = u"QuorvelCSC";

// The kinds of failure an application handles differently. The numbers are stable; new kinds are
// only ever added. ToString gives each a short stable name for logs and metrics.
enum class ErrorCode : int32_t {
  // A failure the library did not classify: a fault of the library itself, or a failure raised
  // without a code. Report it; retrying is unlikely to help.
  Internal = 0,
  // The connect, or a send or receive of an exchange, ran past TIMEOUT. The server may be slow
  // or gone; after a time-out inside an exchange the session must be connected again.
  Timeout = 1,
  // No TCP connection could be made to the server and port: refused, or the network or host is
  // unreachable (SystemError says which). Try another server, or later.
  ConnectionRefused = 2,
  // The server name could not be looked up (SystemError: 11001 unknown, 11002 try again later,
  // 11003 and 11004 resolver failures).
  HostNotFound = 3,
  // The server closed the connection, or it failed, in the middle of an exchange. Connect again.
  ConnectionLost = 4,
  // An earlier failure left the connection out of step, so the library will not use it again.
  // Close and connect again.
  ConnectionBroken = 5,
  // The server answered with an error frame; the message is the server's text. The connection
  // stays usable for the next call.
  ServerError = 6,
  // The server or the security package did not accept the credentials (SystemError: the
  // security-package status of the last attempt, where it failed on one). Fix the credentials.
  AuthenticationFailed = 7,
  // The server speaks a protocol version older than this client accepts. Upgrade the server.
  IncompatibleServer = 8,
  // The application passed something the library cannot take: a connection-string value (an
  // invalid TIMEOUT, a TIMEINPOOL that is not a number), an archive capacity, position or byte
  // range, or a value or object graph with no form on the wire. Fix the caller.
  InvalidArgument = 9,
  // Call on a Client that is not connected (never connected, closed, or its Connect failed).
  NotConnected = 10,
  // Bytes from the server, or handed to an archive or object reader, are not what they must be:
  // an impossible frame length, an archive or object stream that is cut short or corrupt, or an
  // item of another type than the one read. The frame was read whole, so the connection is still
  // in step.
  MalformedReply = 11,
  // The operation was cancelled from another thread. The connection is broken.
  Cancelled = 12,
  // The overall time limit of the operation ran out. The connection is broken.
  DeadlineExceeded = 13,
  // Memory ran out, or a length the server announced could not be allocated.
  OutOfMemory = 14,
};

// The code's short stable name: "internal", "timeout", "connection-refused", "host-not-found",
// "connection-lost", "connection-broken", "server-error", "authentication-failed",
// "incompatible-server", "invalid-argument", "not-connected", "malformed-reply", "cancelled",
// "deadline-exceeded", "out-of-memory"; "unknown" for a value that is none of them.
QUORVEL_EXPORT std::string_view ToString(ErrorCode code) noexcept;

// What a failed platform call reported: its error number (a Winsock number for socket calls, the
// security package's status for security calls, as its unsigned 32-bit value) and the platform's
// own text for it (on POSIX the errno's, or the resolver's, text; possibly empty).
struct PlatformFailure {
  int64_t number = 0;  // the call's error number
  std::string text;    // the platform's text for it, UTF-8
};

// The one failure type the library raises: a message, the component that raised it, a kind of
// failure (Code) and, optionally, the failure it wraps and the platform call's error. Texts come
// in UTF-16 and UTF-8 alike, and each text argument may be either (see TextView).
//
// Copies share one immutable state, so copying a failure never allocates and never raises.
class QUORVEL_EXPORT ClientError : public std::exception {
 public:
  // Without a code the failure takes the code of its inner cause, or Internal when it has none.
  explicit ClientError(TextView message, TextView source = kLibrarySource,
                       std::shared_ptr<const ClientError> inner = nullptr);
  // A failure of the given kind.
  ClientError(ErrorCode code, TextView message, TextView source = kLibrarySource,
              std::shared_ptr<const ClientError> inner = nullptr);
  // A failure of the library's own after a platform call failed.
  ClientError(ErrorCode code, TextView message, PlatformFailure platform);
  // Copies share the state; a "moved-from" failure is a copy, so every failure stays whole.
  ClientError(const ClientError& other) noexcept = default;
  ClientError& operator=(const ClientError& other) noexcept = default;
  ~ClientError() override;

  // The message: the library's fixed text, or the server's text for an error frame.
  const std::u16string& Message() const noexcept;
  // The message as UTF-8.
  const char* what() const noexcept override;
  // The component that raised the failure; "QuorvelCSC" for the library's own.
  const std::u16string& Source() const noexcept;
  // The source as UTF-8.
  const std::string& SourceUtf8() const noexcept;
  // The failure this one wraps, or none.
  const std::shared_ptr<const ClientError>& Inner() const noexcept;
  // The kind of failure, which survives the pass-through rule.
  ErrorCode Code() const noexcept;
  // The failed platform call's error number; 0 when no platform call failed.
  int64_t SystemError() const noexcept;
  // The platform's text for SystemError(), UTF-8, for logs; empty when there is none, and
  // always empty on the replacement of the pass-through rule.
  const std::string& SystemMessage() const noexcept;

  // Why it failed, in full, for the application's logs and never for its users: the message,
  // the platform's text for the error number (in parentheses) and the details of the inner
  // causes (each on a line of its own). Where the pass-through rule replaced a failure by
  // "Communication error with server", the detail of the failure it replaced, so a log says
  // why under any calling component name. It may name hosts, ports, principals and realms and
  // carries the server's own error texts; it never carries a password or the credentials text
  // of External authentication, since no failure of the library quotes them.
  const std::u16string& Detail() const noexcept;
  // The detail as UTF-8.
  const std::string& DetailUtf8() const noexcept;

  // Follows inner causes to the failure that has none (possibly this one).
  const ClientError& Innermost() const noexcept;

 private:
  friend struct ClientErrorAccess;
  struct State;
  QUORVEL_LOCAL explicit ClientError(std::shared_ptr<const State> state) noexcept;

  // Never null.
  std::shared_ptr<const State> m_State;
};

}  // namespace QuorvelCSC
