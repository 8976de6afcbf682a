// Throughput of the socket pool: one Release and one GetItem per iteration, from 1 and from 8
// threads at once, each thread with a connection of its own under a key of its own, so the
// threads meet only on the pool lock and the timer's schedule lock.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "session/connector.h"
#include "support/loopback.h"

namespace {

using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;

quorvel_test::Listener& SharedListener() {
  static auto* listener = new quorvel_test::Listener(128);
  return *listener;
}

void BM_PoolReleaseTake(benchmark::State& state) {
  quorvel_test::Listener& listener = SharedListener();
  const auto sock =
      QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"127.0.0.1", listener.Port(), 0);
  const int peer = listener.Accept();  // any thread's connection: all are closed at the end
  const std::string n = std::to_string(state.thread_index());
  const std::u16string key = u"bench-" + std::u16string(n.begin(), n.end()) + u":1";
  // Never due during the run: every release is taken back at once.
  auto item = std::make_shared<CSockPoolItem>(sock, key, 3600);
  for (auto _ : state) {
    CSockPool::Release(item);
    item = CSockPool::GetItem(key);
    benchmark::DoNotOptimize(item.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("Release+GetItem pairs");
  QuorvelCSC::platform::closesocket(item->m_Sock);
  quorvel_test::CloseFd(peer);
}
BENCHMARK(BM_PoolReleaseTake)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
