// Many sessions at once, side by side with their limit in the same run: the library's sessions
// against a raw client that multiplexes the same number of sockets with epoll in K threads and
// speaks the wire protocol itself, frame for frame the bytes the library sends.
//
// The server is the quorvel-refserver program in a child process, so that its CPU time is not
// the client's: the CPUs this process may use (taskset) are split in two, the first half for the
// client (this process, K = their number), the second for the server. Run it pinned, e.g.
//   taskset -c 2-9 bench/async_bench
// Every session does the same anonymous handshake first (authentication, then information),
// then the case:
//  - BM_BusySessions/N: N sessions, each calling in a loop (request, wait for the reply, next
//    request) for a window: calls per second, client CPU per call (getrusage of this process:
//    all its threads, none of the server's), client memory (resident set growth per session,
//    from before setup, with the heap trimmed, to the end of the window; the largest of the
//    rounds) and p50/p99 latency of one call;
//  - BM_FanOut64: one request to each of 64 sessions, then a wait for all 64 replies: p50/p99
//    of the whole fan-out and the client CPU per fan-out. The raw client's K threads each take
//    their share of the 64 sockets.
// Each contender reports "<figure>_<name>", and every contender but the raw one also
// "<figure>_x_<name>", its figure over the raw client's (for calls per second, raw over it, so
// that above 1 is worse everywhere). Contenders take turns, in alternating order, for
// QUORVEL_ASYNC_BENCH_ROUNDS rounds (default 2) of QUORVEL_ASYNC_BENCH_WINDOW_MS each (default
// 1000); each round sets its sessions up and tears them down again, so that only one
// contender's sockets are open at a time (10,000 of them on each side of loopback).
//
// The contenders: "lib", the blocking Client with a thread per session (for the fan-out: 64 kept
// threads, at the API's best), and, when built with Asio, the AsyncClient twice: "async_k" on K
// io_contexts of one thread each (concurrency hint 1), the sessions spread over them and told
// so (SerialExecutor: no strand of their own), which is the raw client's set-up (K threads,
// each with its own epoll set over its share of the sockets), and "async" on one io_context
// run by K threads, each client on a strand of its own. For the fan-out both have one
// coroutine start all 64 calls and wait for them (see "The asynchronous client").
// QUORVEL_ASYNC_BENCH_CONTENDERS (comma-separated names) runs only those beside the raw client.
//
// The aims for the asynchronous client apply to "async_k", the like-for-like set-up, with K the
// same as the raw client's: BM_BusySessions/10000 at least 0.95x the raw calls per second
// (time_x at most 1/0.95), client CPU per call at most 1.3x, memory at most 2x and p99 at most
// 1.1x; BM_FanOut64 at most 1.1x the raw p50 and p99 and 1.3x its CPU.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "quorvel/client.h"
#include "quorvel/trace.h"
#if defined(QUORVEL_HAVE_ASIO)
#include "quorvel/asio.h"
#endif
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel_test::Bytes;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
#if defined(QUORVEL_HAVE_ASIO)
using QuorvelCSC::AsyncClient;
#endif

constexpr int32_t kEchoType = 42;
constexpr int kFanOut = 64;
constexpr const char16_t* kConStr = u"[;];ANONYMOUS=True";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::chrono::milliseconds Window() {
  return std::chrono::milliseconds(EnvInt("QUORVEL_ASYNC_BENCH_WINDOW_MS", 1000));
}
int Rounds() { return std::max(1, EnvInt("QUORVEL_ASYNC_BENCH_ROUNDS", 2)); }

// ---------------------------------------------------------------------------------------------
// Measuring

// Latencies in nanoseconds, 16 buckets to an octave (each at most 1/16 of its value wide): small
// enough to keep one per session, exact enough for p50 and p99.
class Histogram {
 public:
  void Add(int64_t ns) { ++m_Counts[Index(static_cast<uint64_t>(std::max<int64_t>(ns, 0)))]; }
  void Merge(const Histogram& other) {
    for (size_t i = 0; i < kBuckets; ++i) m_Counts[i] += other.m_Counts[i];
  }
  uint64_t Count() const {
    uint64_t n = 0;
    for (uint32_t c : m_Counts) n += c;
    return n;
  }
  // The middle of the bucket holding quantile q, in microseconds.
  double QuantileUs(double q) const {
    const uint64_t total = Count();
    if (total == 0) return 0;
    const auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += m_Counts[i];
      if (seen > rank) return (Low(i) + Low(i + 1)) / 2e3;
    }
    return Low(kBuckets) / 1e3;
  }

 private:
  static constexpr size_t kBuckets = 16 + 32 * 16;  // to 2^36 ns, about 69 s
  static size_t Index(uint64_t v) {
    if (v < 16) return v;
    const int e = std::bit_width(v) - 1;
    return std::min(kBuckets - 1, 16 + static_cast<size_t>(e - 4) * 16 + ((v >> (e - 4)) & 15));
  }
  static double Low(size_t i) {
    if (i < 16) return static_cast<double>(i);
    const size_t e = (i - 16) / 16 + 4;
    return std::ldexp(16.0 + static_cast<double>((i - 16) % 16), static_cast<int>(e) - 4);
  }
  std::array<uint32_t, kBuckets> m_Counts{};
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The resident set, as the baseline of a round's memory or its end.
int64_t RssBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0;
  long resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? int64_t{resident} * ::sysconf(_SC_PAGESIZE) : 0;
}

