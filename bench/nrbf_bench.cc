// Object streams that hold one large primitive array, the common payload of a binary result: a
// 1 MiB byte[] and a 100,000-element int[]. Each is serialized and deserialized; bytes/s counts
// stream bytes. While reading, the bytes this binary allocates are counted
// (support/allocation_counter.h replaces the global operator new), and alloc_per_byte reports them
// per byte of stream: what a client holding the graph pays in memory for what it received.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "quorvel/nrbf.h"
#include "support/allocation_counter.h"

namespace QuorvelCSC::nrbf {
namespace {

Value Bytes() {
  std::vector<uint8_t> v(size_t{1} << 20);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
  return MakePrimitiveArray(std::move(v));
}

Value Ints() {
  std::vector<int32_t> v(100000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i * 2654435761u);
  return MakePrimitiveArray(std::move(v));
}

void BM_Serialize(benchmark::State& state, Value (*make)()) {
  const Value graph = make();
  size_t size = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> stream = Serialize(graph);
    size = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_Deserialize(benchmark::State& state, Value (*make)()) {
  const std::vector<uint8_t> stream = Serialize(make());
  size_t allocated = 0;
  for (auto _ : state) {
    const size_t before = quorvel_test::g_AllocatedBytes.load(std::memory_order_relaxed);
    Value v = Deserialize(stream);
    allocated = quorvel_test::g_AllocatedBytes.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["alloc_per_byte"] =
      static_cast<double>(allocated) / static_cast<double>(stream.size());
}

BENCHMARK_CAPTURE(BM_Serialize, bytes_1MiB, Bytes);
BENCHMARK_CAPTURE(BM_Deserialize, bytes_1MiB, Bytes);
BENCHMARK_CAPTURE(BM_Serialize, ints_100k, Ints);
BENCHMARK_CAPTURE(BM_Deserialize, ints_100k, Ints);

}  // namespace
}  // namespace QuorvelCSC::nrbf
