// The server side of the Windows authentication exchange: one SPNEGO acceptor context over
// GSS-API (Kerberos from a keytab, NTLM users from the NTLMSSP plug-in's NTLM_USER_FILE), and the
// frame dialogue that carries its tokens. The reference server and the tests serve clients with
// it; it is a tool, not part of the client library.
//
// Nothing a client sends is trusted: token frames are bounded in size and number, a frame of the
// wrong type or an empty token ends the exchange with an error frame, and every GSS-API handle
// and buffer is released on every path.
//
// Thread safety: one Acceptor per connection, used by one thread at a time; distinct Acceptors
// may run on different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_ref {

struct AcceptorConfig {
  // The service keytab, registered for the whole process; empty: from the environment
  // (KRB5_KTNAME, or the system default).
  std::string keytab;
};

class Acceptor {
 public:
  explicit Acceptor(const AcceptorConfig& config);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  enum class State { Continue, Complete, Failed };
  struct Step {
    State state = State::Failed;
    // The token to send to the client (Continue, and Complete when not empty).
    std::vector<uint8_t> token;
    // Why the step failed (GSS-API's texts), for the error frame.
    std::string error;
  };

  // One gss_accept_sec_context step with the client's token. After Complete or Failed every
  // further step fails.
  Step Accept(std::span<const uint8_t> clientToken);

  // The authenticated principal (Kerberos: user@REALM; NTLM: DOMAIN\user) after Complete;
  // empty before.
  std::string ClientName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

// Frames as the exchange sees them, over any transport.
struct FrameIo {
  virtual ~FrameIo() = default;
  // One whole frame; false when the connection ended (nothing more can be sent). A transport
  // refuses (false) a frame longer than it is willing to hold before reading its payload;
  // ServeTokenExchange refuses tokens above kMaxClientTokenSize in any case.
  virtual bool ReadFrame(int8_t& type, std::vector<uint8_t>& payload) = 0;
  virtual void WriteFrame(int8_t type, std::span<const uint8_t> payload) = 0;
};

// The largest token frame a client may send, and the most client frames of one exchange.
inline constexpr uint32_t kMaxClientTokenSize = 64 * 1024;
inline constexpr int kMaxClientTokens = 16;

// The server side of the whole token exchange: accepts `firstToken` (the payload of the client's
// first type-1 frame, already read), then reads client token frames and answers each with the
// acceptor's token; when the acceptor completes with a token it sends that and reads the
// client's last (empty) frame. Returns true when the client authenticated (the caller then sends
// the final reply), with the client's principal in `clientName` if given; false after it sent an
// error frame, or when the connection ended.
// The error frames carry fixed texts only: what GSS-API said about a refused token tells a
// client more than it should know, so it goes to `failureDetail`, if given, for the server's
// own diagnostics.
bool ServeTokenExchange(Acceptor& acceptor, FrameIo& io, std::vector<uint8_t> firstToken,
                        std::string* clientName, std::string* failureDetail = nullptr);

// The payload of an error frame: the ASCII `text` as UTF-16LE with a NUL code unit.
std::vector<uint8_t> ErrorFramePayload(std::string_view text);

}  // namespace quorvel_ref