// The baseline of a round: the resident set once the heap has handed back what earlier rounds
// freed, which would otherwise serve this round's sessions without growing the resident set.
int64_t BaselineRss() {
  ::malloc_trim(0);
  return RssBytes();
}

// What one contender's round came to.
struct Round {
  uint64_t ops = 0;       // calls, or fan-outs
  double seconds = 0;     // the window, measured
  double cpuSeconds = 0;  // this process's, over the window
  int64_t rssGrowth = 0;  // from before setup to the end of the window
  Histogram latency;
};

// The figures of one contender over all its rounds.
struct Totals {
  uint64_t ops = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  int64_t rssGrowth = 0;  // the largest of the rounds
  Histogram latency;

  void Add(const Round& r) {
    ops += r.ops;
    seconds += r.seconds;
    cpuSeconds += r.cpuSeconds;
    rssGrowth = std::max(rssGrowth, r.rssGrowth);
    latency.Merge(r.latency);
  }
};

// Sessions of a contender that start together and stop together: each of `threads` workers
// gets ready, then runs `work` from the start signal until the stop flag is raised.
class Starter {
 public:
  void Ready() {
    m_Ready.fetch_add(1);
    m_Ready.notify_all();
    m_Go.wait(false);
  }
  void WaitReady(int n) {
    for (int r = m_Ready.load(); r < n; r = m_Ready.load()) m_Ready.wait(r);
  }
  void Go() {
    m_Go = true;
    m_Go.notify_all();
  }
  bool Stopped() const { return m_Stop.load(std::memory_order_relaxed); }
  void Stop() { m_Stop = true; }

 private:
  std::atomic<int> m_Ready{0};
  std::atomic<bool> m_Go{false};
  std::atomic<bool> m_Stop{false};
};

// Runs the window of a round between setup and teardown: waits until `workers` are ready,
// starts them, lets them run for the window, records memory and stops them; `join` waits for
// them to end.
void RunWindow(Starter& starter, int workers, int64_t rssBefore, Round& round,
               const std::function<void()>& join) {
  starter.WaitReady(workers);
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  starter.Go();
  std::this_thread::sleep_for(Window());
  round.rssGrowth = RssBytes() - rssBefore;
  starter.Stop();
  round.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  join();
  round.cpuSeconds = CpuSeconds() - cpu0;
}

// ---------------------------------------------------------------------------------------------
// The machine: CPUs, descriptors, the server

struct Machine {
  cpu_set_t clientCpus{};
  cpu_set_t serverCpus{};
  int clientThreads = 1;  // K
  uint16_t port = 0;
  pid_t server = -1;
  std::string error;
};

