#include "pool/sock_pool.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/socket.h"
#include "pool/mutex.h"
#include "pool/no_destructor.h"
#include "quorvel/client_error.h"
#include "base/thread_annotations.h"

namespace QuorvelCSC {
namespace {

// Idle records of one key, by identity: shared pointers hash and compare by address.
using IdleSet = std::unordered_set<std::shared_ptr<CSockPoolItem>>;

struct PoolState {
  // The pool lock. Held for the whole of each operation; the timer's schedule lock is taken
  // inside it (by Add and Remove) and never the other way round, since the timer thread calls
  // TimerFunc with no lock of its own held.
  Mutex m_Lock;
  // A key is present only while its idle set is not empty.
  std::unordered_map<std::u16string, IdleSet> m_Pool GUARDED_BY(m_Lock);
  CSingleTimer m_Timer;
};

// Created on first use (safe when first uses race) and never destroyed: the timer thread may be
// waiting, or running TimerFunc, when the process exits.
PoolState& Pool() {
  static NoDestructor<PoolState> pool;
  return *pool;
}

}  // namespace

std::shared_ptr<CSockPoolItem> CSockPool::GetItem(const std::u16string& con) {
  PoolState& p = Pool();
  MutexLock lock(p.m_Lock);
  const auto found = p.m_Pool.find(con);
  if (found == p.m_Pool.end() || found->second.empty()) return nullptr;
  IdleSet& idle = found->second;
  std::shared_ptr<CSockPoolItem> item = *idle.begin();
  idle.erase(idle.begin());
  if (idle.empty()) p.m_Pool.erase(found);
  p.m_Timer.Remove(item);
  return item;
}

void CSockPool::Release(std::shared_ptr<CSockPoolItem> item) {
  PoolState& p = Pool();
  MutexLock lock(p.m_Lock);
  const auto slot = p.m_Pool.try_emplace(item->m_Con).first;
  IdleSet& idle = slot->second;
  if (!idle.insert(item).second) {
    throw ClientError(std::u16string(u"The connection is already in the pool"));
  }
  const auto due = CSingleTimer::Clock::now() + std::chrono::seconds(item->m_TimeInPool);
  try {
    p.m_Timer.Add(&CSockPool::TimerFunc, item, due);
  } catch (...) {
    // An idle record must have its expiry; without one it stays with the caller.
    idle.erase(item);
    if (idle.empty()) p.m_Pool.erase(slot);
    throw;
  }
}

void CSockPool::TimerFunc(const CSingleTimerState& state) {
  const std::shared_ptr<CSockPoolItem> item = state.Get<CSockPoolItem>();
  if (!item) return;
  PoolState& p = Pool();
  MutexLock lock(p.m_Lock);
  const auto found = p.m_Pool.find(item->m_Con);
  if (found == p.m_Pool.end() || found->second.erase(item) == 0) return;
  if (found->second.empty()) p.m_Pool.erase(found);
  platform::closesocket(item->m_Sock);
}

std::size_t CSockPool::IdleCount(const std::u16string& con) {
  PoolState& p = Pool();
  MutexLock lock(p.m_Lock);
  const auto found = p.m_Pool.find(con);
  return found == p.m_Pool.end() ? 0 : found->second.size();
}

bool CSockPool::HasKey(const std::u16string& con) {
  PoolState& p = Pool();
  MutexLock lock(p.m_Lock);
  return p.m_Pool.count(con) != 0;
}

std::size_t CSockPool::ScheduledCount() { return Pool().m_Timer.Count(); }

}  // namespace QuorvelCSC
