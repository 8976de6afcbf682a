// An embedded reference server on 127.0.0.1 and a port the system chooses. It accepts
// connections on a thread of its own and serves each one until the peer closes or the server is
// destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel_ref {

class RefServer {
 public:
  RefServer();
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  uint16_t Port() const { return m_Port; }
  // Connections accepted so far.
  int Accepted() const { return m_Accepted.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  int m_Listen = -1;
  int m_Wake[2] = {-1, -1};
  uint16_t m_Port = 0;
  std::atomic<int> m_Accepted{0};
  std::mutex m_Mutex;
  std::vector<std::thread> m_Sessions;
  std::vector<int> m_Open;
  std::thread m_Acceptor;
};

}  // namespace quorvel_ref
