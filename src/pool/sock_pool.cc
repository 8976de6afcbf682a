#include "pool/sock_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/fork.h"
#include "platform/socket.h"
#include "pool/fork_handlers.h"
#include "pool/mutex.h"
#include "pool/pool_events.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"

namespace QuorvelCSC {
namespace {

// Pool keys are short ("server:" and a port), and every release and take hashes and compares
// one, so both work on whole words and never build a string.
std::size_t HashKey(std::u16string_view key) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t size = key.size() * sizeof(char16_t);
  const auto word = [](const unsigned char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ size;
  const auto step = [&h](uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  };
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) step(word(p + at));
  if (at < size) {
    if (size >= 8) {
      // The last word, overlapping the one before: one load, not a copy byte by byte.
      step(word(p + size - 8));
    } else {
      uint64_t w = 0;
      std::memcpy(&w, p, size);
      step(w);
    }
  }
  h ^= h >> 32;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

// The idle records of one key. A record's m_IdleSlot is its position in m_Idle.
struct KeyEntry {
  std::u16string m_Key;
  std::size_t m_Hash = 0;
  std::vector<std::shared_ptr<CSockPoolItem>> m_Idle;
};

// Keys by exact text: an open-addressing table (linear probing, at most half full, a power of two
// in size) of entries that stay where they are in memory. Keys leave only all together, through
// Sweep, so no deletion has to repair a probe run.
class KeyTable {
 public:
  KeyEntry* Find(std::u16string_view key, std::size_t hash) const noexcept {
    if (m_Slots.empty()) return nullptr;
    const std::size_t mask = m_Slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      KeyEntry* e = m_Slots[i].get();
      if (e == nullptr) return nullptr;
      if (e->m_Hash == hash && e->m_Key.size() == key.size() &&
          std::memcmp(e->m_Key.data(), key.data(), key.size() * sizeof(char16_t)) == 0) {
        return e;
      }
    }
  }

  // REQUIRES: `key` is not filed. Changes nothing when it raises (out of memory).
  KeyEntry& Insert(std::u16string_view key, std::size_t hash) {
    auto entry = std::make_unique<KeyEntry>();
    entry->m_Key.assign(key);
    entry->m_Hash = hash;
    if ((m_Used + 1) * 2 > m_Slots.size()) Rebuild(std::max<std::size_t>(16, m_Slots.size() * 2));
    KeyEntry& e = *entry;
    Place(m_Slots, std::move(entry));
    ++m_Used;
    return e;
  }

  std::size_t Size() const noexcept { return m_Used; }

  template <class F>
  void ForEachKey(F f) const {
    for (const auto& e : m_Slots) {
      if (e != nullptr) f(*e);
    }
  }

  // Calls `f` with every idle record. Allocates nothing.
  template <class F>
  void ForEachIdle(F f) const noexcept {
    for (const auto& e : m_Slots) {
      if (e == nullptr) continue;
      for (const auto& item : e->m_Idle) f(*item);
    }
  }

  // Drops every key without idle records, and sizes the table for the keys left, so that a burst
  // of keys does not keep its table for good. Gives up, changing nothing, when there is no memory
  // for the new table: the keys then go at a later sweep.
  void SweepEmpty() noexcept {
    const auto keep = [](const std::unique_ptr<KeyEntry>& e) {
      return e != nullptr && !e->m_Idle.empty();
    };
    const auto kept = static_cast<std::size_t>(std::count_if(m_Slots.begin(), m_Slots.end(), keep));
    std::size_t size = 16;
    while (size < (kept + 1) * 2) size *= 2;
    std::vector<std::unique_ptr<KeyEntry>> slots;
    try {
      slots.resize(size);
    } catch (...) {
      return;
    }
    m_Used = 0;
    for (auto& e : m_Slots) {
      if (keep(e)) {
        Place(slots, std::move(e));
        ++m_Used;
      }
    }
    m_Slots.swap(slots);
  }