// Splits this process's CPUs, pins it to the first half and starts the server on the second.
// Once per process; the server ends with it.
const Machine& TheMachine() {
  static Machine* machine = [] {
    auto* m = new Machine;
    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
    }
    const size_t half = cpus.size() > 1 ? cpus.size() / 2 : 1;
    for (size_t i = 0; i < cpus.size(); ++i) {
      CPU_SET(cpus[i], i < half || cpus.size() == 1 ? &m->clientCpus : &m->serverCpus);
    }
    if (cpus.size() == 1) m->serverCpus = m->clientCpus;
    m->clientThreads = EnvInt("QUORVEL_ASYNC_BENCH_THREADS", static_cast<int>(half));
    // Threads made from now on (every session's and worker's) inherit the client's CPUs.
    ::sched_setaffinity(0, sizeof m->clientCpus, &m->clientCpus);

    // Descriptors: every session's socket here, and as many in the server, which inherits it.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t want = 10000 + 1024;
    if (lim.rlim_max < want) {
      rlimit raised = {want, want};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      m->error = "pipe failed";
      return m;
    }
    const char* argv[] = {QUORVEL_REFSERVER_PATH,
                          "--port",
                          "0",
                          "--max-connections",
                          "10200",
                          "--verdict",
                          "accept",
                          nullptr};
    const pid_t parent = ::getpid();
    m->server = ::fork();
    if (m->server == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::sched_setaffinity(0, sizeof m->serverCpus, &m->serverCpus);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (line.size() < 256 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const size_t colon = line.rfind(':');
    if (m->server < 0 || line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      m->error = "the reference server did not start: " + line;
      return m;
    }
    m->port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    std::atexit([] {
      ::kill(TheMachine().server, SIGTERM);
      ::waitpid(TheMachine().server, nullptr, 0);
    });
    return m;
  }();
  return *machine;
}

// ---------------------------------------------------------------------------------------------
// The raw client: the frames built from the library's own archives, sent and read by hand

Bytes Frame(int32_t type, const ArchiveX& payload) {
  return quorvel_test::FrameBytes(static_cast<int8_t>(type), payload.GetBytes());
}

struct Wire {
  Bytes anonymous;    // authentication request (type 2): "AuthConStr", "Anonymous"
  Bytes information;  // information request (type 5): the char 5
  Bytes request;      // the echoed application request
};

const Wire& TheWire() {
  static const Wire wire = [] {
    Wire w;
    ArchiveX auth;
    auth.AddString(std::u16string_view(u"AuthConStr"));
    auth.AddString(std::u16string_view(u"Anonymous"));
    auth.Update();
    w.anonymous = Frame(2, auth);
    ArchiveX info;
    info.AddChar(5);
    info.Update();
    w.information = Frame(5, info);
    ArchiveX request;
    request.AddInt32(123456);
    request.AddString(std::u16string_view(u"ping"));
    request.Update();
    w.request = Frame(kEchoType, request);
    return w;
  }();
  return wire;
}

// Checks the raw handshake against what the library sends (from its trace): the same frame
// types and lengths in the same order, and the same bytes where the trace shows them (the
// authentication request is a credential, withheld). Empty when they agree.
std::string CheckWire(uint16_t port) {
  struct Seen {
    int8_t type;
    uint32_t length;
    Bytes payload;
    bool redacted;
  };
  std::vector<Seen> sent;
  Client client(std::string_view("QuorvelCSC"));
  client.SetTrace([&](const QuorvelCSC::TraceFrame& f) {
    if (f.Direction != QuorvelCSC::TraceDirection::Sent) return;
    sent.push_back({f.Type, f.Length, Bytes(f.Payload.begin(), f.Payload.end()), f.Redacted});
  });
  ArchiveX request;
  request.AddInt32(123456);
  request.AddString(std::u16string_view(u"ping"));
  request.Update();
  try {
    client.Connect(u"127.0.0.1", port, kConStr);
    client.Call(request, kEchoType);
  } catch (const QuorvelCSC::ClientError&) {
    return "the library's handshake failed";
  }
  client.Close();
  const Wire& w = TheWire();
  const std::vector<const Bytes*> raw = {&w.anonymous, &w.information, &w.request};
  if (sent.size() != raw.size())
    return "the library sent " + std::to_string(sent.size()) + " frames";
  for (size_t i = 0; i < raw.size(); ++i) {
    const Bytes& r = *raw[i];
    const Bytes payload(r.begin() + 8, r.end());
    if (sent[i].type != r[0] || sent[i].length != payload.size() ||
        (!sent[i].redacted && sent[i].payload != payload)) {
      return "frame " + std::to_string(i) + " differs from the library's";
    }
  }
  return {};
}

bool WriteAll(int fd, const Bytes& b) {
  for (size_t off = 0; off < b.size();) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* to, size_t n) {
  for (size_t off = 0; off < n;) {
    const ssize_t r = ::recv(fd, to + off, n - off, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// One request frame and its reply, read as a client must: the header, then its payload. False
// on an error frame (type 0), another type, or a lost connection.
bool Exchange(int fd, const Bytes& frame) {
  if (!WriteAll(fd, frame)) return false;
  uint8_t hdr[8];
  if (!ReadAll(fd, hdr, 8)) return false;
  uint32_t len = 0;
  std::memcpy(&len, hdr + 4, 4);
  if (hdr[0] != frame[0] || len > (1u << 20)) return false;
  std::vector<uint8_t> payload(len);
  return ReadAll(fd, payload.data(), len);
}

// A connected raw socket after the anonymous handshake, non-blocking; -1 on failure.
int RawSession(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !Exchange(fd, TheWire().anonymous) || !Exchange(fd, TheWire().information)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A raw session's state in the loop: when its request went out, and how much of the reply (a
// header and a payload of the request's size, since the server echoes) has come.
struct RawConn {
  int fd = -1;
  size_t got = 0;
  Clock::time_point sent;
  std::vector<uint8_t> reply;
};

// Sends the request; false when the socket failed. The frame is small: one send takes it whole.
bool RawSend(RawConn& c) {
  c.got = 0;
  c.sent = Clock::now();
  return ::send(c.fd, TheWire().request.data(), TheWire().request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(TheWire().request.size());
}

// Reads what has come; 1 when the reply is whole (its header checked), 0 when more is to come,
// -1 on a failure.
int RawReceive(RawConn& c) {
  for (;;) {
    const ssize_t n = ::recv(c.fd, c.reply.data() + c.got, c.reply.size() - c.got, 0);
    if (n > 0) {
      c.got += static_cast<size_t>(n);
      if (c.got < c.reply.size()) continue;
      uint32_t len = 0;
      std::memcpy(&len, c.reply.data() + 4, 4);
      return c.reply[0] == kEchoType && len + 8 == c.reply.size() ? 1 : -1;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN ? 0 : -1;
  }
}

// Opens `n` raw sessions with `threads` threads at once; those that failed stay -1.
std::vector<RawConn> RawSessions(int n, int threads) {
  std::vector<RawConn> conns(static_cast<size_t>(n));
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) {
        RawConn& c = conns[static_cast<size_t>(i)];
        c.fd = RawSession(TheMachine().port);
        c.reply.resize(TheWire().request.size());
      }
    });
  }
  for (std::thread& t : openers) t.join();
  return conns;
}

// N busy sessions in K epoll threads, each thread with its own epoll set and N/K sockets.
Round RawBusy(int n, int threads) {
  Round round;
  // The measuring's own memory is had before the baseline: it is no contender's.
  std::vector<Histogram> latency(static_cast<size_t>(threads));
  std::vector<uint64_t> calls(static_cast<size_t>(threads));
  const int64_t rss0 = BaselineRss();
  std::vector<RawConn> conns = RawSessions(n, threads);
  std::atomic<int> failures{0};
  Starter starter;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<RawConn*> mine;
      for (int i = t; i < n; i += threads) {
        RawConn& c = conns[static_cast<size_t>(i)];
        if (c.fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        mine.push_back(&c);
      }
      Histogram& h = latency[static_cast<size_t>(t)];
      uint64_t done = 0;
      starter.Ready();
      for (RawConn* c : mine) {
        if (!RawSend(*c)) ++failures;
      }
      std::array<epoll_event, 256> events;
      while (!starter.Stopped()) {
        const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < k; ++e) {
          RawConn& c = *static_cast<RawConn*>(events[static_cast<size_t>(e)].data.ptr);
          const int r = RawReceive(c);
          if (r == 0) continue;
          if (r < 0) {
            ++failures;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            continue;
          }
          h.Add(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.sent).count());
          ++done;
          if (!RawSend(c)) ++failures;
        }
      }
      calls[static_cast<size_t>(t)] = done;
      ::close(ep);
    });
  }
  RunWindow(starter, threads, rss0, round, [&] {
    for (std::thread& w : workers) w.join();
  });
  for (int t = 0; t < threads; ++t) {
    round.ops += calls[static_cast<size_t>(t)];
    round.latency.Merge(latency[static_cast<size_t>(t)]);
  }
  for (RawConn& c : conns) {
    if (c.fd < 0) ++failures;
    if (c.fd >= 0) ::close(c.fd);
  }
  if (failures.load() != 0) throw std::runtime_error("raw sessions failed");
  return round;
}

