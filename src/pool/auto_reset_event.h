// An auto-reset event: Set leaves it signalled until one wait consumes the signal. Signals given
// while nobody waits stay pending and end the next wait at once; several count as one.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace QuorvelCSC {

class AutoResetEvent {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Signalled = true;
    m_Cond.notify_one();
  }

  // Waits without limit; returns true (signalled).
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Cond.wait(lock, [this] { return m_Signalled; });
    m_Signalled = false;
    return true;
  }

  // Waits at most `limit` on the monotonic clock; true when signalled, false when the time ran
  // out (at least `limit` has then passed).
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Cond.wait_for(lock, limit, [this] { return m_Signalled; })) return false;
    m_Signalled = false;
    return true;
  }

  // In the child of a fork(): starts the event afresh, not signalled. The copy that the child
  // inherited may be locked by, or have waiters among, threads that exist only in the parent;
  // it is abandoned, not destroyed, since destroying a condition variable with waiters may wait
  // for them. Call only while no other thread can use the event.
  void RestartAfterFork() noexcept {
    new (&m_Mutex) std::mutex();
    new (&m_Cond) std::condition_variable();
    m_Signalled = false;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Signalled = false;
};

}  // namespace QuorvelCSC