 private:
  static void Place(std::vector<std::unique_ptr<KeyEntry>>& slots,
                    std::unique_ptr<KeyEntry> e) noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = e->m_Hash & mask;
    while (slots[i] != nullptr) i = (i + 1) & mask;
    slots[i] = std::move(e);
  }

  void Rebuild(std::size_t size) {
    std::vector<std::unique_ptr<KeyEntry>> slots(size);
    for (auto& e : m_Slots) {
      if (e != nullptr) Place(slots, std::move(e));
    }
    m_Slots.swap(slots);
  }

  std::vector<std::unique_ptr<KeyEntry>> m_Slots;
  std::size_t m_Used = 0;
};

// Keys whose idle list has emptied are kept, with their list's storage, so that the next release
// under them allocates nothing. They are swept out once they outnumber both this and the keys
// that have idle records, so that a process that talks to ever new servers does not collect keys
// without bound (a kept key costs about 100 bytes); sweeping then costs a constant per emptied
// key. A process that keeps coming back to up to this many servers never loses their keys.
constexpr std::size_t kKeptEmptyKeys = 1024;

}  // namespace

struct CSockPool::State {
  // The pool lock. Held for the whole of each operation; the timer's schedule lock is taken
  // inside it (by Add and Remove) and never the other way round, since the timer thread calls
  // TimerFunc with no lock of its own held.
  Mutex m_Lock;
  // A key with an empty list has no idle record: to callers it is absent.
  KeyTable m_Pool GUARDED_BY(m_Lock);
  std::size_t m_EmptyKeys GUARDED_BY(m_Lock) = 0;
  // Replaced, not reused, in the child of a fork(): the child has no thread for the parent's.
  std::unique_ptr<CSingleTimer> m_Timer GUARDED_BY(m_Lock) = std::make_unique<CSingleTimer>();
  // The fork generation (platform/fork.h) of the process that the records and the timer belong
  // to. In the child of a fork() it names the parent until the child's first use of the pool.
  uint32_t m_Generation GUARDED_BY(m_Lock) = platform::ForkGeneration();
  // True from a fork() to the child's first use of the pool: the idle records' descriptors are
  // closed in this process, and their numbers are not theirs any more.
  bool m_IdleClosed GUARDED_BY(m_Lock) = false;

  // Call first thing under the lock in every operation: in the child of a fork(), the first use
  // drops whatever the pool held in the parent (the child's copies of the idle descriptors were
  // closed at the fork) and starts a timer of the child's own.
  void Enter() REQUIRES(m_Lock) {
    const uint32_t generation = platform::ForkGeneration();
    if (m_Generation == generation) return;
    // The new timer first: it is all that can fail, and then nothing has changed.
    auto timer = std::make_unique<CSingleTimer>();
    // The parent's records are dropped without a word to the server: their connections are the
    // parent's. Their expiries go with the parent's timer, whose thread is not in this process.
    m_Pool = KeyTable();
    m_EmptyKeys = 0;
    m_IdleClosed = false;
    m_Timer = std::move(timer);
    m_Generation = generation;
  }

  // Takes `item` out of its key's idle list; false when it is not idle there. Its expiry stays
  // scheduled: the caller cancels it or is that expiry.
  bool TakeIdle(CSockPoolItem& item, std::size_t hash) REQUIRES(m_Lock) {
    const std::size_t at = item.m_IdleSlot.load(std::memory_order_relaxed);
    if (at == CSockPoolItem::kInUse) return false;
    KeyEntry* const key = m_Pool.Find(item.m_Con, hash);
    if (key == nullptr || at >= key->m_Idle.size() || key->m_Idle[at].get() != &item) return false;
    std::vector<std::shared_ptr<CSockPoolItem>>& idle = key->m_Idle;
    if (at + 1 != idle.size()) {
      idle[at] = std::move(idle.back());
      idle[at]->m_IdleSlot.store(at, std::memory_order_relaxed);
    }
    idle.pop_back();
    item.m_IdleSlot.store(CSockPoolItem::kInUse, std::memory_order_relaxed);
    if (idle.empty()) KeyEmptied();
    return true;
  }

