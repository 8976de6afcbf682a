// The connector's own costs, each next to what it stands on, measured in the same run:
//  - a connect by name ("localhost", looked up afresh each time) next to one by address, the
//    difference being the lookup;
//  - a connect by address next to a raw TCP connect, the difference being the connect wait;
//  - Happy Eyeballs' hand-over: "localhost" when its IPv6 address never answers and its IPv4
//    one does (needs a hosts file giving localhost both, as Debian's does): the time to the
//    connection, which the attempt delay of 250 ms sets, next to that delay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/resolver.h"
#include "platform/socket.h"
#include "session/connector.h"
#include "side_by_side.h"
#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel_test::Listener;
using QuorvelCSC::InternalConnect;

const std::optional<std::u16string> kLibraryName = u"QuorvelCSC";

// Connects once through the connector and has the listener take the connection.
void ConnectOnce(Listener& server, std::u16string_view name, int32_t timeout) {
  const QuorvelCSC::SocketHandle s = InternalConnect(kLibraryName, name, server.Port(), timeout);
  quorvel_test::CloseFd(server.Accept());
  QuorvelCSC::platform::closesocket(s);
}

void BM_ConnectByNameVsByAddress(benchmark::State& state) {
  Listener server(64);
  Clock::duration byName{};
  Clock::duration byAddress{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ConnectOnce(server, u"localhost", 3000);
    auto t1 = Clock::now();
    ConnectOnce(server, u"127.0.0.1", 3000);
    auto t2 = Clock::now();
    byName += t1 - t0;
    byAddress += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "by_name_us", byName, "by_address_us", byAddress);
}
// Each iteration leaves sockets in TIME_WAIT: a fixed count keeps loopback's ports.
BENCHMARK(BM_ConnectByNameVsByAddress)->Iterations(1000)->UseRealTime();

void BM_ConnectByAddressVsRawConnect(benchmark::State& state) {
  Listener server(64);
  Clock::duration lib{};
  Clock::duration raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ConnectOnce(server, u"127.0.0.1", 3000);
    auto t1 = Clock::now();
    quorvel_test::CloseFd(quorvel_test::RawConnect(server.Port()));
    quorvel_test::CloseFd(server.Accept());
    auto t2 = Clock::now();
    lib += t1 - t0;
    raw += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "connector_us", lib, "raw_connect_us", raw);
}
BENCHMARK(BM_ConnectByAddressVsRawConnect)->Iterations(2000)->UseRealTime();

void BM_HappyEyeballsHandOver(benchmark::State& state) {
  if (!quorvel_test::HasIpv6Loopback()) {
    state.SkipWithError("no ::1 here");
    return;
  }
  QuorvelCSC::platform::NameLookup lookup("localhost");
  while (!lookup.Wait(1000)) {
  }
  const auto& found = lookup.Addresses();
  if (found.size() < 2 || found[0].family != QuorvelCSC::platform::kAfInet6) {
    state.SkipWithError("localhost is not ::1 first and then 127.0.0.1 here");
    return;
  }
  quorvel_test::SilentPort silent("::1");
  Listener server(16, silent.Port(), "127.0.0.1");
  Clock::duration took{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ConnectOnce(server, u"localhost", 10000);
    took += Clock::now() - t0;
  }
  quorvel_bench::ReportSideBySide(state, "handover_us", took, "attempt_delay_us",
                                  std::chrono::milliseconds(250) * state.iterations());
}
BENCHMARK(BM_HappyEyeballsHandOver)->Iterations(8)->UseRealTime();

}  // namespace
