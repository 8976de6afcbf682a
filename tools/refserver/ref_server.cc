#include "ref_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"

namespace quorvel_ref {
namespace {

using Clock = std::chrono::steady_clock;
using QuorvelCSC::ArchiveX;

// The frame types of the protocol itself.
constexpr int8_t kFrameError = 0;
constexpr int8_t kFrameSecurityToken = 1;
constexpr int8_t kFrameExternalAuth = 2;
constexpr int8_t kFrameInformation = 5;
constexpr int8_t kFrameReset = 7;

constexpr size_t kHeaderSize = 1 + 3 + 4;  // type, reserved, payload length
// A payload is read in steps of this size at least, so a length that lies costs no more than
// what really arrived, plus one step.
constexpr size_t kReadStep = 64 * 1024;

// Whole frames over one connected socket, within the server's limits.
class SocketFrameIo final : public FrameIo {
 public:
  SocketFrameIo(int fd, uint32_t maxPayload, std::chrono::milliseconds frameTimeout)
      : m_Fd(fd), m_MaxPayload(maxPayload), m_FrameTimeout(frameTimeout) {
    // A client that stops reading must not hold a session thread for ever.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(frameTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((frameTimeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Between frames a connection may rest this long (a pooled one does); 0: for ever.
  void SetIdleTimeout(std::chrono::milliseconds idle) { m_IdleTimeout = idle; }
  // Every frame is written this much later.
  void SetReplyDelay(std::chrono::milliseconds delay) { m_Delay = delay; }
  // The next frame written is cut off after half its bytes, and the connection then ends.
  void CutNextFrame() { m_CutNext = true; }
  // Ends the connection for `why`: nothing more is read or written.
  void End(std::string why) { Fail(std::move(why)); }

  bool ReadFrame(int8_t& type, std::vector<uint8_t>& payload) override {
    if (m_Broken) return false;
    uint8_t header[kHeaderSize];
    // Once a frame has begun, all of it must come within the frame time limit.
    std::optional<Clock::time_point> idleDeadline;
    if (m_IdleTimeout.count() > 0) idleDeadline = Clock::now() + m_IdleTimeout;
    if (!ReadSome(header, kHeaderSize, idleDeadline, /*midFrame=*/false)) return false;
    const Clock::time_point deadline = Clock::now() + m_FrameTimeout;
    if (!ReadAll(header + m_LastRead, kHeaderSize - m_LastRead, deadline)) return false;
    type = static_cast<int8_t>(header[0]);
    const uint32_t len = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                         static_cast<uint32_t>(header[6]) << 16 |
                         static_cast<uint32_t>(header[7]) << 24;
    // Past the limit the stream cannot be brought back into step without reading the lie.
    if (len > m_MaxPayload) {
      return Fail("frame " + std::to_string(type) + " of " + std::to_string(len) +
                  " bytes is longer than the largest payload read, " +
                  std::to_string(m_MaxPayload) + " bytes");
    }
    payload.clear();
    size_t got = 0;
    while (got < len) {
      if (got == payload.size()) {
        payload.resize(std::min<size_t>(len, std::max(kReadStep, 2 * payload.size())));
      }
      const size_t n = payload.size() - got;
      if (!ReadSome(payload.data() + got, n, deadline)) return false;
      got += m_LastRead;
    }
    return true;
  }

  void WriteFrame(int8_t type, std::span<const uint8_t> payload) override {
    if (m_Broken || !Delay()) return;
    const auto len = static_cast<uint32_t>(payload.size());
    uint8_t header[kHeaderSize] = {static_cast<uint8_t>(type),
                                   0,
                                   0,
                                   0,
                                   static_cast<uint8_t>(len),
                                   static_cast<uint8_t>(len >> 8),
                                   static_cast<uint8_t>(len >> 16),
                                   static_cast<uint8_t>(len >> 24)};
    iovec parts[2] = {{header, kHeaderSize},
                      {const_cast<uint8_t*>(payload.data()), payload.size()}};
    const size_t whole = kHeaderSize + payload.size();
    if (m_CutNext) {
      // Half of the frame, then the end: the client has begun a frame that never completes.
      const size_t half = whole / 2;
      if (half <= kHeaderSize) {
        parts[0].iov_len = half;
        parts[1].iov_len = 0;
      } else {
        parts[1].iov_len = half - kHeaderSize;
      }
    }
    size_t index = 0;
    while (index < 2) {
      msghdr msg{};
      msg.msg_iov = parts + index;
      msg.msg_iovlen = 2 - index;
      const ssize_t n = ::sendmsg(m_Fd, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(errno == EAGAIN || errno == EWOULDBLOCK
                 ? "the client did not read a reply within " + Ms(m_FrameTimeout)
                 : Why("send failed"));
        return;
      }
      size_t sent = static_cast<size_t>(n);
      while (index < 2 && sent >= parts[index].iov_len) {
        sent -= parts[index].iov_len;
        ++index;
      }
      if (index < 2) {
        parts[index].iov_base = static_cast<uint8_t*>(parts[index].iov_base) + sent;
        parts[index].iov_len -= sent;
      }
    }
    if (m_CutNext) {
      Fail("cut a reply short after " + std::to_string(whole / 2) + " of its " +
           std::to_string(whole) + " bytes, on request");
    }
  }

  // Why the connection cannot go on, once ReadFrame gave false or a write failed; empty before.
  const std::string& Failure() const { return m_Failure; }

 private:
  bool Fail(std::string why) {
    if (!m_Broken) m_Failure = std::move(why);
    m_Broken = true;
    return false;
  }

  // Waits out the reply delay; false when the connection ended meanwhile (the client went, or
  // the server is stopping and shut the socket down), so that a stopping server never waits
  // for a delay to pass.
  bool Delay() {
    if (m_Delay.count() <= 0) return true;
    const Clock::time_point until = Clock::now() + m_Delay;
    for (;;) {
      // Rounded up, so that the reply never leaves before its time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return true;
      // Only the end of the stream wakes this wait: a request the client sends meanwhile waits
      // its turn.
      pollfd p{m_Fd, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Why("poll failed"));
      if (r > 0) return Fail("the connection ended while a reply was delayed");
    }
  }

  static std::string Why(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }
  static std::string Ms(std::chrono::milliseconds t) { return std::to_string(t.count()) + " ms"; }

  std::string Late() const {
    return "the rest of a frame did not come within " + Ms(m_FrameTimeout);
  }
  std::string Closed(bool midFrame) const {
    return midFrame ? "the client closed the connection in the middle of a frame"
                    : "the client closed the connection";
  }

  // One receive of up to `n` bytes, at least one, into m_LastRead; with a deadline the wait for
  // them is bounded. Bytes already there are taken without waiting. `midFrame` says whether the
  // client closing now cuts a frame short.
  bool ReadSome(uint8_t* dst, size_t n, std::optional<Clock::time_point> deadline,
                bool midFrame = true) {
    if (deadline) {
      const ssize_t r = ::recv(m_Fd, dst, n, MSG_DONTWAIT);
      if (r > 0) {
        m_LastRead = static_cast<size_t>(r);
        return true;
      }
      if (r == 0) return Fail(Closed(midFrame));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Fail(Why("receive failed"));
    }
    for (;;) {
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return Fail(Late());
        pollfd p{m_Fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fail(Why("poll failed"));
        if (r == 0) return Fail(Late());
      }
      const ssize_t r = ::recv(m_Fd, dst, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Fail(Closed(midFrame));
      if (r < 0) return Fail(Why("receive failed"));
      m_LastRead = static_cast<size_t>(r);
      return true;
    }
  }

  bool ReadAll(uint8_t* dst, size_t n, Clock::time_point deadline) {
    for (size_t got = 0; got < n; got += m_LastRead) {
      if (!ReadSome(dst + got, n - got, deadline)) return false;
    }
    return true;
  }

  const int m_Fd;
  const uint32_t m_MaxPayload;
  const std::chrono::milliseconds m_FrameTimeout;
  std::chrono::milliseconds m_IdleTimeout{0};
  size_t m_LastRead = 0;
  bool m_Broken = false;
  std::chrono::milliseconds m_Delay{0};
  bool m_CutNext = false;
  std::string m_Failure;
};

// The server's text in an error frame: UTF-16LE ended by a NUL code unit.
void WriteError(FrameIo& io, std::u16string_view text) {
  std::vector<uint8_t> payload;
  payload.reserve(2 * text.size() + 2);
  for (const char16_t unit : text) {
    payload.push_back(static_cast<uint8_t>(unit));
    payload.push_back(static_cast<uint8_t>(unit >> 8));
  }
  payload.push_back(0);
  payload.push_back(0);
  io.WriteFrame(kFrameError, payload);
}

void WriteArchive(FrameIo& io, int8_t type, ArchiveX& ar) {
  ar.Update();
  io.WriteFrame(type, ar.View());
}

// "127.0.0.1:40312" or "[::1]:40312", for an address of either family.
std::string EndpointText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    if (::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host) == nullptr) return "?";
    return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    if (::inet_ntop(AF_INET6, &sa.sin6_addr, host, sizeof host) == nullptr) return "?";
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(sa.sin6_port));
  }
  return "?";
}