  // Call when the list of a key has just become empty. Invalidates every KeyEntry pointer.
  void KeyEmptied() REQUIRES(m_Lock) {
    ++m_EmptyKeys;
    if (m_EmptyKeys <= std::max(kKeptEmptyKeys, m_Pool.Size() - m_EmptyKeys)) return;
    m_Pool.SweepEmpty();
    m_EmptyKeys = 0;
  }

  // The pool, created on first use (safe when first uses race) and never destroyed: the timer
  // thread may be waiting, or running TimerFunc, when the process exits. Creation is under a
  // lock of its own rather than a function-local static's guard, so that the fork handlers can
  // hold it across a fork: a child must not find the creation half done by a thread it lacks.
  static inline std::atomic<State*> s_Instance{nullptr};
  static inline Mutex s_Creating;

  static State& Get() {
    if (State* p = s_Instance.load(std::memory_order_acquire)) return *p;
    MutexLock lock(s_Creating);
    State* p = s_Instance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new State;
      s_Instance.store(p, std::memory_order_release);
    }
    return *p;
  }

  // Around a fork(): the creation lock and the pool lock are held across it, so neither
  // process finds them taken by a thread that the child does not have. In the child, every idle
  // connection is the parent's: its descriptor is closed there and then (close() is safe in a
  // child and leaves the parent's connection as it is; nothing is sent and nothing is shut
  // down), so that the child neither hands the parent's stream to a session nor keeps the
  // connection open after the parent has closed it. The records themselves go at the child's
  // first use of the pool (Enter).
  // The listener's lock is a leaf, taken last and given back first.
  static void Prepare() NO_THREAD_SAFETY_ANALYSIS {
    s_Creating.Lock();
    if (State* p = s_Instance.load(std::memory_order_relaxed)) p->m_Lock.Lock();
    PoolListenerLock().Lock();
  }
  static void InParent() NO_THREAD_SAFETY_ANALYSIS {
    PoolListenerLock().Unlock();
    if (State* p = s_Instance.load(std::memory_order_relaxed)) p->m_Lock.Unlock();
    s_Creating.Unlock();
  }
  static void InChild() NO_THREAD_SAFETY_ANALYSIS {
    PoolListenerLock().Unlock();
    if (State* p = s_Instance.load(std::memory_order_relaxed)) {
      // A parent that never used the pool after its own fork holds its parent's records, whose
      // descriptors it closed then: their numbers may name other descriptors by now.
      if (!p->m_IdleClosed) {
        p->m_Pool.ForEachIdle(
            [](const CSockPoolItem& item) { platform::closesocket(item.m_Sock); });
        p->m_IdleClosed = true;
      }
      p->m_Lock.Unlock();
    }
    s_Creating.Unlock();
  }

  // Registered while the library is loaded, after the timers' handlers: prepare handlers run in
  // the reverse order of registration, so the pool's locks are taken before any schedule lock,
  // as on every other path.
  static const bool s_ForkHandlers;
};

const bool CSockPool::State::s_ForkHandlers = [] {
  RegisterTimerForkHandlers();
  // The listener's state now, while the process has one thread, rather than inside a handler.
  PoolListenerLock();
  platform::AtFork(&Prepare, &InParent, &InChild);
  return true;
}();

CSockPool::State& CSockPool::Pool() { return State::Get(); }

