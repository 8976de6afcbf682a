#include "platform/socket.h"
#include "quorvel/client.h"

namespace QuorvelCSC {

Client::~Client() {
  if (!m_Disposed) Close();
}

void Client::Dispose() {
  if (m_Disposed) return;
  Close();
  m_Disposed = true;
}

void Client::Close() {
  if (m_Sock == 0) return;
  platform::closesocket(m_Sock);
  m_Sock = 0;
}

}  // namespace QuorvelCSC
