// How waits end and what they cost, each next to the kernel's own receive limit in the same run.
//
// BM_DeadlineLateness: how late a Call's overall limit ends against a server that never answers,
// beside a raw blocking recv under SO_RCVTIMEO of the same length on a connection to the same
// server (what a wait bounded by the socket's own limit gets). Each iteration runs kTrials of
// each at once, on threads of their own; the counters are percentiles of the lateness in
// milliseconds (lib_* for Client::Call, rcvtimeo_* for the raw receive) over all iterations.
//
// BM_CallVsBlockingWait: Client::Call, whose waits poll under its limits (TIMEOUT=10, with or
// without an overall limit of 5 s), next to the frame layer's blocking call on a socket whose
// receive limit is the same TIMEOUT, as every wait was made before; the same server, the order
// alternating every iteration. The ratio (call_us / blocking_us) is what the polled waits cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "session/connector.h"
#include "session/frames.h"
#include "side_by_side.h"
#include "support/test_server.h"

namespace QuorvelCSC {
namespace {

using Clock = std::chrono::steady_clock;
using quorvel_test::Bytes;
using quorvel_test::FrameBytes;
using quorvel_test::Script;
using quorvel_test::TestServer;

constexpr int8_t kType = 9;
constexpr int kTrials = 10;
const std::optional<std::u16string> kLib = std::u16string(u"QuorvelCSC");

ArchiveX Request(int64_t size) {
  ArchiveX ar;
  if (size > 13) ar.AddByteArray(std::vector<uint8_t>(static_cast<size_t>(size - 13), 0x5A));
  ar.Update();
  return ar;
}

// The q-quantile of `v` (sorted here), in milliseconds.
double Percentile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void Report(benchmark::State& state, const char* prefix, std::vector<double>& lateness) {
  const std::string p(prefix);
  state.counters[p + "p50_ms"] = Percentile(lateness, 0.5);
  state.counters[p + "p90_ms"] = Percentile(lateness, 0.9);
  state.counters[p + "p99_ms"] = Percentile(lateness, 0.99);
  state.counters[p + "max_ms"] = lateness.empty() ? 0 : lateness.back();
}

double MillisecondsLate(Clock::duration took, std::chrono::milliseconds limit) {
  return std::chrono::duration<double, std::milli>(took - limit).count();
}

void BM_DeadlineLateness(benchmark::State& state) {
  const std::chrono::milliseconds limit(state.range(0));
  // Answers the information request of the library's sessions, then never again; the raw
  // connections' request gets no answer either.
  TestServer server(std::move(Script()
                                  .ReadFrame()
                                  .Reply(FrameInformation, quorvel_test::kVersion5Info)
                                  .ReadFrame()
                                  .Stall()));
  const int32_t limitMs = static_cast<int32_t>(limit.count());
  std::mutex mutex;
  std::vector<double> lib;
  std::vector<double> raw;
  ArchiveX info;
  info.AddChar(5);
  info.Update();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kTrials; ++i) {
      threads.emplace_back([&] {
        Client client(u"QuorvelCSC");
        client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
        client.SetCallDeadline(limit);
        const auto start = Clock::now();
        try {
          client.Call(info, kType);
        } catch (const ClientError&) {
          // DeadlineExceeded, as expected
        }
        const double late = MillisecondsLate(Clock::now() - start, limit);
        const std::lock_guard<std::mutex> lock(mutex);
        lib.push_back(late);
      });
      threads.emplace_back([&] {
        // The connector sets the socket's send and receive limits to its timeout.
        const SocketHandle sock = InternalConnect(kLib, u"127.0.0.1", server.Port(), limitMs);
        const auto start = Clock::now();
        try {
          InternalCall(kLib, sock, info, FrameInformation);  // answered
          InternalCall(kLib, sock, info, kType);             // never answered
        } catch (const ClientError&) {
          // the receive limit ran out
        }
        const double late = MillisecondsLate(Clock::now() - start, limit);
        platform::closesocket(sock);
        const std::lock_guard<std::mutex> lock(mutex);
        raw.push_back(late);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  Report(state, "lib_", lib);
  Report(state, "rcvtimeo_", raw);
}

BENCHMARK(BM_DeadlineLateness)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CallVsBlockingWait(benchmark::State& state) {
  const ArchiveX request = Request(state.range(0));
  const bool deadline = state.range(1) != 0;
  TestServer server(std::move(Script()
                                  .ReadFrame()
                                  .Reply(FrameInformation, quorvel_test::kVersion5Info)
                                  .AnswerEveryFrame(FrameBytes(kType, request.GetBytes()))));
  Client client(u"QuorvelCSC");
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=10");
  if (deadline) client.SetCallDeadline(std::chrono::seconds(5));
  // A second connection to the same server, its waits bounded by its receive limit alone.
  const SocketHandle sock = InternalConnect(kLib, u"127.0.0.1", server.Port(), 10000);
  {
    ArchiveX info;
    info.AddChar(5);
    info.Update();
    InternalCall(kLib, sock, info, FrameInformation);
  }
  Clock::duration callTime{};
  Clock::duration blockingTime{};
  int64_t i = 0;
  for (auto _ : state) {
    const bool callFirst = i++ % 2 == 0;
    std::optional<ArchiveX> a;
    std::optional<ArchiveX> b;
    const auto t0 = Clock::now();
    if (callFirst) {
      a = client.Call(request, kType);
    } else {
      b = InternalCall(kLib, sock, request, kType);
    }
    const auto t1 = Clock::now();
    if (callFirst) {
      b = InternalCall(kLib, sock, request, kType);
    } else {
      a = client.Call(request, kType);
    }
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    (callFirst ? callTime : blockingTime) += t1 - t0;
    (callFirst ? blockingTime : callTime) += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "call_us", callTime, "blocking_us", blockingTime);
  platform::closesocket(sock);
  client.Close();
}

// Request (and reply) sizes, without and with an overall limit.
BENCHMARK(BM_CallVsBlockingWait)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1024, 0})
    ->Args({64 * 1024, 0})
    ->Args({64 * 1024, 1})
    ->UseRealTime();

}  // namespace
}  // namespace QuorvelCSC
