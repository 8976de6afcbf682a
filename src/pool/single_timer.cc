#include "quorvel/single_timer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/fork.h"
#include "pool/auto_reset_event.h"
#include "pool/fork_handlers.h"
#include "pool/mutex.h"
#include "pool/no_destructor.h"

namespace QuorvelCSC {
namespace {

using Millis = std::chrono::milliseconds;

// The longest single wait: the event's waits are signed 32-bit milliseconds. A head due later
// than this is waited for in steps, each step ending in a fresh pass that fires nothing.
constexpr Millis kMaxWait{std::numeric_limits<int32_t>::max()};

// Marks "no entry", "no group" and an empty slot of the hash index.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A group whose list of entries grew beyond this gives its storage back once it is empty, so that
// one state scheduled many times does not pin that much memory for whichever state reuses the
// group next.
constexpr std::size_t kKeptGroupCapacity = 8;

// Grows a vector geometrically, ahead of an insertion that must then not fail.
template <class T>
void ReserveOneMore(std::vector<T>& v, std::size_t first = 16) {
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<std::size_t>(first, v.size() * 2));
}

// Spreads the bits of a hash over the whole word: the index takes the low bits, and std::hash of
// an integer is the integer itself, of an address a multiple of the alignment.
std::size_t Mix(std::size_t h) {
  uint64_t x = h;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

}  // namespace

bool CSingleTimerState::Equals(const CSingleTimerState& other) const {
  // The same object is always equal to itself, whatever its own equality does; this also keeps
  // the timer thread from missing a head whose type compares unequal to itself. A member at the
  // start of its enclosing object shares its address, so the type must match too.
  if (m_Object == other.m_Object) return SameType(other);
  if (m_Equals == nullptr || other.m_Equals == nullptr) return false;  // also when none
  if (!SameType(other)) return false;
  return m_Equals(m_Object.get(), other.m_Object.get());
}

std::size_t CSingleTimerState::IndexHash() const {
  if (m_Equals == nullptr) return Mix(reinterpret_cast<std::uintptr_t>(m_Object.get()));
  return m_Hash == nullptr ? 0 : Mix(m_Hash(m_Object.get()));
}

namespace timer_fork {

// What the fork handlers need of a schedule. Schedules file themselves in the registry below for
// the whole of their life.
class Participant {
 public:
  virtual void LockForFork() = 0;
  virtual void UnlockInParent() = 0;
  virtual void RestartInChild() = 0;

  // Guarded by the registry's lock.
  Participant* m_Prev = nullptr;
  Participant* m_Next = nullptr;

 protected:
  ~Participant() = default;
};

// The schedules alive in the process, so that a fork() finds every schedule lock in a known
// state. Before the fork the forking thread takes the registry's lock and then every schedule
// lock (the pool's handler, registered later, runs before this one: its locks come first, as
// everywhere); after it the parent releases them all, and the child, where the timer threads are
// missing, also starts every schedule's event afresh.
class Registry {
 public:
  static Registry& Get() {
    static NoDestructor<Registry> registry;
    return *registry;
  }

  // Created, and its handlers registered, before two threads can use it: while the library is
  // loaded (see RegisterTimerForkHandlers).
  Registry() { platform::AtFork(&Prepare, &InParent, &InChild); }

  void Insert(Participant* s) {
    MutexLock lock(m_Lock);
    s->m_Next = m_First;
    if (m_First != nullptr) m_First->m_Prev = s;
    m_First = s;
  }
  void Erase(Participant* s) {
    MutexLock lock(m_Lock);
    if (s->m_Prev != nullptr) s->m_Prev->m_Next = s->m_Next;
    if (s->m_Next != nullptr) s->m_Next->m_Prev = s->m_Prev;
    if (m_First == s) m_First = s->m_Next;
  }

