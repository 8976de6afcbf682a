#include <utility>

#include "platform/fork.h"
#include "platform/socket.h"
#include "pool/pool_events.h"
#include "pool/sock_pool.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "session/connection_string.h"

namespace QuorvelCSC {

Client::~Client() {
  // Close does nothing once the session is closed, so a Client that was closed or disposed
  // closes nothing a second time here, while one that was connected again after Dispose does
  // not leak its connection.
  Close();
  if (m_ConStr.has_value()) WipeSettings(*m_ConStr);
}

void Client::Dispose() noexcept {
  Close();
  m_Disposed = true;
}

void Client::Close() noexcept {
  if (m_Sock == 0) {
    // Without a connection nothing is out of step: a later Connect starts sound.
    m_Broken = false;
    return;
  }
  const SocketHandle sock = std::exchange(m_Sock, 0);
  {
    // Closed below or handed to the pool: either way Cancel must not reach it any more.
    const std::lock_guard<std::mutex> lock(m_Operation.mutex);
    if (m_Operation.sock == sock) m_Operation.sock = 0;
  }
  // A connection whose stream is out of step would hand the next session a reply that belongs
  // to this one.
  const bool broken = std::exchange(m_Broken, false);
  // After Close this Client owns no record: one it handed back belongs to the pool, and then to
  // whichever session takes it, so keeping a reference would let a later failing Connect hand
  // the same record back a second time.
  std::shared_ptr<CSockPoolItem> item = std::exchange(m_SockPoolItem, nullptr);
  // In the child of a fork() the connection is the parent's: closing this copy of the
  // descriptor leaves it alone, while pooling it would hand the parent's stream to the child's
  // next session.
  if (m_ForkGeneration != platform::ForkGeneration()) {
    platform::closesocket(sock);
    return;
  }
  if (!broken && m_TimeInPool != 0 && item != nullptr && item->m_Sock == sock) {
    try {
      CSockPool::Release(item);
      return;
    } catch (const ClientError&) {
      // The record is idle in the pool already, which owns its socket: closing it here would
      // pull the connection from under the pool's next taker.
      return;
    } catch (...) {
      // The pool had no memory to take the record, which it then leaves untouched: nobody else
      // holds the connection, so it is closed below.
    }
  }
  // Broken, pooling off, or pooling on without a record of this connection (a Connect that
  // failed before it had one): nothing else will ever close the connection, so close it here.
  platform::closesocket(sock);
  if (broken && m_TimeInPool != 0 && item != nullptr && item->m_Sock == sock) {
    ReportPoolClosed(*item, PoolCloseReason::Broken);
  }
}

}  // namespace QuorvelCSC