// The connection's peer as reports name it.
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown peer";
  return EndpointText(ss);
}

// A listening address, from its text ("127.0.0.1", "::1" or "[::1]"): only loopback addresses,
// since the server accepts whatever credentials it is configured to and echoes what it gets.
sockaddr_storage LoopbackAddress(const std::string& text, uint16_t port) {
  std::string host = text;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  sockaddr_storage ss{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    if ((ntohl(v4.sin_addr.s_addr) >> 24) == 127) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      return ss;
    }
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      return ss;
    }
  }
  throw std::runtime_error("cannot listen on " + text +
                           ": not a loopback address (127.0.0.1 to 127.255.255.254, or ::1)");
}

// The socket address's length for bind().
socklen_t AddressLength(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void SetPort(sockaddr_storage& ss, uint16_t port) {
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  }
}

// Whether a request is the application's own (counted for Misbehaviour) rather than one of the
// protocol's frames.
bool IsApplicationFrame(int8_t type) {
  return type != kFrameError && type != kFrameSecurityToken && type != kFrameExternalAuth &&
         type != kFrameInformation && type != kFrameReset;
}

std::string FrameName(int8_t type) {
  std::string name = "frame " + std::to_string(type);
  switch (type) {
    case kFrameError:
      return name + " (error)";
    case kFrameSecurityToken:
      return name + " (security token)";
    case kFrameExternalAuth:
      return name + " (external authentication)";
    case kFrameInformation:
      return name + " (information)";
    case kFrameReset:
      return name + " (reset)";
    case kFrameFail:
      return name + " (failure on request)";
    default:
      return name;
  }
}