 private:
  static void Prepare() NO_THREAD_SAFETY_ANALYSIS {
    Registry& r = Get();
    r.m_Lock.Lock();
    for (Participant* s = r.m_First; s != nullptr; s = s->m_Next) s->LockForFork();
  }
  static void InParent() NO_THREAD_SAFETY_ANALYSIS {
    Registry& r = Get();
    for (Participant* s = r.m_First; s != nullptr; s = s->m_Next) s->UnlockInParent();
    r.m_Lock.Unlock();
  }
  static void InChild() NO_THREAD_SAFETY_ANALYSIS {
    Registry& r = Get();
    for (Participant* s = r.m_First; s != nullptr; s = s->m_Next) s->RestartInChild();
    r.m_Lock.Unlock();
  }

  Mutex m_Lock;
  Participant* m_First GUARDED_BY(m_Lock) = nullptr;
};

// For an application that uses timers without the pool.
[[maybe_unused]] const bool g_Registered = (Registry::Get(), true);

}  // namespace timer_fork

void RegisterTimerForkHandlers() { timer_fork::Registry::Get(); }

// The schedule is an indexed binary min-heap of entries ordered by (due time, order of adding),
// plus an index from state to the entries of that state. Equal states form a group; each group
// keeps its entries in a min-heap of its own by the same order, so the entry that Remove cancels,
// the group's earliest, is its top. The head of the schedule is the earliest of its own group
// too, so firing also takes a group's top. Groups are found through an open-addressing hash table
// (linear probing) of group numbers, or, for unhashed states, through a plain list.
//
// Entries and groups live in slabs and are reused through free lists, and every vector keeps its
// capacity, so a schedule that stays within its earlier size allocates nothing.
// Hidden from a shared build's interface, which a nested class of an exported one would be in.
struct QUORVEL_LOCAL CSingleTimer::Schedule final : timer_fork::Participant {
  struct Entry {
    CSingleTimerFunc m_Func;
    CSingleTimerState m_State;
    TimePoint m_Due{};
    uint64_t m_Seq = 0;
    uint32_t m_HeapPos = kNone;  // position in m_Heap; the next free entry while free
    uint32_t m_Group = kNone;
  };
  // Heap elements carry their key, so that sifting compares without touching the entries.
  struct HeapItem {
    TimePoint m_Due;
    uint64_t m_Seq;
    uint32_t m_Entry;
  };
  struct Group {
    std::size_t m_Hash = 0;
    std::vector<uint32_t> m_Entries;  // a min-heap of entries by (due, seq)
    uint32_t m_NextFree = kNone;
    uint32_t m_ListPos = kNone;  // position in m_Unhashed, for unhashed states
  };

  // The schedule lock. It guards everything below up to m_Event and is held only for work on the
  // schedule: never while the thread waits, never while a callback runs.
  mutable Mutex m_Lock;
  std::vector<Entry> m_Entries GUARDED_BY(m_Lock);
  uint32_t m_FreeEntry GUARDED_BY(m_Lock) = kNone;
  std::vector<HeapItem> m_Heap GUARDED_BY(m_Lock);
  std::vector<Group> m_Groups GUARDED_BY(m_Lock);
  uint32_t m_FreeGroup GUARDED_BY(m_Lock) = kNone;
  // Slots hold group numbers or kNone; the size is a power of two, at most half full.
  std::vector<uint32_t> m_Table GUARDED_BY(m_Lock);
  std::size_t m_TableUsed GUARDED_BY(m_Lock) = 0;
  std::vector<uint32_t> m_Unhashed GUARDED_BY(m_Lock);
  uint64_t m_NextSeq GUARDED_BY(m_Lock) = 0;
  // The due time that the thread is waiting for (max when it waits without limit), or min while
  // it is not waiting and will read the head afresh before it does. A new head wakes the thread
  // only when it is due before this; a head that is removed never needs to wake it, since the
  // thread then wakes early, fires nothing and waits again.
  TimePoint m_ThreadWaitsFor GUARDED_BY(m_Lock) = TimePoint::min();

  // The fork generation (platform/fork.h) of the process whose thread serves this schedule. In
  // the child of a fork() it names the parent: the child has no thread for the schedule until
  // an Add starts one.
  uint32_t m_ThreadGeneration GUARDED_BY(m_Lock) = platform::ForkGeneration();

