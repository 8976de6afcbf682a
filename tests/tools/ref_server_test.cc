// The reference server holds clients to what a real server requires: authentication before
// anything but authentication, information and reset; fixed error texts, with GSS-API's own
// on the server's standard error; and an end to connections that stay idle.
#include "ref_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/connect_fuzz_modes.h"  // from the source tree's root, beside tests/
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#include "session/frames.h"
#include "support/krb5_realm.h"
#include "support/loopback.h"
#include "support/net.h"
#include "support/test_server.h"

namespace {

using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;
using quorvel_test::Bytes;
using quorvel_test::Krb5Realm;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Utf8ToUtf16;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

struct Frame {
  int8_t type = -1;
  Bytes payload;
};

// Frames over a raw loopback connection, every wait bounded.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : m_Fd(quorvel_test::RawConnect(port)) {
    timeval tv{5, 0};
    ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { quorvel_test::CloseFd(m_Fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int Fd() const { return m_Fd; }

  Frame Exchange(int8_t type, const Bytes& payload) {
    const Bytes out = quorvel_test::FrameBytes(type, payload);
    if (quorvel_test::net::Send(m_Fd, out.data(), out.size()) != static_cast<long>(out.size())) {
      throw std::runtime_error("send failed");
    }
    const Bytes header = Read(8);
    Frame frame;
    frame.type = static_cast<int8_t>(header[0]);
    const size_t size = header[4] | header[5] << 8 | header[6] << 16 | size_t{header[7]} << 24;
    frame.payload = Read(size);
    return frame;
  }

 private:
  Bytes Read(size_t n) {
    Bytes bytes(n);
    for (size_t got = 0; got < n;) {
      const long r = quorvel_test::net::Recv(m_Fd, bytes.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("connection ended or timed out");
      got += static_cast<size_t>(r);
    }
    return bytes;
  }

  int m_Fd;
};

Bytes Archive(std::initializer_list<std::u16string> strings) {
  ArchiveX ar;
  for (const std::u16string& s : strings) ar.AddString(s);
  ar.Update();
  return ar.GetBytes();
}

Bytes InformationRequest() {
  ArchiveX ar;
  ar.AddChar(5);
  ar.Update();
  return ar.GetBytes();
}

// The text of an error frame (UTF-16LE, NUL-terminated), or none for any other frame.
std::optional<std::u16string> ErrorText(const Frame& frame) {
  if (frame.type != 0) return std::nullopt;
  std::u16string text;
  for (size_t i = 0; i + 1 < frame.payload.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(frame.payload[i] | frame.payload[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

constexpr int8_t kApplicationType = 20;

TEST(RefServerTest, RequiredAuthenticationGuardsEveryOtherFrame) {
  RefServerOptions options;
  options.requireAuthentication = true;
  options.credentials = u"[;];AUTHENTICATION=External;KEY=good";
  RefServer server(options);
  RawClient client(server.Port());

  const Bytes good = Archive({u"AuthConStr", *options.credentials});
  const Bytes bad = Archive({u"AuthConStr", u"[;];AUTHENTICATION=External;KEY=bad"});
  const Bytes anonymous = Archive({u"AuthConStr", u"Anonymous"});
  const Bytes request = Archive({u"ping"});
  const std::u16string kRefused = u"Not authenticated";
  const struct {
    const char* step;
    int8_t type;
    Bytes payload;
    int8_t replyType;
    std::optional<std::u16string> error;
  } steps[] = {
      {"before any authentication", kApplicationType, request, 0, kRefused},
      {"information is answered", 5, InformationRequest(), 5, std::nullopt},
      {"reset is answered", 7, {}, 7, std::nullopt},
      {"wrong credentials", 2, bad, 0, u"Invalid credentials"},
      {"still not authenticated", kApplicationType, request, 0, kRefused},
      {"the configured credentials", 2, good, 2, std::nullopt},
      {"authenticated: echoed", kApplicationType, request, kApplicationType, std::nullopt},
      {"a refused authentication", 2, bad, 0, u"Invalid credentials"},
      {"unauthenticated again", kApplicationType, request, 0, kRefused},
      {"anonymous, while credentials are checked", 2, anonymous, 0, u"Anonymous access refused"},
      {"not authenticated by it", kApplicationType, request, 0, kRefused},
      {"the configured credentials again", 2, good, 2, std::nullopt},
      {"a reset begins a new session", 7, {}, 7, std::nullopt},
      {"which has not authenticated", kApplicationType, request, 0, kRefused},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    const Frame reply = client.Exchange(s.type, s.payload);
    EXPECT_EQ(reply.type, s.replyType);
    EXPECT_EQ(ErrorText(reply), s.error);
    if (s.replyType == kApplicationType) {
      EXPECT_EQ(reply.payload, request);
    }
  }

  // Anonymous beside the credentials, when allowed.
  options.allowAnonymous = true;
  RefServer lenient(options);
  RawClient guest(lenient.Port());
  EXPECT_EQ(guest.Exchange(2, anonymous).type, 2);
  EXPECT_EQ(guest.Exchange(kApplicationType, request).type, kApplicationType);

  // Off, as the library's own tests and the demo run it: anything is answered.
  RefServer open{RefServerOptions{}};
  RawClient other(open.Port());
  EXPECT_EQ(other.Exchange(kApplicationType, request).type, kApplicationType);
}

TEST(RefServerTest, WindowsAuthenticationWithFixedErrorTexts) {
  ASSERT_EQ(Krb5Realm::Get().NtlmError(), "");
  RefServerOptions options;
  options.requireAuthentication = true;
  options.keytab = Krb5Realm::Get().Keytab();
  RefServer server(options);

  // A token GSS-API cannot read: the client learns only that it failed; the server's standard
  // error says why.
  {
    RawClient client(server.Port());
    ::testing::internal::CaptureStderr();
    const Frame reply = client.Exchange(1, Bytes{1, 2, 3, 4});
    EXPECT_EQ(ErrorText(reply), u"Authentication failed");
    EXPECT_EQ(ErrorText(client.Exchange(kApplicationType, Archive({u"x"}))), u"Not authenticated");
    // The connection's thread wrote its diagnostics before it answered the second frame.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("authentication refused: "), std::string::npos) << diagnostics;
  }

  ArchiveX request;
  request.AddInt32(7);
  request.Update();
  QuorvelCSC::Client ntlm(std::string_view("QuorvelCSC"));
  ntlm.Connect("localhost", server.Port(),
               std::string("[;];DOMAIN=") + Krb5Realm::kNtlmDomain +
                   ";USER=" + Krb5Realm::kNtlmOtherUser +
                   ";PASSWORD=" + Krb5Realm::kNtlmOtherPassword + ";SECURITYPACKAGE=NTLM");
  std::optional<ArchiveX> echo = ntlm.Call(request, kApplicationType);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->GetInt32(), 7);
  ntlm.Close();

  QuorvelCSC::Client none(std::string_view("QuorvelCSC"));
  none.Connect("localhost", server.Port(), "[;];AUTHENTICATION=None");
  try {
    none.Call(request, kApplicationType);
    ADD_FAILURE() << "an unauthenticated session was served";
  } catch (const QuorvelCSC::ClientError& e) {
    EXPECT_EQ(e.Message(), u"Not authenticated");
  }
}

TEST(RefServerTest, IdleConnectionsEnd) {
  using namespace std::chrono_literals;
  RefServerOptions options;
  options.idleTimeout = 300ms;
  RefServer server(options);
  RawClient talking(server.Port());
  RawClient idle(server.Port());
  // Frames in gaps shorter than the limit keep a connection, however long it lasts in all.
  const Bytes request = Archive({u"ping"});
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(talking.Exchange(kApplicationType, request).type, kApplicationType);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(idle.Fd(), 5s));
  EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(talking.Fd(), 5s));
  EXPECT_TRUE(server.WaitForOpen(0, 5s));
}

// Relays one connection between a client and `serverPort`, recording every byte the server
// sends, until either side closes.
Bytes RelayAndRecord(quorvel_test::Listener& listener, uint16_t serverPort) {
  const int client = listener.Accept();
  const int server = quorvel_test::RawConnect(serverPort);
  Bytes fromServer;
  uint8_t buffer[16384];
  for (bool open = client >= 0; open;) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (p[i].revents == 0) continue;
      const long n = quorvel_test::net::Recv(p[i].fd, buffer, sizeof buffer);
      open = n > 0 && quorvel_test::net::Send(p[1 - i].fd, buffer, static_cast<size_t>(n)) == n;
      if (open && i == 1) fromServer.insert(fromServer.end(), buffer, buffer + n);
    }
  }
  quorvel_test::CloseFd(client);
  quorvel_test::CloseFd(server);
  return fromServer;
}

// Not run with the suite: writes the seed corpus of fuzz/connect_fuzz from genuine sessions with
// the reference server (the NTLM exchange through gss-ntlmssp among them), each a Connect, a Call
// and a reset exchange, into the directory QUORVEL_CONNECT_SEEDS names. Run it with
// --gtest_also_run_disabled_tests --gtest_filter='*RecordConnectFuzzSeeds'.
TEST(RefServerTest, DISABLED_RecordConnectFuzzSeeds) {
  const char* dir = std::getenv("QUORVEL_CONNECT_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUORVEL_CONNECT_SEEDS names no directory";
  Krb5Realm::Get().Kdestroy();
  RefServerOptions options;
  options.keytab = Krb5Realm::Get().Keytab();
  options.credentials = Utf8ToUtf16(quorvel_fuzz::kConnectModes[2].constr);
  options.allowAnonymous = true;  // the anonymous mode is recorded too
  RefServer server(options);
  constexpr int8_t kCallType = kApplicationType;
  // Two operations: a Call (bit 2 clear), then a reset (bit 3 set); the library's own name.
  constexpr uint8_t kOperations = 2 | 1 << 3 | 0x80;
  for (size_t m = 0; m < quorvel_fuzz::kConnectModes.size(); ++m) {
    const quorvel_fuzz::ConnectMode& mode = quorvel_fuzz::kConnectModes[m];
    quorvel_test::Listener relay;
    Bytes recorded;
    std::thread proxy([&] { recorded = RelayAndRecord(relay, server.Port()); });
    bool ok = true;
    {
      QuorvelCSC::Client client(std::string_view("QuorvelCSC"));
      try {
        client.Connect("localhost", relay.Port(), mode.constr);
        ArchiveX request;
        request.AddInt32(quorvel_fuzz::kRequestValue);
        request.Update();
        client.Call(request, kCallType);
        ok = QuorvelCSC::Reset(std::u16string(u"QuorvelCSC"),
                               QuorvelCSC::ClientAccess::Sock(client));
      } catch (const QuorvelCSC::ClientError& e) {
        ok = false;
      }
      client.Close();
    }
    proxy.join();
    if (!ok) continue;  // a mode that needs what the realm lacks (a ticket) records nothing
    Bytes seed = {static_cast<uint8_t>(m), kOperations, static_cast<uint8_t>(kCallType)};
    seed.insert(seed.end(), recorded.begin(), recorded.end());
    std::ofstream(std::string(dir) + "/" + std::string(mode.name), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
    std::printf("recorded %s: %zu bytes\n", std::string(mode.name).c_str(), seed.size());
  }
}

}  // namespace