std::shared_ptr<CSockPoolItem> CSockPool::GetItem(std::u16string_view con) {
  const std::size_t hash = HashKey(con);
  State& p = Pool();
  MutexLock lock(p.m_Lock);
  p.Enter();
  KeyEntry* const key = p.m_Pool.Find(con, hash);
  if (key == nullptr || key->m_Idle.empty()) return nullptr;
  std::shared_ptr<CSockPoolItem> item = std::move(key->m_Idle.back());
  key->m_Idle.pop_back();
  item->m_IdleSlot.store(CSockPoolItem::kInUse, std::memory_order_relaxed);
  // The record is compared by address alone, so it is named without a share of its ownership:
  // that spares two atomic updates of its reference count on every take.
  p.m_Timer->Remove(std::shared_ptr<CSockPoolItem>(std::shared_ptr<void>(), item.get()));
  if (key->m_Idle.empty()) p.KeyEmptied();
  return item;
}

void CSockPool::Release(std::shared_ptr<CSockPoolItem> item) {
  // Read before the lock is taken, so that others do not wait for the clock and the hash.
  const auto due = CSingleTimer::Clock::now() + std::chrono::seconds(item->m_TimeInPool);
  const std::size_t hash = HashKey(item->m_Con);
  State& p = Pool();
  // The check-in is reported while the record is still the caller's alone: once filed it may be
  // taken, expired or cleared by another thread at once, and that thread's event must reach the
  // listener after this one. So every event of a connection is reported by the one thread that
  // holds its record, and one event's call returns before the next can be reported.
  if (PoolListenerSet()) {
    if (item->m_IdleSlot.load(std::memory_order_relaxed) != CSockPoolItem::kInUse) {
      RaiseAlreadyIdle();
    }
    ReportPoolEvent(PoolEventOf(*item, PoolEventKind::CheckedIn));
  }
  try {
    MutexLock lock(p.m_Lock);
    p.Enter();
    Insert(p, std::move(item), hash, due);
  } catch (const ClientError&) {
    // Idle already: a second release racing the first, a caller's mistake (the check above
    // catches the others); the record is the pool's, and this release changes nothing in it.
    throw;
  } catch (...) {
    // Not filed (no memory, no timer thread): the caller closes the connection, which is gone
    // for the listener.
    ReportPoolClosed(*item, PoolCloseReason::Broken);
    throw;
  }
}

void CSockPool::RaiseAlreadyIdle() {
  throw ClientError(std::u16string(u"The connection is already in the pool"));
}

void CSockPool::Insert(State& p, std::shared_ptr<CSockPoolItem>&& item, std::size_t hash,
                       CSingleTimer::Clock::time_point due) NO_THREAD_SAFETY_ANALYSIS {
  if (item->m_IdleSlot.load(std::memory_order_relaxed) != CSockPoolItem::kInUse) {
    RaiseAlreadyIdle();
  }
  KeyEntry* key = p.m_Pool.Find(item->m_Con, hash);
  if (key == nullptr) {
    key = &p.m_Pool.Insert(item->m_Con, hash);
    ++p.m_EmptyKeys;  // until the record is in; a failure below leaves it for a sweep
  }
  std::vector<std::shared_ptr<CSockPoolItem>>& idle = key->m_Idle;
  // Both can fail only for want of memory; then the record stays with the caller, since an idle
  // record must have its expiry.
  if (idle.size() == idle.capacity()) idle.reserve(std::max<std::size_t>(4, idle.size() * 2));
  p.m_Timer->Add(&CSockPool::TimerFunc, item, due);
  if (idle.empty()) --p.m_EmptyKeys;
  item->m_IdleSlot.store(idle.size(), std::memory_order_relaxed);
  idle.push_back(std::move(item));
}

void CSockPool::TimerFunc(const CSingleTimerState& state) {
  const std::shared_ptr<CSockPoolItem> item = state.Get<CSockPoolItem>();
  if (!item) return;
  const std::size_t hash = HashKey(item->m_Con);
  State& p = Pool();
  {
    MutexLock lock(p.m_Lock);
    p.Enter();
    // Not idle: a client has taken the record back, or it has expired already.
    if (!p.TakeIdle(*item, hash)) return;
    platform::closesocket(item->m_Sock);
  }
  ReportPoolClosed(*item, PoolCloseReason::Expired);
}

