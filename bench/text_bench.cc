// UTF-8 text items: the archive's direct UTF-8 writer and reader next to what an application
// would otherwise write, a conversion to UTF-16 (Utf8ToUtf16, Utf16ToUtf8) around the UTF-16
// item, measured in the same run. The direct forms should cost no more than the conversions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "quorvel/archive.h"
#include "quorvel/text.h"
#include "side_by_side.h"

namespace {

using Clock = std::chrono::steady_clock;
using QuorvelCSC::ArchiveX;

// ASCII with a share of two-, three- and four-byte sequences, `n` bytes or a little more.
std::string MixedText(int64_t n) {
  std::string text;
  while (static_cast<int64_t>(text.size()) < n)
    text += "plain ascii text, gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  return text;
}

void BM_AddStringUtf8VsConverted(benchmark::State& state) {
  const std::string text = MixedText(state.range(0));
  Clock::duration direct{};
  Clock::duration converted{};
  for (auto _ : state) {
    ArchiveX a(static_cast<int32_t>(4 * text.size() + 64));
    ArchiveX b(static_cast<int32_t>(4 * text.size() + 64));
    const auto t0 = Clock::now();
    a.AddString(text);
    const auto t1 = Clock::now();
    b.AddString(QuorvelCSC::Utf8ToUtf16(text));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a.Position());
    benchmark::DoNotOptimize(b.Position());
    direct += t1 - t0;
    converted += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "utf8_us", direct, "converted_us", converted);
}
BENCHMARK(BM_AddStringUtf8VsConverted)->Arg(16)->Arg(1024)->Arg(64 * 1024);

void BM_GetStringUtf8VsConverted(benchmark::State& state) {
  ArchiveX source;
  source.AddString(MixedText(state.range(0)));
  source.Update();
  ArchiveX r(source.GetBytes());
  std::string into;
  Clock::duration direct{};
  Clock::duration converted{};
  for (auto _ : state) {
    r.Reset();
    const auto t0 = Clock::now();
    r.GetString(into);
    const auto t1 = Clock::now();
    r.Reset();
    const std::string other = QuorvelCSC::Utf16ToUtf8(*r.GetString());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(into.data());
    benchmark::DoNotOptimize(other.data());
    direct += t1 - t0;
    converted += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "utf8_us", direct, "converted_us", converted);
}
BENCHMARK(BM_GetStringUtf8VsConverted)->Arg(16)->Arg(1024)->Arg(64 * 1024);

}  // namespace
