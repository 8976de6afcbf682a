// The protocol core: every step of a session written once, as a small state machine over buffers
// that says what to send and how many bytes it needs next, and knows nothing of how its driver
// waits. The blocking Client (session/blocking.h) loops the steps over blocking sockets; an
// asynchronous driver resumes them from its completion handlers. Both run the very same steps.
//
// A driver runs a step like this:
//
//   Io io = step.Resume(0);
//   for (;;) {
//     switch (io.kind) {
//       case Io::Write: send io.out[0..outCount) whole, then       io = step.Resume(0);
//       case Io::Read:  receive 1 to io.inSize bytes into io.in,   io = step.Resume(n);
//       case Io::Work:  (the next Resume makes a security-package call that may wait on the
//                       network: a loop runs it off its threads)   io = step.Resume(0);
//       case Io::Open:  connect to io.host:io.port (io.timeout),   io = step.Opened(sock);
//       case Io::Adopt: wait on io.sock from now on (cancellation) io = step.Resume(0);
//       case Io::Drop:  stop waiting on io.sock (the step closes it next) io = step.Resume(0);
//       case Io::Done:  the step has its result.
//     }
//   }
//
// and hands any failure of its own waits (a connection that ended, a receive that timed out, an
// operation cancelled or past its deadline, raised as the ClientError the frame layer raises) to
// `io = step.Fail(std::current_exception())`: the step decides whether it ends there (rethrows)
// or goes on. A step that fails raises a ClientError from Resume, Opened or Fail. Steps hold
// what they read and write (and the session, where they change its state); the buffers an Io
// names stay valid until the step is resumed. The state of an operation that only the driver
// has (its deadline, its cancel) never reaches a step; the trace and the broken-connection flag
// are handed to the step that needs them.
//
// Thread safety: a step is run by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_block.h"
#include "platform/security.h"
#include "quorvel/archive.h"
#include "quorvel/socket_handle.h"
#include "quorvel/trace.h"
#include "session/frames.h"
#include "session/pool_key.h"

namespace QuorvelCSC {

namespace detail {
struct Session;
}  // namespace detail

namespace core {

struct Buffer {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// What a step asks of its driver next (see the top of this header).
struct Io {
  enum Kind : uint8_t { Write, Read, Work, Open, Adopt, Drop, Done };
  Kind kind = Done;
  // Write: the buffers to send, in order, whole.
  Buffer out[2];
  uint8_t outCount = 0;
  // Read: room for up to inSize bytes at `in` (inSize > 0); any number from 1 up may come.
  // `fresh`: the read starts a reply to a request that has just gone out, so nothing is likely
  // there yet and a driver may wait before it tries.
  uint8_t* in = nullptr;
  size_t inSize = 0;
  bool fresh = false;
  // Open: where to (the session's server name), and the session's TIMEOUT in milliseconds
  // (0: none), which bounds each of the connection's waits. Adopt and Drop: the socket; Adopt
  // carries the TIMEOUT too.
  std::u16string_view host;
  int32_t port = 0;
  int32_t timeout = 0;
  SocketHandle sock = 0;

  static Io WriteOf(Buffer a, Buffer b) noexcept;
  static Io ReadInto(uint8_t* in, size_t size, bool fresh) noexcept;
  static Io Of(Kind kind) noexcept;
};

class Step {
 public:
  virtual ~Step() = default;
  // Starts the step (n = 0), or goes on after what was asked came: n is the number of bytes
  // received after a Read, 0 after anything else.
  virtual Io Resume(size_t n) = 0;
  // The connection an Open asked for.
  virtual Io Opened(SocketHandle sock);
  // The driver's own wait failed with `failure`. By default the step ends with it.
  virtual Io Fail(std::exception_ptr failure);
};

// Reads one frame, header and payload, and keeps the stream's state in `broken` as RecvFrame
// does (session/frames.h): set while the frame is being read, clear once it has been read to its
// end (an error frame too, which is then raised with the server's text). A payload over
// `maxLen`, or an error frame over limits::kMaxErrorFrame, is refused before any of its bytes is
// read. A payload's block is taken at its word up to limits::kMaxUpfrontPayload and grows by
// doubling beyond it as bytes really come. Not a Step itself: the steps that read frames hold
// one and hand it their Reads.
class FrameReader {
 public:
  enum class Mode : uint8_t {
    Frame,       // header and payload
    HeaderOnly,  // the header (and an error frame's text), then done
    Payload,     // a payload of a length already known, StartPayload's
    // The one frame that answers a request, as Frame, but read ahead: nothing may follow it
    // until the next request, so its first Read asks for the header and up to kReadAhead bytes
    // of payload at once (a small reply costs one receive). Bytes beyond the frame's end in
    // that Read are a server out of step: ErrorCode::MalformedReply, the stream left broken.
    Reply,
  };
  // How much payload a Reply's first Read takes with the header.
  static constexpr size_t kReadAhead = 56;
  FrameReader(bool& broken, uint32_t maxLen, const TraceCallback* trace, bool redact,
              Mode mode = Mode::Frame) noexcept
      : m_Broken(broken), m_MaxLen(maxLen), m_Trace(trace), m_Redact(redact), m_Mode(mode) {}

