/*
 * Plays the server side of a token login inside a scripted connection and records how each attempt
 * ended. ServeWindowsAuth builds a step that reads an opening frame, hands it with a PeerFrameIo
 * to the acceptor, and loops until one exchange succeeds. Results reach the AuthRecord through
 * AuthRecordWriter, under the record's mutex, so a test can read them while the server runs.
 */
#include "support/auth_server.h"

#include <utility>

#include "quorvel/archive.h"
#include "support/krb5_realm.h"

namespace quorvel_test {

class AuthRecordWriter {
 public:
  static void Authenticated(AuthRecord& r, std::string client) {
    std::lock_guard<std::mutex> lock(r.m_Mutex);
    r.m_Clients.push_back(std::move(client));
  }
  static void Refused(AuthRecord& r) {
    std::lock_guard<std::mutex> lock(r.m_Mutex);
    ++r.m_Refused;
  }
};

std::vector<std::string> AuthRecord::Clients() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Clients;
}

int AuthRecord::Refused() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Refused;
}

bool PeerFrameIo::ReadFrame(int8_t& type, std::vector<uint8_t>& payload) {
  Bytes frame;
  try {
    frame = m_Peer.ReadFrame();
  } catch (const PeerGone&) {
    return false;
  }
  // The type is the first byte of the 8-byte header, so a 12-byte frame gives a 4-byte payload.
  type = static_cast<int8_t>(frame[0]);
  payload.assign(frame.begin() + 8, frame.end());
  return true;
}

void PeerFrameIo::WriteFrame(int8_t type, std::span<const uint8_t> payload) {
  m_Peer.Write(FrameBytes(type, Bytes(payload.begin(), payload.end())));
}

Bytes WelcomeReplyFrame() {
  QuorvelCSC::ArchiveX reply;
  reply.AddString(std::u16string(u"Welcome"));
  reply.Update();
  return FrameBytes(9, reply.GetBytes());
}

Script::Step ServeWindowsAuth(std::shared_ptr<AuthRecord> record, Bytes finalReply) {
  return [record = std::move(record), reply = std::move(finalReply)](Peer& peer) {
    PeerFrameIo io(peer);
    for (;;) {
      int8_t type = 0;
      std::vector<uint8_t> first;
      if (!io.ReadFrame(type, first)) throw PeerGone("the client closed the connection");
      quorvel_ref::Acceptor acceptor({Krb5Realm::Get().Keytab()});
      std::string client;
      if (type == 1 && quorvel_ref::ServeTokenExchange(acceptor, io, std::move(first), &client)) {
        // Recorded before the reply goes out, so a client that has its reply can count on the
        // principal being in the record.
        AuthRecordWriter::Authenticated(*record, std::move(client));
        peer.Write(reply);
        return;
      }
      AuthRecordWriter::Refused(*record);
      // This step itself answers only a wrong opening type; after a failed exchange it goes
      // straight back to waiting for the next opening frame.
      if (type != 1) {
        peer.Write(ErrorFrameBytes(u"Expected a security token"));
      }
    }
  };
}

}  // namespace quorvel_test
