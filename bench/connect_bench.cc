// Connect + Close against the reference server, each next to the bare socket work it stands on,
// measured in the same run, one of each per iteration, so both see the same machine state:
//  - pooling off: a new TCP connection (the handshake's round trip), the information exchange
//    (one round trip) and the close, next to a raw TCP connect + close;
//  - pooling on, reusing the pooled connection: the reset exchange and the information exchange
//    (two round trips) and a Close that only hands the connection back, next to two raw round
//    trips of the same frames on an open connection. The aim is a ratio of at most 1.1.
// What pooling saves where it matters, a session that authenticates: a new Connect + Close next to
// a pooled one, anonymous and Kerberos (the throwaway KDC), one of each per iteration. A pooled
// connection is not an authenticated one: after the reset exchange the session authenticates
// again, so the pooled Connect sends one exchange more than the new one (the counters
// new_frames and pooled_frames, counted by a trace) and saves only the TCP handshake and close.
// And Call throughput with 1 and 8 threads, each with a Client of its own, next to a raw round
// trip of the same frame on a raw connection of each thread's own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "ref_server.h"
#include "session/client_access.h"
#include "side_by_side.h"
#include "support/hex.h"
#include "support/krb5_realm.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel_test::Bytes;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;

constexpr int32_t kEchoType = 42;

quorvel_ref::RefServer& Server() {
  // Lives until the process ends: benchmark threads come and go while it serves.
  static auto* server = new quorvel_ref::RefServer();
  return *server;
}

// The reference server with the realm's service key, for the token exchange.
quorvel_ref::RefServer& KerberosServer() {
  static auto* server = [] {
    quorvel_ref::RefServerOptions options;
    options.keytab = quorvel_test::Krb5Realm::Get().Keytab();
    return new quorvel_ref::RefServer(std::move(options));
  }();
  return *server;
}

// Runs `lib` and `raw` once each per iteration, in alternating order, so neither always pays
// for coming first (or second) after the other, and reports both.
template <typename Lib, typename Raw>
std::pair<double, double> MeasureBoth(benchmark::State& state, const char* libName, Lib&& lib,
                                      const char* rawName, Raw&& raw) {
  Clock::duration libTime{};
  Clock::duration rawTime{};
  const auto timed = [](auto&& f, Clock::duration& total) {
    const auto t0 = Clock::now();
    f();
    total += Clock::now() - t0;
  };
  bool libFirst = true;
  for (auto _ : state) {
    if (libFirst) {
      timed(lib, libTime);
      timed(raw, rawTime);
    } else {
      timed(raw, rawTime);
      timed(lib, libTime);
    }
    libFirst = !libFirst;
  }
  return quorvel_bench::ReportSideBySide(state, libName, libTime, rawName, rawTime);
}

void BM_ConnectCloseUnpooledVsRawConnect(benchmark::State& state) {
  quorvel_ref::RefServer& server = Server();
  Client client(std::string_view("QuorvelCSC"));
  MeasureBoth(
      state, "connect_us",
      [&] {
        client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
        client.Close();
      },
      "raw_connect_us", [&] { ::close(quorvel_test::RawConnect(server.Port())); });
}
// Every iteration leaves two sockets in TIME_WAIT: a fixed count keeps loopback's ports.
BENCHMARK(BM_ConnectCloseUnpooledVsRawConnect)->Iterations(3000)->UseRealTime();

void BM_ConnectClosePooledVsTwoRawRoundTrips(benchmark::State& state) {
  quorvel_ref::RefServer& server = Server();
  const std::u16string constr = u"[;];AUTHENTICATION=None;TIMEINPOOL=600";
  Client client(std::string_view("QuorvelCSC"));
  client.Connect(u"127.0.0.1", server.Port(), constr);
  client.Close();

  // The same frames raw, on the very connection the pool hands back (so both go through the
  // same server thread): the reset request and its empty reply, the information request and
  // the server's information reply.
  const Bytes reset = quorvel_test::Hex("07 00 00 00 08 00 00 00 08 00 00 00 00 00 00 00");
  const Bytes info = quorvel_test::Hex("05 00 00 00 0B 00 00 00 0B 00 00 00 01 00 00 00 09 05 00");
  ArchiveX infoReply;
  infoReply.AddChar(5);
  infoReply.AddString(std::u16string(u"QuorvelRef"));
  infoReply.Update();
  std::vector<uint8_t> resetReplyBytes(8);
  std::vector<uint8_t> infoReplyBytes(8 + static_cast<size_t>(infoReply.Size()));
  const int accepted = server.Accepted();

  Clock::duration libTime{};
  Clock::duration rawTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client.Connect(u"127.0.0.1", server.Port(), constr);
    const auto t1 = Clock::now();
    const int fd = static_cast<int>(QuorvelCSC::ClientAccess::Sock(client));
    quorvel_test::RawRoundTrip(fd, reset, resetReplyBytes);
    quorvel_test::RawRoundTrip(fd, info, infoReplyBytes);
    const auto t2 = Clock::now();
    client.Close();
    const auto t3 = Clock::now();
    libTime += (t1 - t0) + (t3 - t2);
    rawTime += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "pooled_connect_us", libTime, "two_raw_round_trips_us",
                                  rawTime);
  state.SetLabel(server.Accepted() == accepted ? "reusing one pooled connection"
                                               : "opened new connections");
}
BENCHMARK(BM_ConnectClosePooledVsTwoRawRoundTrips)->UseRealTime();

