/*
 * Runs scripted conversations with clients over loopback sockets and keeps what they sent for a
 * test to examine. An acceptor thread gives each connection a record and a thread, which runs the
 * script's steps in order against a Peer; the Peer does the socket work and reports what it read
 * back to the server. A connection that ends under a step surfaces as PeerGone, which unwinds to
 * RunConnection and becomes that connection's script error unless the step handles it. One mutex
 * guards the stop flag and the connection records, and one condition variable announces changes to
 * both.
 */
#include "support/test_server.h"

#include <cstddef>
#include <cstring>

#include "support/net.h"

namespace quorvel_test {
namespace {

constexpr size_t kHeaderSize = 1 + 3 + 4;  // type, reserved, payload length

uint32_t PayloadLength(const uint8_t* header) {
  return static_cast<uint32_t>(header[4]) | (static_cast<uint32_t>(header[5]) << 8) |
         (static_cast<uint32_t>(header[6]) << 16) | (static_cast<uint32_t>(header[7]) << 24);
}

}  // namespace

// The length counts the payload alone, not the 8 header bytes. A payload of 300 bytes (0x012C)
// gives 2C 01 00 00 at offsets 4 to 7.
Bytes FrameBytes(int8_t type, const Bytes& payload) {
  Bytes out(kHeaderSize + payload.size(), 0);
  out[0] = static_cast<uint8_t>(type);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

// Each code unit goes out low byte first, so "AB" becomes 41 00 42 00 00 00, a payload of 6 bytes.
Bytes ErrorFrameBytes(std::u16string_view text) {
  Bytes payload;
  for (char16_t c : text) {
    payload.push_back(static_cast<uint8_t>(c));
    payload.push_back(static_cast<uint8_t>(c >> 8));
  }
  payload.push_back(0);
  payload.push_back(0);
  return FrameBytes(0, payload);
}

Bytes RawErrorFrameBytes(const Bytes& payload) { return FrameBytes(0, payload); }

// --- Peer ---------------------------------------------------------------------------------------

size_t Peer::ReadSome(uint8_t* dst, size_t n) {
  const long r = net::Recv(m_Fd, dst, n);
  if (r > 0) return static_cast<size_t>(r);
  // Stopping is tested before the result is interpreted, because the destructor's shutdown also
  // ends a blocked receive and would otherwise be reported as the client's doing.
  if (m_Server.Stopping()) throw PeerGone("server stopping");
  if (r == 0) throw PeerGone("the client closed the connection");
  throw PeerGone("recv failed: " + net::LastErrorText());
}

// Pieces are recorded as they arrive, so bytes received before a connection breaks off still show
// in Received(). With `n` 0 the loop is skipped: a frame without payload must not reach ReadSome,
// which takes a receive of 0 bytes for a close.
Bytes Peer::ReadExact(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    const size_t r = ReadSome(out.data() + got, n - got);
    m_Server.Record(m_Index, out.data() + got, r);
    got += r;
  }
  return out;
}

Bytes Peer::ReadFrame() {
  Bytes frame = ReadExact(kHeaderSize);
  const Bytes payload = ReadExact(PayloadLength(frame.data()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Reached only once header and payload are complete; a frame cut short leaves its bytes in
  // Received() but no entry in Frames().
  m_Server.RecordFrame(m_Index, frame);
  return frame;
}

void Peer::Write(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long r = net::Send(m_Fd, bytes.data() + sent, bytes.size() - sent);
    if (r <= 0) throw PeerGone("send failed: " + net::LastErrorText());
    sent += static_cast<size_t>(r);
  }
}

void Peer::Pause(std::chrono::milliseconds d) {
  if (!m_Server.SleepFor(d)) throw PeerGone("server stopping");
}

// --- Script -------------------------------------------------------------------------------------

namespace {
// Thrown by the Close step so that the steps after it are not run.
struct ClosedByScript {};
}  // namespace

Script& Script::ReadFrame() {
  return Do([](Peer& p) { p.ReadFrame(); });
}

Script& Script::ReadBytes(size_t n) {
  return Do([n](Peer& p) { p.ReadExact(n); });
}

Script& Script::Write(Bytes bytes) {
  // The step owns its bytes and only reads them, since with a repeated script several connection
  // threads may run the same step at once.
  return Do([b = std::move(bytes)](Peer& p) { p.Write(b); });
}

Script& Script::Reply(int8_t type, const Bytes& payload) {
  return Write(FrameBytes(type, payload));
}

Script& Script::ReplyError(std::u16string_view text) { return Write(ErrorFrameBytes(text)); }

// Offsets count from the start of `bytes` and must not exceed its size. Ten bytes with cuts {3, 8}
// go out as bytes 0-2, 3-7 and 8-9, with a pause after each of the first two pieces.
Script& Script::WritePieces(Bytes bytes, std::vector<size_t> cuts, std::chrono::milliseconds gap) {
  return Do([b = std::move(bytes), c = std::move(cuts), gap](Peer& p) {
    size_t from = 0;
    for (size_t cut : c) {
      p.Write(
          Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(cut)));
      p.Pause(gap);
      from = cut;
    }
    p.Write(Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.end()));
  });
}

