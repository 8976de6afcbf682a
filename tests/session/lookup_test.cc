// Name-lookup failures. These look up names that do not exist, so they run only inside a network
// namespace that holds nothing but loopback: the query cannot leave this machine.
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "session/connector.h"
#include "session/errors.h"
#include "support/fake_dns.h"
#include "support/loopback.h"

namespace QuorvelCSC {
namespace {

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

}  // namespace
}  // namespace QuorvelCSC