// 64 raw sessions in K epoll threads, each with its own epoll set and its share of the sockets.
// A fan-out is the caller's signal to the K threads (as the library's caller signals its 64),
// each sending its share of the requests and waiting for their replies, and the caller's wait
// for all K.
Round RawFanOut() {
  Round round;
  const int threads = std::min(TheMachine().clientThreads, kFanOut);
  const int64_t rss0 = BaselineRss();
  std::vector<RawConn> conns = RawSessions(kFanOut, threads);
  for (const RawConn& c : conns) {
    if (c.fd < 0) throw std::runtime_error("raw sessions failed");
  }
  std::atomic<int> generation{0};
  std::atomic<int> finished{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> quit{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<RawConn*> mine;
      for (int i = t; i < kFanOut; i += threads) {
        RawConn& c = conns[static_cast<size_t>(i)];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        mine.push_back(&c);
      }
      std::array<epoll_event, kFanOut> events;
      for (int seen = 0;;) {
        generation.wait(seen);
        if (quit.load()) break;
        seen = generation.load();
        bool bad = false;
        for (RawConn* c : mine) bad |= !RawSend(*c);
        for (size_t pending = mine.size(); pending > 0 && !bad;) {
          const int k = ::epoll_wait(ep, events.data(), kFanOut, 1000);
          bad |= k <= 0;
          for (int e = 0; e < k; ++e) {
            const int r =
                RawReceive(*static_cast<RawConn*>(events[static_cast<size_t>(e)].data.ptr));
            bad |= r < 0;
            pending -= r > 0 ? 1 : 0;
          }
        }
        if (bad) failed = true;
        if (finished.fetch_add(1) + 1 == threads) finished.notify_one();
      }
      ::close(ep);
    });
  }
  Starter starter;
  std::thread caller([&] {
    starter.Ready();
    while (!starter.Stopped() && !failed.load()) {
      const auto t0 = Clock::now();
      finished = 0;
      generation.fetch_add(1);
      generation.notify_all();
      for (int f = finished.load(); f < threads; f = finished.load()) finished.wait(f);
      round.latency.Add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      ++round.ops;
    }
  });
  RunWindow(starter, 1, rss0, round, [&] {
    caller.join();
    quit = true;
    generation.fetch_add(1);
    generation.notify_all();
    for (std::thread& w : workers) w.join();
  });
  for (RawConn& c : conns) ::close(c.fd);
  if (failed.load()) throw std::runtime_error("raw fan-out failed");
  return round;
}