Script& Script::Pause(std::chrono::milliseconds d) {
  return Do([d](Peer& p) { p.Pause(d); });
}

Script& Script::Close() {
  // ClosedByScript does not derive from std::exception, so RunConnection can tell a scripted close
  // from a failure and records no error for it.
  return Do([](Peer&) { throw ClosedByScript{}; });
}

Script& Script::Stall() {
  // WaitForStop returns only by throwing, so steps placed after a stall never run.
  return Do([](Peer& p) { p.m_Server.WaitForStop(); });
}

Script& Script::ExpectClose() {
  return Do([](Peer& p) {
    uint8_t buf[4096];
    try {
      for (;;) {
        const size_t n = p.ReadSome(buf, sizeof buf);
        p.m_Server.Record(p.Index(), buf, n);
      }
    } catch (const PeerGone&) {
      // When the server itself is stopping, the end of the stream says nothing about the client,
      // so the connection is not marked as closed by it.
      if (p.m_Server.Stopping()) throw;
    }
    p.m_Server.MarkPeerClosed(p.Index());
  });
}

Script& Script::AnswerEveryFrame(Bytes reply) {
  return Do([r = std::move(reply)](Peer& p) {
    Bytes payload;
    for (;;) {
      uint8_t header[kHeaderSize];
      size_t got = 0;
      // Only the first read of a header may end quietly. Once a byte of a frame has come, a close
      // leaves the frame incomplete, and PeerGone passes on to become the script's error.
      try {
        got = p.ReadSome(header, kHeaderSize);
      } catch (const PeerGone&) {
        if (p.m_Server.Stopping()) throw;
        return;  // the client closed between frames: the normal end
      }
      while (got < kHeaderSize) got += p.ReadSome(header + got, kHeaderSize - got);
      // The buffer is reused from frame to frame, so it reallocates only when a payload outgrows
      // its capacity.
      payload.resize(PayloadLength(header));
      for (size_t have = 0; have < payload.size();) {
        have += p.ReadSome(payload.data() + have, payload.size() - have);
      }
      p.Write(r);
      p.m_Server.CountAnswer(p.Index());
    }
  });
}

Script& Script::Do(Step step) {
  m_Steps.push_back(std::move(step));
  return *this;
}

// --- TestServer ---------------------------------------------------------------------------------

TestServer::TestServer(Script script) : m_Scripts{std::move(script)}, m_Repeat(true) {
  m_Acceptor = std::thread([this] { AcceptLoop(); });
}

TestServer::TestServer(std::vector<Script> scripts) : m_Scripts(std::move(scripts)) {
  m_Acceptor = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Set under the lock that AcceptLoop takes after each accept: a connection is either already
    // listed and shut down below, or its acceptor sees the flag and closes it.
    m_Stop = true;
    // Wakes the acceptor and every connection blocked in a read or write; each thread closes
    // its own descriptor on the way out.
    net::StopListener(m_Listener.Fd());
    for (auto& c : m_Connections) {
      // A connection's thread closes its descriptor and sets `fd` to -1 under this same lock, so a
      // number the system may since have reused is never shut down here.
      if (c->fd >= 0) net::Shutdown(c->fd);
    }
  }
  m_Changed.notify_all();
  // Joined with the mutex released, because the acceptor and the connection threads need it to
  // finish.
  m_Acceptor.join();
  // Only the acceptor adds connections, and it has ended.
  for (auto& c : m_Connections) c->thread.join();
  m_Listener.Close();
}

bool TestServer::Stopping() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Stop;
}

