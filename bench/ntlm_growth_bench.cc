// What a long-running client grows by when it connects with NTLM again and again: each iteration
// is one whole session against the reference server (Connect with the token exchange, Close, no
// pooling, so every Connect authenticates afresh). The counters give, per Connect, the heap
// bytes and blocks still in use and the resident set's growth, after a warm-up that takes what
// the packages set up once per process. The reference server runs in a child process, so its own
// heap is not in the figures. Explicit credentials and the current logon (which the NTLM plug-in
// reads from NTLM_USER_FILE and hashes itself) are measured side by side.
//
// Not for sanitizer builds: it replaces the C library's allocator entry points to count blocks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "ref_server.h"
#include "support/krb5_realm.h"

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
}

namespace {

// Blocks the process holds: taken minus given back, on every thread.
std::atomic<int64_t> g_LiveBlocks{0};

}  // namespace

extern "C" {
void* malloc(size_t n) noexcept {
  void* p = __libc_malloc(n);
  if (p != nullptr) g_LiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* calloc(size_t n, size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  if (p != nullptr) g_LiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* realloc(void* p, size_t n) noexcept {
  void* q = __libc_realloc(p, n);
  if (p == nullptr && q != nullptr) g_LiveBlocks.fetch_add(1, std::memory_order_relaxed);
  if (p != nullptr && n == 0) g_LiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  return q;
}
void free(void* p) noexcept {
  if (p != nullptr) g_LiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  __libc_free(p);
}
}

namespace {

using quorvel_test::Krb5Realm;

constexpr int kWarmUp = 20;

// The reference server in a child process, forked before this process has any thread of its
// own; ended by its pid when the benchmarks are done.
class ServerProcess {
 public:
  static ServerProcess& Get() {
    static ServerProcess* server = new ServerProcess;
    return *server;
  }

  uint16_t Port() const { return m_Port; }
  const std::string& Error() const { return m_Error; }

 private:
  ServerProcess() {
    Krb5Realm::Get().Start();
    if (!Krb5Realm::Get().NtlmError().empty()) {
      m_Error = Krb5Realm::Get().NtlmError();
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      m_Error = "pipe failed";
      return;
    }
    m_Pid = ::fork();
    if (m_Pid == 0) {
      ::close(fds[0]);
      quorvel_ref::RefServerOptions options;
      options.keytab = Krb5Realm::Get().Keytab();
      quorvel_ref::RefServer server(std::move(options));
      const uint16_t port = server.Port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (m_Pid < 0 || ::read(fds[0], &m_Port, sizeof m_Port) != sizeof m_Port) {
      m_Error = "the reference server did not start";
    }
    ::close(fds[0]);
    std::atexit([] {
      ServerProcess& s = Get();
      if (s.m_Pid > 0) {
        ::kill(s.m_Pid, SIGTERM);
        ::waitpid(s.m_Pid, nullptr, 0);
      }
      Krb5Realm::Get().Stop();
    });
  }

  pid_t m_Pid = -1;
  uint16_t m_Port = 0;
  std::string m_Error;
};

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void Session(uint16_t port, const std::string& settings) {
  QuorvelCSC::Client client(std::string_view("QuorvelCSC"));
  client.Connect("localhost", port, settings);
  client.Close();
}

void BM_NtlmConnectGrowth(benchmark::State& state, const std::string& settings) {
  ServerProcess& server = ServerProcess::Get();
  if (!server.Error().empty()) {
    state.SkipWithError(server.Error().c_str());
    return;
  }
  for (int i = 0; i < kWarmUp; ++i) Session(server.Port(), settings);
  ::malloc_trim(0);
  const int64_t blocks = g_LiveBlocks.load();
  const size_t bytes = ::mallinfo2().uordblks;
  const int64_t resident = ResidentBytes();
  for (auto _ : state) Session(server.Port(), settings);
  const double n = static_cast<double>(state.iterations());
  state.counters["heap_bytes_per_connect"] =
      static_cast<double>(static_cast<int64_t>(::mallinfo2().uordblks) -
                          static_cast<int64_t>(bytes)) /
      n;
  state.counters["heap_blocks_per_connect"] = static_cast<double>(g_LiveBlocks.load() - blocks) / n;
  state.counters["rss_bytes_per_connect"] = static_cast<double>(ResidentBytes() - resident) / n;
}

const std::string kExplicit =
    std::string("[;];DOMAIN=") + Krb5Realm::kNtlmDomain + ";USER=" + Krb5Realm::kNtlmOtherUser +
    ";PASSWORD=" + Krb5Realm::kNtlmOtherPassword + ";SECURITYPACKAGE=NTLM;TIMEINPOOL=0;TIMEOUT=10";
const std::string kCurrentLogon = "[;];SECURITYPACKAGE=NTLM;TIMEINPOOL=0;TIMEOUT=10";

BENCHMARK_CAPTURE(BM_NtlmConnectGrowth, explicit_credentials, kExplicit)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NtlmConnectGrowth, current_logon, kCurrentLogon)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