  // Signalled when a new head is due before the thread's wait would end.
  AutoResetEvent m_Event;
  std::atomic<bool> m_Running{true};

  Schedule();
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Around a fork(), called by the registry's handlers.
  void LockForFork() override NO_THREAD_SAFETY_ANALYSIS { m_Lock.Lock(); }
  void UnlockInParent() override NO_THREAD_SAFETY_ANALYSIS { m_Lock.Unlock(); }
  void RestartInChild() override NO_THREAD_SAFETY_ANALYSIS {
    // A timer thread may have been waiting on the event, or holding its mutex, at the fork.
    m_Event.RestartAfterFork();
    // No thread waits here now; the one that an Add starts reads the schedule afresh.
    m_ThreadWaitsFor = TimePoint::min();
    m_Lock.Unlock();
  }

  static bool Before(const HeapItem& a, const HeapItem& b) {
    return a.m_Due < b.m_Due || (a.m_Due == b.m_Due && a.m_Seq < b.m_Seq);
  }
  // The order of a group's heap, as std::push_heap expects it (a max-heap of "later").
  auto GroupOrder() REQUIRES(m_Lock) {
    return [this](uint32_t a, uint32_t b) NO_THREAD_SAFETY_ANALYSIS {
      const Entry& x = m_Entries[a];
      const Entry& y = m_Entries[b];
      return x.m_Due > y.m_Due || (x.m_Due == y.m_Due && x.m_Seq > y.m_Seq);
    };
  }

  void ThreadFunc();
  // Ends the thread's loop and drops the scheduled entries.
  void Stop();

  const CSingleTimerState& GroupState(uint32_t g) const REQUIRES(m_Lock) {
    return m_Entries[m_Groups[g].m_Entries.front()].m_State;
  }
  std::size_t Home(std::size_t hash) const REQUIRES(m_Lock) { return hash & (m_Table.size() - 1); }
  // The group of states equal to `o`, or kNone. May raise what the state's equality raises.
  uint32_t FindGroup(const CSingleTimerState& o, std::size_t hash) const REQUIRES(m_Lock);
  // Makes sure that a new group can be filed without allocating; may raise std::bad_alloc.
  void PrepareNewGroup(bool unhashed) REQUIRES(m_Lock);
  uint32_t NewGroup(std::size_t hash, bool unhashed) noexcept REQUIRES(m_Lock);
  void DropGroup(uint32_t g) noexcept REQUIRES(m_Lock);

  // Field by field: a whole-struct copy makes the compiler reload the item, just stored field by
  // field, with one wide load that cannot be forwarded from those stores, and stall.
  void PlaceInHeap(std::size_t pos, const HeapItem& item) noexcept REQUIRES(m_Lock) {
    HeapItem& slot = m_Heap[pos];
    slot.m_Due = item.m_Due;
    slot.m_Seq = item.m_Seq;
    slot.m_Entry = item.m_Entry;
    m_Entries[item.m_Entry].m_HeapPos = static_cast<uint32_t>(pos);
  }
  // Put `item` into the hole at `pos` and move it up or down to its place.
  void SiftUp(std::size_t pos, HeapItem item) noexcept REQUIRES(m_Lock) {
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!Before(item, m_Heap[parent])) break;
      PlaceInHeap(pos, m_Heap[parent]);
      pos = parent;
    }
    PlaceInHeap(pos, item);
  }

  void SiftDown(std::size_t pos, HeapItem item) noexcept REQUIRES(m_Lock) {
    const std::size_t n = m_Heap.size();
    for (;;) {
      std::size_t child = 2 * pos + 1;
      if (child >= n) break;
      if (child + 1 < n && Before(m_Heap[child + 1], m_Heap[child])) ++child;
      if (!Before(m_Heap[child], item)) break;
      PlaceInHeap(pos, m_Heap[child]);
      pos = child;
    }
    PlaceInHeap(pos, item);
  }

  // Takes entry `e`, the top of its group, out of the schedule and hands over its callback and
  // state, for the caller to use or destroy outside the lock.
  void TakeOut(uint32_t e, CSingleTimerFunc& func, CSingleTimerState& state) noexcept
      REQUIRES(m_Lock);
};

