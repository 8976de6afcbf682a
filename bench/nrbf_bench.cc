// Object streams as a client receives them: large primitive arrays (the common payload of a
// binary result), decimals, chars, strings and class graphs, and the cheapest streams found to
// ask for memory. Each is deserialized (and the graphs built here serialized); bytes/s counts
// stream bytes. While reading, the bytes this binary allocates are counted, freed or not
// (support/allocation_counter.h replaces the global operator new), and alloc_per_byte reports
// them per byte of stream: what a client pays in memory for what it received. The reader's
// bound is 64 per byte plus a few KiB per stream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "quorvel/archive.h"
#include "quorvel/nrbf.h"
#include "support/allocation_counter.h"
#include "support/hex.h"

namespace QuorvelCSC::nrbf {
namespace {

const std::string kHeader = "00 01000000 FFFFFFFF 01000000 00000000 ";

std::vector<uint8_t> Bytes() {
  std::vector<uint8_t> v(size_t{1} << 20);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
  return Serialize(MakePrimitiveArray(std::move(v)));
}

std::vector<uint8_t> Ints() {
  std::vector<int32_t> v(100000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i * 2654435761u);
  return Serialize(MakePrimitiveArray(std::move(v)));
}

std::vector<uint8_t> Decimals() {
  std::vector<Decimal> v;
  for (int i = 0; i < 100000; ++i) v.push_back(Decimal::Parse(std::to_string(i) + ".25"));
  return Serialize(MakePrimitiveArray(std::move(v)));
}

// Latin, Euro signs and an emoji (a surrogate pair) in turn.
std::vector<uint8_t> Chars() {
  std::vector<char16_t> v;
  for (int i = 0; i < 25000; ++i) v.insert(v.end(), {u'a', u'\u20ac', 0xD83D, 0xDE00});
  return Serialize(MakePrimitiveArray(std::move(v)));
}

// 10,000 distinct strings of 16 characters in an object[].
std::vector<uint8_t> Strings() {
  std::vector<Value> v;
  for (int i = 0; i < 10000; ++i) v.emplace_back(u"name-" + std::u16string(11, u'a' + i % 26));
  return Serialize(MakeArray(TypeSpec::Simple(BinaryType::Object), std::move(v)));
}

// 10,000 instances of one class, each with a name, an int, a double and a reference to the
// one before it, as an application's result set might be.
std::vector<uint8_t> Graph() {
  std::vector<Value> v;
  std::shared_ptr<ClassObject> prev;
  for (int i = 0; i < 10000; ++i) {
    auto c = MakeClass(u"App.Row", u"App, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
    c->Add(u"Name", u"row " + std::u16string(1, u'a' + i % 26)).Add(u"Id", int32_t{i});
    c->Add(u"Price", 1.5 * i).Add(u"Prev", prev);
    v.emplace_back(c);
    prev = c;
  }
  return Serialize(MakeArray(TypeSpec::Simple(BinaryType::Object), std::move(v)));
}

// An object[] of 2^20 nulls in 32 bytes.
std::vector<uint8_t> MillionNulls() {
  return quorvel_test::Hex(kHeader + "10 01000000 00001000 0E 00001000 0B");
}

// The costliest stream per byte found: an object[] of 100,000 empty object[] records.
std::vector<uint8_t> EmptyArrays() {
  std::vector<uint8_t> s = quorvel_test::Hex(kHeader + "10 01000000 A0860100");
  for (uint32_t i = 0; i < 100000; ++i) {
    uint8_t rec[9] = {0x10};
    EncodeFixed32(rec + 1, i + 2);
    s.insert(s.end(), rec, rec + 9);
  }
  s.push_back(0x0B);
  return s;
}

void BM_Serialize(benchmark::State& state, std::vector<uint8_t> (*make)()) {
  const Value graph = Deserialize(make());
  size_t size = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> stream = Serialize(graph);
    size = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_Deserialize(benchmark::State& state, std::vector<uint8_t> (*make)()) {
  const std::vector<uint8_t> stream = make();
  size_t allocated = 0;
  for (auto _ : state) {
    const size_t before = quorvel_test::g_AllocatedBytes.load(std::memory_order_relaxed);
    Value v = Deserialize(stream);
    allocated = quorvel_test::g_AllocatedBytes.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
  state.counters["alloc_per_byte"] =
      static_cast<double>(allocated) / static_cast<double>(stream.size());
}

// Ten object items of 2^20 nulls each in one 418-byte reply, all read and kept.
void BM_GetObjectTenNullRuns(benchmark::State& state) {
  const std::vector<uint8_t> stream = MillionNulls();
  std::vector<uint8_t> bytes = quorvel_test::Hex("A2010000 0A000000");
  for (int i = 0; i < 10; ++i) {
    const auto item = quorvel_test::Hex("08 20000000 00000000");
    bytes.insert(bytes.end(), item.begin(), item.end());
    bytes.insert(bytes.end(), stream.begin(), stream.end());
  }
  size_t allocated = 0;
  for (auto _ : state) {
    ArchiveX reply(bytes);
    std::vector<Value> kept;
    const size_t before = quorvel_test::g_AllocatedBytes.load(std::memory_order_relaxed);
    for (int i = 0; i < 10; ++i) kept.push_back(reply.GetObjectW());
    allocated = quorvel_test::g_AllocatedBytes.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(kept);
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes.size());
  state.counters["alloc_per_byte"] =
      static_cast<double>(allocated) / static_cast<double>(bytes.size());
}

// 1,000 rows of Graph()'s class built with every name and string in UTF-16 or in UTF-8: what an
// application that holds its text in UTF-8 pays for the conversions.
template <bool kUtf8>
void BM_BuildRows(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Value> v;
    v.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      std::shared_ptr<ClassObject> c;
      if constexpr (kUtf8) {
        c = MakeClass("App.Row", "App, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
        c->Add("Name", "row \u00E4").Add("Id", int32_t{i});
      } else {
        c = MakeClass(u"App.Row", u"App, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null");
        c->Add(u"Name", u"row \u00E4").Add(u"Id", int32_t{i});
      }
      v.emplace_back(std::move(c));
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK_CAPTURE(BM_Serialize, bytes_1MiB, Bytes);
BENCHMARK_CAPTURE(BM_Deserialize, bytes_1MiB, Bytes);
BENCHMARK_CAPTURE(BM_Serialize, ints_100k, Ints);
BENCHMARK_CAPTURE(BM_Deserialize, ints_100k, Ints);
BENCHMARK_CAPTURE(BM_Deserialize, decimals_100k, Decimals);
BENCHMARK_CAPTURE(BM_Deserialize, chars_100k, Chars);
BENCHMARK_CAPTURE(BM_Deserialize, strings_10k, Strings);
BENCHMARK_CAPTURE(BM_Serialize, graph_10k, Graph);
BENCHMARK_CAPTURE(BM_Deserialize, graph_10k, Graph);
BENCHMARK_CAPTURE(BM_Deserialize, million_nulls, MillionNulls);
BENCHMARK_CAPTURE(BM_Deserialize, hostile_empty_arrays, EmptyArrays);
BENCHMARK(BM_GetObjectTenNullRuns);
BENCHMARK(BM_BuildRows<false>)->Name("BM_BuildRows/utf16");
BENCHMARK(BM_BuildRows<true>)->Name("BM_BuildRows/utf8");

}  // namespace
}  // namespace QuorvelCSC::nrbf