// ---------------------------------------------------------------------------------------------
// The library today: the blocking Client, a thread per session

ArchiveX Request() {
  ArchiveX request;
  request.AddInt32(123456);
  request.AddString(std::u16string_view(u"ping"));
  request.Update();
  return request;
}

// `n` connected Clients, connected by `threads` threads at once.
std::vector<std::unique_ptr<Client>> LibrarySessions(int n, int threads) {
  std::vector<std::unique_ptr<Client>> clients(static_cast<size_t>(n));
  std::atomic<int> failures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) {
        auto c = std::make_unique<Client>(std::string_view("QuorvelCSC"));
        try {
          c->Connect(u"127.0.0.1", TheMachine().port, kConStr);
        } catch (const QuorvelCSC::ClientError&) {
          ++failures;
        }
        clients[static_cast<size_t>(i)] = std::move(c);
      }
    });
  }
  for (std::thread& t : openers) t.join();
  if (failures.load() != 0) throw std::runtime_error("library sessions failed to connect");
  return clients;
}

Round LibraryBusy(int n, int threads) {
  Round round;
  // The measuring's own memory (a histogram per session) is had before the baseline.
  std::vector<Histogram> latency(static_cast<size_t>(n));
  std::vector<uint64_t> calls(static_cast<size_t>(n));
  const int64_t rss0 = BaselineRss();
  std::vector<std::unique_ptr<Client>> clients = LibrarySessions(n, threads);
  std::atomic<int> failures{0};
  Starter starter;
  std::vector<std::thread> sessions;
  sessions.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    sessions.emplace_back([&, i] {
      Client& client = *clients[static_cast<size_t>(i)];
      Histogram& h = latency[static_cast<size_t>(i)];
      const ArchiveX request = Request();
      uint64_t done = 0;
      starter.Ready();
      try {
        while (!starter.Stopped()) {
          const auto t0 = Clock::now();
          std::optional<ArchiveX> reply = client.Call(request, kEchoType);
          h.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
          if (!reply.has_value()) ++failures;
          ++done;
        }
      } catch (const QuorvelCSC::ClientError&) {
        ++failures;
      }
      calls[static_cast<size_t>(i)] = done;
    });
  }
  RunWindow(starter, n, rss0, round, [&] {
    for (std::thread& s : sessions) s.join();
  });
  for (int i = 0; i < n; ++i) {
    round.ops += calls[static_cast<size_t>(i)];
    round.latency.Merge(latency[static_cast<size_t>(i)]);
  }
  clients.clear();
  if (failures.load() != 0) throw std::runtime_error("library calls failed");
  return round;
}