CSingleTimer::Schedule::Schedule() { timer_fork::Registry::Get().Insert(this); }

CSingleTimer::Schedule::~Schedule() { timer_fork::Registry::Get().Erase(this); }

uint32_t CSingleTimer::Schedule::FindGroup(const CSingleTimerState& o, std::size_t hash) const {
  if (o.Unhashed()) {
    for (const uint32_t g : m_Unhashed) {
      if (GroupState(g).Equals(o)) return g;
    }
    return kNone;
  }
  if (m_Table.empty()) return kNone;
  for (std::size_t i = Home(hash);; i = (i + 1) & (m_Table.size() - 1)) {
    const uint32_t g = m_Table[i];
    if (g == kNone) return kNone;
    if (m_Groups[g].m_Hash == hash && GroupState(g).Equals(o)) return g;
  }
}

void CSingleTimer::Schedule::PrepareNewGroup(bool unhashed) {
  if (m_FreeGroup == kNone) {
    ReserveOneMore(m_Groups);
    m_Groups.emplace_back();
    m_Groups.back().m_NextFree = kNone;
    m_FreeGroup = static_cast<uint32_t>(m_Groups.size() - 1);
  }
  ReserveOneMore(m_Groups[m_FreeGroup].m_Entries, 1);
  if (unhashed) {
    ReserveOneMore(m_Unhashed);
    return;
  }
  if ((m_TableUsed + 1) * 2 <= m_Table.size()) return;
  // Double the table and file every group again under its stored hash.
  std::vector<uint32_t> table(std::max<std::size_t>(16, m_Table.size() * 2), kNone);
  const std::size_t mask = table.size() - 1;
  for (const uint32_t g : m_Table) {
    if (g == kNone) continue;
    std::size_t i = m_Groups[g].m_Hash & mask;
    while (table[i] != kNone) i = (i + 1) & mask;
    table[i] = g;
  }
  m_Table.swap(table);
}

uint32_t CSingleTimer::Schedule::NewGroup(std::size_t hash, bool unhashed) noexcept {
  const uint32_t g = m_FreeGroup;
  Group& group = m_Groups[g];
  m_FreeGroup = group.m_NextFree;
  group.m_Hash = hash;
  if (unhashed) {
    group.m_ListPos = static_cast<uint32_t>(m_Unhashed.size());
    m_Unhashed.push_back(g);
  } else {
    std::size_t i = Home(hash);
    while (m_Table[i] != kNone) i = (i + 1) & (m_Table.size() - 1);
    m_Table[i] = g;
    ++m_TableUsed;
  }
  return g;
}

void CSingleTimer::Schedule::DropGroup(uint32_t g) noexcept {
  Group& group = m_Groups[g];
  if (group.m_ListPos != kNone) {
    const uint32_t last = m_Unhashed.back();
    m_Unhashed[group.m_ListPos] = last;
    m_Groups[last].m_ListPos = group.m_ListPos;
    m_Unhashed.pop_back();
    group.m_ListPos = kNone;
  } else {
    const std::size_t mask = m_Table.size() - 1;
    std::size_t i = Home(group.m_Hash);
    while (m_Table[i] != g) i = (i + 1) & mask;
    // Backward-shift deletion: move up every later group of the run that may stand in the hole,
    // so that no search stops early at it.
    for (std::size_t j = (i + 1) & mask; m_Table[j] != kNone; j = (j + 1) & mask) {
      const std::size_t home = Home(m_Groups[m_Table[j]].m_Hash);
      // The group at j may move to i when its home does not lie cyclically in (i, j].
      const bool homeInGap = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (homeInGap) continue;
      m_Table[i] = m_Table[j];
      i = j;
    }
    m_Table[i] = kNone;
    --m_TableUsed;
  }
  if (group.m_Entries.capacity() > kKeptGroupCapacity) {
    std::vector<uint32_t>().swap(group.m_Entries);
  }
  group.m_NextFree = m_FreeGroup;
  m_FreeGroup = g;
}

