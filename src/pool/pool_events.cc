/*
 * Counts every pool event in process-wide atomics, then passes it to the listener, if there is
 * one. Counting comes first and takes no lock, so the totals grow with or without a listener. The
 * listener is copied out under a lock and called after its release, so it may itself call
 * SetListener without deadlock.
 */
#include "pool/pool_events.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/thread_annotations.h"
#include "pool/no_destructor.h"
#include "pool/sock_pool.h"

namespace QuorvelCSC {
namespace {

struct ListenerState {
  Mutex m_Lock;
  // Shared, so that a call under way keeps its listener alive while SetListener replaces it.
  std::shared_ptr<const PoolListener> m_Listener GUARDED_BY(m_Lock);
  // Whether m_Listener is set, so that a process without a listener never takes m_Lock.
  std::atomic<bool> m_Any{false};
  // Relaxed: each is a count of its own, and Statistics promises no snapshot across them.
  std::atomic<uint64_t> m_Created{0};
  std::atomic<uint64_t> m_Reused{0};
  std::atomic<uint64_t> m_Expired{0};
  std::atomic<uint64_t> m_ClosedBroken{0};
  std::atomic<uint64_t> m_ResetFailures{0};
  std::atomic<uint64_t> m_Cleared{0};
};

ListenerState& Get() {
  static NoDestructor<ListenerState> s_Listener;
  return *s_Listener;
}

void Count(std::atomic<uint64_t>& n) { n.fetch_add(1, std::memory_order_relaxed); }

// Closed events are split by reason; a reason without a case, such as None, adds to no total but
// still reaches the listener.
void CountEvent(ListenerState& l, const PoolEvent& e) {
  switch (e.Kind) {
    case PoolEventKind::Created:
      Count(l.m_Created);
      break;
    case PoolEventKind::CheckedOut:
      // A check-out without Proved adds nothing: three check-outs, two of them proved, raise
      // m_Reused by 2.
      if (e.Proved) Count(l.m_Reused);
      break;
    case PoolEventKind::ResetFailed:
      Count(l.m_ResetFailures);
      break;
    case PoolEventKind::Closed:
      switch (e.Reason) {
        case PoolCloseReason::Expired:
          Count(l.m_Expired);
          break;
        case PoolCloseReason::Broken:
          Count(l.m_ClosedBroken);
          break;
        case PoolCloseReason::Cleared:
          Count(l.m_Cleared);
          break;
        default:
          break;
      }
      break;
    case PoolEventKind::CheckedIn:
      break;
  }
}

}  // namespace

void ReportPoolEvent(const PoolEvent& event) noexcept {
  ListenerState& l = Get();
  CountEvent(l, event);
  // Only a shortcut: the pointer read under the lock below decides.
  if (!l.m_Any.load(std::memory_order_acquire)) return;
  std::shared_ptr<const PoolListener> listener;
  {
    MutexLock lock(l.m_Lock);
    listener = l.m_Listener;
  }
  // SetListener may have removed the listener after the flag was read.
  if (listener == nullptr) return;
  try {
    (*listener)(event);
  } catch (...) {
  }
}

// Proved is not filled in here; a caller that reports a reuse must set it before the event is
// counted.
PoolEvent PoolEventOf(const CSockPoolItem& item, PoolEventKind kind,
                      PoolCloseReason reason) noexcept {
  PoolEvent e;
  e.Kind = kind;
  e.Server = item.m_Parts.server;
  e.Port = item.m_Parts.port;
  e.Identity = item.m_Parts.identity;
  e.Reason = reason;
  return e;
}

void ReportPoolClosed(const CSockPoolItem& item, PoolCloseReason reason) noexcept {
  ReportPoolEvent(PoolEventOf(item, PoolEventKind::Closed, reason));
}

PoolStatistics PoolTotals() noexcept {
  const ListenerState& l = Get();
  PoolStatistics s;
  s.Created = l.m_Created.load(std::memory_order_relaxed);
  s.Reused = l.m_Reused.load(std::memory_order_relaxed);
  s.Expired = l.m_Expired.load(std::memory_order_relaxed);
  s.ClosedBroken = l.m_ClosedBroken.load(std::memory_order_relaxed);
  s.ResetFailures = l.m_ResetFailures.load(std::memory_order_relaxed);
  s.Cleared = l.m_Cleared.load(std::memory_order_relaxed);
  return s;
}

Mutex& PoolListenerLock() { return Get().m_Lock; }

bool PoolListenerSet() noexcept { return Get().m_Any.load(std::memory_order_acquire); }

// An empty Listener leaves next null, which switches reporting off. Allocation precedes the lock
// and any change, so if it fails the old listener stays. A call already under way may still be
// running the old listener after this returns.
void ConnectionPool::SetListener(PoolListener Listener) {
  std::shared_ptr<const PoolListener> next;
  if (Listener) next = std::make_shared<const PoolListener>(std::move(Listener));
  ListenerState& l = Get();
  {
    MutexLock lock(l.m_Lock);
    // Flag and pointer change under one lock, so concurrent setters cannot leave them disagreeing.
    l.m_Any.store(next != nullptr, std::memory_order_release);
    std::swap(l.m_Listener, next);
  }
  // The old listener, if this held its last share, is destroyed here, outside the lock.
}

}  // namespace QuorvelCSC
