// The reference server: a small server of our own that speaks the server side of the protocol on
// loopback (127.0.0.1, ::1 or both), for the demo, the integration tests and applications' own
// test suites.
//
// What it serves, frame type by frame type:
//  - 1 (security token): the token exchange of Windows authentication, through a SPNEGO
//    acceptor (Kerberos with the service keys of `keytab`, NTLM with the users of the file that
//    NTLM_USER_FILE names). A refused attempt gets an error frame; an accepted one gets the
//    reply archive of the strings "Authenticated" and the client's principal.
//  - 2 (external authentication): an archive of the strings "AuthConStr" and the credentials
//    text; "Anonymous" is the anonymous request. The verdict is configurable: accept (a reply
//    archive of the strings "Authenticated" and "Anonymous" or "External"), an empty reply, or
//    an error frame. With `credentials` set, external credentials other than that text are
//    refused, and so is the anonymous request unless `allowAnonymous` says otherwise.
//  - 5 (information): the reply archive of the configured version char and server name, or an
//    empty reply.
//  - 7 (reset): an empty reply; FailResets and StallResets make the next resets fail.
//  - kFrameFail: an error frame carrying the request's first string item.
//  - every other type: the request's payload echoed back in a frame of the same type.
//
// With `requireAuthentication`, a connection must authenticate (types 1 and 2) before the server
// answers anything but authentication, information and reset: other frames get the error frame
// "Not authenticated", and so they do again after a refused authentication and after a reset,
// which begins a new session. Error frames carry fixed texts; what GSS-API said about a refused
// attempt goes to the server's standard error.
//
// It serves many connections at once, one thread each, up to `maxConnections`, and trusts
// nothing a client sends: a frame longer than `maxPayload` ends its connection before anything
// is allocated for it, a frame once begun must be complete within `frameTimeout`, a request
// that is not the archive its type calls for gets an error frame, a client that stops
// reading is dropped once a write has waited `frameTimeout`, and a connection that sends
// nothing for `idleTimeout` between frames is ended, so idle clients cannot hold every slot.
//
// On request it also misbehaves as a slow, stalled or failing server does, so that applications
// can test their deadline, time-out, cancel and error paths (`Misbehaviour`).
//
// Thread safety: every member may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acceptor.h"

namespace quorvel_ref {

// Application frame type the server answers with an error frame, for tests of error handling.
inline constexpr int8_t kFrameFail = 11;

// What the server answers to external and anonymous authentication.
enum class Verdict { Accept, Empty, Error };

// How the server misbehaves, for applications' tests of what their client does then. Requests
// are counted on each connection on its own, from 1, and only the application's: every frame
// type but the protocol's own (0 error, 1 security token, 2 external authentication,
// 5 information, 7 reset), so that the count does not depend on how a session authenticates.
// A pooled connection keeps its count from one session to the next.
struct Misbehaviour {
  // Every reply frame, the handshake's too, is written this much later.
  std::chrono::milliseconds delay{0};
  // After answering this many application requests, a connection reads on but answers nothing
  // more (0: not even the first); none: never.
  std::optional<uint32_t> stallAfter;
  // The reply to this application request is cut off after half its bytes and the connection
  // closed; 0: never.
  uint32_t cutReply = 0;
  // The connection is closed right after the reply to this application request; 0: never.
  uint32_t closeAfter = 0;
  // This application request is answered with the error frame "Requested failure"; 0: never.
  uint32_t errorReply = 0;
};

struct RefServerOptions {
  // 0: a port the system chooses; with several addresses, one free on all of them.
  uint16_t port = 0;
  // The loopback addresses to listen on, all on the same port: IPv4 ones (127.0.0.1) and ::1.
  // Anything else is refused: the server trusts whoever reaches it.
  std::vector<std::string> addresses = {"127.0.0.1"};
  // The char item of the information reply, sent as it stands: values of 128 and more are how
  // a client's signed version byte goes negative.
  char16_t version = 5;
  // The server's name in the information reply.
  std::u16string name = u"QuorvelRef";
  // Answer the information request with an empty reply instead.
  bool emptyInformation = false;
  // The Kerberos service keytab, registered for the whole process; empty: KRB5_KTNAME or the
  // system's default.
  std::string keytab;
  Verdict verdict = Verdict::Accept;
  // The text of the error frame of Verdict::Error.
  std::u16string verdictError = u"Access denied";
  // When set, external authentication succeeds only with exactly this credentials text, and the
  // anonymous request is refused ("Anonymous access refused") unless allowAnonymous is set.
  std::optional<std::u16string> credentials;
  bool allowAnonymous = false;
  // The largest payload the server reads; a longer frame ends its connection.
  uint32_t maxPayload = 1u << 20;
  size_t maxConnections = 256;
  // How long the rest of a frame may take once its first byte came, and how long a write may
  // wait for the client to read.
  std::chrono::milliseconds frameTimeout{30000};
  // How long a connection may rest between frames (a pooled one does) before the server ends
  // it; 0: as long as the client keeps it. Longer than any pool time a test uses.
  std::chrono::milliseconds idleTimeout{300000};
  // Refuse every frame but authentication, information and reset on a connection that has not
  // authenticated. The program turns this on whenever an authentication mode or credentials
  // are configured.
  bool requireAuthentication = false;
  // When set, gets one line (without its line break) for every connection as it opens and as
  // it ends, with why, and for every request frame: the peer, the frame's type and length, and
  // what the server made of it. Called from the session threads, several at once.
  std::function<void(std::string_view)> report;
  Misbehaviour misbehaviour;
};

class RefServer {
 public:
  // Starts listening and serving. Throws std::runtime_error when the port cannot be had, saying
  // why ("cannot listen on 127.0.0.1:N: Address already in use"), or when an address is not a
  // loopback address.
  explicit RefServer(RefServerOptions options = {});
  // Stops: ends every connection at once, joins every thread, closes every descriptor.
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  uint16_t Port() const { return m_Port; }
  // Where it listens, as "127.0.0.1:N" and "[::1]:N", in the order of `addresses`.
  std::vector<std::string> Endpoints() const;
  // Connections accepted so far.
  int Accepted() const { return m_Accepted.load(); }
  // Connections being served now.
  int Open() const;
  // The type of the first frame of connection `index` (accept order), or none when it sent no
  // frame yet. Kept for the first kRecordedConnections connections.
  std::optional<int8_t> FirstFrameType(size_t index) const;
  // Waits until Open() == n; false when `timeout` passed first.
  bool WaitForOpen(int n, std::chrono::milliseconds timeout) const;

