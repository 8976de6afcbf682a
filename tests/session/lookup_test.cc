// Names and addresses inside a network namespace that holds nothing but loopback, so that no
// query or connection can leave this machine: lookups of names that do not exist, names with
// several addresses of either family (from the namespace's own hosts file), the race of their
// attempts, and resolvers that never answer.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "session/connector.h"
#include "session/errors.h"
#include "support/fake_dns.h"
#include "support/loopback.h"

namespace QuorvelCSC {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel_test::Listener;

const std::optional<std::u16string> kLibraryName = u"QuorvelCSC";

const std::regex kLookupLine("\r\ngethostbyname failed: 1100[1-4]$");

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORVEL_IN_NETNS") == nullptr) {
      GTEST_SKIP() << "needs a loopback-only network namespace (run through ctest)";
    }
    if (std::getenv("QUORVEL_NETNS_DNS") != nullptr) m_Dns.emplace();
  }

  // The Winsock code a lookup of an unknown name gives: with a resolver that answers, "host not
  // found"; with none reachable, any of the resolver failures.
  void ExpectLookupCode(const std::string& msg) const {
    if (m_Dns) {
      EXPECT_TRUE(msg.ends_with("\r\ngethostbyname failed: 11001")) << msg;
    } else {
      EXPECT_TRUE(std::regex_search(msg, kLookupLine)) << msg;
    }
  }

  std::optional<quorvel_test::FakeDns> m_Dns;

  static ClientError Failure(const std::optional<std::u16string>& callAss,
                             std::u16string_view server, int32_t port) {
    try {
      platform::closesocket(InternalConnect(callAss, server, port, 0));
    } catch (const ClientError& e) {
      return e;
    }
    ADD_FAILURE() << "lookup succeeded";
    return ClientError(std::u16string());
  }
};

TEST_F(Lookup, UnknownNameUnderTheLibrarysNameInAnyCase) {
  for (const char16_t* callAss : {u"QuorvelCSC", u"quorvelcsc"}) {
    const ClientError e = Failure(std::u16string(callAss), u"nosuchhost", 80);
    const std::string msg = Utf16ToUtf8(e.Message());
    EXPECT_EQ(msg.rfind("Unable to connect to server nosuchhost on port 80\r\n", 0), 0u) << msg;
    ExpectLookupCode(msg);
    EXPECT_EQ(msg, "Unable to connect to server nosuchhost on port 80\r\ngethostbyname failed: " +
                       std::to_string(platform::WSAGetLastError()));
  }
}

TEST_F(Lookup, UnknownNameUnderAnyOtherNameIsTheGeneralMessage) {
  for (const std::optional<std::u16string>& callAss :
       {std::optional<std::u16string>(u"App"), std::optional<std::u16string>()}) {
    const ClientError e = Failure(callAss, u"nosuchhost", 80);
    EXPECT_EQ(e.Message(), kCommunicationError);
    EXPECT_EQ(e.Source(), u"QuorvelCSC");
    EXPECT_EQ(e.Inner(), nullptr);
  }
}

TEST_F(Lookup, EmptyAndNulNamesAreLookedUpAndFail) {
  const std::string empty = Utf16ToUtf8(Failure(u"QuorvelCSC", u"", 80).Message());
  EXPECT_EQ(empty.rfind("Unable to connect to server  on port 80\r\ngethostbyname failed: ", 0),
            0u);
  ExpectLookupCode(empty);
  // A name holding NUL must not be cut short to "localhost" and connect there.
  const std::u16string withNul(u"localhost\0evil", 14);
  const std::string nul = Utf16ToUtf8(Failure(u"QuorvelCSC", withNul, 80).Message());
  EXPECT_NE(nul.find("gethostbyname failed: 11001"), std::string::npos) << nul;
}

TEST_F(Lookup, PollOfAnUnknownNameIsFalseAndLeaksNothing) {
  const int before = quorvel_test::OpenDescriptorCount();
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_FALSE(client.Poll("nosuchhost", 80));
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before);
}

