// Plays a hostile server to a whole session: the input is every byte the server sends from the
// moment the client connects, in any authentication mode (the Windows exchange over NTLM
// included), over a real loopback TCP connection. A server thread accepts the connection,
// writes the bytes, shuts its sending side down and reads whatever the client sends until the
// client closes, so every run ends when the client has read all there is. The client runs
// Connect, then Calls and reset exchanges, then Close. Every failure must be a ClientError;
// nothing may crash, hang, read out of bounds, leak or commit memory the input never paid for.
//
// Each input is played twice, to the blocking Client and to an AsyncClient on an io_context,
// which run the same protocol steps and differ only in how they wait: the two must end every
// operation alike (the same code, or the same reply), so a difference aborts the run, naming
// both outcomes.
//
// The process gets Kerberos and NTLM settings of its own before anything runs (security_env.h).
// See connect_fuzz_modes.h for the input layout.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(QUORVEL_FUZZ_ASYNC)
#include "quorvel/asio.h"
#endif
#include "connect_fuzz_modes.h"
#include "fuzz_check.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "security_env.h"
#include "session/client_access.h"
#include "session/errors.h"
#include "session/frames.h"

namespace {

using quorvel_fuzz::Check;
using quorvel_fuzz::Inspect;

using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;

constexpr size_t kMaxServerBytes = 32 * 1024;
// How long the server side waits for the client to finish; far above what a run takes, and
// below libFuzzer's time-out, so a client that hung shows as a failed check.
constexpr int kDrainMilliseconds = 8000;

int g_Listener = -1;
uint16_t g_Port = 0;

// The server side of one run.
void Serve(const uint8_t* bytes, size_t size) {
  pollfd p{g_Listener, POLLIN, 0};
  if (::poll(&p, 1, kDrainMilliseconds) != 1) return;  // the client never connected
  const int fd = ::accept4(g_Listener, nullptr, nullptr, SOCK_CLOEXEC);
  Check(fd >= 0);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the client closed before reading everything
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Read until the client closes, so that it never meets a reset for bytes it sent.
  uint8_t sink[4096];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    const int r = ::poll(&q, 1, kDrainMilliseconds);
    Check(r == 1);  // otherwise the client is stuck
    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  ::close(fd);
}

// What one input asks the client to do.
struct Plan {
  const quorvel_fuzz::ConnectMode* mode;
  int ops;
  uint8_t resets;
  bool libraryName;
  int32_t type;
  std::u16string callAss;
  bool IsReset(int i) const { return (resets >> i & 1) != 0; }
};

// How one operation ended: its failure's code, or its reply's bytes (none for no reply, and an
// empty vector for a reply whose bytes cannot be had).
struct Ended {
  bool reset = false;
  std::optional<ErrorCode> code;
  std::optional<std::vector<uint8_t>> reply;
};
using Outcome = std::vector<Ended>;

Ended Replied(std::optional<ArchiveX>& reply) {
  Ended e;
  if (!reply) return e;
  try {
    e.reply = reply->GetBytes();
  } catch (const ClientError&) {
    e.reply.emplace();
  }
  Inspect(*reply);
  return e;
}

Ended Failed(const Plan& plan, const ClientError& failure) {
  // Another component's caller sees only the general message, never the library's details.
  if (!plan.libraryName) Check(failure.Message() == QuorvelCSC::kCommunicationError);
  Ended e;
  e.code = failure.Code();
  return e;
}

// Plays the server bytes to `drive`, which runs the plan's session as a client.
template <class Drive>
Outcome Played(const uint8_t* server, size_t size, Drive drive) {
  std::thread peer(Serve, server, size);
  Outcome out = drive();
  peer.join();
  return out;
}

// The blocking Client. A reset runs on the connection's socket as the pool runs it, outside the
// session: it reports only whether the connection answered, and never breaks the session.
Outcome RunBlocking(const Plan& plan) {
  Outcome out;
  Client client(std::optional<std::u16string>(plan.callAss));
  try {
    std::optional<ArchiveX> welcome = client.Connect("localhost", g_Port, plan.mode->constr);
    out.push_back(Replied(welcome));
  } catch (const ClientError& e) {
    out.push_back(Failed(plan, e));
  }
  if (!out.back().code) {
    ArchiveX request;
    request.AddInt32(quorvel_fuzz::kRequestValue);
    request.Update();
    for (int i = 0; i < plan.ops; ++i) {
      if (plan.IsReset(i)) {
        const std::optional<std::u16string> callAss(plan.callAss);
        Ended e;
        e.reset = true;
        if (!QuorvelCSC::Reset(callAss, QuorvelCSC::ClientAccess::Sock(client))) {
          e.code = ErrorCode::Internal;
        }
        out.push_back(e);
        continue;
      }
      try {
        std::optional<ArchiveX> reply = client.Call(request, plan.type);
        out.push_back(Replied(reply));
      } catch (const ClientError& e) {
        out.push_back(Failed(plan, e));
      }
    }
  }
  client.Close();
  return out;
}

#if defined(QUORVEL_FUZZ_ASYNC)
// The AsyncClient on an io_context run by this thread, through completion callbacks. A reset
// is a call of the reset frame with the empty archive: the same bytes on the wire as the
// blocking run's, but a session's own call, which a failure may break.
class AsyncRun {
 public:
  AsyncRun(const Plan& plan, asio::io_context& io)
      : m_Plan(plan), m_Client(io.get_executor(), plan.callAss) {
    m_Request.AddInt32(quorvel_fuzz::kRequestValue);
    m_Request.Update();
    m_Empty.Update();
  }
  void Start() {
    m_Client.AsyncConnect("localhost", g_Port, m_Plan.mode->constr,
                          [this](std::exception_ptr e, std::optional<ArchiveX> r) {
                            if (Done(e, r, false)) Next();
                          });
  }
  Outcome Finish() {
    m_Client.Close();
    return std::move(m_Out);
  }