  // The first Read of a frame (`fresh` as Io has it).
  Io Start(bool fresh) noexcept;
  // The first Read of a payload of `len` bytes, or Done when it is empty (Mode::Payload).
  Io StartPayload(uint32_t len);
  // After `n` bytes came into the last Read: the next Read, or Done with header() and payload()
  // holding the frame.
  Io Received(size_t n);

  const ClientHeader& header() const noexcept { return m_Header; }
  ByteBlock& payload() noexcept { return m_Payload; }

 private:
  // The payload of `len` bytes, of which the `have` bytes at m_Raw's end of header came with it.
  Io BeginPayload(uint32_t len, size_t have);
  Io NextPayloadRead();
  Io PayloadDone();

  bool& m_Broken;
  uint32_t m_MaxLen;
  const TraceCallback* m_Trace;
  bool m_Redact;
  Mode m_Mode;
  bool m_InPayload = false;
  // The header, and in Mode::Reply what came with it.
  uint8_t m_Raw[ClientHeader::kSize + kReadAhead] = {};
  size_t m_Got = 0;
  ClientHeader m_Header;
  ByteBlock m_Payload;
};

// One frame out and its reply frame in: the request `ar` in a frame of type `hdr` (its low 8
// bits), traced (withheld when `redact`), then the reply. Result: the reply archive, or none for
// a reply without payload. An error frame in reply is raised with the server's text (the stream
// stays in step). `broken` as FrameReader keeps it, set from the request on.
class CallStep final : public Step {
 public:
  CallStep(const ArchiveX& ar, int32_t hdr, bool& broken, const TraceCallback* trace,
           bool redact) noexcept
      : m_Request(ar),
        m_Type(static_cast<int8_t>(static_cast<uint8_t>(hdr & 0xFF))),
        m_Broken(broken),
        m_Trace(trace),
        m_Redact(redact),
        m_Reader(broken, INT32_MAX, trace, false, FrameReader::Mode::Reply) {}
  Io Resume(size_t n) override;
  std::optional<ArchiveX>& result() noexcept { return m_Result; }

 private:
  const ArchiveX& m_Request;
  int8_t m_Type;
  bool& m_Broken;
  const TraceCallback* m_Trace;
  bool m_Redact;
  uint8_t m_Phase = 0;
  uint8_t m_HeaderBytes[ClientHeader::kSize] = {};
  Buffer m_Body;
  FrameReader m_Reader;
  std::optional<ArchiveX> m_Result;
};

// The reset exchange that proves a pooled connection: FrameReset with the empty archive, its
// reply read whole and dropped. Any failure, of the step or of the driver, raises.
class ResetStep final : public Step {
 public:
  ResetStep(bool& broken, const TraceCallback* trace);
  Io Resume(size_t n) override { return m_Call.Resume(n); }

 private:
  ArchiveX m_Empty;
  CallStep m_Call;
};

// The information exchange of every Connect: the client's protocol version out, the server's
// version and name into the session, and the version check.
class InformationStep final : public Step {
 public:
  explicit InformationStep(detail::Session& session);
  Io Resume(size_t n) override;

 private:
  detail::Session& m_Session;
  ArchiveX m_Request;
  CallStep m_Call;
};

// External and anonymous authentication: the credentials text `constr` in one request, which
// the trace sees only by type and length, and whose buffer is wiped when the step ends. An error
// frame in answer is the server refusing the credentials (ErrorCode::AuthenticationFailed).
// Result: the reply archive, or none.
class ExternalAuthStep final : public Step {
 public:
  ExternalAuthStep(detail::Session& session, std::u16string_view constr);
  ~ExternalAuthStep() override;
  Io Resume(size_t n) override;
  std::optional<ArchiveX>& result() noexcept { return m_Call.result(); }

