// Many sessions authenticating at once, Kerberos and NTLM mixed, each on its own connection with
// its own security context, against acceptors that run at the same time on the server's
// threads. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#include "session/connection_string.h"
#include "session/connector.h"
#include "support/auth_server.h"
#include "support/krb5_realm.h"
#include "support/test_server.h"

namespace {

using quorvel_test::Krb5Realm;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

constexpr int kThreads = 8;
constexpr int kSessionsPerThread = 6;

std::u16string KerberosSettings() {
  return QuorvelCSC::Utf8ToUtf16(std::string("[;];SECURITYPACKAGE=Kerberos;DOMAIN=") +
                                 Krb5Realm::kRealm + ";USER=" + Krb5Realm::kUser +
                                 ";PASSWORD=" + Krb5Realm::kPassword);
}

std::u16string NtlmSettings() {
  return QuorvelCSC::Utf8ToUtf16(std::string("[;];SECURITYPACKAGE=NTLM;DOMAIN=") +
                                 Krb5Realm::kNtlmDomain + ";USER=" + Krb5Realm::kNtlmOtherUser +
                                 ";PASSWORD=" + Krb5Realm::kNtlmOtherPassword);
}

// One session: connect, authenticate, close. True when the server's reply came back.
bool Session(uint16_t port, const std::u16string& settings) {
  Client client(std::u16string(u"QuorvelCSC"));
  try {
    ClientAccess::Sock(client) =
        QuorvelCSC::InternalConnect(std::u16string(u"QuorvelCSC"), u"localhost", port, 10000);
    ClientAccess::Server(client) = u"localhost";
    ClientAccess::ConStr(client) = QuorvelCSC::ParseConStr(settings);
    ArchiveX reply = ClientAccess::AuthenticateWindows(client);
    client.Close();
    return reply.GetString() == u"Welcome";
  } catch (...) {
    return false;
  }
}

TEST(AuthenticateConcurrencyTest, ManySessionsAtOnce) {
  ASSERT_TRUE(Krb5Realm::Get().KdcError().empty())
      << "no KDC for the Kerberos tests: " << Krb5Realm::Get().KdcError();
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();

  auto record = std::make_shared<quorvel_test::AuthRecord>();
  quorvel_test::TestServer server(quorvel_test::Script().Do(
      quorvel_test::ServeWindowsAuth(record, quorvel_test::WelcomeReplyFrame())));

  // The Kerberos library sets itself up on first use, and that setup is not safe to race: one
  // exchange of each package runs alone first.
  ASSERT_TRUE(Session(server.Port(), KerberosSettings()));
  ASSERT_TRUE(Session(server.Port(), NtlmSettings()));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSessionsPerThread; ++i) {
        const bool kerberos = (t + i) % 2 == 0;
        if (!Session(server.Port(), kerberos ? KerberosSettings() : NtlmSettings())) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> clients = record->Clients();
  EXPECT_EQ(clients.size(), size_t{kThreads * kSessionsPerThread + 2});
  EXPECT_EQ(std::count(clients.begin(), clients.end(), "alice@QUORVEL.TEST"),
            kThreads * kSessionsPerThread / 2 + 1);
  EXPECT_EQ(record->Refused(), 0);
}

}  // namespace