  // The next `n` reset requests, on any connection, get an error frame.
  void FailResets(int n) { m_FailResets += n; }
  // The next `n` reset requests get no reply at all, as from a peer that vanished.
  void StallResets(int n) { m_StallResets += n; }

  static constexpr size_t kRecordedConnections = 4096;

 private:
  struct Session {
    int fd = -1;
    size_t index = 0;
    std::thread thread;
    bool done = false;
  };

  void AcceptLoop();
  void Serve(Session& session);
  // Binds and listens on every address, on `port` (0: the first address's free port is taken
  // for the others too); false, with the failure in `why`, when one cannot be had.
  bool Listen(uint16_t port, std::string& why);
  // Answers one request; false when the connection is to end.
  bool Answer(FrameIo& io, int8_t type, std::vector<uint8_t> payload);
  // The token exchange of Windows authentication, begun by a client whose frame carries its
  // first security token. False when the connection is to end.
  bool ServeWindowsAuthentication(FrameIo& io, std::vector<uint8_t> firstToken);
  void ServeExternal(FrameIo& io, const std::vector<uint8_t>& payload);
  void ServeInformation(FrameIo& io, const std::vector<uint8_t>& payload);
  void ServeReset(FrameIo& io, int8_t type);
  // Answer() behind the authentication requirement; `authenticated` is the connection's state.
  bool AnswerGuarded(FrameIo& io, int8_t type, std::vector<uint8_t> payload, bool& authenticated);
  void RecordFirstType(size_t index, int8_t type);
  void ReapFinished();

  const RefServerOptions m_Options;
  std::vector<int> m_Listen;  // one socket for each address
  std::vector<std::string> m_Endpoints;
  int m_Wake[2] = {-1, -1};
  uint16_t m_Port = 0;
  std::atomic<int> m_Accepted{0};
  std::atomic<int> m_FailResets{0};
  std::atomic<int> m_StallResets{0};

  mutable std::mutex m_Mutex;
  mutable std::condition_variable m_Changed;
  std::list<Session> m_Sessions;  // list: a session's address stays put while it runs
  int m_Open = 0;
  bool m_Stopping = false;
  std::vector<std::optional<int8_t>> m_FirstTypes;
  std::thread m_Acceptor;
};

}  // namespace quorvel_ref