TEST_F(Lookup, LoopbackStillWorksInsideTheNamespace) {
  quorvel_test::Listener server;
  Client client(std::string_view("QuorvelCSC"));
  EXPECT_TRUE(client.Poll("localhost", server.Port()));
}

// The names of the namespace's hosts file (support/in_netns.sh).
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORVEL_NETNS_HOSTS") == nullptr) {
      GTEST_SKIP() << "needs the test namespace's hosts file (run through ctest)";
    }
    m_Ipv6 = quorvel_test::HasIpv6Loopback();
  }
  bool m_Ipv6 = false;
};

// Each case has one listener, on `at`, and the name must reach it through whatever else the
// name stands for (the same port closed on the name's other addresses). Timed and untimed.
TEST_F(Names, EveryAddressOfEitherFamilyIsTried) {
  const struct {
    const char* name;
    const char* at;
  } cases[] = {
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"v6only.quorvel.test", "::1"},
      {"dual.quorvel.test", "::1"},
      {"two4.quorvel.test", "127.0.0.2"},  // the resolver gives 127.0.0.1 first
      {"dual.quorvel.test", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"localhost", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with a listener on " + c.at);
    if (!m_Ipv6 && std::string_view(c.at).find(':') != std::string_view::npos) continue;
    Listener server(16, 0, c.at);
    for (int32_t timeout : {0, 3000}) {
      const int before = quorvel_test::OpenDescriptorCount();
      const SocketHandle s =
          InternalConnect(kLibraryName, Utf8ToUtf16(c.name), server.Port(), timeout);
      EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before + 1) << "a losing attempt leaked";
      const int peer = server.Accept(1s);
      EXPECT_GE(peer, 0) << "connected elsewhere";
      quorvel_test::CloseFd(peer);
      platform::closesocket(s);
    }
  }
}

// Failures tell refused from unreachable from timed out, by code and number, and report the
// last attempt's failure in the form of a single one.
TEST_F(Names, FailuresTellRefusedUnreachableAndTimedOutApart) {
  const uint16_t closed = quorvel_test::ClosedPort();
  quorvel_test::SilentPort silent;
  const auto unable = [](const std::string& server, uint16_t port) {
    return "Unable to connect to server " + server + " on port " + std::to_string(port);
  };
  const struct {
    const char* name;
    uint16_t port;
    int32_t timeout;
    ErrorCode code;
    int64_t number;
    std::string message;
  } cases[] = {
      {"dual.quorvel.test", closed, 2000, ErrorCode::ConnectionRefused, platform::WSAECONNREFUSED,
       unable("dual.quorvel.test", closed)},
      {"two4.quorvel.test", closed, 0, ErrorCode::ConnectionRefused, platform::WSAECONNREFUSED,
       unable("two4.quorvel.test", closed) + "\r\nconnect failed: 10061"},
      // No route leaves the namespace.
      {"192.0.2.1", 80, 2000, ErrorCode::ConnectionRefused, platform::WSAENETUNREACH,
       unable("192.0.2.1", 80)},
      {"[2001:db8::1]", 80, 0, ErrorCode::ConnectionRefused, platform::WSAENETUNREACH,
       unable("[2001:db8::1]", 80) + "\r\nconnect failed: 10051"},
      {"127.0.0.1", silent.Port(), 300, ErrorCode::Timeout, 0, "The connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = quorvel_test::OpenDescriptorCount();
    try {
      platform::closesocket(InternalConnect(kLibraryName, Utf8ToUtf16(c.name), c.port, c.timeout));
      ADD_FAILURE() << "connected";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.SystemError(), c.number);
      EXPECT_EQ(Utf16ToUtf8(e.Message()), c.message);
    }
    EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before);
  }
}