// The fan-out at the blocking API's best: 64 kept threads, one per session, each waiting for the
// next round's signal; the caller signals and waits until all 64 have their reply.
Round LibraryFanOut() {
  Round round;
  const int64_t rss0 = BaselineRss();
  std::vector<std::unique_ptr<Client>> clients =
      LibrarySessions(kFanOut, TheMachine().clientThreads);
  std::atomic<int> generation{0};
  std::atomic<int> finished{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> quit{false};
  std::vector<std::thread> sessions;
  for (int i = 0; i < kFanOut; ++i) {
    sessions.emplace_back([&, i] {
      const ArchiveX request = Request();
      for (int seen = 0;;) {
        generation.wait(seen);
        if (quit.load()) return;
        seen = generation.load();
        try {
          failed = failed || !clients[static_cast<size_t>(i)]->Call(request, kEchoType);
        } catch (const QuorvelCSC::ClientError&) {
          failed = true;
        }
        if (finished.fetch_add(1) + 1 == kFanOut) finished.notify_one();
      }
    });
  }
  Starter starter;
  std::thread caller([&] {
    starter.Ready();
    while (!starter.Stopped() && !failed.load()) {
      const auto t0 = Clock::now();
      finished = 0;
      generation.fetch_add(1);
      generation.notify_all();
      for (int f = finished.load(); f < kFanOut; f = finished.load()) finished.wait(f);
      round.latency.Add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      ++round.ops;
    }
  });
  RunWindow(starter, 1, rss0, round, [&] {
    caller.join();
    quit = true;
    generation.fetch_add(1);
    generation.notify_all();
    for (std::thread& s : sessions) s.join();
  });
  clients.clear();
  if (failed.load()) throw std::runtime_error("library fan-out failed");
  return round;
}

// ---------------------------------------------------------------------------------------------
// The asynchronous client
//
// Its contenders: AsyncBusy(n, threads), n sessions on one io_context run by `threads` threads,
// each session a coroutine calling in a loop; AsyncFanOut(), one coroutine fanning one request
// out to 64 sessions and waiting for all replies. Built with Asio only.
#if defined(QUORVEL_HAVE_ASIO)

// Which of a contender's loop threads runs the caller (0 to K-1). Each keeps its own latencies,
// as each raw thread does: one histogram per session would cost every call a cache miss of the
// measuring's own, which the raw client does not pay.
thread_local int t_LoopThread = 0;

// An io_context run by `threads` threads until Stop; its threads are loop threads `first` on.
class AsyncLoop {
 public:
  explicit AsyncLoop(int threads, int first = 0)
      : m_Io(threads), m_Work(asio::make_work_guard(m_Io)) {
    for (int t = 0; t < threads; ++t) {
      m_Threads.emplace_back([this, index = first + t] {
        t_LoopThread = index;
        m_Io.run();
      });
    }
  }
  ~AsyncLoop() { Stop(); }
  void Stop() {
    m_Work.reset();
    for (std::thread& t : m_Threads) t.join();
    m_Threads.clear();
  }
  asio::io_context& Io() { return m_Io; }

 private:
  asio::io_context m_Io;
  asio::executor_work_guard<asio::io_context::executor_type> m_Work;
  std::vector<std::thread> m_Threads;
};

// The raw client's like: K io_contexts of one thread each (concurrency hint 1), as the raw
// client has K threads with an epoll set each. Their clients are told so (SerialExecutor): a
// loop of one thread runs one handler at a time, as a strand would.
class AsyncLoops {
 public:
  static constexpr bool kSerial = true;
  explicit AsyncLoops(int k) {
    for (int i = 0; i < k; ++i) m_Loops.push_back(std::make_unique<AsyncLoop>(1, i));
  }
  void Stop() {
    for (auto& l : m_Loops) l->Stop();
  }
  // The loop of session `i`: sessions are spread over the loops in turn.
  asio::io_context& Io(int i) { return m_Loops[static_cast<size_t>(i) % m_Loops.size()]->Io(); }

 private:
  std::vector<std::unique_ptr<AsyncLoop>> m_Loops;
};

// `n` connected AsyncClients, session `i` on the io_context `io(i)`, connected all at once;
// `serial`: each io_context is run by one thread.
template <typename IoOf>
std::vector<std::unique_ptr<AsyncClient>> AsyncSessions(IoOf&& io, int n, bool serial) {
  std::vector<std::unique_ptr<AsyncClient>> clients;
  clients.reserve(static_cast<size_t>(n));
  std::atomic<int> pending{n};
  std::atomic<int> failures{0};
  for (int i = 0; i < n; ++i) {
    clients.push_back(serial ? std::make_unique<AsyncClient>(io(i).get_executor(), "QuorvelCSC",
                                                             QuorvelCSC::SerialExecutor)
                             : std::make_unique<AsyncClient>(io(i).get_executor(), "QuorvelCSC"));
    clients.back()->AsyncConnect("127.0.0.1", TheMachine().port, kConStr,
                                 [&](std::exception_ptr e, std::optional<ArchiveX>) {
                                   if (e != nullptr) ++failures;
                                   if (pending.fetch_sub(1) == 1) pending.notify_all();
                                 });
  }
  for (int p = pending.load(); p > 0; p = pending.load()) pending.wait(p);
  if (failures.load() != 0) throw std::runtime_error("async sessions failed to connect");
  return clients;
}

// N busy sessions, session i on the io_context io(i) (see AsyncBusy and AsyncBusyLoops).
template <typename Loops>
Round AsyncBusyOn(int n, int threads) {
  Round round;
  std::vector<Histogram> latency(static_cast<size_t>(threads));
  std::vector<uint64_t> calls(static_cast<size_t>(n));
  const ArchiveX request = Request();
  const int64_t rss0 = BaselineRss();
  Loops loop(threads);
  const auto io = [&](int i) -> asio::io_context& { return loop.Io(i); };
  std::vector<std::unique_ptr<AsyncClient>> clients = AsyncSessions(io, n, Loops::kSerial);
  std::atomic<int> failures{0};
  std::atomic<int> running{n};
  Starter starter;
  // The sessions start on the start signal; each is a coroutine on the loop.
  std::thread launcher([&] {
    starter.Ready();
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io(i),
          [&, i]() -> asio::awaitable<void> {
            AsyncClient& client = *clients[static_cast<size_t>(i)];
            uint64_t done = 0;
            try {
              while (!starter.Stopped()) {
                const auto t0 = Clock::now();
                std::optional<ArchiveX> reply =
                    co_await client.AsyncCall(request, kEchoType, asio::use_awaitable);
                // The thread is the one the call completed on: on a shared loop it may have
                // changed at the wait.
                latency[static_cast<size_t>(t_LoopThread)].Add(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0)
                        .count());
                if (!reply.has_value()) ++failures;
                ++done;
              }
            } catch (const QuorvelCSC::ClientError&) {
              ++failures;
            }
            calls[static_cast<size_t>(i)] = done;
            if (running.fetch_sub(1) == 1) running.notify_all();
          },
          asio::detached);
    }
  });
  RunWindow(starter, 1, rss0, round, [&] {
    launcher.join();
    for (int r = running.load(); r > 0; r = running.load()) running.wait(r);
  });
  for (int i = 0; i < n; ++i) round.ops += calls[static_cast<size_t>(i)];
  for (const Histogram& h : latency) round.latency.Merge(h);
  clients.clear();
  loop.Stop();
  if (failures.load() != 0) throw std::runtime_error("async calls failed");
  return round;
}

