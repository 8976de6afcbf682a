#include "quorvel/single_timer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "pool/auto_reset_event.h"
#include "pool/mutex.h"
#include "base/thread_annotations.h"

namespace QuorvelCSC {
namespace {

using Millis = std::chrono::milliseconds;

// The longest single wait: the event's waits are signed 32-bit milliseconds. A head due later
// than this is waited for in steps, each step ending in a fresh pass that fires nothing.
constexpr Millis kMaxWait{std::numeric_limits<int32_t>::max()};

// Grows a list geometrically before an insertion, so that the insertions into the three lists
// that follow cannot fail halfway and leave them of different lengths.
template <class T>
void ReserveOneMore(std::vector<T>& v) {
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<std::size_t>(16, v.size() * 2));
}

}  // namespace

bool CSingleTimerState::Equals(const CSingleTimerState& other) const {
  // The same object is always equal to itself, whatever its own equality does; this also keeps
  // the timer thread from missing a head whose type compares unequal to itself.
  if (m_Object == other.m_Object) return true;
  if (m_Equals == nullptr || other.m_Equals == nullptr) return false;  // also when none
  // type_info objects are usually unique, and comparing them by name is slow.
  if (m_Type != other.m_Type && *m_Type != *other.m_Type) return false;
  return m_Equals(m_Object.get(), other.m_Object.get());
}

struct CSingleTimer::Schedule {
  // The schedule lock. It guards the three lists and is held only for work on them: never while
  // the thread waits, never while a callback runs.
  mutable Mutex m_Lock;
  // Entry i is (m_Times[i], m_Funcs[i], m_States[i]); m_Times ascends, neighbours may be equal.
  std::vector<TimePoint> m_Times GUARDED_BY(m_Lock);
  std::vector<CSingleTimerFunc> m_Funcs GUARDED_BY(m_Lock);
  std::vector<CSingleTimerState> m_States GUARDED_BY(m_Lock);
  // Signalled when the head changes, so that the thread stops waiting for the old one.
  AutoResetEvent m_Event;
  std::atomic<bool> m_Running{true};

  void ThreadFunc();
  // Ends the thread's loop and drops the scheduled entries.
  void Stop();
};

void CSingleTimer::Schedule::ThreadFunc() {
  while (m_Running.load()) {
    // 1-2. Read the head under the lock.
    std::optional<TimePoint> due;
    CSingleTimerState remembered;
    {
      MutexLock lock(m_Lock);
      if (!m_Times.empty()) {
        due = m_Times.front();
        remembered = m_States.front();
      }
    }

    // 3-4. Wait for the head or for a change of it. The wait is rounded up to whole milliseconds
    // so that an entry never fires before its time.
    bool reached = false;
    bool signalled;
    if (!due) {
      signalled = m_Event.Wait();
    } else {
      const TimePoint now = Clock::now();
      Millis wait{0};
      if (*due > now) wait = std::chrono::ceil<Millis>(*due - now);
      if (wait > kMaxWait) {
        wait = kMaxWait;
      } else {
        reached = true;
      }
      signalled = m_Event.WaitFor(wait);
    }
    if (signalled || !reached) continue;

    // 5. The wait ran out: fire the head if it is still the entry that was waited for. Its state
    // tells whether another thread changed the head after the wait ended; its due time whether
    // the new head merely carries the same state.
    CSingleTimerFunc func;
    CSingleTimerState state;
    {
      MutexLock lock(m_Lock);
      if (!m_Running.load() || m_Times.empty() || m_Times.front() > Clock::now()) continue;
      bool same = false;
      try {
        same = m_States.front().Equals(remembered);
      } catch (...) {
        // An equality that raises counts as unequal; the next pass remembers the new head.
      }
      if (!same) continue;
      func = std::move(m_Funcs.front());
      state = std::move(m_States.front());
      m_Times.erase(m_Times.begin());
      m_Funcs.erase(m_Funcs.begin());
      m_States.erase(m_States.begin());
    }

    // 6. Call it with no lock held. A failure of the callback ends neither the thread nor the
    // process; there is nobody on this thread to hand it to.
    if (func) {
      try {
        func(state);
      } catch (...) {
      }
    }
  }
}

void CSingleTimer::Schedule::Stop() {
  std::vector<CSingleTimerFunc> funcs;
  std::vector<CSingleTimerState> states;
  {
    MutexLock lock(m_Lock);
    m_Running.store(false);
    funcs.swap(m_Funcs);
    states.swap(m_States);
    m_Times.clear();
  }
  m_Event.Set();
  // The dropped callbacks and states are destroyed here, outside the lock, in case one of them
  // calls back into the timer as it goes.
}

CSingleTimer::CSingleTimer() : m_Schedule(std::make_shared<Schedule>()) {
  m_Thread = std::thread([schedule = m_Schedule] { schedule->ThreadFunc(); });
}

CSingleTimer::~CSingleTimer() {
  m_Schedule->Stop();
  if (m_Thread.get_id() == std::this_thread::get_id()) {
    // Destroyed by one of its own callbacks: the thread holds its own share of the schedule and
    // leaves its loop when the callback returns.
    m_Thread.detach();
  } else {
    m_Thread.join();
  }
}

void CSingleTimer::Add(CSingleTimerFunc func, CSingleTimerState state, TimePoint time) {
  Schedule& s = *m_Schedule;
  MutexLock lock(s.m_Lock);
  ReserveOneMore(s.m_Times);
  ReserveOneMore(s.m_Funcs);
  ReserveOneMore(s.m_States);
  // Binary search: the position of an entry due at `time` if one is found, else the first entry
  // due later. Which of several equal entries the search lands on is not promised.
  std::size_t lo = 0;
  std::size_t hi = s.m_Times.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (s.m_Times[mid] < time) {
      lo = mid + 1;
    } else if (time < s.m_Times[mid]) {
      hi = mid;
    } else {
      lo = mid;
      break;
    }
  }
  const std::size_t pos = lo;
  s.m_Times.insert(s.m_Times.begin() + static_cast<std::ptrdiff_t>(pos), time);
  s.m_Funcs.insert(s.m_Funcs.begin() + static_cast<std::ptrdiff_t>(pos), std::move(func));
  s.m_States.insert(s.m_States.begin() + static_cast<std::ptrdiff_t>(pos), std::move(state));
  if (pos == 0) s.m_Event.Set();
}

void CSingleTimer::Remove(const CSingleTimerState& o) {
  Schedule& s = *m_Schedule;
  // Destroyed after the lock is released (declared first), in case the removed callback or
  // state calls back into the timer as it goes.
  CSingleTimerFunc func;
  CSingleTimerState state;
  MutexLock lock(s.m_Lock);
  // A state without an equality of its own equals only itself: compare addresses alone, as the
  // pool's records always do.
  const bool identityOnly = o.m_Equals == nullptr;
  for (std::size_t i = 0; i < s.m_States.size(); ++i) {
    if (identityOnly ? s.m_States[i].Address() != o.Address() : !s.m_States[i].Equals(o)) {
      continue;
    }
    func = std::move(s.m_Funcs[i]);
    state = std::move(s.m_States[i]);
    const auto at = static_cast<std::ptrdiff_t>(i);
    s.m_Times.erase(s.m_Times.begin() + at);
    s.m_Funcs.erase(s.m_Funcs.begin() + at);
    s.m_States.erase(s.m_States.begin() + at);
    if (i == 0) s.m_Event.Set();
    return;
  }
}

std::size_t CSingleTimer::Count() const {
  MutexLock lock(m_Schedule->m_Lock);
  return m_Schedule->m_Times.size();
}

}  // namespace QuorvelCSC