std::vector<PoolKeyStatistics> CSockPool::IdleByKey() {
  State& p = Pool();
  std::vector<PoolKeyStatistics> keys;
  MutexLock lock(p.m_Lock);
  p.Enter();
  p.m_Pool.ForEachKey([&keys](const KeyEntry& e) {
    if (e.m_Idle.empty()) return;
    const PoolKeyParts& parts = e.m_Idle.front()->m_Parts;
    keys.push_back({parts.server, parts.port, parts.identity, e.m_Idle.size()});
  });
  return keys;
}

std::size_t CSockPool::Clear(const std::u16string_view* server, int32_t port) {
  State& p = Pool();
  std::vector<std::shared_ptr<CSockPoolItem>> cleared;
  {
    MutexLock lock(p.m_Lock);
    p.Enter();
    std::vector<std::shared_ptr<CSockPoolItem>> chosen;
    p.m_Pool.ForEachKey([&](const KeyEntry& e) {
      for (const std::shared_ptr<CSockPoolItem>& item : e.m_Idle) {
        const PoolKeyParts& parts = item->m_Parts;
        if (server == nullptr || (parts.port == port && parts.server == *server)) {
          chosen.push_back(item);
        }
      }
    });
    // Closed under the lock, as expiry does, so that no fork() finds a descriptor that is in
    // neither the pool nor closed.
    cleared.reserve(chosen.size());
    for (std::shared_ptr<CSockPoolItem>& item : chosen) {
      if (!p.TakeIdle(*item, HashKey(item->m_Con))) continue;
      p.m_Timer->Remove(std::shared_ptr<CSockPoolItem>(std::shared_ptr<void>(), item.get()));
      platform::closesocket(item->m_Sock);
      cleared.push_back(std::move(item));
    }
  }
  for (const std::shared_ptr<CSockPoolItem>& item : cleared) {
    ReportPoolClosed(*item, PoolCloseReason::Cleared);
  }
  return cleared.size();
}

PoolKeyParts CSockPoolItem::PartsOfPlainKey(std::u16string_view con) {
  // "server:port": the port is the digits after the last colon (a server may hold colons).
  PoolKeyParts parts;
  const std::size_t colon = con.rfind(u':');
  parts.server.assign(con.substr(0, colon));
  if (colon == std::u16string_view::npos) return parts;
  int64_t port = 0;
  for (const char16_t c : con.substr(colon + 1)) {
    if (c < u'0' || c > u'9' || port > INT32_MAX / 10) return parts;
    port = port * 10 + (c - u'0');
  }
  parts.port = static_cast<int32_t>(std::min<int64_t>(port, INT32_MAX));
  return parts;
}

PoolStatistics ConnectionPool::Statistics() {
  PoolStatistics s = PoolTotals();
  s.Keys = CSockPool::IdleByKey();
  return s;
}

std::size_t ConnectionPool::Clear() { return CSockPool::Clear(nullptr, 0); }

std::size_t ConnectionPool::Clear(std::u16string_view Server, int32_t Port) {
  return CSockPool::Clear(&Server, Port);
}

std::size_t ConnectionPool::Clear(std::string_view Server, int32_t Port) {
  return Clear(Utf8ToUtf16(Server), Port);
}

std::size_t CSockPool::IdleCount(std::u16string_view con) {
  const std::size_t hash = HashKey(con);
  State& p = Pool();
  MutexLock lock(p.m_Lock);
  p.Enter();
  const KeyEntry* const key = p.m_Pool.Find(con, hash);
  return key == nullptr ? 0 : key->m_Idle.size();
}

bool CSockPool::HasKey(std::u16string_view con) { return IdleCount(con) != 0; }

std::size_t CSockPool::ScheduledCount() {
  State& p = Pool();
  MutexLock lock(p.m_Lock);
  p.Enter();
  return p.m_Timer->Count();
}

}  // namespace QuorvelCSC