 private:
  // Records how an operation ended; true when the session goes on.
  bool Done(std::exception_ptr failure, std::optional<ArchiveX>& reply, bool reset) {
    if (failure == nullptr) {
      m_Out.push_back(Replied(reply));
    } else {
      try {
        std::rethrow_exception(failure);
      } catch (const ClientError& e) {
        m_Out.push_back(Failed(m_Plan, e));
      } catch (...) {
        Check(false);  // every failure is a ClientError
      }
    }
    m_Out.back().reset = reset;
    return m_Out.size() > 1 || !m_Out.back().code;
  }
  void Next() {
    if (m_Next >= m_Plan.ops) return;
    const int i = m_Next++;
    const bool reset = m_Plan.IsReset(i);
    m_Client.AsyncCall(reset ? m_Empty : m_Request, reset ? QuorvelCSC::FrameReset : m_Plan.type,
                       [this, reset](std::exception_ptr e, std::optional<ArchiveX> r) {
                         Done(e, r, reset);
                         Next();
                       });
  }

  const Plan& m_Plan;
  QuorvelCSC::AsyncClient m_Client;
  ArchiveX m_Request;
  ArchiveX m_Empty;
  Outcome m_Out;
  int m_Next = 0;
};

Outcome RunAsync(const Plan& plan) {
  asio::io_context io;
  AsyncRun run(plan, io);
  run.Start();
  io.run();
  return run.Finish();
}

void Print(const char* driver, const Outcome& out) {
  std::fprintf(stderr, "%s:", driver);
  for (const Ended& e : out) {
    std::fprintf(stderr, " [%s", e.reset ? "reset " : "");
    if (e.code) {
      std::fprintf(stderr, "code %d]", static_cast<int>(*e.code));
    } else if (e.reply) {
      std::fprintf(stderr, "reply of %zu bytes]", e.reply->size());
    } else {
      std::fprintf(stderr, "no reply]");
    }
  }
  std::fprintf(stderr, "\n");
}

// The two drivers must agree operation by operation. A reset says only whether it worked in
// the blocking run; after one that failed other than with an error frame the blocking session
// goes on over a stream out of step while the asynchronous one is broken, so comparing ends.
void CheckAgree(const Outcome& blocking, const Outcome& async) {
  bool agree = blocking.size() == async.size();
  for (size_t i = 0; agree && i < std::min(blocking.size(), async.size()); ++i) {
    const Ended& b = blocking[i];
    const Ended& a = async[i];
    if (b.reset) {
      agree = a.reset && b.code.has_value() == a.code.has_value();
      if (a.code && *a.code != ErrorCode::ServerError) return;
      continue;
    }
    agree = b.code == a.code && b.reply == a.reply;
  }
  if (agree) return;
  std::fprintf(stderr, "the blocking and the asynchronous client disagree\n");
  Print("blocking", blocking);
  Print("async", async);
  std::abort();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel_fuzz::LeakCheckAtExit(argc, argv);
  quorvel_fuzz::UseOwnSecuritySettings("connect_fuzz");

  g_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(g_Listener >= 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  Check(::bind(g_Listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
  Check(::listen(g_Listener, 4) == 0);
  Check(::getsockname(g_Listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
  g_Port = ntohs(sa.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool libraryName = (data[1] & 0x80) != 0;
  const Plan plan{&quorvel_fuzz::kConnectModes[data[0] % quorvel_fuzz::kConnectModes.size()],
                  data[1] & 3,
                  static_cast<uint8_t>(data[1] >> 2),
                  libraryName,
                  static_cast<int8_t>(data[2]),
                  libraryName ? u"QuorvelCSC" : u"Other"};
  const uint8_t* server = data + 3;
  const size_t serverBytes = std::min(size - 3, kMaxServerBytes);

  const Outcome blocking = Played(server, serverBytes, [&] { return RunBlocking(plan); });
#if defined(QUORVEL_FUZZ_ASYNC)
  const Outcome async = Played(server, serverBytes, [&] { return RunAsync(plan); });
  CheckAgree(blocking, async);
#else
  (void)blocking;
#endif
  return 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return quorvel_fuzz::kSecurityLeakSuppressions;
}