// The frames one Connect + Close of `client` sends and receives, counted by a trace.
int FramesOfOneSession(Client& client, uint16_t port, const std::u16string& constr) {
  int frames = 0;
  client.SetTrace([&frames](const QuorvelCSC::TraceFrame&) { ++frames; });
  client.Connect(u"localhost", port, constr);
  client.Close();
  client.SetTrace({});
  return frames;
}

void BM_NewVsPooledConnect(benchmark::State& state, bool kerberos) {
  using quorvel_test::Krb5Realm;
  if (kerberos && !Krb5Realm::Get().KdcError().empty()) {
    state.SkipWithError(Krb5Realm::Get().KdcError().c_str());
    return;
  }
  quorvel_ref::RefServer& server = kerberos ? KerberosServer() : Server();
  // "localhost": the name the realm's service principal is made for.
  const std::u16string identity =
      kerberos
          ? u"[;];SECURITYPACKAGE=Kerberos;DOMAIN=QUORVEL.TEST;USER=alice;PASSWORD= Alice pw, 1 "
          : u"[;];ANONYMOUS=True";
  const std::u16string unpooled = identity + u";TIMEOUT=10";
  const std::u16string pooled = identity + u";TIMEOUT=10;TIMEINPOOL=600";
  Client fresh(std::string_view("QuorvelCSC"));
  Client reused(std::string_view("QuorvelCSC"));
  const int newFrames = FramesOfOneSession(fresh, server.Port(), unpooled);
  // The first pooled session opens the connection that every later one reuses.
  FramesOfOneSession(reused, server.Port(), pooled);
  const int pooledFrames = FramesOfOneSession(reused, server.Port(), pooled);
  const int accepted = server.Accepted();

  const auto [pooledUs, newUs] = MeasureBoth(
      state, "pooled_connect_us",
      [&] {
        reused.Connect(u"localhost", server.Port(), pooled);
        reused.Close();
      },
      "new_connect_us",
      [&] {
        fresh.Connect(u"localhost", server.Port(), unpooled);
        fresh.Close();
      });
  state.counters["saved_us"] = newUs - pooledUs;
  state.counters["new_frames"] = newFrames;
  state.counters["pooled_frames"] = pooledFrames;
  // Every new session was accepted as a connection of its own; the pooled ones as none.
  const bool reusedOne = server.Accepted() - accepted == static_cast<int>(state.iterations());
  state.SetLabel(reusedOne ? "pooled sessions reused one connection"
                           : "pooled sessions opened new connections");
}
// Every new session leaves a socket in TIME_WAIT: a fixed count keeps loopback's ports.
BENCHMARK_CAPTURE(BM_NewVsPooledConnect, Anonymous, false)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_NewVsPooledConnect, Kerberos, true)->Iterations(500)->UseRealTime();

void BM_CallThroughputVsRawRoundTrip(benchmark::State& state) {
  quorvel_ref::RefServer& server = Server();
  Client client(std::string_view("QuorvelCSC"));
  client.Connect(u"127.0.0.1", server.Port(), u"[;];AUTHENTICATION=None");
  ArchiveX request;
  request.AddString(std::u16string(u"a request of a typical size"));
  request.AddInt32(42);
  request.AddDouble(1.5);
  request.Update();
  const Bytes frame = quorvel_test::FrameBytes(kEchoType, request.GetBytes());
  std::vector<uint8_t> rawReply(frame.size());
  // The raw round trip runs on the Client's own connection, so both go through the same server
  // thread.
  const int fd = static_cast<int>(QuorvelCSC::ClientAccess::Sock(client));

  const auto [callUs, rawUs] = MeasureBoth(
      state, "call_us",
      [&] {
        std::optional<ArchiveX> reply = client.Call(request, kEchoType);
        benchmark::DoNotOptimize(reply);
      },
      "raw_us", [&] { quorvel_test::RawRoundTrip(fd, frame, rawReply); });
  // Summed over the threads: calls per second of Call time, and raw round trips per second.
  state.counters["calls_per_s"] = 1e6 / callUs;
  state.counters["raw_per_s"] = 1e6 / rawUs;
  client.Close();
}
BENCHMARK(BM_CallThroughputVsRawRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// The realm's environment must be in place before any thread runs; without a KDC only the
// Kerberos benchmark is left out.
int main(int argc, char** argv) {
  quorvel_test::Krb5Realm& realm = quorvel_test::Krb5Realm::Get();
  realm.Start();
  if (!realm.KdcError().empty())
    std::fprintf(stderr, "connect_bench: %s\n", realm.KdcError().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  realm.Stop();
  return 0;
}
