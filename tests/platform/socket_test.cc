// What the socket layer promises its callers beyond what the connector tests show.
#include "platform/socket.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/net.h"

namespace QuorvelCSC::platform {
namespace {

using quorvel_test::Listener;

SOCKET ConnectTo(const Listener& server) {
  const SOCKET s = socket(kAfInet, kSockStream, kIpProtoTcp);
  SockAddrIn addr{};
  addr.family = kAfInet;
  addr.port = Htons(server.Port());
  addr.addr = inet_addr("127.0.0.1");
  EXPECT_EQ(connect(s, &addr, sizeof addr), 0);
  return s;
}

#ifndef _WIN32
// Winsock never gives out handle 0; on POSIX descriptor 0 is free whenever stdin is closed.
TEST(Socket, NeverHandsOutDescriptorZero) {
  const int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ::close(0);
  const SOCKET s = socket(kAfInet, kSockStream, kIpProtoTcp);
  EXPECT_NE(s, 0u);
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // the temporary descriptor 0 was given back
  closesocket(s);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
}
#endif

// The leak checks of the other tests count descriptors (on Windows, sockets found by probing
// handle values); they would pass without meaning if the count missed a socket.
TEST(Socket, OpenDescriptorCountSeesEachSocket) {
  const int before = quorvel_test::OpenDescriptorCount();
  const SOCKET s = socket(kAfInet, kSockStream, kIpProtoTcp);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before + 1);
  closesocket(s);
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before);
}