// Text for a report line: quoted, at most a short line's worth, control characters as '?'.
std::string Quoted(std::u16string_view text) {
  constexpr size_t kMost = 80;
  std::string utf8 = QuorvelCSC::Utf16ToUtf8(text.substr(0, kMost));
  for (char& c : utf8) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return "\"" + utf8 + (text.size() > kMost ? "\"..." : "\"");
}

// What the server made of a request, told by the answer it wrote.
std::string Verdict(int8_t request, size_t requestLength, int8_t type,
                    std::span<const uint8_t> payload) {
  if (type == kFrameError) {
    std::u16string text;
    for (size_t i = 0; i + 1 < payload.size(); i += 2) {
      const auto unit = static_cast<char16_t>(payload[i] | payload[i + 1] << 8);
      if (unit == 0) break;
      text += unit;
    }
    return "error " + Quoted(text);
  }
  if ((type == kFrameSecurityToken || type == kFrameExternalAuth) && !payload.empty()) {
    // The reply that ends an authentication: "Authenticated" and who.
    try {
      ArchiveX reply(std::vector<uint8_t>(payload.begin(), payload.end()));
      if (reply.Count() == 2 && reply.GetString() == u"Authenticated") {
        return "accepted as " + Quoted(reply.GetString().value_or(u""));
      }
    } catch (const QuorvelCSC::ClientError&) {
    }
  }
  const bool own = request != kFrameSecurityToken && request != kFrameExternalAuth &&
                   request != kFrameInformation && request != kFrameReset;
  if (own && type == request && payload.size() == requestLength) return "echoed";
  return "answered with " + FrameName(type) + ", " + std::to_string(payload.size()) + " bytes";
}

