// A scripted frame server on loopback for tests. It listens on 127.0.0.1 and a port the system
// chooses, runs one script per accepted connection on a thread of that connection's own, records
// every byte (and every whole frame) it reads, and answers with exactly the bytes the script
// gives: replies with or without payload, error frames, replies cut into pieces, a connection
// closed in the middle of a frame, a peer that stalls.
//
//   TestServer server({Script().ReadFrame().Reply(5, payload)});
//   ... connect to server.Port() and make a call ...
//   EXPECT_EQ(server.Frames(0), std::vector<Bytes>{Hex("05 00 00 00 0B 00 00 00 ...")});
//
// When a script has run out the server goes on reading (and recording) until the peer closes or
// the server stops, so bytes a client sends unexpectedly still show in Received(). The
// destructor stops every connection (blocked reads, writes and stalls end at once), joins the
// threads and closes every descriptor.
//
// Thread safety: all accessors may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/archive.h"
#include "support/hex.h"
#include "support/loopback.h"

namespace quorvel_test {

// The information reply of a version-5 server named SRV (a char item 5 and the string item
// SRV): what a script answers the information request of every Connect with.
inline const Bytes kVersion5Info =
    Hex("16 00 00 00 02 00 00 00 09 05 00 00 03 00 00 00 53 00 52 00 56 00");

// A finished request or reply of one string item, the requests and echoes most tests use.
inline QuorvelCSC::ArchiveX Text(std::u16string_view text) {
  QuorvelCSC::ArchiveX ar;
  ar.AddString(text);
  ar.Update();
  return ar;
}

// A whole frame: the type byte, three zero reserved bytes, the payload length (little-endian)
// and the payload.
Bytes FrameBytes(int8_t type, const Bytes& payload = {});
// An error frame (type 0) whose payload is `text` in UTF-16LE followed by a NUL code unit.
Bytes ErrorFrameBytes(std::u16string_view text);
// An error frame carrying `payload` as it stands (no NUL added), for malformed error texts.
Bytes RawErrorFrameBytes(const Bytes& payload);

class Script;
class TestServer;

// Raised inside a script step when the peer closes, a read or write fails, or the server stops.
struct PeerGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One connection as a script step sees it. Every read is recorded.
class Peer {
 public:
  // Reads one whole frame (header and the payload length it gives) and records it as a frame.
  Bytes ReadFrame();
  // Reads exactly `n` bytes.
  Bytes ReadExact(size_t n);
  // Writes every byte, in one send call where the kernel allows.
  void Write(const Bytes& bytes);
  // Waits `d`, ending early (PeerGone) when the server stops.
  void Pause(std::chrono::milliseconds d);
  // The connection's index in accept order.
  size_t Index() const { return m_Index; }

 private:
  friend class Script;
  friend class TestServer;
  Peer(TestServer& server, size_t index, int fd) : m_Server(server), m_Index(index), m_Fd(fd) {}
  // Reads what has come, at least one byte; PeerGone when the connection has ended.
  size_t ReadSome(uint8_t* dst, size_t n);

  TestServer& m_Server;
  size_t m_Index;
  int m_Fd;
};

// The steps one connection runs, in order. Built with chained calls.
class Script {
 public:
  using Step = std::function<void(Peer&)>;

  // Reads one whole frame from the client.
  Script& ReadFrame();
  // Reads `n` bytes from the client, framed or not.
  Script& ReadBytes(size_t n);
  // Writes bytes in one send.
  Script& Write(Bytes bytes);
  // Writes the frame of `type` carrying `payload` in one send.
  Script& Reply(int8_t type, const Bytes& payload = {});
  // Writes an error frame carrying `text`.
  Script& ReplyError(std::u16string_view text);
  // Writes `bytes` cut at the given offsets (ascending), pausing `gap` between the pieces so the
  // client's receives see them separately.
  Script& WritePieces(Bytes bytes, std::vector<size_t> cuts,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(50));
  // Waits before the next step.
  Script& Pause(std::chrono::milliseconds d);
  // Closes the connection; later steps are not run.
  Script& Close();
  // Holds the connection open, reading and writing nothing, until the server stops.
  Script& Stall();
  // Reads until the client closes the connection, then records that it did.
  Script& ExpectClose();
  // Answers every frame that comes with `reply` until the client closes, without recording the
  // frames (only their number): the server side of benchmarks and long runs.
  Script& AnswerEveryFrame(Bytes reply);
  // Any other exchange, such as a token dialogue that depends on what the client sent.
  Script& Do(Step step);

 private:
  friend class TestServer;
  std::vector<Step> m_Steps;
};

class TestServer {
 public:
  // Every accepted connection runs `script`.
  explicit TestServer(Script script);
  // Connection i (in accept order) runs scripts[i]; later connections are closed at once.
  explicit TestServer(std::vector<Script> scripts);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return m_Listener.Port(); }

  // Connections accepted so far.
  size_t ConnectionCount() const;
  // Every byte read on connection `conn`, in order (empty for a connection not yet accepted).
  Bytes Received(size_t conn) const;
  // The whole frames (header and payload) that ReadFrame steps read on connection `conn`.
  std::vector<Bytes> Frames(size_t conn) const;
  // Frames answered by an AnswerEveryFrame step on connection `conn`.
  uint64_t AnsweredFrames(size_t conn) const;
  // True once an ExpectClose step on connection `conn` saw the client close.
  bool PeerClosed(size_t conn) const;
  // Why the script of connection `conn` stopped early (the peer went, a write failed), if it did.
  std::optional<std::string> ScriptError(size_t conn) const;

  // Waits until `n` connections have been accepted. False when `timeout` passed first.
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the script of connection `conn` has run to its end (or stopped early).
  bool WaitScriptDone(size_t conn, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  friend class Peer;
  friend class Script;
  struct Connection {
    int fd = -1;
    std::thread thread;
    Bytes received;
    std::vector<Bytes> frames;
    uint64_t answered = 0;
    bool peerClosed = false;
    bool scriptDone = false;
    std::optional<std::string> error;
  };

  void AcceptLoop();
  void RunConnection(size_t index, const Script* script);
  const Script* ScriptFor(size_t index) const;
  void Record(size_t index, const uint8_t* data, size_t n);
  void RecordFrame(size_t index, Bytes frame);
  void CountAnswer(size_t index);
  void MarkPeerClosed(size_t index);
  bool Stopping() const;
  // Sleeps up to `d`; false when the server is stopping.
  bool SleepFor(std::chrono::milliseconds d);
  // Waits until the server stops.
  void WaitForStop();

  Listener m_Listener;
  std::vector<Script> m_Scripts;
  bool m_Repeat = false;

  mutable std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_Stop = false;
  std::vector<std::unique_ptr<Connection>> m_Connections;
  std::thread m_Acceptor;
};

}  // namespace quorvel_test