void CSingleTimer::Schedule::TakeOut(uint32_t e, CSingleTimerFunc& func,
                                     CSingleTimerState& state) noexcept {
  Entry& entry = m_Entries[e];

  // Out of the time heap: the last element fills the hole and moves whichever way it must.
  const std::size_t pos = entry.m_HeapPos;
  const HeapItem last = m_Heap.back();
  m_Heap.pop_back();
  if (pos < m_Heap.size()) {
    if (pos > 0 && Before(last, m_Heap[(pos - 1) / 2])) {
      SiftUp(pos, last);
    } else {
      SiftDown(pos, last);
    }
  }

  // Out of its group, whose top it is; the group goes when it has no entry left.
  const uint32_t g = entry.m_Group;
  std::vector<uint32_t>& members = m_Groups[g].m_Entries;
  std::pop_heap(members.begin(), members.end(), GroupOrder());
  members.pop_back();
  if (members.empty()) DropGroup(g);

  func = std::move(entry.m_Func);
  entry.m_Func = nullptr;
  state = std::move(entry.m_State);
  entry.m_State = nullptr;
  entry.m_Group = kNone;
  entry.m_HeapPos = m_FreeEntry;
  m_FreeEntry = e;
}

void CSingleTimer::Schedule::ThreadFunc() {
  while (m_Running.load()) {
    // Read the head under the lock.
    std::optional<TimePoint> due;
    {
      MutexLock lock(m_Lock);
      if (!m_Heap.empty()) due = m_Heap.front().m_Due;
      m_ThreadWaitsFor = due ? *due : TimePoint::max();
    }

    // Wait for the head, or for an earlier one, unless it is due already: a wait of 0 still
    // costs a trip through the event and the scheduler, for every entry of a burst. The wait is
    // rounded up to whole milliseconds so that an entry never fires before its time.
    TimePoint now = Clock::now();
    if (!due) {
      m_Event.Wait();
      continue;
    }
    if (*due > now) {
      const Millis wait = std::chrono::ceil<Millis>(*due - now);
      // A head due later than one wait can reach is waited for in steps, each step ending in a
      // fresh pass that fires nothing.
      if (wait > kMaxWait) {
        m_Event.WaitFor(kMaxWait);
        continue;
      }
      if (m_Event.WaitFor(wait)) continue;
      now = Clock::now();
    }

    // Fire every entry that is due, one at a time and in order, before waiting again. Each is
    // taken out under the lock and called with no lock held; the schedule is read afresh for
    // the next, so that a Remove made meanwhile (by a callback, say) still cancels a later
    // entry of the burst. The clock is read again only when the head seems not yet due. The
    // head need not be the entry waited for: another thread may have changed it, and it fires
    // exactly when it is due, which the comparison with the clock decides.
    for (;;) {
      CSingleTimerFunc func;
      CSingleTimerState state;
      {
        MutexLock lock(m_Lock);
        // Until the thread reads the head again, no Add needs to wake it.
        m_ThreadWaitsFor = TimePoint::min();
        if (!m_Running.load() || m_Heap.empty()) break;
        if (m_Heap.front().m_Due > now) {
          now = Clock::now();
          if (m_Heap.front().m_Due > now) break;
        }
        TakeOut(m_Heap.front().m_Entry, func, state);
      }
      // A failure of the callback ends neither the thread nor the process; there is nobody on
      // this thread to hand it to. The callback and state taken out are destroyed here too,
      // outside the lock, in case they call back into the timer as they go.
      if (func) {
        try {
          func(state);
        } catch (...) {
        }
      }
    }
  }
}