// A connection's frames as RefServerOptions::report shows them: each request with what the
// server made of it, one line each, and why the connection ended.
class ReportingIo final : public FrameIo {
 public:
  ReportingIo(SocketFrameIo& io, const std::function<void(std::string_view)>& report, int fd)
      : m_Io(io), m_Report(report), m_Peer(PeerOf(fd)) {
    m_Report(m_Peer + ": connected");
  }

  bool ReadFrame(int8_t& type, std::vector<uint8_t>& payload) override {
    Settle("no reply");
    if (!m_Io.ReadFrame(type, payload)) return false;
    m_Request = type;
    m_RequestLength = payload.size();
    m_Pending = true;
    return true;
  }

  void WriteFrame(int8_t type, std::span<const uint8_t> payload) override {
    const bool broken = !m_Io.Failure().empty();
    m_Io.WriteFrame(type, payload);
    // A reply cut short, or one the connection's end overtook, was not the answer given.
    const std::string verdict = !broken && !m_Io.Failure().empty()
                                    ? "reply not sent whole"
                                    : Verdict(m_Request, m_RequestLength, type, payload);
    if (!m_Pending) {
      // A second frame for one request: only the token exchange's last reply does that.
      m_Report(m_Peer + ": then " + verdict);
    }
    Settle(verdict);
  }

  void Closed(bool stopping) {
    Settle("no reply");
    const std::string& why = m_Io.Failure();
    m_Report(m_Peer + ": closed: " +
             (stopping      ? std::string("the server is stopping")
              : why.empty() ? std::string("ended by the server")
                            : why));
  }

 private:
  void Settle(const std::string& verdict) {
    if (!m_Pending) return;
    m_Pending = false;
    m_Report(m_Peer + ": " + FrameName(m_Request) + ", " + std::to_string(m_RequestLength) +
             " bytes: " + verdict);
  }

  SocketFrameIo& m_Io;
  const std::function<void(std::string_view)>& m_Report;
  const std::string m_Peer;
  int8_t m_Request = 0;
  size_t m_RequestLength = 0;
  bool m_Pending = false;
};

// Frames through to another FrameIo, remembering the type of the last one written: the server's
// answer to an authentication request ends in an error frame exactly when it refused.
class VerdictFrameIo final : public FrameIo {
 public:
  explicit VerdictFrameIo(FrameIo& io) : m_Io(io) {}
  bool ReadFrame(int8_t& type, std::vector<uint8_t>& payload) override {
    return m_Io.ReadFrame(type, payload);
  }
  void WriteFrame(int8_t type, std::span<const uint8_t> payload) override {
    m_LastWritten = type;
    m_Io.WriteFrame(type, payload);
  }
  bool Accepted() const { return m_LastWritten.has_value() && *m_LastWritten != kFrameError; }

 private:
  FrameIo& m_Io;
  std::optional<int8_t> m_LastWritten;
};

}  // namespace

RefServer::RefServer(RefServerOptions options) : m_Options(std::move(options)) {
  if (m_Options.addresses.empty()) throw std::runtime_error("no address to listen on");
  std::string why;
  if (!Listen(m_Options.port, why) || ::pipe2(m_Wake, O_CLOEXEC) != 0) {
    if (why.empty()) why = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (const int fd : m_Listen) ::close(fd);
    throw std::runtime_error(why);
  }
  m_Acceptor = std::thread([this] { AcceptLoop(); });
}

