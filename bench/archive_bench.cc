// Encoding and decoding a representative record: 10 XInt32, 5 strings of 16 characters, one GUID,
// one double and one byte array (1 KiB, or 64 KiB in the large variant). Each archive benchmark
// also copies the record's number of bytes with memcpy in the same run and reports
// x_memcpy = (its time per record) / (memcpy's time for the same bytes), and memset's time for
// the same bytes, the cost of zero-filling a buffer first. BM_Decode takes the byte item as a
// new vector (GetByteArray), BM_DecodeView as a view into the archive (GetByteArrayView).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/archive.h"

namespace QuorvelCSC {
namespace {

struct Record {
  std::optional<std::u16string> strings[5];
  Guid guid = Guid::Parse("00112233-4455-6677-8899-aabbccddeeff");
  std::optional<std::vector<uint8_t>> array;
  int32_t encodedSize = 0;

  explicit Record(size_t arrayBytes) : array(std::vector<uint8_t>(arrayBytes)) {
    for (int i = 0; i < 5; ++i) strings[i] = std::u16string(16, static_cast<char16_t>(u'a' + i));
    for (size_t i = 0; i < arrayBytes; ++i) (*array)[i] = static_cast<uint8_t>(i);
    ArchiveX a;
    Write(a);
    encodedSize = a.Size();
  }

  void Write(ArchiveX& a) const {
    for (int32_t i = 0; i < 10; ++i) a.AddInt32(i);
    for (const auto& s : strings) a.AddString(s);
    a.AddGuid(guid);
    a.AddDouble(2.5);
    a.AddByteArray(array);
    a.Update();
  }

  // Reads the record back; the sum keeps the reads from being optimised away. The byte item is
  // copied out, or with `view` looked at in place.
  static size_t Read(ArchiveX& a, bool view = false) {
    size_t sum = 0;
    for (int i = 0; i < 10; ++i) sum += static_cast<size_t>(a.GetInt32());
    if (view) {
      // Text into one reused string, the counterpart for strings.
      thread_local std::u16string text;
      for (int i = 0; i < 5; ++i) sum += a.GetString(text) ? text.size() : 0;
    } else {
      for (int i = 0; i < 5; ++i) sum += a.GetString()->size();
    }
    sum += a.GetGuid().Data1();
    sum += static_cast<size_t>(a.GetDouble());
    if (view) {
      const auto bytes = a.GetByteArrayView();
      sum += bytes->size() + bytes->back();
    } else {
      const auto bytes = a.GetByteArray();
      sum += bytes->size() + bytes->back();
    }
    return sum;
  }
};

const Record& SmallRecord() {
  static const Record r(1024);
  return r;
}
const Record& LargeRecord() {
  static const Record r(64 * 1024);
  return r;
}

using Clock = std::chrono::steady_clock;

double NanosPerIteration(Clock::time_point start, int64_t iterations) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(iterations);
}

// memcpy of `bytes` bytes, `iterations` times, into a buffer allocated once: the lower bound.
double MemcpyNanos(size_t bytes, int64_t iterations) {
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  const auto start = Clock::now();
  for (int64_t i = 0; i < iterations; ++i) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return NanosPerIteration(start, iterations);
}

// memset of `bytes` bytes: with memcpy, the floor for building in a zero-filled buffer.
double MemsetNanos(size_t bytes, int64_t iterations) {
  std::vector<uint8_t> dst(bytes);
  const auto start = Clock::now();
  for (int64_t i = 0; i < iterations; ++i) {
    std::memset(dst.data(), static_cast<int>(i), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return NanosPerIteration(start, iterations);
}

void Report(benchmark::State& state, const Record& r, Clock::time_point start) {
  const double ours = NanosPerIteration(start, state.iterations());
  const double memcpyNs = MemcpyNanos(static_cast<size_t>(r.encodedSize), state.iterations());
  state.SetBytesProcessed(state.iterations() * r.encodedSize);
  state.counters["memcpy_ns"] = memcpyNs;
  state.counters["memset_ns"] = MemsetNanos(static_cast<size_t>(r.encodedSize), state.iterations());
  state.counters["x_memcpy"] = ours / memcpyNs;
}

// Build in a new archive of the default capacity (growth included).
void BM_Encode(benchmark::State& state, const Record& (*record)()) {
  const Record& r = record();
  const auto start = Clock::now();
  for (auto _ : state) {
    ArchiveX a;
    r.Write(a);
    benchmark::DoNotOptimize(a.View().data());
  }
  Report(state, r, start);
}

// Build in a new archive made large enough up front.
void BM_EncodePresized(benchmark::State& state, const Record& (*record)()) {
  const Record& r = record();
  const auto start = Clock::now();
  for (auto _ : state) {
    ArchiveX a(r.encodedSize + 1);
    r.Write(a);
    benchmark::DoNotOptimize(a.View().data());
  }
  Report(state, r, start);
}

// Read the record back from a received archive (Reset before each pass).
void DecodeRecord(benchmark::State& state, const Record& r, bool view) {
  ArchiveX built;
  r.Write(built);
  ArchiveX a(built.GetBytes());
  const auto start = Clock::now();
  for (auto _ : state) {
    a.Reset();
    benchmark::DoNotOptimize(Record::Read(a, view));
  }
  Report(state, r, start);
}

void BM_Decode(benchmark::State& state, const Record& (*record)()) {
  DecodeRecord(state, record(), false);
}

void BM_DecodeView(benchmark::State& state, const Record& (*record)()) {
  DecodeRecord(state, record(), true);
}

// Build and read back.
void BM_RoundTrip(benchmark::State& state, const Record& (*record)()) {
  const Record& r = record();
  const auto start = Clock::now();
  for (auto _ : state) {
    ArchiveX a;
    r.Write(a);
    a.Reset();
    benchmark::DoNotOptimize(Record::Read(a));
  }
  Report(state, r, start);
}

void BM_Memcpy(benchmark::State& state, const Record& (*record)()) {
  const size_t bytes = static_cast<size_t>(record().encodedSize);
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_Memcpy, small, SmallRecord);
BENCHMARK_CAPTURE(BM_Encode, small, SmallRecord);
BENCHMARK_CAPTURE(BM_EncodePresized, small, SmallRecord);
BENCHMARK_CAPTURE(BM_Decode, small, SmallRecord);
BENCHMARK_CAPTURE(BM_DecodeView, small, SmallRecord);
BENCHMARK_CAPTURE(BM_RoundTrip, small, SmallRecord);
BENCHMARK_CAPTURE(BM_Memcpy, large, LargeRecord);
BENCHMARK_CAPTURE(BM_Encode, large, LargeRecord);
BENCHMARK_CAPTURE(BM_EncodePresized, large, LargeRecord);
BENCHMARK_CAPTURE(BM_Decode, large, LargeRecord);
BENCHMARK_CAPTURE(BM_DecodeView, large, LargeRecord);
BENCHMARK_CAPTURE(BM_RoundTrip, large, LargeRecord);

}  // namespace
}  // namespace QuorvelCSC
