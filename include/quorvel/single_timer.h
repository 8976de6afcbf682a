// CSingleTimer calls one-shot callbacks at given points in time. One instance keeps a schedule of
// entries, each a due time, a callback and a state object, and serves all of them with one
// background thread of its own: the thread sleeps until the entry due first is due, takes it out
// of the schedule and calls its callback with its state. The library's connection pool expires
// its idle connections on one; applications may create their own.
//
// Due times are points on the monotonic clock (CSingleTimer::Clock), so neither daylight-saving
// changes nor a reset of the system clock move an entry.
//
// Add and Remove cost O(log n) in the entries scheduled. The timer reuses the storage of entries
// that have left: once its schedule has been as large as it now is, Add allocates nothing beyond
// what the callback itself needs (a function pointer or a small lambda needs nothing), unless one
// state stands in more than 8 entries.
//
// When entries are due, the thread fires all of them, in order, before it waits again, so a burst
// of entries due together costs one wake-up, not one per entry.
//
// Thread safety: Add, Remove and Count may be called from any thread, also from within a
// callback; they lock internally. Callbacks run on the timer thread, one at a time, with no lock
// of the timer held.
//
// fork(): the timer's lock is taken around a fork, so the child finds it free. The child has no
// timer thread: its copy of the timer keeps the schedule as it was at the fork (the parent's
// copy goes on firing the parent's), fires nothing until the child's first Add on it starts a
// thread of its own, and from then on serves the whole schedule in the child. A callback must
// not fork (the child would go on in that callback, on the parent's timer thread's copy).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <typeinfo>

#include "quorvel/export.h"

namespace QuorvelCSC {

// The state of a timer entry: a shared reference to any object, or none. The callback receives
// the very object that was scheduled with it.
//
// Two states are equal when they refer to the same object (the same address scheduled as the same
// type), or when both refer to objects of one type that has an equality of its own (operator==)
// and that equality says so. Objects of a type without an equality are equal only to themselves.
// All states of none are equal to each other.
//
// The timer files entries by state in a hash index, so that Remove does not search the whole
// schedule. States compared by identity hash their address. A type with an equality of its own
// hashes through std::hash<T>; that equality must be an equivalence, and the hash must agree with
// it (equal objects, equal hashes). A type with an equality but no std::hash still works: its
// entries are compared one by one, so Remove of such a state costs time in proportion to the
// number of distinct such states scheduled; specialize std::hash for it to avoid that.
// The timer compares states with its lock held, so an equality must not call back into the timer;
// it hashes them before taking the lock.
class QUORVEL_EXPORT CSingleTimerState {
 public:
  // A state of none: no object.
  CSingleTimerState() noexcept = default;
  CSingleTimerState(std::nullptr_t) noexcept {}  // NOLINT: none converts implicitly

  // A state holding `object`; a null pointer of any type is none.
  template <class T>
  CSingleTimerState(std::shared_ptr<T> object) noexcept  // NOLINT: any object converts implicitly
      : m_Object(std::const_pointer_cast<std::remove_cv_t<T>>(std::move(object))) {
    using U = std::remove_cv_t<T>;
    // A null pointer of any type is none: it has neither a type nor a value to compare.
    if (!m_Object) return;
    m_Type = &typeid(U);
    if constexpr (std::equality_comparable<U>) {
      m_Equals = &EqualsAs<U>;
      if constexpr (Hashable<U>) m_Hash = &HashAs<U>;
    }
  }

  // The object when it was scheduled as a T (the same T, not a base or derived class of it);
  // otherwise none.
  template <class T>
  std::shared_ptr<T> Get() const noexcept {
    if (!m_Object || *m_Type != typeid(std::remove_cv_t<T>)) return nullptr;
    return std::static_pointer_cast<T>(m_Object);
  }

  // The address of the object, or null for none.
  const void* Address() const noexcept { return m_Object.get(); }
  // True unless the state is none.
  explicit operator bool() const noexcept { return m_Object != nullptr; }

  // Equality as described above. May raise whatever the object's own equality raises.
  bool Equals(const CSingleTimerState& other) const;
  // a.Equals(b).
  friend bool operator==(const CSingleTimerState& a, const CSingleTimerState& b) {
    return a.Equals(b);
  }

 private:
  friend class CSingleTimer;

  template <class T>
  static constexpr bool Hashable = requires(const T& v) {
    { std::hash<T>{}(v) } -> std::convertible_to<std::size_t>;
  };

  template <class T>
  static bool EqualsAs(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  }
  template <class T>
  static std::size_t HashAs(const void* v) {
    return std::hash<T>{}(*static_cast<const T*>(v));
  }

  bool SameType(const CSingleTimerState& other) const noexcept {
    return m_Type == other.m_Type || (m_Type && other.m_Type && *m_Type == *other.m_Type);
  }
  // True when the state has an equality of its own but no hash, so the timer cannot index it.
  bool Unhashed() const noexcept { return m_Equals != nullptr && m_Hash == nullptr; }
  // The hash that the timer files the state under; equal states give equal hashes. Unused for an
  // unhashed state. May raise whatever the object's own hash raises.
  QUORVEL_LOCAL std::size_t IndexHash() const;

  std::shared_ptr<void> m_Object;
  const std::type_info* m_Type = nullptr;
  bool (*m_Equals)(const void*, const void*) = nullptr;
  std::size_t (*m_Hash)(const void*) = nullptr;
};

// A timer callback. It is called on the timer thread with the entry's state; whatever it raises
// is caught and dropped, and the timer goes on serving its schedule.
using CSingleTimerFunc = std::function<void(const CSingleTimerState& state)>;

// A schedule of one-shot callbacks served by one thread of its own (see the top of this header).
class QUORVEL_EXPORT CSingleTimer {
 public:
  using Clock = std::chrono::steady_clock;  // the clock due times are read on
  using TimePoint = Clock::time_point;      // a due time

  // Starts the timer thread; returns at once.
  CSingleTimer();
  // Stops the timer thread and drops the entries still scheduled. A callback under way on
  // another thread is waited for; destroying the timer from within one of its own callbacks is
  // allowed (the thread then ends as soon as that callback returns).
  // REQUIRES: no callback of this timer waits for the thread that destroys it.
  ~CSingleTimer();
  // Not copyable: the timer is its thread and its schedule.
  CSingleTimer(const CSingleTimer&) = delete;
  CSingleTimer& operator=(const CSingleTimer&) = delete;

  // Schedules a call of `func` with `state` at `time`. An empty `func` is allowed: the entry is
  // taken out at its time and nothing is called. A time already past is due at once. Entries due
  // at the same time fire in the order they were added. Costs O(log n) in the entries scheduled.
  // May raise what the state's own hash or equality raises, std::bad_alloc, and in the child of
  // a fork std::system_error when no thread can be started; the schedule is then unchanged.
  void Add(CSingleTimerFunc func, CSingleTimerState state, TimePoint time);

  // Cancels the scheduled entry whose state equals `o` and that is due first (of several due at
  // the same time, the one added first); changes nothing when there is none. An entry whose
  // callback the timer thread has already taken out is not found, and its callback may still be
  // running or about to run. Costs O(log n), except for unhashed states (see CSingleTimerState).
  void Remove(const CSingleTimerState& o);

  // The number of entries scheduled.
  std::size_t Count() const;

 private:
  struct Schedule;

  // Shared with the timer thread, so that the thread can outlive the timer that it belongs to
  // when a callback destroys that timer.
  std::shared_ptr<Schedule> m_Schedule;
  std::thread m_Thread;
};

}  // namespace QuorvelCSC