bool RefServer::Listen(uint16_t port, std::string& why) {
  std::vector<sockaddr_storage> addresses;
  for (const std::string& text : m_Options.addresses) {
    addresses.push_back(LoopbackAddress(text, port));
  }
  // With port 0 the first address's free port may be taken on another: then all begin again.
  constexpr int kAttempts = 32;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint16_t chosen = port;
    bool again = false;
    for (sockaddr_storage& sa : addresses) {
      SetPort(sa, chosen);
      const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // ::1 serves IPv6 alone; 127.0.0.1 has a socket of its own.
        if (sa.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      }
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), AddressLength(sa)) != 0 ||
          ::listen(fd, 128) != 0) {
        // The reason is the failed call's, taken before close() can change errno.
        const int error = errno;
        why = "cannot listen on " + EndpointText(sa) + ": " + std::strerror(error);
        if (fd >= 0) ::close(fd);
        again = port == 0 && error == EADDRINUSE && !m_Listen.empty();
        break;
      }
      m_Listen.push_back(fd);
      if (chosen == 0) {
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        chosen = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
      }
    }
    if (m_Listen.size() == addresses.size()) {
      m_Port = chosen;
      m_Endpoints.clear();
      for (sockaddr_storage& sa : addresses) {
        SetPort(sa, chosen);
        m_Endpoints.push_back(EndpointText(sa));
      }
      return true;
    }
    for (const int fd : m_Listen) ::close(fd);
    m_Listen.clear();
    if (!again) return false;
  }
  return false;
}

std::vector<std::string> RefServer::Endpoints() const { return m_Endpoints; }

RefServer::~RefServer() {
  (void)!::write(m_Wake[1], "x", 1);
  m_Acceptor.join();
  {
    // Shutting a socket down ends the session's blocked read or write at once; the session
    // closes its descriptor itself, under the lock, so no number is shut down after reuse.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stopping = true;
    for (Session& s : m_Sessions) {
      if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
    }
  }
  for (Session& s : m_Sessions) s.thread.join();
  for (const int fd : m_Listen) ::close(fd);
  ::close(m_Wake[0]);
  ::close(m_Wake[1]);
}

int RefServer::Open() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Open;
}

std::optional<int8_t> RefServer::FirstFrameType(size_t index) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return index < m_FirstTypes.size() ? m_FirstTypes[index] : std::nullopt;
}

bool RefServer::WaitForOpen(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [&] { return m_Open == n; });
}

void RefServer::AcceptLoop() {
  std::vector<pollfd> polled;
  for (const int fd : m_Listen) polled.push_back({fd, POLLIN, 0});
  polled.push_back({m_Wake[0], POLLIN, 0});
  size_t next = 0;  // the listener to look at first, in turn, so none is starved
  for (;;) {
    for (pollfd& p : polled) p.revents = 0;
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    if (polled.back().revents != 0) return;
    int fd = -1;
    for (size_t i = 0; i < m_Listen.size() && fd < 0; ++i) {
      const size_t at = (next + i) % m_Listen.size();
      if (polled[at].revents == 0) continue;
      next = at + 1;
      fd = ::accept4(m_Listen[at], nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) continue;
    const size_t index = static_cast<size_t>(m_Accepted++);
    ReapFinished();
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (static_cast<size_t>(m_Open) >= m_Options.maxConnections) {
      lock.unlock();
      if (m_Options.report) {
        m_Options.report(PeerOf(fd) + ": refused: already serving the most connections at once, " +
                         std::to_string(m_Options.maxConnections));
      }
      ::close(fd);  // full: the client sees the connection closed before any reply
      continue;
    }
    if (m_FirstTypes.size() < kRecordedConnections && index < kRecordedConnections) {
      m_FirstTypes.resize(index + 1);
    }
    ++m_Open;
    Session& s = m_Sessions.emplace_back();
    s.fd = fd;
    s.index = index;
    s.thread = std::thread([this, &s] { Serve(s); });
  }
}

void RefServer::ReapFinished() {
  std::list<Session> finished;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
      const auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), m_Sessions, it);
      it = next;
    }
  }
  for (Session& s : finished) s.thread.join();
}

