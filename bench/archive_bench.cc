// Encoding and decoding a representative record: 10 XInt32, 5 strings of 16 characters, one GUID,
// one double and one byte array (1 KiB, or 64 KiB in the large variant). Each archive benchmark
// also copies the record's number of bytes with memcpy in the same run and reports
// x_memcpy = (its time per record) / (memcpy's time for the same bytes), and memset's time for
// the same bytes, the cost of zero-filling a buffer first. BM_Decode takes the byte item as a
// new vector (GetByteArray), BM_DecodeView as a view into the archive (GetByteArrayView).
//
// The *VsMsgpack benchmarks put the same record through msgpack-c in the same run (built only
// where msgpack-c is found), and BM_GetByteArrayVsVector the byte reader beside building the
// vector straight from the bytes; each reports the ratio through ReportSideBySide.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/archive.h"
#include "side_by_side.h"

#if QUORVEL_HAVE_MSGPACK
#include <msgpack.hpp>
#endif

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
  template <class Archive>
  static size_t Read(Archive& a, bool view = false) {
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

// --- Side by side ------------------------------------------------------------------------------

// Each iteration runs a batch of each side, so the clock's own cost stays small beside them.
constexpr int kBatch = 64;

template <class F>
Clock::duration TimeBatch(F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) f();
  return Clock::now() - start;
}

// The encoded size for a given capacity: what a new archive of that capacity costs to fill with
// the 1 KiB record (1302 bytes). Measured beside the default capacity; this is what picked
// kDefaultCapacity.
void BM_EncodeCapacity(benchmark::State& state) {
  const Record& r = SmallRecord();
  const auto capacity = static_cast<int32_t>(state.range(0));
  Clock::duration ours{}, def{};
  for (auto _ : state) {
    ours += TimeBatch([&] {
      ArchiveX a(capacity);
      r.Write(a);
      benchmark::DoNotOptimize(a.View().data());
    });
    def += TimeBatch([&] {
      ArchiveX a;
      r.Write(a);
      benchmark::DoNotOptimize(a.View().data());
    });
  }
  quorvel_bench::ReportSideBySide(state, "capacity_us", ours, "default_us", def);
}
BENCHMARK(BM_EncodeCapacity)->Arg(1000)->Arg(1400)->Arg(2048)->Arg(4096)->Arg(8192)->Arg(16384);

// GetByteArray of 1 KiB items beside building the vector from the same bytes in place: a batch
// reads kBatch items in a row, as a receiver reads a record (one Reset per batch).
void BM_GetByteArrayVsVector(benchmark::State& state) {
  std::vector<uint8_t> bytes(1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  ArchiveX built;
  for (int i = 0; i < kBatch; ++i) built.AddByteArray(bytes);
  built.Update();
  ArchiveX a(built.GetBytes());
  const uint8_t* first = a.View().data() + 8 + 5;
  constexpr size_t kItem = 5 + 1024;
  Clock::duration ours{}, vec{};
  for (auto _ : state) {
    a.Reset();
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::optional<std::vector<uint8_t>> v = a.GetByteArray();
      benchmark::DoNotOptimize(v->data());
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const uint8_t* item = first + static_cast<size_t>(i) * kItem;
      benchmark::DoNotOptimize(item);
      std::vector<uint8_t> v(item, item + 1024);
      benchmark::DoNotOptimize(v.data());
    }
    ours += t1 - t0;
    vec += Clock::now() - t1;
  }
  quorvel_bench::ReportSideBySide(state, "getbytearray_us", ours, "vector_us", vec);
}
BENCHMARK(BM_GetByteArrayVsVector);

#if QUORVEL_HAVE_MSGPACK

// The same record in msgpack-c: an array of the same items, the text as str of the same UTF-16
// bytes, the GUID and the byte item as bin, so both sides move the same bytes.
void PackRecord(const Record& r, msgpack::packer<msgpack::sbuffer>& pk) {
  pk.pack_array(18);
  for (int32_t i = 0; i < 10; ++i) pk.pack(i);
  for (const auto& s : r.strings) {
    pk.pack_str(static_cast<uint32_t>(2 * s->size()));
    pk.pack_str_body(reinterpret_cast<const char*>(s->data()), 2 * s->size());
  }
  uint8_t guid[Guid::kSize];
  r.guid.ToBytes(std::span<uint8_t, Guid::kSize>(guid));
  pk.pack_bin(Guid::kSize);
  pk.pack_bin_body(reinterpret_cast<const char*>(guid), Guid::kSize);
  pk.pack(2.5);
  pk.pack_bin(static_cast<uint32_t>(r.array->size()));
  pk.pack_bin_body(reinterpret_cast<const char*>(r.array->data()), r.array->size());
}

// str and bin point into the caller's buffer instead of being copied into the zone: msgpack-c's
// fastest way to decode, and the counterpart of reading an archive in place.
bool Referenced(msgpack::type::object_type, std::size_t, void*) { return true; }

