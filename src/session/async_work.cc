#include "session/async_work.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fork.h"

namespace QuorvelCSC {
namespace {

struct WorkerPool {
  std::mutex mutex;
  std::condition_variable ready;
  // Signalled as idle workers leave while the process exits.
  std::condition_variable left;
  std::deque<std::function<void()>> jobs;
  // Every worker's thread, and those of workers that have left, which the next job's caller or
  // the exit joins.
  std::list<std::thread> threads;
  std::vector<std::thread> ended;
  size_t idle = 0;
  size_t workers = 0;
  bool exiting = false;
  uint32_t generation = 0;

  void Serve(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      (void)ready.wait_for(lock, kIdleExit, [this] { return !jobs.empty() || exiting; });
      --idle;
      if (jobs.empty()) {
        // Idle too long, or the process exits: the thread goes to `ended`, where the next job
        // or the exit waits for its end (never detached, so that an exit never races a thread
        // still tearing down its thread-local data).
        --workers;
        ended.push_back(std::move(*self));
        threads.erase(self);
        left.notify_all();
        return;
      }
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      // Whatever the job holds (a session's secrets) is gone before the worker waits again.
      job = nullptr;
      lock.lock();
    }
  }
};

// Never freed: a worker may still run while the process exits. A fork's child makes its own,
// since the parent's mutex may have been held by a thread that does not exist in the child.
std::atomic<WorkerPool*> g_Pool{nullptr};
std::mutex g_PoolMade;

WorkerPool& Pool() {
  const uint32_t generation = platform::ForkGeneration();
  WorkerPool* pool = g_Pool.load(std::memory_order_acquire);
  if (pool != nullptr && pool->generation == generation) return *pool;
  // g_PoolMade is only held for these few lines, never across a fork of this thread.
  const std::lock_guard<std::mutex> lock(g_PoolMade);
  pool = g_Pool.load(std::memory_order_acquire);
  if (pool == nullptr || pool->generation != generation) {
    pool = new WorkerPool;
    pool->generation = generation;
    g_Pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace

void RunOffLoop(std::function<void()> job) {
  WorkerPool& pool = Pool();
  bool spawn = false;
  {
    const std::lock_guard<std::mutex> lock(pool.mutex);
    // Jobs waiting beyond the idle workers each get a worker of their own, up to kMaxWorkers.
    spawn = pool.jobs.size() >= pool.idle && pool.workers < kMaxWorkers;
    if (spawn) ++pool.workers;
    pool.jobs.push_back(std::move(job));
  }
  if (!spawn) {
    pool.ready.notify_one();
    return;
  }
  std::function<void()> orphan;
  std::vector<std::thread> ended;
  {
    const std::lock_guard<std::mutex> lock(pool.mutex);
    ended.swap(pool.ended);
    try {
      // Made under the lock, which the new worker takes first: its place in the list holds
      // its thread before it can leave.
      auto self = pool.threads.emplace(pool.threads.end());
      try {
        *self = std::thread([&pool, self] { pool.Serve(self); });
      } catch (...) {
        pool.threads.erase(self);
        throw;
      }
    } catch (const std::exception&) {
      // No thread to be had: the job waits for a worker that exists, or, with none, runs here
      // rather than never.
      --pool.workers;
      if (pool.workers == 0 && !pool.jobs.empty()) {
        orphan = std::move(pool.jobs.front());
        pool.jobs.pop_front();
      }
    }
  }
  if (orphan) orphan();
  // Workers that left have returned from their loop: joining them waits only for the end of
  // their threads.
  for (std::thread& t : ended) t.join();
}

namespace {

// While the process exits normally, the idle workers end and the exit waits for them, so that
// what their threads hold (the thread-local caches of this library and of the security
// libraries a job called) is released rather than left to look like a leak to a leak checker.
// A worker still running a job gets a short grace to finish it; one stalled in a call (a KDC
// that never answers) is not waited for beyond that.
constexpr std::chrono::milliseconds kExitGrace{200};

struct EndWorkersAtExit {
  ~EndWorkersAtExit() {
    WorkerPool* pool = g_Pool.load(std::memory_order_acquire);
    if (pool == nullptr || pool->generation != platform::ForkGeneration() ||
        !platform::CanEndThreadsAtExit()) {
      return;
    }
    std::vector<std::thread> ended;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->exiting = true;
      pool->ready.notify_all();
      (void)pool->left.wait_for(lock, kExitGrace, [pool] { return pool->workers == 0; });
      ended = std::move(pool->ended);
    }
    for (std::thread& t : ended) t.join();
  }
} g_EndWorkersAtExit;

}  // namespace

}  // namespace QuorvelCSC