// Happy Eyeballs: the first address (IPv6) never answers; the second, tried beside it after the
// attempt delay, connects, and the first attempt is closed.
TEST_F(Names, AnAddressThatNeverAnswersHandsOverAfterTheAttemptDelay) {
  if (!m_Ipv6) GTEST_SKIP() << "no ::1 here";
  quorvel_test::SilentPort silent("::1");
  Listener server(16, silent.Port(), "127.0.0.1");
  const int before = quorvel_test::OpenDescriptorCount();
  const auto start = Clock::now();
  const SocketHandle s = InternalConnect(kLibraryName, u"dual.quorvel.test", server.Port(), 10000);
  const auto took = Clock::now() - start;
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before + 1);
  const int peer = server.Accept(1s);
  EXPECT_GE(peer, 0);
  EXPECT_GE(took, 200ms) << "the second attempt did not wait for the first";
  EXPECT_LT(took, 400ms);
  quorvel_test::CloseFd(peer);
  platform::closesocket(s);
}

TEST_F(Names, PollTriesEveryAddress) {
  Listener server(16, 0, "127.0.0.2");
  Client client(std::string_view("App"));
  EXPECT_TRUE(client.Poll("two4.quorvel.test", server.Port()));
  EXPECT_GE(server.Accept(1s), 0);
  EXPECT_FALSE(client.Poll("two4.quorvel.test", quorvel_test::ClosedPort()));
}

// A resolver that takes the queries and never answers.
class SilentResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORVEL_NETNS_DNS") == nullptr) {
      GTEST_SKIP() << "needs the test namespace's resolver configuration (run through ctest)";
    }
    m_Dns.emplace();
  }
  std::optional<quorvel_test::SilentDns> m_Dns;
};

struct Ended {
  std::optional<ErrorCode> code;
  Clock::duration took{};
};

Ended TimedConnect(Client& client, const char* name) {
  Ended out;
  const auto start = Clock::now();
  try {
    client.Connect(name, 80, "[;];AUTHENTICATION=None");
  } catch (const ClientError& e) {
    out.code = e.Code();
  }
  out.took = Clock::now() - start;
  return out;
}

TEST_F(SilentResolver, TheConnectDeadlineEndsTheLookup) {
  Client client(kLibraryName);
  client.SetConnectDeadline(1s);
  const Ended out = TimedConnect(client, "nowhere.quorvel.test");
  EXPECT_EQ(out.code, ErrorCode::DeadlineExceeded);
  EXPECT_GE(out.took, 900ms);
  EXPECT_LT(out.took, 2s);
}

TEST_F(SilentResolver, CancelEndsTheLookup) {
  Client client(kLibraryName);
  std::atomic<bool> done{false};
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = Clock::now();
    // Until it takes: a Cancel before Connect has begun its operation changes nothing.
    while (!done.load()) {
      client.Cancel();
      std::this_thread::sleep_for(20ms);
    }
  });
  const Ended out = TimedConnect(client, "nowhere.quorvel.test");
  const auto end = Clock::now();
  done.store(true);
  canceller.join();
  EXPECT_EQ(out.code, ErrorCode::Cancelled);
  EXPECT_LT(end - cancelledAt, 200ms);
}

// Outside an operation the lookup ends when the resolver configuration gives up (here after
// 2 s), as a lookup failure that says to try again later.
TEST_F(SilentResolver, WithoutALimitTheResolversOwnTimeOutEndsTheLookup) {
  const auto start = Clock::now();
  try {
    platform::closesocket(InternalConnect(kLibraryName, u"nowhere.quorvel.test", 80, 0));
    ADD_FAILURE() << "connected";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Code(), ErrorCode::HostNotFound);
    EXPECT_EQ(Utf16ToUtf8(e.Message()),
              "Unable to connect to server nowhere.quorvel.test on port 80\r\n"
              "gethostbyname failed: 11002");
  }
  // Not the resolver library's own defaults (five tries from 5 s on, doubling: 75 s).
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace QuorvelCSC
