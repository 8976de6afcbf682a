// Throughput of the socket pool, one Release and one GetItem per pair, beside a baseline: a plain
// mutex, a hash map from key to a vector of records, no timer. On one thread both run interleaved
// in one loop, in chunks, so that they see the same machine state; the ratio counter is the
// pool's throughput over the baseline's, and the allocation counter shows what a pair allocates
// in steady state. From 8 threads at once each thread has a connection and a key of its own, so
// the threads meet only on the locks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "session/connector.h"
#include "support/allocation_counter.h"
#include "support/loopback.h"

namespace {

using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;
using Clock = std::chrono::steady_clock;

quorvel_test::Listener& SharedListener() {
  static auto* listener = new quorvel_test::Listener(128);
  return *listener;
}

// The baseline: the least a pool of idle records by key does, without expiry. The clocked one
// also reads the clock on each release, as anything that expires idle records must, to show how
// much of the gap that read is alone.
template <bool kReadsClock>
class SimplePool {
 public:
  void Release(std::shared_ptr<CSockPoolItem> item) {
    if constexpr (kReadsClock) benchmark::DoNotOptimize(Clock::now());
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pool[item->m_Con].push_back(std::move(item));
  }
  std::shared_ptr<CSockPoolItem> GetItem(const std::u16string& con) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto found = m_Pool.find(con);
    if (found == m_Pool.end() || found->second.empty()) return nullptr;
    std::shared_ptr<CSockPoolItem> item = std::move(found->second.back());
    found->second.pop_back();
    return item;
  }

 private:
  std::mutex m_Mutex;
  std::unordered_map<std::u16string, std::vector<std::shared_ptr<CSockPoolItem>>> m_Pool;
};

template <bool kReadsClock = false>
SimplePool<kReadsClock>& Baseline() {
  static auto* pool = new SimplePool<kReadsClock>;
  return *pool;
}

struct OursPool {
  static void Release(std::shared_ptr<CSockPoolItem> item) { CSockPool::Release(std::move(item)); }
  static std::shared_ptr<CSockPoolItem> GetItem(const std::u16string& con) {
    return CSockPool::GetItem(con);
  }
};

// A loopback connection of this thread, in a record under a key of this thread's, never due
// during the run: every release is taken back at once.
class Connection {
 public:
  explicit Connection(const std::string& tag) {
    quorvel_test::Listener& listener = SharedListener();
    const auto sock = QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"127.0.0.1",
                                                  listener.Port(), 0);
    m_Peer = listener.Accept();
    m_Key = u"bench-" + std::u16string(tag.begin(), tag.end()) + u":1";
    m_Item = std::make_shared<CSockPoolItem>(sock, m_Key, 3600);
  }
  ~Connection() {
    QuorvelCSC::platform::closesocket(m_Item->m_Sock);
    quorvel_test::CloseFd(m_Peer);
  }

  template <class Pool>
  void Pairs(Pool& pool, int n) {
    for (int i = 0; i < n; ++i) {
      pool.Release(std::move(m_Item));
      m_Item = pool.GetItem(m_Key);
      benchmark::DoNotOptimize(m_Item.get());
    }
  }

 private:
  int m_Peer = -1;
  std::u16string m_Key;
  std::shared_ptr<CSockPoolItem> m_Item;
};

constexpr int kChunk = 64;