// One io_context run by K threads.
struct SharedLoop : AsyncLoop {
  static constexpr bool kSerial = false;
  explicit SharedLoop(int threads) : AsyncLoop(threads) {}
  asio::io_context& Io(int) { return AsyncLoop::Io(); }
};

Round AsyncBusy(int n, int threads) { return AsyncBusyOn<SharedLoop>(n, threads); }
Round AsyncBusyLoops(int n, int threads) { return AsyncBusyOn<AsyncLoops>(n, threads); }

// One coroutine on a strand of the first session's loop sends the request on all 64 sessions
// and waits on a timer. The replies complete on their sessions' own loops (or threads), so the
// join is a counter whose last reply posts the timer's cancel to the coroutine's strand (see
// AsyncFanOut and AsyncFanOutLoops).
template <typename Loops>
Round AsyncFanOutOn() {
  Round round;
  const ArchiveX request = Request();
  const int64_t rss0 = BaselineRss();
  const int k = std::min(TheMachine().clientThreads, kFanOut);
  Loops loops(k);
  std::vector<std::unique_ptr<AsyncClient>> clients = AsyncSessions(
      [&](int i) -> asio::io_context& { return loops.Io(i); }, kFanOut, Loops::kSerial);
  std::atomic<bool> failed{false};
  std::atomic<bool> finished{false};
  Starter starter;
  auto strand = asio::make_strand(loops.Io(0));
  std::thread launcher([&] {
    starter.Ready();
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer all(strand);
          std::atomic<int> pending{0};
          while (!starter.Stopped() && !failed.load()) {
            const auto t0 = Clock::now();
            pending = kFanOut;
            all.expires_at(asio::steady_timer::time_point::max());
            // Loop by loop, in the raw threads' shares (session i is on loop i % k), this
            // loop's own last: a loop woken for its first call finds the rest of its share
            // queued and sends it together, as a raw thread sends its share on one signal,
            // instead of being woken for each call in turn.
            for (int l = 1; l <= k; ++l) {
              for (int i = l % k; i < kFanOut; i += k) {
                clients[static_cast<size_t>(i)]->AsyncCall(
                    request, kEchoType, [&](std::exception_ptr e, std::optional<ArchiveX> reply) {
                      if (e != nullptr || !reply.has_value()) failed = true;
                      if (pending.fetch_sub(1) == 1) asio::post(strand, [&] { all.cancel(); });
                    });
              }
            }
            asio::error_code ec;
            co_await all.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            round.latency.Add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
            ++round.ops;
          }
          finished = true;
          finished.notify_all();
        },
        asio::detached);
  });
  RunWindow(starter, 1, rss0, round, [&] {
    launcher.join();
    finished.wait(false);
  });
  clients.clear();
  loops.Stop();
  if (failed.load()) throw std::runtime_error("async fan-out failed");
  return round;
}

Round AsyncFanOut() { return AsyncFanOutOn<SharedLoop>(); }
Round AsyncFanOutLoops() { return AsyncFanOutOn<AsyncLoops>(); }

#endif

// ---------------------------------------------------------------------------------------------
// The cases

struct BusyContender {
  const char* name;
  Round (*run)(int sessions, int threads);
};
struct FanOutContender {
  const char* name;
  Round (*run)();
};

