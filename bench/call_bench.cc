// Round trips of Call against the loopback test server, next to a raw socket ping-pong of the
// very same bytes on the same connection in the same run. Each iteration makes one of each, so
// both see the same machine state; the counters give the time of each and their ratio
// (call_us / raw_us), the client's whole cost over the bare exchange. The raw side receives the
// reply into one buffer it allocates for it, uninitialised, as the least a client must do.
//
// The heap blocks that Call takes on its own thread are counted too: blocks_per_call (new
// blocks: malloc, calloc, operator new), grown_per_call (realloc of a block, which a large
// reply's buffer takes as it grows) and moved_per_call (those that came back elsewhere, which
// for small blocks means a copy; large ones are remapped).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "malloc_counter.h"
#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/trace.h"
#include "session/connector.h"
#include "session/frames.h"
#include "side_by_side.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace QuorvelCSC {
namespace {

using Clock = std::chrono::steady_clock;
using quorvel_test::Bytes;

constexpr int8_t kType = 9;

// An archive of exactly `size` bytes (13 or more): one byte array filling what the header and
// the item's tag and length leave.
ArchiveX ArchiveOfSize(int32_t size) {
  ArchiveX ar;
  ar.AddByteArray(std::vector<uint8_t>(static_cast<size_t>(size - 13), 0x5A));
  ar.Update();
  return ar;
}

struct Exchange {
  ArchiveX request;
  Bytes reply;  // the reply's payload
};

// Sizes of 0 stand for the information request (19 bytes on the wire) and its 30-byte reply.
Exchange ExchangeFor(int64_t requestSize, int64_t replySize) {
  ArchiveX request;
  if (requestSize == 0) {
    request.AddChar(5);
    request.Update();
  } else {
    request = ArchiveOfSize(static_cast<int32_t>(requestSize));
  }
  return {request, replySize == 0
                       ? quorvel_test::Hex(
                             "16 00 00 00 02 00 00 00 09 05 00 00 03 00 00 00 53 00 52 00 56 00")
                       : ArchiveOfSize(static_cast<int32_t>(replySize)).GetBytes()};
}

void BM_CallVsRaw(benchmark::State& state) {
  const Exchange ex = ExchangeFor(state.range(0), state.range(1));
  const Bytes replyFrame = quorvel_test::FrameBytes(kType, ex.reply);
  quorvel_test::TestServer server(quorvel_test::Script().AnswerEveryFrame(replyFrame));
  const std::optional<std::u16string> callAss = std::u16string(u"QuorvelCSC");
  const SocketHandle sock = InternalConnect(callAss, u"127.0.0.1", server.Port(), 10000);
  const int fd = static_cast<int>(sock);

  const Bytes requestFrame = quorvel_test::FrameBytes(kType, ex.request.GetBytes());

  quorvel_bench::t_Counts = {};
  Clock::duration callTime{};
  Clock::duration rawTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::optional<ArchiveX> reply;
    {
      const quorvel_bench::CountMallocs counting;
      reply = InternalCall(callAss, sock, ex.request, kType);
    }
    const auto t1 = Clock::now();
    {
      // Default-initialised: allocated, not zeroed.
      const std::unique_ptr<uint8_t[]> rawReply(new uint8_t[replyFrame.size()]);
      quorvel_test::RawRoundTrip(fd, requestFrame, rawReply.get(), replyFrame.size());
      benchmark::DoNotOptimize(rawReply.get());
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(reply);
    callTime += t1 - t0;
    rawTime += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "call_us", callTime, "raw_us", rawTime);
  const auto perCall = [&](int64_t n) {
    return static_cast<double>(n) / static_cast<double>(state.iterations());
  };
  state.counters["blocks_per_call"] = perCall(quorvel_bench::t_Counts.blocks);
  state.counters["grown_per_call"] = perCall(quorvel_bench::t_Counts.grown);
  state.counters["moved_per_call"] = perCall(quorvel_bench::t_Counts.moved);
  state.SetBytesProcessed(state.iterations() * 2 *
                          static_cast<int64_t>(requestFrame.size() + replyFrame.size()));
  platform::closesocket(sock);
}

// The same with a trace attached that only counts frames: what a trace costs when there is one,
// beside the untraced figures above (which must not move when tracing exists at all).
void BM_CallTraced(benchmark::State& state) {
  const Exchange ex = ExchangeFor(state.range(0), state.range(1));
  const Bytes replyFrame = quorvel_test::FrameBytes(kType, ex.reply);
  quorvel_test::TestServer server(quorvel_test::Script().AnswerEveryFrame(replyFrame));
  const std::optional<std::u16string> callAss = std::u16string(u"QuorvelCSC");
  const SocketHandle sock = InternalConnect(callAss, u"127.0.0.1", server.Port(), 10000);
  const int fd = static_cast<int>(sock);
  const Bytes requestFrame = quorvel_test::FrameBytes(kType, ex.request.GetBytes());
  uint64_t frames = 0;
  const TraceCallback trace = [&frames](const TraceFrame& f) { frames += f.Payload.size() != 0; };

  quorvel_bench::t_Counts = {};
  Clock::duration callTime{};
  Clock::duration rawTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::optional<ArchiveX> reply;
    {
      const quorvel_bench::CountMallocs counting;
      bool broken = false;
      reply = InternalCall(callAss, sock, ex.request, kType, broken, &trace);
    }
    const auto t1 = Clock::now();
    {
      const std::unique_ptr<uint8_t[]> rawReply(new uint8_t[replyFrame.size()]);
      quorvel_test::RawRoundTrip(fd, requestFrame, rawReply.get(), replyFrame.size());
      benchmark::DoNotOptimize(rawReply.get());
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(reply);
    callTime += t1 - t0;
    rawTime += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "call_us", callTime, "raw_us", rawTime);
  state.counters["blocks_per_call"] =
      static_cast<double>(quorvel_bench::t_Counts.blocks) / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(frames);
  platform::closesocket(sock);
}

BENCHMARK(BM_CallTraced)->Args({0, 0})->Args({1024, 1024})->UseRealTime();

// Request and reply sizes: 0 is the 19-byte information request or its 30-byte reply, otherwise
// archives of that many bytes.
BENCHMARK(BM_CallVsRaw)
    ->Args({0, 0})
    ->Args({1024, 1024})
    ->Args({64 * 1024, 64 * 1024})
    ->Args({0, 4 << 20})
    ->Args({0, 16 << 20})
    ->UseRealTime();

// Client::Call with an overall limit next to Client::Call without one, each on a session of its
// own to the same server; the ratio (deadline_us / plain_us) is the overall limit's cost. Which
// call goes first alternates every iteration, and which session carries the limit every 256
// (so a difference between the two connections cancels out; the swap costs a few socket option
// calls once). Both sessions have TIMEOUT=10, so the limit (5 s) is the tighter bound of every
// wait, as it is wherever one is set.
void BM_CallWithDeadline(benchmark::State& state) {
  constexpr int64_t kSwapEvery = 256;
  constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(5);
  const Exchange ex = ExchangeFor(state.range(0), state.range(0));
  quorvel_test::TestServer server(
      std::move(quorvel_test::Script()
                    .ReadFrame()
                    .Reply(FrameInformation, ExchangeFor(0, 0).reply)
                    .AnswerEveryFrame(quorvel_test::FrameBytes(kType, ex.reply))));
  const std::u16string constr = u"[;];AUTHENTICATION=None;TIMEOUT=10";
  Client sessions[2] = {Client(std::u16string(u"QuorvelCSC")),
                        Client(std::u16string(u"QuorvelCSC"))};
  for (Client& c : sessions) c.Connect(u"127.0.0.1", server.Port(), constr);

  Clock::duration limitedTime{};
  Clock::duration plainTime{};
  int64_t i = 0;
  for (auto _ : state) {
    const int limited = static_cast<int>((i / kSwapEvery) % 2);
    if (i % kSwapEvery == 0) {
      sessions[limited].SetCallDeadline(kLimit);
      sessions[1 - limited].SetCallDeadline(std::chrono::milliseconds(0));
    }
    const int first = static_cast<int>(i % 2);
    const auto t0 = Clock::now();
    std::optional<ArchiveX> a = sessions[first].Call(ex.request, kType);
    const auto t1 = Clock::now();
    std::optional<ArchiveX> b = sessions[1 - first].Call(ex.request, kType);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    (first == limited ? limitedTime : plainTime) += t1 - t0;
    (first == limited ? plainTime : limitedTime) += t2 - t1;
    ++i;
  }
  quorvel_bench::ReportSideBySide(state, "deadline_us", limitedTime, "plain_us", plainTime);
  for (Client& c : sessions) c.Close();
}

BENCHMARK(BM_CallWithDeadline)->Arg(0)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace
}  // namespace QuorvelCSC
