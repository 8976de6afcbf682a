// The cost of the Windows authentication exchange in round trips: each iteration makes one full
// authentication (fresh credentials, the token exchange with the reference acceptor on loopback,
// the final reply) and then one plain Call on the same connection, so both see the same machine
// state. The counters give the time of each and their ratio (auth_us / call_us): the exchange's
// cost as a number of plain round trips. Kerberos asks the throwaway KDC for a ticket-granting
// and a service ticket every time; NTLM asks nobody.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "acceptor.h"
#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "session/frames.h"
#include "side_by_side.h"
#include "support/auth_server.h"
#include "support/krb5_realm.h"
#include "support/test_server.h"

namespace QuorvelCSC {
namespace {

using Clock = std::chrono::steady_clock;
using quorvel_test::Krb5Realm;

// Per connection: a token exchange for every type-1 frame that opens one, the reply archive for
// every other frame.
quorvel_test::Script::Step ServeAuthAndCalls(quorvel_test::Bytes reply) {
  return [reply = std::move(reply)](quorvel_test::Peer& peer) {
    quorvel_test::PeerFrameIo io(peer);
    const quorvel_test::Bytes replyFrame = quorvel_test::FrameBytes(9, reply);
    for (;;) {
      int8_t type = 0;
      std::vector<uint8_t> payload;
      if (!io.ReadFrame(type, payload)) return;
      if (type == FrameSecurityToken) {
        quorvel_ref::Acceptor acceptor({Krb5Realm::Get().Keytab()});
        if (!quorvel_ref::ServeTokenExchange(acceptor, io, std::move(payload), nullptr)) continue;
      }
      peer.Write(replyFrame);
    }
  };
}

void BM_AuthenticateVsCall(benchmark::State& state, const std::string& settings) {
  ArchiveX welcome;
  welcome.AddString(std::u16string(u"Welcome"));
  welcome.Update();
  quorvel_test::TestServer server(quorvel_test::Script().Do(ServeAuthAndCalls(welcome.GetBytes())));
  const std::optional<std::u16string> callAss = std::u16string(u"QuorvelCSC");
  Client client(callAss);
  ClientAccess::Sock(client) = InternalConnect(callAss, u"localhost", server.Port(), 10000);
  ClientAccess::Server(client) = u"localhost";
  ClientAccess::ConStr(client) = ParseConStr(Utf8ToUtf16(settings));
  ArchiveX request;
  request.AddChar(5);
  request.Update();

  Clock::duration authTime{};
  Clock::duration callTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ArchiveX reply = ClientAccess::AuthenticateWindows(client);
    const auto t1 = Clock::now();
    std::optional<ArchiveX> answer = client.Call(request, 9);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(answer);
    authTime += t1 - t0;
    callTime += t2 - t1;
  }
  quorvel_bench::ReportSideBySide(state, "auth_us", authTime, "call_us", callTime);
}

std::string Credentials(const char* package, const char* domain, const char* user,
                        const char* password) {
  return std::string("[;];SECURITYPACKAGE=") + package + ";DOMAIN=" + domain + ";USER=" + user +
         ";PASSWORD=" + password;
}

BENCHMARK_CAPTURE(BM_AuthenticateVsCall, Kerberos,
                  Credentials("Kerberos", Krb5Realm::kRealm, Krb5Realm::kUser,
                              Krb5Realm::kPassword))
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AuthenticateVsCall, NTLM,
                  Credentials("NTLM", Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmUser,
                              Krb5Realm::kNtlmPassword))
    ->UseRealTime();

}  // namespace
}  // namespace QuorvelCSC

// The realm's environment must be in place before any thread runs.
int main(int argc, char** argv) {
  quorvel_test::Krb5Realm& realm = quorvel_test::Krb5Realm::Get();
  realm.Start();
  if (!realm.KdcError().empty() || !realm.NtlmError().empty()) {
    std::fprintf(stderr, "auth_bench: %s %s\n", realm.KdcError().c_str(),
                 realm.NtlmError().c_str());
    realm.Stop();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  realm.Stop();
  return 0;
}
