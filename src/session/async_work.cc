#include "session/async_work.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fork.h"

namespace QuorvelCSC {
namespace {

struct WorkerPool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  size_t idle = 0;
  size_t workers = 0;
  uint32_t generation = 0;

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      const bool got = ready.wait_for(lock, kIdleExit, [this] { return !jobs.empty(); });
      --idle;
      if (!got) {
        --workers;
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
  try {
    std::thread([&pool] { pool.Serve(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for a worker that exists, or, with none, runs here
    // rather than never.
    std::function<void()> orphan;
    {
      const std::lock_guard<std::mutex> lock(pool.mutex);
      --pool.workers;
      if (pool.workers == 0 && !pool.jobs.empty()) {
        orphan = std::move(pool.jobs.front());
        pool.jobs.pop_front();
      }
    }
    if (orphan) orphan();
  }
}

}  // namespace QuorvelCSC