TEST(Socket, InvalidHandlesFailWithNotASocket) {
  char buf[1];
  for (SOCKET s : {SOCKET{0}, INVALID_SOCKET}) {
    EXPECT_EQ(recv(s, buf, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  }
}

TEST(Socket, ErrorCodesArePerThread) {
  WSASetLastError(WSAECONNREFUSED);
  int other = -1;
  std::thread([&] { other = WSAGetLastError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

// The number says what failed; the host's text beside it is for a log line, and must belong to
// the failure that was just recorded, not to an older one.
TEST(Socket, TheHostsTextStandsBesideTheLastNumber) {
  const SOCKET s = socket(kAfInet, kSockStream, kIpProtoTcp);
  SockAddrIn addr{};
  addr.family = kAfInet;
  addr.port = Htons(quorvel_test::ClosedPort());
  addr.addr = inet_addr("127.0.0.1");
  ASSERT_EQ(connect(s, &addr, sizeof addr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  const std::string refused = LastSystemErrorText();
  closesocket(s);
#ifndef _WIN32
  EXPECT_EQ(refused, std::strerror(ECONNREFUSED));
  // A number recorded by hand reads as the errno it stands for.
  WSASetLastError(WSAECONNRESET);
  EXPECT_EQ(LastSystemErrorText(), std::strerror(ECONNRESET));
  // The layer's own refusal of a handle has no host text, whatever came before.
  char buf[1];
  EXPECT_EQ(recv(SOCKET{0}, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(LastSystemErrorText(), "");
#endif
  WSASetLastError(0);
  EXPECT_EQ(LastSystemErrorText(), "");
}

// The connect wait over several sockets names the one whose connect ended, while the others
// (here one that is never answered) go on; on either family.
TEST(Socket, ConnectWaitOverSeveralSocketsNamesTheOneThatEnded) {
  std::vector<const char*> families = {"127.0.0.1"};
  if (quorvel_test::HasIpv6Loopback()) families.push_back("::1");
  for (const char* at : families) {
    SCOPED_TRACE(at);
    quorvel_test::SilentPort silent(at);
    Listener server(16, 0, at);
    const uint16_t closed = quorvel_test::ClosedPort();
    SockAddr to;
    if (std::string_view(at) == "::1") {
      to.family = kAfInet6;
      to.addr[15] = 1;
    } else {
      to.family = kAfInet;
      to.addr = {127, 0, 0, 1};
    }
    const struct {
      uint16_t port;
      int error;  // of the connect event
    } cases[] = {{server.Port(), 0}, {closed, WSAECONNREFUSED}};
    for (const auto& c : cases) {
      SOCKET s[2];
      WSAEVENT ev[2];
      for (int i = 0; i < 2; ++i) {
        s[i] = socket(to.family, kSockStream, kIpProtoTcp);
        ev[i] = WSACreateEvent();
        ASSERT_EQ(WSAEventSelect(s[i], ev[i], kFdConnect), 0);
        SockAddr a = to;
        a.port = Htons(i == 0 ? silent.Port() : c.port);
        const int r = connect(s[i], a);
        EXPECT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK) << WSAGetLastError();
      }
      EXPECT_EQ(WSAWaitForMultipleEvents(2, ev, false, 5000, false), kWsaWaitEvent0 + 1);
      WSANETWORKEVENTS ne;
      ASSERT_EQ(WSAEnumNetworkEvents(s[1], ev[1], &ne), 0);
      EXPECT_NE(ne.lNetworkEvents & kFdConnect, 0);
      EXPECT_EQ(ne.iErrorCode[kFdConnectBit], c.error);
      // The unanswered one is still under way.
      EXPECT_EQ(WSAWaitForMultipleEvents(1, ev, true, 50, false), kWsaWaitTimeout);
      for (int i = 0; i < 2; ++i) {
        WSACloseEvent(ev[i]);
        closesocket(s[i]);
      }
      quorvel_test::CloseFd(server.Accept(std::chrono::milliseconds(0)));
    }
  }
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
#ifndef _WIN32
  // Were SIGPIPE raised, its default action would end this process.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
#endif
  Listener server;
  const SOCKET s = ConnectTo(server);
  quorvel_test::CloseFd(server.Accept());
  std::vector<char> block(64 * 1024, 'x');
  const WSABUF bufs[2] = {{8, block.data()}, {static_cast<uint32_t>(block.size()), block.data()}};
  int rc = 0;
  for (int i = 0; i < 50 && rc == 0; ++i) rc = WSASend(s, bufs, 2, nullptr, 0);
  EXPECT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(s);
#ifndef _WIN32
  ::sigaction(SIGPIPE, &old, nullptr);
#endif
}

TEST(Socket, GatherSendDeliversEveryBufferInOrder) {
  Listener server;
  const SOCKET s = ConnectTo(server);
  const int peer = server.Accept();
  // Larger than the socket buffers, so the kernel takes it in several short writes.
  std::vector<uint8_t> big(8 * 1024 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const uint8_t head[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[65536];
    while (got.size() < 8 + big.size()) {
      const long n = quorvel_test::net::Recv(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  const WSABUF bufs[2] = {{8, head}, {static_cast<uint32_t>(big.size()), big.data()}};
  uint32_t sent = 0;
  EXPECT_EQ(WSASend(s, bufs, 2, &sent, 0), 0);
  reader.join();
  EXPECT_EQ(sent, 8 + big.size());
  ASSERT_EQ(got.size(), 8 + big.size());
  EXPECT_TRUE(std::equal(head, head + 8, got.begin()));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 8));
  quorvel_test::CloseFd(peer);
  closesocket(s);
}

// AbortSocket from another thread ends a blocking receive on a connection whose peer says
// nothing, and a blocking connect to a port that never answers; the handle stays the caller's to
// close. (A socket whose connect was ended so is good for nothing else: on Windows a later call
// on it may wait for the connect attempt that goes on underneath.)
TEST(Socket, AbortEndsABlockedReceiveOrConnectFromAnotherThread) {
  Listener server;
  quorvel_test::SilentPort silent;
  const SOCKET connected = ConnectTo(server);
  const int peer = server.Accept();
  ASSERT_GE(peer, 0);
  const SOCKET connecting = socket(kAfInet, kSockStream, kIpProtoTcp);
  SockAddrIn silentAddr{};
  silentAddr.family = kAfInet;
  silentAddr.port = Htons(silent.Port());
  silentAddr.addr = inet_addr("127.0.0.1");

  struct Case {
    const char* what;
    SOCKET s;
    std::function<int()> blockingCall;
  };
  char byte = 0;
  for (const Case& c : {
           Case{"recv", connected, [&] { return recv(connected, &byte, 1, 0); }},
           Case{"connect", connecting,
                [&] { return connect(connecting, &silentAddr, sizeof silentAddr); }},
       }) {
    SCOPED_TRACE(c.what);
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(AbortSocket(c.s), 0) << WSAGetLastError();
    });
    const auto start = std::chrono::steady_clock::now();
    const int r = c.blockingCall();
    const auto took = std::chrono::steady_clock::now() - start;
    aborter.join();
    EXPECT_LE(r, 0);
    EXPECT_LT(took, std::chrono::seconds(5));
    if (c.s == connected) {
      EXPECT_LE(recv(c.s, &byte, 1, 0), 0) << "a later receive worked";
    }
    EXPECT_EQ(closesocket(c.s), 0);
  }
  quorvel_test::CloseFd(peer);
}

}  // namespace
}  // namespace QuorvelCSC::platform