void BM_PoolVsBaseline(benchmark::State& state) {
  OursPool ours;
  Connection mine("one-ours");
  Connection theirs("one-base");
  Connection clocked("one-clocked");
  mine.Pairs(ours, 1000);  // warm all up, so steady state is what is counted
  theirs.Pairs(Baseline(), 1000);
  clocked.Pairs(Baseline<true>(), 1000);

  std::chrono::nanoseconds oursTime{0};
  std::chrono::nanoseconds baseTime{0};
  std::chrono::nanoseconds clockedTime{0};
  std::size_t oursBytes = 0;
  int64_t pairs = 0;
  for (auto _ : state) {
    const std::size_t before = quorvel_test::g_AllocatedBytes.load();
    auto start = Clock::now();
    mine.Pairs(ours, kChunk);
    oursTime += Clock::now() - start;
    oursBytes += quorvel_test::g_AllocatedBytes.load() - before;
    start = Clock::now();
    theirs.Pairs(Baseline(), kChunk);
    baseTime += Clock::now() - start;
    start = Clock::now();
    clocked.Pairs(Baseline<true>(), kChunk);
    clockedTime += Clock::now() - start;
    pairs += kChunk;
  }
  const auto perSecond = [&](std::chrono::nanoseconds t) {
    return static_cast<double>(pairs) * 1e9 / static_cast<double>(t.count());
  };
  state.counters["pairs_per_s"] = perSecond(oursTime);
  state.counters["baseline_pairs_per_s"] = perSecond(baseTime);
  state.counters["clocked_baseline_pairs_per_s"] = perSecond(clockedTime);
  state.counters["ratio"] = perSecond(oursTime) / perSecond(baseTime);
  state.counters["ratio_to_clocked"] = perSecond(oursTime) / perSecond(clockedTime);
  state.counters["bytes_per_pair"] = static_cast<double>(oursBytes) / static_cast<double>(pairs);
  state.SetLabel("Release+GetItem pairs, pool and baseline, 1 thread");
}
BENCHMARK(BM_PoolVsBaseline)->Unit(benchmark::kMicrosecond);

template <class Pool>
void PoolThreads(benchmark::State& state, Pool& pool, const char* tag) {
  Connection conn(tag + std::to_string(state.thread_index()));
  for (auto _ : state) conn.Pairs(pool, 1);
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolReleaseTake(benchmark::State& state) {
  OursPool ours;
  PoolThreads(state, ours, "ours-");
  state.SetLabel("Release+GetItem pairs");
}
BENCHMARK(BM_PoolReleaseTake)->Threads(1)->Threads(8)->UseRealTime();

void BM_BaselineReleaseTake(benchmark::State& state) {
  PoolThreads(state, Baseline(), "base-");
  state.SetLabel("Release+GetItem pairs, baseline");
}
BENCHMARK(BM_BaselineReleaseTake)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// 10,000 idle connections released together with a time in pool of 1 s, so that they expire
// together: how long after the last of them was due the pool's timer has closed them all. The
// records hold duplicates of one descriptor, which the pool closes as it would a connection.
// Beside it, the same number of plain close() calls in a loop: the floor.
namespace {

void BM_PoolExpiryBurst(benchmark::State& state) {
  constexpr int kRecords = 10000;
  const std::u16string key = u"bench-expiry:1";
  quorvel_test::Listener& listener = SharedListener();
  const auto sock =
      QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"127.0.0.1", listener.Port(), 0);
  const int peer = listener.Accept();
  double lateMs = 0;
  double floorMs = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<CSockPoolItem>> items;
    for (int i = 0; i < kRecords; ++i) {
      items.push_back(std::make_shared<CSockPoolItem>(
          static_cast<uint32_t>(::dup(static_cast<int>(sock))), key, 1));
    }
    Clock::time_point lastDue;
    for (auto& item : items) {
      lastDue = Clock::now() + std::chrono::seconds(1);
      CSockPool::Release(std::move(item));
    }
    while (CSockPool::IdleCount(key) != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    lateMs = std::chrono::duration<double, std::milli>(Clock::now() - lastDue).count();

    std::vector<int> fds;
    for (int i = 0; i < kRecords; ++i) fds.push_back(::dup(static_cast<int>(sock)));
    const auto start = Clock::now();
    for (const int fd : fds) ::close(fd);
    floorMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  QuorvelCSC::platform::closesocket(sock);
  quorvel_test::CloseFd(peer);
  state.counters["all_closed_after_last_due_ms"] = lateMs;
  state.counters["close_loop_ms"] = floorMs;
  state.counters["ratio"] = lateMs / floorMs;
  state.SetLabel("10000 idle connections expiring together");
}
BENCHMARK(BM_PoolExpiryBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