// The raw client first: the others are reported against it.
#if defined(QUORVEL_HAVE_ASIO)
const BusyContender kBusyContenders[] = {
    {"raw", RawBusy}, {"lib", LibraryBusy}, {"async", AsyncBusy}, {"async_k", AsyncBusyLoops}};
const FanOutContender kFanOutContenders[] = {{"raw", RawFanOut},
                                             {"lib", LibraryFanOut},
                                             {"async", AsyncFanOut},
                                             {"async_k", AsyncFanOutLoops}};
#else
const BusyContender kBusyContenders[] = {{"raw", RawBusy}, {"lib", LibraryBusy}};
const FanOutContender kFanOutContenders[] = {{"raw", RawFanOut}, {"lib", LibraryFanOut}};
#endif

// Whether the contender `name` is to run: all of them unless QUORVEL_ASYNC_BENCH_CONTENDERS
// lists some (by name, comma-separated).
bool Chosen(std::string_view name) {
  const char* v = std::getenv("QUORVEL_ASYNC_BENCH_CONTENDERS");
  if (v == nullptr || *v == '\0') return true;
  for (std::string_view list(v); !list.empty();) {
    const size_t comma = std::min(list.find(','), list.size());
    if (list.substr(0, comma) == name) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

// Runs every contender's rounds in alternating order (forwards, backwards, ...), so that none
// always goes first after a teardown, and reports them.
template <typename Contender, size_t M, typename Run>
void Compare(benchmark::State& state, const Contender (&contenders)[M], Run&& run,
             const char* opsName) {
  const Machine& machine = TheMachine();
  if (!machine.error.empty()) {
    state.SkipWithError(machine.error.c_str());
    return;
  }
  static const std::string wireError = CheckWire(machine.port);
  if (!wireError.empty()) {
    state.SkipWithError(wireError.c_str());
    return;
  }
  std::array<Totals, M> totals;
  // The contenders that run: the raw one and those QUORVEL_ASYNC_BENCH_CONTENDERS names.
  std::vector<size_t> on;
  for (size_t c = 0; c < M; ++c) {
    if (c == 0 || Chosen(contenders[c].name)) on.push_back(c);
  }
  for (auto _ : state) {
    try {
      for (int r = 0; r < Rounds(); ++r) {
        for (size_t k = 0; k < on.size(); ++k) {
          const size_t c = on[r % 2 == 0 ? k : on.size() - 1 - k];
          totals[c].Add(run(contenders[c]));
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const auto figures = [&](const Totals& t) {
    const double ops = static_cast<double>(std::max<uint64_t>(t.ops, 1));
    struct {
      double rate, cpuUs, p50, p99;
    } f{ops / t.seconds, t.cpuSeconds * 1e6 / ops, t.latency.QuantileUs(0.5),
        t.latency.QuantileUs(0.99)};
    return f;
  };
  const auto raw = figures(totals[0]);
  for (size_t c : on) {
    const std::string n = contenders[c].name;
    const auto f = figures(totals[c]);
    state.counters[std::string(opsName) + "_per_s_" + n] = f.rate;
    state.counters["cpu_us_" + n] = f.cpuUs;
    state.counters["p50_us_" + n] = f.p50;
    state.counters["p99_us_" + n] = f.p99;
    if (c == 0) continue;
    // Above 1 is worse for every ratio: time per op, CPU, latency.
    state.counters["time_x_" + n] = raw.rate / f.rate;
    state.counters["cpu_x_" + n] = f.cpuUs / raw.cpuUs;
    state.counters["p50_x_" + n] = f.p50 / raw.p50;
    state.counters["p99_x_" + n] = f.p99 / raw.p99;
  }
  state.counters["threads"] = machine.clientThreads;
  state.counters["rounds"] = Rounds();
  if constexpr (std::is_same_v<Contender, BusyContender>) {
    const double n = static_cast<double>(state.range(0));
    const double rawKb = static_cast<double>(totals[0].rssGrowth) / n / 1024;
    for (size_t c : on) {
      const double kb = static_cast<double>(totals[c].rssGrowth) / n / 1024;
      state.counters[std::string("kb_per_session_") + contenders[c].name] = kb;
      if (c != 0) state.counters[std::string("mem_x_") + contenders[c].name] = kb / rawKb;
    }
  }
}

void BM_BusySessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Compare(
      state, kBusyContenders,
      [&](const BusyContender& c) { return c.run(n, TheMachine().clientThreads); }, "calls");
}
BENCHMARK(BM_BusySessions)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FanOut64(benchmark::State& state) {
  Compare(
      state, kFanOutContenders, [](const FanOutContender& c) { return c.run(); }, "fanouts");
}
BENCHMARK(BM_FanOut64)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
