// The server side of the Windows authentication exchange as a step of a scripted test server:
// the reference acceptor (SPNEGO over GSS-API) serves the client's token frames, attempt after
// attempt on the same connection, until one authenticates; then the final reply goes out.
//
//   auto record = std::make_shared<AuthRecord>();
//   TestServer server(Script().Do(ServeWindowsAuth(record, FrameBytes(5, reply))));
//
// Thread safety: a record may be read from any thread while the server runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acceptor.h"
#include "support/test_server.h"

namespace quorvel_test {

// What the acceptor saw: the principal of every attempt that authenticated, and the number of
// attempts it refused.
class AuthRecord {
 public:
  std::vector<std::string> Clients() const;
  int Refused() const;

 private:
  friend class AuthRecordWriter;
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Clients;
  int m_Refused = 0;
};

// Frames over a scripted connection, for ServeTokenExchange. Frames read are recorded as the
// script's ReadFrame records them.
class PeerFrameIo : public quorvel_ref::FrameIo {
 public:
  explicit PeerFrameIo(Peer& peer) : m_Peer(peer) {}
  bool ReadFrame(int8_t& type, std::vector<uint8_t>& payload) override;
  void WriteFrame(int8_t type, std::span<const uint8_t> payload) override;

 private:
  Peer& m_Peer;
};

// The final reply the tests send: a frame whose archive holds the one string "Welcome".
Bytes WelcomeReplyFrame();

// Serves attempts until one authenticates, then writes `finalReply` (a whole frame). Each
// attempt gets an acceptor of its own over the realm's service keytab.
Script::Step ServeWindowsAuth(std::shared_ptr<AuthRecord> record, Bytes finalReply);

}  // namespace quorvel_test