// The pointer stays valid without a lock: m_Scripts does not change after construction and
// outlives the threads, which the destructor joins.
const Script* TestServer::ScriptFor(size_t index) const {
  if (m_Repeat) return &m_Scripts[0];
  return index < m_Scripts.size() ? &m_Scripts[index] : nullptr;
}

void TestServer::AcceptLoop() {
  for (;;) {
    const int fd = net::Accept(m_Listener.Fd());
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Tested before `fd`, which may be -1 here or a connection accepted during the stop; Close
    // ignores the former.
    if (m_Stop) {
      net::Close(fd);
      return;
    }
    if (fd < 0) return;  // the listener is unusable; nothing more will connect
    net::SetNoDelay(fd);
    const size_t index = m_Connections.size();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection& ref = *conn;
    m_Connections.push_back(std::move(conn));
    // The lock is still held, so the new thread waits at its first step until its record is
    // complete. Records are held by pointer, so they stay in place when the vector grows.
    ref.thread = std::thread([this, index] { RunConnection(index, ScriptFor(index)); });
    m_Changed.notify_all();
  }
}

void TestServer::RunConnection(size_t index, const Script* script) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    fd = m_Connections[index]->fd;
  }
  Peer peer(*this, index, fd);
  std::optional<std::string> error;
  // A connection beyond the last script has nothing to run; it skips the reading below and is
  // closed at once, with its script counted as done.
  bool closeNow = script == nullptr;
  if (script != nullptr) {
    try {
      for (const Script::Step& step : script->m_Steps) step(peer);
    } catch (const ClosedByScript&) {
      closeNow = true;
    } catch (const std::exception& e) {
      error = e.what();
      closeNow = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Set together with the error, and before the remaining input is read, so WaitScriptDone can
    // return while the client is still connected and ScriptError is then already final.
    m_Connections[index]->scriptDone = true;
    m_Connections[index]->error = error;
  }
  m_Changed.notify_all();
  if (!closeNow) {
    // The script is done but the client may still send: record it until it closes.
    uint8_t buf[4096];
    try {
      for (;;) Record(index, buf, peer.ReadSome(buf, sizeof buf));
    } catch (const PeerGone&) {
    }
  }
  std::lock_guard<std::mutex> lock(m_Mutex);
  net::Close(fd);
  m_Connections[index]->fd = -1;
}

void TestServer::Record(size_t index, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  Bytes& r = m_Connections[index]->received;
  r.insert(r.end(), data, data + n);
}

void TestServer::RecordFrame(size_t index, Bytes frame) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Connections[index]->frames.push_back(std::move(frame));
}

void TestServer::CountAnswer(size_t index) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  ++m_Connections[index]->answered;
}

void TestServer::MarkPeerClosed(size_t index) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Connections[index]->peerClosed = true;
  }
  m_Changed.notify_all();
}

bool TestServer::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // Other changes also notify this condition; the predicate sends such wakeups back to waiting for
  // the rest of `d`. wait_for yields m_Stop at the end, hence the negation.
  return !m_Changed.wait_for(lock, d, [this] { return m_Stop; });
}

void TestServer::WaitForStop() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Changed.wait(lock, [this] { return m_Stop; });
  throw PeerGone("server stopping");
}

size_t TestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Connections.size();
}

Bytes TestServer::Received(size_t conn) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Returns a copy taken under the lock, as the connection's thread may still be appending.
  // Records are never removed, so an index remains valid after its connection has closed.
  return conn < m_Connections.size() ? m_Connections[conn]->received : Bytes{};
}

std::vector<Bytes> TestServer::Frames(size_t conn) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return conn < m_Connections.size() ? m_Connections[conn]->frames : std::vector<Bytes>{};
}

uint64_t TestServer::AnsweredFrames(size_t conn) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return conn < m_Connections.size() ? m_Connections[conn]->answered : 0;
}

bool TestServer::PeerClosed(size_t conn) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return conn < m_Connections.size() && m_Connections[conn]->peerClosed;
}

std::optional<std::string> TestServer::ScriptError(size_t conn) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return conn < m_Connections.size() ? m_Connections[conn]->error : std::nullopt;
}

bool TestServer::WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [&] { return m_Connections.size() >= n; });
}

bool TestServer::WaitScriptDone(size_t conn, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [&] {
    // The index is checked on every wakeup, so a test may wait for a connection that has not been
    // accepted yet.
    return conn < m_Connections.size() && m_Connections[conn]->scriptDone;
  });
}

}  // namespace quorvel_test
