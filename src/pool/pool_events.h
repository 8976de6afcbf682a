// The pool's listener and its running totals (quorvel/pool.h). Every event, whether the pool saw
// it (check-in, expiry, Clear) or only the session did (creation, check-out, a failed reset, a
// broken close), goes through ReportPoolEvent, which counts it and then calls the listener.
//
// Ordering: each event is reported by the thread that holds the connection's record alone (the
// session that has it, the releasing session before the record is filed, the expiry or Clear
// after it took the record out), so one connection's events reach the listener one after the
// other, in the order they happened, whatever the scheduling. A new place that reports must keep
// to that: report before the record becomes reachable by another thread, or after it is out of
// every other thread's reach.
//
// Thread safety: any thread. REQUIRES of ReportPoolEvent: no lock of the pool or of a timer held,
// so a listener may take as long as it likes and may even use the pool.
#pragma once

#include "pool/mutex.h"
#include "quorvel/pool.h"

namespace QuorvelCSC {

class CSockPoolItem;

// Counts `event` and calls the listener, if one is set. Whatever the listener raises is dropped:
// an event is an aside and must not fail the session or the timer thread that reported it.
void ReportPoolEvent(const PoolEvent& event) noexcept;

// Whether a listener is set now (it may change at any moment): lets a caller skip work that only
// a listener would need.
bool PoolListenerSet() noexcept;

// The event of `kind` about `item`'s connection.
PoolEvent PoolEventOf(const CSockPoolItem& item, PoolEventKind kind,
                      PoolCloseReason reason = PoolCloseReason::None) noexcept;
// Reports that `item`'s connection was closed for `reason`.
void ReportPoolClosed(const CSockPoolItem& item, PoolCloseReason reason) noexcept;

// The totals, without the per-key part.
PoolStatistics PoolTotals() noexcept;

// The lock that guards the listener: a leaf, held only to copy the listener out. The pool's fork
// handlers hold it across a fork, so a child never finds it taken by a thread it lacks.
Mutex& PoolListenerLock();

}  // namespace QuorvelCSC
