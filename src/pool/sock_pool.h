// The process-wide pool of idle connections. A client that closes with pooling on hands its
// connection, wrapped in a CSockPoolItem, to the pool; a client that connects to the same pool
// key ("server:port", compared exactly and case-sensitively) takes it back instead of opening a
// new one. Each idle connection is closed by the pool's timer thread once it has been idle for
// its record's time in pool.
//
// Ownership: records are shared, and a record is the same object for as long as anyone refers
// to it, so identity is what the pool files and compares. While a record is idle the pool owns
// it and its socket: nobody else may use or close that socket. GetItem hands the record and its
// socket to the taker, which closes the socket or releases the record again; the pool keeps no
// hold on a record it has handed out. A record never closes its socket by itself.
//
// Thread safety: all operations lock internally (the pool lock), may be called from any thread,
// and take the pool lock before the timer's schedule lock, never after it.
//
// fork(): the pool lock is held across a fork. In the child every idle record is the parent's:
// its descriptor is closed in the child at the fork, and the child's first use of the pool drops
// the records and starts a timer of the child's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/pool.h"
#include "quorvel/single_timer.h"
#include "quorvel/socket_handle.h"

namespace QuorvelCSC {

// What events and statistics may tell of a pool key: the server and port its sessions connected
// to, and an opaque number for the identity part of the key (0 for none), never its text.
struct PoolKeyParts {
  std::u16string server;
  int32_t port = 0;
  uint64_t identity = 0;
};

// A pooled connection: its socket, its pool key and the seconds it may stay idle after each
// release. Every release of the record uses its own time in pool, whoever releases it.
class CSockPoolItem {
 public:
  // Without `parts`, the key is taken to be "server:port" with no identity part.
  CSockPoolItem(SocketHandle sock, std::u16string con, int32_t timeinpool, PoolKeyParts parts = {})
      : m_Sock(sock),
        m_Con(std::move(con)),
        m_TimeInPool(timeinpool),
        m_Parts(parts.server.empty() ? PartsOfPlainKey(m_Con) : std::move(parts)) {}
  // A copy would be a second record of the same socket.
  CSockPoolItem(const CSockPoolItem&) = delete;
  CSockPoolItem& operator=(const CSockPoolItem&) = delete;

  const SocketHandle m_Sock;
  const std::u16string m_Con;
  const int32_t m_TimeInPool;
  const PoolKeyParts m_Parts;

 private:
  static PoolKeyParts PartsOfPlainKey(std::u16string_view con);

  friend class CSockPool;
  static constexpr std::size_t kInUse = static_cast<std::size_t>(-1);
  // While the record is idle, its position in the idle list of its key; kInUse otherwise. It is
  // how the pool knows a record to be idle, by identity and without a search. Written only by
  // the pool, under the pool lock; Release also reads it before taking the lock, to refuse a
  // second release before reporting it (atomic, relaxed, so that even a caller's mistake is no
  // data race; a plain load on common machines).
  std::atomic<std::size_t> m_IdleSlot{kInUse};
};

// The pool has no instances: its state and operations belong to the class. The pool and its
// timer thread come into being on first use and last until the process ends.
class CSockPool {
 public:
  CSockPool() = delete;

  // An idle record of `con`, no longer idle and with its expiry cancelled; none when `con` has
  // no idle record. Of several idle records the one released last comes back, so that the
  // others, idle longest, are the ones left to expire.
  static std::shared_ptr<CSockPoolItem> GetItem(std::u16string_view con);

  // Files `item` as idle under its key and schedules its expiry for now plus its time in pool
  // (a time of 0 or less is due at once). Raises ClientError when `item` is idle already, and
  // then changes nothing.
  //
  // The check-in is reported (pool_events.h) before the record is filed, with no lock held:
  // once filed, another thread may take, expire or clear it at once, and its events must come
  // after this one. When the pool cannot file the record (no memory, or no timer thread in the
  // child of a fork), Release reports the connection closed as broken and raises; the record and
  // its socket stay with the caller, which closes it. REQUIRES: item is not none; item->m_Sock is
  // an open connected socket that the caller neither uses nor closes from now on.
  static void Release(std::shared_ptr<CSockPoolItem> item);

  // The expiry callback, run by the pool's timer: closes the record's socket when the record is
  // still idle, and otherwise does nothing (it has been taken, or has expired already).
  static void TimerFunc(const CSingleTimerState& state);

  // Inspection for tests and diagnostics: the number of idle records of `con` (0 when the key
  // is absent), whether `con` is filed at all, and the number of expiries scheduled.
  static std::size_t IdleCount(std::u16string_view con);
  static bool HasKey(std::u16string_view con);
  static std::size_t ScheduledCount();

  // The idle records per key (server, port and identity number only), for Statistics.
  static std::vector<PoolKeyStatistics> IdleByKey();

  // Closes every idle record, or those whose parts name `server` and `port`, and reports each
  // as cleared once the pool lock is released. Returns how many.
  static std::size_t Clear(const std::u16string_view* server, int32_t port);

 private:
  struct State;
  static State& Pool();
  [[noreturn]] static void RaiseAlreadyIdle();
  // Release's work under the pool lock. Takes `item` only when it succeeds.
  static void Insert(State& p, std::shared_ptr<CSockPoolItem>&& item, std::size_t hash,
                     CSingleTimer::Clock::time_point due);
};

}  // namespace QuorvelCSC
