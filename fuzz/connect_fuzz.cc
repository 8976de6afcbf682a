// Plays a hostile server to a whole session: the input is every byte the server sends from the
// moment the client connects, in any authentication mode (the Windows exchange over NTLM
// included), over a real loopback TCP connection. A server thread accepts the connection,
// writes the bytes, shuts its sending side down and reads whatever the client sends until the
// client closes, so every run ends when the client has read all there is. The client runs
// Connect, then Calls and reset exchanges, then Close. Every failure must be a ClientError;
// nothing may crash, hang, read out of bounds, leak or commit memory the input never paid for.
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
  const quorvel_fuzz::ConnectMode& mode =
      quorvel_fuzz::kConnectModes[data[0] % quorvel_fuzz::kConnectModes.size()];
  const int ops = data[1] & 3;
  const uint8_t resets = static_cast<uint8_t>(data[1] >> 2);
  const bool libraryName = (data[1] & 0x80) != 0;
  const int32_t type = static_cast<int8_t>(data[2]);
  const uint8_t* server = data + 3;
  const size_t serverBytes = std::min(size - 3, kMaxServerBytes);

  std::thread peer(Serve, server, serverBytes);
  const std::optional<std::u16string> callAss =
      libraryName ? std::optional<std::u16string>(u"QuorvelCSC") : std::u16string(u"Other");
  {
    Client client(callAss);
    bool connected = false;
    try {
      std::optional<ArchiveX> welcome = client.Connect("localhost", g_Port, mode.constr);
      if (welcome) Inspect(*welcome);
      connected = true;
    } catch (const ClientError& e) {
      if (!libraryName) Check(e.Message() == QuorvelCSC::kCommunicationError);
    }
    if (connected) {
      ArchiveX request;
      request.AddInt32(quorvel_fuzz::kRequestValue);
      request.Update();
      for (int i = 0; i < ops; ++i) {
        if (resets >> i & 1) {
          (void)QuorvelCSC::Reset(callAss, QuorvelCSC::ClientAccess::Sock(client));
          continue;
        }
        try {
          std::optional<ArchiveX> reply = client.Call(request, type);
          if (reply) Inspect(*reply);
        } catch (const ClientError& e) {
          if (!libraryName) Check(e.Message() == QuorvelCSC::kCommunicationError);
        }
      }
    }
    client.Close();
  }
  peer.join();
  return 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return quorvel_fuzz::kSecurityLeakSuppressions;
}