 private:
  ArchiveX m_Request;
  CallStep m_Call;
};

// One attempt of the token exchange with one security package: tokens out and in until the
// package is done, then the server's reply archive. The security-package calls run inside
// Resume between the token read and the token written, each announced by an Io::Work first.
class TokenAttemptStep final : public Step {
 public:
  TokenAttemptStep(detail::Session& session, std::optional<std::u16string_view> domain,
                   std::optional<std::u16string_view> user,
                   std::optional<std::u16string_view> password, std::u16string_view secpack);
  Io Resume(size_t n) override;
  ArchiveX& result() noexcept { return m_Result; }
  // True while a token is on its way out.
  bool Writing() const noexcept { return m_Phase == Phase::Sent; }

 private:
  Io SecurityCall();

  detail::Session& m_Session;
  platform::SecurityIdentity m_Identity;
  std::optional<std::u16string> m_Target;
  platform::SecurityContext m_Context;
  platform::SecurityToken m_Token;
  uint8_t m_TokenHeader[ClientHeader::kSize] = {};
  uint32_t m_Status = 0;
  int m_Round = 0;
  enum class Phase : uint8_t { Start, Security, Sent, Token, Reply } m_Phase = Phase::Start;
  std::optional<FrameReader> m_Reader;
  ByteBlock m_Input;
  ArchiveX m_Result;
};

// The token exchange over the package list SECURITYPACKAGE names (Kerberos,NTLM by default),
// one attempt after another while the stream stays in step, until one succeeds. When all fail
// the session ends (its connection closed, never pooled) with the mode's one message and the
// last attempt's code and error number.
class TokenExchangeStep final : public Step {
 public:
  explicit TokenExchangeStep(detail::Session& session);
  Io Resume(size_t n) override;
  Io Fail(std::exception_ptr failure) override;
  ArchiveX& result() noexcept { return m_Attempt->result(); }

 private:
  // The attempt with the next package; Done with the failure raised when there is none.
  Io NextAttempt();
  // The current attempt failed with the failure being handled.
  Io AttemptFailed();

  detail::Session& m_Session;
  std::optional<std::u16string_view> m_Domain, m_User, m_Password;
  std::u16string_view m_List;
  size_t m_From = 0;
  bool m_More = true;
  std::optional<ClientError> m_Last;
  std::optional<TokenAttemptStep> m_Attempt;
};

// A whole Connect of `session` to server:port with the connection string `constr`: settings,
// a pooled connection taken and proven by the reset exchange (one that fails is closed and the
// next taken) or a new one opened, the authentication the settings choose, and the information
// exchange. On success the session is open and result() holds the authentication reply. A
// failure is raised as it came; the driver then stops waiting on the socket and hands it to
// Session::AbandonConnect, which closes the session.
class ConnectStep final : public Step {
 public:
  ConnectStep(detail::Session& session, std::u16string_view server, int32_t port,
              std::u16string_view constr) noexcept
      : m_Session(session), m_Server(server), m_Port(port), m_ConStr(constr) {}
  Io Resume(size_t n) override;
  Io Opened(SocketHandle sock) override;
  Io Fail(std::exception_ptr failure) override;
  std::optional<ArchiveX>& result() noexcept { return m_Reply; }

 private:
  enum class Phase : uint8_t {
    Start,
    Adopted,
    Proving,
    Dropped,
    Opening,
    Authenticating,
    Informing
  };
  // Reads the settings into the session.
  void ReadSettings();
  // The next pooled connection to prove, or a new one to open.
  Io TakePooled();
  // Asks the driver for a new connection to the session's server.
  Io OpenNew();
  // The reset of the pooled connection failed with `failure`.
  Io ResetFailed(std::exception_ptr failure);
  Io Authenticate();
  Io Inform();
  // The sub-step running now: its Io, and the phase that follows once it is done.
  Io Run(Io io, Phase next);

  detail::Session& m_Session;
  std::u16string_view m_Server;
  int32_t m_Port;
  std::u16string_view m_ConStr;
  Phase m_Phase = Phase::Start;
  std::u16string m_Key;
  PoolKeyParts m_Parts;
  std::chrono::steady_clock::time_point m_Started;
  std::exception_ptr m_ResetFailure;
  // The one sub-step that runs, if any: one at a time, so they share their room (every session
  // that connects holds one, many of them at once on a loop).
  std::variant<std::monostate, ResetStep, TokenExchangeStep, ExternalAuthStep, InformationStep>
      m_Subs;
  Step* m_Sub = nullptr;
  Phase m_AfterSub = Phase::Start;
  std::optional<ArchiveX> m_Reply;
};

}  // namespace core
}  // namespace QuorvelCSC