void RefServer::Serve(Session& session) {
  {
    const Misbehaviour& misbehave = m_Options.misbehaviour;
    SocketFrameIo socket(session.fd, m_Options.maxPayload, m_Options.frameTimeout);
    socket.SetIdleTimeout(m_Options.idleTimeout);
    socket.SetReplyDelay(misbehave.delay);
    std::optional<ReportingIo> reporting;
    if (m_Options.report) reporting.emplace(socket, m_Options.report, session.fd);
    FrameIo& io = reporting ? static_cast<FrameIo&>(*reporting) : socket;
    int8_t type = 0;
    std::vector<uint8_t> payload;
    bool first = true;
    bool authenticated = false;
    uint32_t requests = 0;  // the connection's application requests so far
    while (io.ReadFrame(type, payload)) {
      if (first) RecordFirstType(session.index, type);
      first = false;
      if (!IsApplicationFrame(type)) {
        if (!AnswerGuarded(io, type, std::exchange(payload, {}), authenticated)) break;
        continue;
      }
      if (requests < UINT32_MAX) ++requests;
      // A stalled server still reads, as one that hangs in its own work does: the client's
      // writes go through and only its wait for the reply is left to end.
      if (misbehave.stallAfter && requests > *misbehave.stallAfter) continue;
      if (requests == misbehave.cutReply) socket.CutNextFrame();
      if (requests == misbehave.errorReply) {
        WriteError(io, u"Requested failure");
      } else if (!AnswerGuarded(io, type, std::exchange(payload, {}), authenticated)) {
        break;
      }
      if (requests == misbehave.closeAfter) {
        socket.End("closed on request after the reply to application request " +
                   std::to_string(requests));
        break;
      }
    }
    if (reporting) {
      std::unique_lock<std::mutex> lock(m_Mutex);
      const bool stopping = m_Stopping;
      lock.unlock();
      reporting->Closed(stopping);
    }
  }
  std::lock_guard<std::mutex> lock(m_Mutex);
  ::close(session.fd);
  session.fd = -1;
  session.done = true;
  --m_Open;
  m_Changed.notify_all();
}

void RefServer::RecordFirstType(size_t index, int8_t type) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (index < m_FirstTypes.size()) m_FirstTypes[index] = type;
}

bool RefServer::AnswerGuarded(FrameIo& io, int8_t type, std::vector<uint8_t> payload,
                              bool& authenticated) {
  if (!m_Options.requireAuthentication) return Answer(io, type, std::move(payload));
  switch (type) {
    case kFrameSecurityToken:
    case kFrameExternalAuth: {
      // A refused attempt leaves the connection unauthenticated, whatever came before it.
      VerdictFrameIo verdict(io);
      const bool keep = Answer(verdict, type, std::move(payload));
      authenticated = verdict.Accepted();
      return keep;
    }
    case kFrameReset:
      // The next session on this connection authenticates for itself.
      authenticated = false;
      return Answer(io, type, std::move(payload));
    case kFrameInformation:
      return Answer(io, type, std::move(payload));
    default:
      if (!authenticated) {
        WriteError(io, u"Not authenticated");
        return true;
      }
      return Answer(io, type, std::move(payload));
  }
}