void CSingleTimer::Schedule::Stop() {
  std::vector<Entry> entries;
  {
    MutexLock lock(m_Lock);
    m_Running.store(false);
    entries.swap(m_Entries);
    m_FreeEntry = kNone;
    m_Heap.clear();
    m_Groups.clear();
    m_FreeGroup = kNone;
    m_Table.clear();
    m_TableUsed = 0;
    m_Unhashed.clear();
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
  bool inherited;
  {
    MutexLock lock(m_Schedule->m_Lock);
    inherited = m_Schedule->m_ThreadGeneration != platform::ForkGeneration();
  }
  if (inherited) {
    // A copy made by fork() whose child never started a thread of its own: the handle names a
    // thread of the parent, which cannot be joined or detached here. It is abandoned; so is
    // the thread's share of the schedule.
    new (&m_Thread) std::thread();
  } else if (m_Thread.get_id() == std::this_thread::get_id()) {
    // Destroyed by one of its own callbacks: the thread holds its own share of the schedule and
    // leaves its loop when the callback returns.
    m_Thread.detach();
  } else {
    m_Thread.join();
  }
}

void CSingleTimer::Add(CSingleTimerFunc func, CSingleTimerState state, TimePoint time) {
  Schedule& s = *m_Schedule;
  const bool unhashed = state.Unhashed();
  const std::size_t hash = state.IndexHash();
  const uint32_t generation = platform::ForkGeneration();
  MutexLock lock(s.m_Lock);

  // Everything that can fail comes first: the search (through the state's own equality), every
  // allocation, and in the child of a fork() the thread that the child does not have yet. Past
  // that point the schedule changes as a whole or not at all.
  if (s.m_ThreadGeneration != generation) {
    // The handle of the parent's thread is abandoned: there is nothing to join in this process.
    // The new thread waits for the lock and then reads the schedule afresh, entries inherited
    // from the parent included.
    std::thread thread([schedule = m_Schedule] { schedule->ThreadFunc(); });
    new (&m_Thread) std::thread(std::move(thread));
    s.m_ThreadGeneration = generation;
  }
  uint32_t g = s.FindGroup(state, hash);
  if (g == kNone) {
    s.PrepareNewGroup(unhashed);
  } else {
    ReserveOneMore(s.m_Groups[g].m_Entries, 1);
  }
  if (s.m_FreeEntry == kNone) {
    // Entry numbers are 32-bit, kNone included.
    if (s.m_Entries.size() >= kNone - 1) throw std::length_error("timer schedule is full");
    ReserveOneMore(s.m_Entries);
    s.m_Entries.emplace_back();
    s.m_Entries.back().m_HeapPos = kNone;
    s.m_FreeEntry = static_cast<uint32_t>(s.m_Entries.size() - 1);
  }
  ReserveOneMore(s.m_Heap);

  const uint32_t e = s.m_FreeEntry;
  Schedule::Entry& entry = s.m_Entries[e];
  s.m_FreeEntry = entry.m_HeapPos;
  entry.m_Func = std::move(func);
  entry.m_State = std::move(state);
  entry.m_Due = time;
  entry.m_Seq = s.m_NextSeq++;
  if (g == kNone) g = s.NewGroup(hash, unhashed);
  entry.m_Group = g;
  std::vector<uint32_t>& members = s.m_Groups[g].m_Entries;
  members.push_back(e);
  std::push_heap(members.begin(), members.end(), s.GroupOrder());

  s.m_Heap.emplace_back();
  s.SiftUp(s.m_Heap.size() - 1, {time, entry.m_Seq, e});
  if (s.m_Heap.front().m_Entry == e && time < s.m_ThreadWaitsFor) {
    // Until the thread has read the new head, no further signal is needed.
    s.m_ThreadWaitsFor = TimePoint::min();
    s.m_Event.Set();
  }
}

void CSingleTimer::Remove(const CSingleTimerState& o) {
  Schedule& s = *m_Schedule;
  const std::size_t hash = o.IndexHash();
  // Destroyed after the lock is released (declared first), in case the removed callback or
  // state calls back into the timer as it goes.
  CSingleTimerFunc func;
  CSingleTimerState state;
  MutexLock lock(s.m_Lock);
  const uint32_t g = s.FindGroup(o, hash);
  if (g == kNone) return;
  s.TakeOut(s.m_Groups[g].m_Entries.front(), func, state);
}

std::size_t CSingleTimer::Count() const {
  MutexLock lock(m_Schedule->m_Lock);
  return m_Schedule->m_Heap.size();
}

}  // namespace QuorvelCSC
