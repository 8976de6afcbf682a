// The connector, the probe and the failure rules over real loopback sockets.
#include "session/connector.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "session/errors.h"
#include "support/loopback.h"
#include "support/net.h"

namespace QuorvelCSC {
namespace {

using quorvel_test::ClosedPort;
using quorvel_test::Listener;
using quorvel_test::OpenDescriptorCount;
using quorvel_test::SilentPort;

// Runs InternalConnect, PassThrough and Client::Poll against real loopback sockets: listeners, a
// port nobody listens on and a port that never answers. Failures are caught by ConnectFailure and
// their texts compared with those built by Unable, so exact wording, port number and line breaks
// are part of what is tested. A successful connect yields a bare handle, which the test must close
// itself along with the accepted peer. The leak tests compare descriptor counts before and after,
// so whatever they hold open must be the same at both counts.
const std::optional<std::u16string> kLibraryName = u"QuorvelCSC";

std::u16string U(std::string_view s) { return Utf8ToUtf16(s); }

// Prints the port as the caller passed it, without reducing it to 16 bits: 70536 stays 70536 in
// the expected text.
std::u16string Unable(const std::string& server, int32_t port) {
  return U("Unable to connect to server " + server + " on port " + std::to_string(port));
}

// Runs the connector and returns the failure it raised.
ClientError ConnectFailure(const std::optional<std::u16string>& callAss, const std::string& server,
                           int32_t port, int32_t timeout) {
  try {
    const SocketHandle s = InternalConnect(callAss, U(server), port, timeout);
    platform::closesocket(s);
  } catch (const ClientError& e) {
    return e;
  }
  // Records the failure without ending the test, then hands back an error with an empty message,
  // so the caller's own comparison has something to work on and fails as well.
  ADD_FAILURE() << "connect to " << server << ":" << port << " succeeded";
  return ClientError(std::u16string());
}

#ifdef _WIN32
// Winsock cannot be asked whether a socket blocks; a receive with a short limit tells: a blocking
// one waits out the limit, a non-blocking one fails at once with "would block".
bool Blocks(SocketHandle s) {
  // The 50 ms limit stays on the socket afterwards, replacing the one set by the connect. The
  // answer holds only while the peer has sent nothing: with data waiting, the receive succeeds and
  // this returns false.
  const int32_t ms = 50;
  platform::setsockopt(s, platform::kSolSocket, platform::kSoRcvTimeo, &ms, sizeof ms);
  char c;
  return platform::recv(s, &c, 1, 0) == platform::SOCKET_ERROR &&
         platform::WSAGetLastError() == platform::WSAETIMEDOUT;
}
#endif

TEST(IsIPAddress, Table) {
  // The check is about shape, not value: 999 passes as a group although no address has it. An
  // empty last group is accepted ("1.2.3.") but an empty first or middle one is not, and a digit
  // outside ASCII, such as U+0660, does not count as a digit.
  const struct {
    const char16_t* text;
    bool expected;
  } cases[] = {
      {u"10.0.0.1", true},   {u"999.999.999.999", true}, {u"1.2.3.", true},
      {u"127.0.0.1", true},  {u"1.2.3", false},          {u"1.2.3.4.5", false},
      {u"1..2.3", false},    {u".1.2.3", false},         {u" 10.0.0.1", false},
      {u"10.0.0.1 ", false}, {u"localhost", false},      {u"", false},
      {u"1.2.3.a", false},   {u"1.2.3.4\u0660", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPAddress(c.text), c.expected) << Utf16ToUtf8(c.text);
  }
}

TEST(Messages, CodeFormats) {
  EXPECT_EQ(Global::GetWSErrMsg(u"X", u"connect", 10061), u"X\r\nconnect failed: 10061");
  EXPECT_EQ(Global::GetWSErrMsg(u"X", u"f", -5), u"X\r\nf failed: -5");
  // Unlike the signed decimal of GetWSErrMsg, this code is printed as eight upper-case hex digits
  // padded with zeros: 590610 is 0x90312 and appears as 0x00090312.
  EXPECT_EQ(Global::GetErrCodeMsg(u"Authentication with server failed",
                                  u"InitializeSecurityContext", 590610),
            u"Authentication with server failed\r\nInitializeSecurityContext failed: 0x00090312");
  EXPECT_EQ(Global::GetErrCodeMsg(u"m", u"f", 0x8009030Eu), u"m\r\nf failed: 0x8009030E");
}

TEST(Connector, ConnectsTimedAndUntimedByAddressAndName) {
  // localhost may stand for ::1 as well here: the listener on IPv4 is then the second address.
  Listener server;
  // Stays empty on a machine without IPv6 loopback; the two IPv6 names are then skipped rather
  // than failed.
  std::optional<Listener> server6;
  if (quorvel_test::HasIpv6Loopback()) server6.emplace(16, 0, "::1");
  for (const char* name : {"127.0.0.1", "localhost", "::1", "[::1]"}) {
    const bool v6 = name[0] == ':' || name[0] == '[';
    if (v6 && !server6) continue;
    Listener& to = v6 ? *server6 : server;
    for (int32_t timeout : {0, 3000}) {
      const SocketHandle s = InternalConnect(kLibraryName, U(name), to.Port(), timeout);
      EXPECT_NE(s, 0u);
      // Handed back in blocking mode, whichever way it was connected.
#ifdef _WIN32
      EXPECT_TRUE(Blocks(s));
      EXPECT_FALSE(quorvel_test::net::Inheritable(static_cast<int>(s)));
#else
      EXPECT_EQ(::fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);
      // Close-on-exec keeps the socket from being inherited by a program this process starts.
      EXPECT_NE(::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
#endif
      // Each round takes its own connection off the queue; otherwise a later Accept would return
      // an earlier round's peer.
      const int peer = to.Accept();
      EXPECT_GE(peer, 0);
      quorvel_test::CloseFd(peer);
      platform::closesocket(s);
    }
  }
}

// Brackets hold an IPv6 address and nothing else: what else stands in them is no server name,
// and is never handed to the resolver.
TEST(Connector, BracketsHoldOnlyAnIPv6Address) {
  for (const char* name : {"[localhost]", "[127.0.0.1]", "[]"}) {
    const ClientError e = ConnectFailure(kLibraryName, name, 80, 1000);
    EXPECT_EQ(e.Code(), ErrorCode::HostNotFound);
    EXPECT_EQ(e.Message(), Unable(name, 80) + u"\r\ngethostbyname failed: 11001");
  }
}

TEST(Connector, PortWrapsToItsLow16BitsWhileMessagesShowTheArgument) {
  Listener server;
  // Adding 65536 leaves the low 16 bits alone: for a listener on 5000 the argument is 70536, and
  // 70536 - 65536 is 5000 again.
  const SocketHandle s = InternalConnect(kLibraryName, u"127.0.0.1", server.Port() + 65536, 0);
  const int peer = server.Accept();
  EXPECT_GE(peer, 0);
  quorvel_test::CloseFd(peer);
  platform::closesocket(s);

  // -1 is port 65535, when that port can be had here.
  try {
    Listener top(16, 65535);
    const SocketHandle t = InternalConnect(kLibraryName, u"127.0.0.1", -1, 1000);
    quorvel_test::CloseFd(top.Accept());
    platform::closesocket(t);
  } catch (const std::runtime_error&) {
    // Port 65535 is in use on this machine; the wrap of large ports above shows the rule.
  }

  // The attempt goes to the wrapped port, which refuses it, while the message must still show the
  // large number.
  const int32_t refused = ClosedPort() + 65536;
  EXPECT_EQ(ConnectFailure(kLibraryName, "127.0.0.1", refused, 1000).Message(),
            Unable("127.0.0.1", refused));
}

TEST(Connector, RefusalTimedIsXAloneUntimedCarriesTheConnectCode) {
  const int32_t port = ClosedPort();
  EXPECT_EQ(ConnectFailure(kLibraryName, "127.0.0.1", port, 2000).Message(),
            Unable("127.0.0.1", port));
  EXPECT_EQ(ConnectFailure(kLibraryName, "127.0.0.1", port, 0).Message(),
            Unable("127.0.0.1", port) + u"\r\nconnect failed: 10061");
}

TEST(Connector, TimedConnectToAnAddressThatNeverAnswersTimesOut) {
  SilentPort silent;
  const auto start = std::chrono::steady_clock::now();
  const ClientError e = ConnectFailure(kLibraryName, "127.0.0.1", silent.Port(), 400);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.Message(), u"The connection timed out");
  // The lower bound leaves 50 ms for timer rounding; the upper one is wide so that a loaded
  // machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(Connector, PassThroughByCallingComponentName) {
  const int32_t port = ClosedPort();
  const std::u16string own = Unable("127.0.0.1", port);
  // The component name is compared without regard to case. An empty name and no name at all are
  // treated like a foreign one and get only the general message.
  const struct {
    std::optional<std::u16string> callAss;
    bool detailed;
  } cases[] = {
      {u"QuorvelCSC", true}, {u"quorvelcsc", true}, {u"QUORVELCSC", true},
      {u"OtherApp", false},  {u"", false},          {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const ClientError e = ConnectFailure(c.callAss, "127.0.0.1", port, 1000);
    EXPECT_EQ(e.Message(), c.detailed ? own : std::u16string(kCommunicationError));
    // Source and inner cause are the same in both cases, so a replaced failure carries no trace of
    // the detailed one.
    EXPECT_EQ(e.Source(), u"QuorvelCSC");
    EXPECT_EQ(e.Inner(), nullptr);
  }
}

TEST(Connector, ForeignFailuresPassOnlyUnderTheirOwnSource) {
  const ClientError inner(std::u16string(u"bad stream"), u"Quorvel.Nrbf");
  const ClientError outer(std::u16string(u"wrapped"), u"QuorvelCSC",
                          std::make_shared<ClientError>(inner));
  const auto pass = [&](const std::optional<std::u16string>& callAss) {
    try {
      PassThrough(callAss, kCommunicationError, std::make_exception_ptr(outer));
    } catch (const ClientError& e) {
      return e;
    }
    // Reached only if PassThrough returns without throwing; the empty message then fails the
    // comparisons below.
    return ClientError(std::u16string());
  };
  // The rule looks at the innermost cause: under the library's name the wrapper is replaced...
  EXPECT_EQ(pass(kLibraryName).Message(), kCommunicationError);
  // ...and under the inner source's own name the very failure passes, inner cause and all.
  const ClientError passed = pass(u"quorvel.nrbf");
  EXPECT_EQ(passed.Message(), u"wrapped");
  ASSERT_NE(passed.Inner(), nullptr);
  EXPECT_EQ(passed.Inner()->Message(), u"bad stream");
  // A failure that is not a ClientError has no source and never passes.
  try {
    PassThrough(kLibraryName, kCommunicationError, std::make_exception_ptr(std::bad_alloc()));
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Message(), kCommunicationError);
  }
}

TEST(Connector, ReceiveLimitFollowsTheConnectTimeout) {
  Listener server;
  const SocketHandle s = InternalConnect(kLibraryName, u"127.0.0.1", server.Port(), 500);
  const int peer = server.Accept();
  char buf[4];
  const auto start = std::chrono::steady_clock::now();
  // The peer is connected but sends nothing, so the receive can end only through the 500 ms limit
  // that the connect left on the socket.
  EXPECT_EQ(platform::recv(s, buf, sizeof buf, 0), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAETIMEDOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::seconds(30));
  quorvel_test::CloseFd(peer);
  platform::closesocket(s);
}

TEST(Connector, FailurePathsLeaveNoDescriptorOpen) {
  const int before = OpenDescriptorCount();
  {
    SilentPort silent;
    // The silent port holds descriptors of its own, so the loop needs a second baseline taken
    // after it opens. The first one applies again once the port is destroyed at the end of the
    // block.
    const int withSilent = OpenDescriptorCount();
    const int32_t closed = ClosedPort();
    // Covers refused untimed, refused timed and timed-out attempts; over three rounds, a leak of
    // one descriptor per round would show as three.
    for (int i = 0; i < 3; ++i) {
      ConnectFailure(kLibraryName, "127.0.0.1", closed, 0);
      ConnectFailure(kLibraryName, "127.0.0.1", closed, 1000);
      ConnectFailure(std::nullopt, "127.0.0.1", silent.Port(), 50);
    }
    EXPECT_EQ(OpenDescriptorCount(), withSilent);
  }
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_FALSE(client.Poll("127.0.0.1", ClosedPort()));
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(Poll, TrueAgainstAListenerThatSeesAConnectionWithoutABye) {
  Listener server;
  Client client(std::string_view("SomeApp"));
  const int before = OpenDescriptorCount();
  EXPECT_TRUE(client.Poll("127.0.0.1", server.Port()));
  EXPECT_TRUE(client.Poll(u"localhost", server.Port()));
  // Counted before the first Accept, because accepted peers would add descriptors. Poll can
  // succeed without one, as the system completes the connection while it waits in the listener's
  // queue.
  EXPECT_EQ(OpenDescriptorCount(), before);
  for (int i = 0; i < 2; ++i) {
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(quorvel_test::PeerClosesWithoutData(peer));
    quorvel_test::CloseFd(peer);
  }
}

TEST(Poll, FalseWithoutRaising) {
  SilentPort silent;
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_FALSE(client.Poll("127.0.0.1", ClosedPort()));
  // Poll is given no timeout here, so it must end the wait by its own limit; an exception leaving
  // it would fail the test too.
  EXPECT_FALSE(client.Poll("127.0.0.1", silent.Port()));
}

TEST(ComputerName, IsThisMachinesHostName) {
#ifdef _WIN32
  // The system sets COMPUTERNAME in every process's environment from the same name.
  const char* name = std::getenv("COMPUTERNAME");
  ASSERT_NE(name, nullptr);
#else
  // A truncated host name may come back without a terminator. Zero-filling the buffer and passing
  // one byte less than its size keeps the last byte zero.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
#endif
  EXPECT_EQ(GetComputerNameW(), U(name));
}

}  // namespace
}  // namespace QuorvelCSC
