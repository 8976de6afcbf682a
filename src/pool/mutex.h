// A mutex that carries Clang's capability annotations, so that the compiler checks the use of
// the pool lock and the schedule lock (the standard library's mutex carries none under
// libstdc++), and a scoped holder for it.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace QuorvelCSC {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_Mutex.lock(); }
  void Unlock() RELEASE() { m_Mutex.unlock(); }

 private:
  std::mutex m_Mutex;
};

// Holds a Mutex for the rest of the enclosing scope, releasing it on every path, also when a
// failure passes through.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : m_Mu(mu) { m_Mu.Lock(); }
  ~MutexLock() RELEASE() { m_Mu.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_Mu;
};

}  // namespace QuorvelCSC