bool RefServer::Answer(FrameIo& io, int8_t type, std::vector<uint8_t> payload) {
  switch (type) {
    case kFrameSecurityToken:
      return ServeWindowsAuthentication(io, std::move(payload));
    case kFrameExternalAuth:
      ServeExternal(io, payload);
      return true;
    case kFrameInformation:
      ServeInformation(io, payload);
      return true;
    case kFrameReset:
      ServeReset(io, type);
      return true;
    case kFrameFail: {
      std::optional<std::u16string> text;
      try {
        text = ArchiveX(std::move(payload)).GetString();
      } catch (const QuorvelCSC::ClientError&) {
      }
      WriteError(io, text && !text->empty() ? *text : u"Requested failure");
      return true;
    }
    case kFrameError:
      WriteError(io, u"Unsupported request");
      return true;
    default:
      // Whatever an application sends comes back as it is: its own tests read it again.
      io.WriteFrame(type, payload);
      return true;
  }
}

bool RefServer::ServeWindowsAuthentication(FrameIo& io, std::vector<uint8_t> firstToken) {
  // Each attempt of a client's package list begins again with a first token, so each gets a
  // context of its own. A refused attempt has had its error frame; the client then tries its
  // next package on this connection, or ends it.
  Acceptor acceptor(AcceptorConfig{m_Options.keytab});
  std::string client;
  std::string failure;
  if (!ServeTokenExchange(acceptor, io, std::move(firstToken), &client, &failure)) {
    if (!failure.empty())
      std::fprintf(stderr, "quorvel-refserver: authentication refused: %s\n", failure.c_str());
    return true;
  }
  ArchiveX reply;
  reply.AddString(std::u16string(u"Authenticated"));
  reply.AddString(QuorvelCSC::Utf8ToUtf16(client));
  WriteArchive(io, kFrameSecurityToken, reply);
  return true;
}

void RefServer::ServeExternal(FrameIo& io, const std::vector<uint8_t>& payload) {
  std::optional<std::u16string> key;
  std::optional<std::u16string> credentials;
  try {
    ArchiveX request(payload);
    key = request.GetString();
    credentials = request.GetString();
  } catch (const QuorvelCSC::ClientError&) {
  }
  if (key != u"AuthConStr" || !credentials) {
    WriteError(io, u"Invalid authentication request");
    return;
  }
  const bool anonymous = *credentials == u"Anonymous";
  if (m_Options.credentials) {
    // A server that checks credentials lets nobody in without them, unless told to.
    if (anonymous && !m_Options.allowAnonymous) {
      WriteError(io, u"Anonymous access refused");
      return;
    }
    if (!anonymous && *credentials != *m_Options.credentials) {
      WriteError(io, u"Invalid credentials");
      return;
    }
  }
  switch (m_Options.verdict) {
    case Verdict::Error:
      WriteError(io, m_Options.verdictError);
      return;
    case Verdict::Empty:
      io.WriteFrame(kFrameExternalAuth, {});
      return;
    case Verdict::Accept: {
      ArchiveX reply;
      reply.AddString(std::u16string(u"Authenticated"));
      reply.AddString(std::u16string(anonymous ? u"Anonymous" : u"External"));
      WriteArchive(io, kFrameExternalAuth, reply);
      return;
    }
  }
}

void RefServer::ServeInformation(FrameIo& io, const std::vector<uint8_t>& payload) {
  try {
    ArchiveX(payload).GetChar();  // the client's protocol version
  } catch (const QuorvelCSC::ClientError&) {
    WriteError(io, u"Invalid information request");
    return;
  }
  if (m_Options.emptyInformation) {
    io.WriteFrame(kFrameInformation, {});
    return;
  }
  ArchiveX reply;
  reply.AddChar(m_Options.version);
  reply.AddString(m_Options.name);
  WriteArchive(io, kFrameInformation, reply);
}

void RefServer::ServeReset(FrameIo& io, int8_t type) {
  // Take one from a counter without going below zero: several sessions may reset at once.
  const auto take = [](std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  };
  if (take(m_StallResets)) return;  // no reply: the client's wait is all that ends it
  if (take(m_FailResets)) {
    WriteError(io, u"Reset refused");
    return;
  }
  io.WriteFrame(type, {});
}

}  // namespace quorvel_ref
