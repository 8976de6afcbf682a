// The stalling KDC fixture, and what a blocking Connect does against it: getting the initial
// ticket for explicit Kerberos credentials waits on the Kerberos library's own schedule, inside
// one call that nothing of ours can interrupt. This is the wait an asynchronous driver must keep
// off its loop's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "support/stalling_kdc.h"

namespace {

using quorvel_test::StallingKdc;
using quorvel_test::StallingKdcEnvironment;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StallingKdcEnvironment);

// The KDC takes the request over both transports and answers neither; Connect stays inside the
// Kerberos library until that gives up, then fails as an authentication that could not reach
// its KDC. The time it took is the library's schedule, which kStallSeconds states.
TEST(StallingKdc, BlockingConnectWaitsUntilTheKerberosLibraryGivesUp) {
  const StallingKdc& kdc = StallingKdcEnvironment::Kdc();
  quorvel_ref::RefServer server;
  Client client(std::string_view("QuorvelCSC"));
  std::atomic<bool> done{false};
  ErrorCode code = ErrorCode::Internal;
  std::string detail;
  const auto start = Clock::now();
  std::thread connecting([&] {
    try {
      client.Connect(u"127.0.0.1", server.Port(),
                     QuorvelCSC::Utf8ToUtf16(StallingKdc::ConnectionString()));
    } catch (const ClientError& e) {
      code = e.Code();
      detail = e.SystemMessage();
    }
    done = true;
  });

  // The request reaches the KDC, and the Connect still waits well after that.
  const auto reached = Clock::now() + 20s;
  while (kdc.Datagrams() + kdc.Connections() == 0 && Clock::now() < reached) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(kdc.Datagrams() + kdc.Connections(), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(done.load());

  connecting.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::testing::Test::RecordProperty("connect_seconds", std::to_string(seconds));
  EXPECT_EQ(code, ErrorCode::AuthenticationFailed);
  EXPECT_NE(detail.find("Cannot contact any KDC"), std::string::npos) << detail;
  // Both transports were tried, the TCP one with a whole request.
  EXPECT_GT(kdc.Datagrams(), 0);
  EXPECT_GT(kdc.Connections(), 0);
  EXPECT_GT(kdc.StreamBytes(), 4);
  EXPECT_GE(seconds, StallingKdc::kStallSeconds - 2);
  EXPECT_LT(seconds, StallingKdc::kStallSeconds + 15);
}

}  // namespace