// Reads the msgpack record into values like Record::Read: text into new strings (or one reused
// string with `view`), the byte item copied out (or looked at in place).
size_t ReadPacked(const char* data, size_t size, bool view) {
  msgpack::object_handle oh = msgpack::unpack(data, size, Referenced);
  const msgpack::object_array& items = oh.get().via.array;
  size_t sum = 0;
  for (uint32_t i = 0; i < 10; ++i) sum += static_cast<size_t>(items.ptr[i].as<int32_t>());
  if (view) {
    thread_local std::string text;
    for (uint32_t i = 10; i < 15; ++i) {
      const msgpack::object_str& s = items.ptr[i].via.str;
      text.assign(s.ptr, s.size);
      sum += text.size();
    }
  } else {
    for (uint32_t i = 10; i < 15; ++i) sum += items.ptr[i].as<std::string>().size();
  }
  uint8_t guid[Guid::kSize];
  std::memcpy(guid, items.ptr[15].via.bin.ptr, Guid::kSize);
  sum += Guid::FromBytes(std::span<const uint8_t, Guid::kSize>(guid)).Data1();
  sum += static_cast<size_t>(items.ptr[16].as<double>());
  const msgpack::object_bin& bin = items.ptr[17].via.bin;
  if (view) {
    sum += bin.size + static_cast<uint8_t>(bin.ptr[bin.size - 1]);
  } else {
    const auto* first = reinterpret_cast<const uint8_t*>(bin.ptr);
    const std::vector<uint8_t> bytes(first, first + bin.size);
    sum += bytes.size() + (bytes.empty() ? 0 : bytes.back());
  }
  return sum;
}

// Encoding into a new archive of the default capacity beside a new msgpack-c buffer of its
// default size.
void BM_EncodeVsMsgpack(benchmark::State& state, const Record& (*record)()) {
  const Record& r = record();
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    ours += TimeBatch([&] {
      ArchiveX a;
      r.Write(a);
      benchmark::DoNotOptimize(a.View().data());
    });
    theirs += TimeBatch([&] {
      msgpack::sbuffer buf;
      msgpack::packer<msgpack::sbuffer> pk(buf);
      PackRecord(r, pk);
      benchmark::DoNotOptimize(buf.data());
    });
  }
  quorvel_bench::ReportSideBySide(state, "archive_us", ours, "msgpack_us", theirs);
}

// Decoding a received record into owned values: an archive built over the received bytes (the
// way a reply arrives, so a fresh copy of them each time) beside msgpack-c unpacking the same
// received bytes.
void BM_DecodeVsMsgpack(benchmark::State& state, const Record& (*record)()) {
  const Record& r = record();
  ArchiveX built;
  r.Write(built);
  const std::vector<uint8_t> ours = built.GetBytes();
  msgpack::sbuffer packed;
  msgpack::packer<msgpack::sbuffer> pk(packed);
  PackRecord(r, pk);
  const std::vector<uint8_t> theirs(packed.data(), packed.data() + packed.size());
  Clock::duration oursTime{}, theirsTime{};
  for (auto _ : state) {
    std::vector<uint8_t> received = ours;
    ArchiveX a(std::move(received));
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      a.Reset();
      benchmark::DoNotOptimize(Record::Read(a));
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(
          ReadPacked(reinterpret_cast<const char*>(theirs.data()), theirs.size(), false));
    }
    oursTime += t1 - t0;
    theirsTime += Clock::now() - t1;
  }
  quorvel_bench::ReportSideBySide(state, "archive_us", oursTime, "msgpack_us", theirsTime);
}

// Decoding a record the caller keeps (a stored or mapped buffer it does not hand over), items
// looked at in place where they can be: an ArchiveView over the bytes beside msgpack-c
// unpacking with references into them.
void BM_BorrowedDecodeVsMsgpack(benchmark::State& state, const Record& (*record)()) {
  const Record& r = record();
  ArchiveX built;
  r.Write(built);
  const std::vector<uint8_t> ours = built.GetBytes();
  msgpack::sbuffer packed;
  msgpack::packer<msgpack::sbuffer> pk(packed);
  PackRecord(r, pk);
  Clock::duration oursTime{}, theirsTime{};
  for (auto _ : state) {
    oursTime += TimeBatch([&] {
      ArchiveView a{std::span<const uint8_t>(ours)};
      benchmark::DoNotOptimize(Record::Read(a, true));
    });
    theirsTime += TimeBatch(
        [&] { benchmark::DoNotOptimize(ReadPacked(packed.data(), packed.size(), true)); });
  }
  quorvel_bench::ReportSideBySide(state, "archive_us", oursTime, "msgpack_us", theirsTime);
}

BENCHMARK_CAPTURE(BM_EncodeVsMsgpack, small, SmallRecord);
BENCHMARK_CAPTURE(BM_DecodeVsMsgpack, small, SmallRecord);
BENCHMARK_CAPTURE(BM_BorrowedDecodeVsMsgpack, small, SmallRecord);
BENCHMARK_CAPTURE(BM_EncodeVsMsgpack, large, LargeRecord);
BENCHMARK_CAPTURE(BM_DecodeVsMsgpack, large, LargeRecord);
BENCHMARK_CAPTURE(BM_BorrowedDecodeVsMsgpack, large, LargeRecord);

#endif  // QUORVEL_HAVE_MSGPACK

}  // namespace
}  // namespace QuorvelCSC
