// Secrets do not outlive their use: no block of memory that the library gives back still holds
// the password (in UTF-16 or UTF-8) or, in External mode, the credentials, and PASSWORD leaves
// the settings table once the authentication exchange is over. Every block freed on the test's
// own thread while a scan is on is searched (support/secret_scan.h); the in-process servers run
// on threads of their own and see the secrets by design.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"
#include "ref_server.h"
#include "session/client_access.h"
#include "session/connection_string.h"
#include "session/pool_key.h"
#include "support/krb5_realm.h"
#include "support/loopback.h"
#include "support/secret_scan.h"

namespace {

using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;
using quorvel_test::Krb5Realm;
using quorvel_test::SecretScan;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientAccess;
using QuorvelCSC::ClientError;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Krb5Realm::Get().KdcError(), "") << "no KDC for the Kerberos tests";
    ASSERT_EQ(Krb5Realm::Get().NtlmError(), "");
    Krb5Realm::Get().Kdestroy();
    RefServerOptions options;
    options.keytab = Krb5Realm::Get().Keytab();
    m_Server = std::make_unique<RefServer>(std::move(options));
  }

  void TearDown() override {
    for (const std::u16string& key : m_PoolKeys) {
      while (const auto item = QuorvelCSC::CSockPool::GetItem(key)) {
        QuorvelCSC::platform::closesocket(item->m_Sock);
      }
    }
    m_Server.reset();
  }

  // The pool key of `constr`'s sessions, drained when the test ends.
  void PoolKeyOf(const std::u16string& constr) {
    QuorvelCSC::ConStrTable settings = QuorvelCSC::ParseConStr(constr);
    m_PoolKeys.push_back(QuorvelCSC::SessionPoolKey(u"localhost", m_Server->Port(),
                                                    settings.contains(u"AUTHENTICATION")
                                                        ? QuorvelCSC::AuthType::External
                                                        : QuorvelCSC::AuthType::Windows,
                                                    settings, constr));
  }

  // A whole session: Connect (with `wide` or its UTF-8 form `constr`), a call if it connected,
  // Close and destruction. Returns whether Connect succeeded; `passwordKept` tells whether
  // PASSWORD was still in the settings table once Connect had returned or failed.
  bool Session(const std::string& constr, const std::u16string& wide, bool utf8,
               bool& passwordKept) {
    Client client(std::string_view("QuorvelCSC"));
    bool connected = true;
    try {
      if (utf8) {
        client.Connect("localhost", m_Server->Port(), constr);
      } else {
        client.Connect(u"localhost", m_Server->Port(), wide);
      }
    } catch (const ClientError&) {
      connected = false;
    }
    passwordKept = ClientAccess::ConStr(client)->contains(u"PASSWORD");
    if (connected) {
      ArchiveX request;
      request.AddInt32(7);
      request.Update();
      EXPECT_TRUE(client.Call(request, 20).has_value());
    }
    client.Close();
    return connected;
  }

  std::unique_ptr<RefServer> m_Server;
  std::vector<std::u16string> m_PoolKeys;
};

std::string Explicit(const std::string& domain, const std::string& user,
                     const std::string& password, const std::string& more) {
  return "[;];DOMAIN=" + domain + ";USER=" + user + ";PASSWORD=" + password + more;
}

TEST_F(SecretsTest, NoFreedBlockHoldsThePassword) {
  struct Case {
    const char* name;
    std::string secret;
    std::string constr;
    bool utf8;
    bool connects;
  };
  const std::string wrong = "Wrong-pw-9zq";
  const std::string external = "ext-s3cret-5";
  const Case cases[] = {
      {"Kerberos, pooled", Krb5Realm::kPassword,
       Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kPassword,
                ";SECURITYPACKAGE=Kerberos;TIMEINPOOL=30"),
       false, true},
      {"NTLM through the UTF-8 overload", Krb5Realm::kNtlmOtherPassword,
       Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword,
                ";SECURITYPACKAGE=NTLM"),
       true, true},
      {"every package refusing the password", wrong,
       Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, wrong, ""), false, false},
      {"External", external, "[;];AUTHENTICATION=External;PASSWORD=" + external, false, true},
      {"External through the UTF-8 overload", external,
       "[;];AUTHENTICATION=External;TOKEN=" + external, true, true},
  };
  {
    SecretScan scan(wrong);
    { const std::string copy = wrong + std::string(32, '.'); }  // on the heap
    ASSERT_EQ(scan.Found(), 1) << "the scan misses a copy freed unwiped";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test's own copies are made before the scan and freed after it.
    const std::u16string wide = QuorvelCSC::Utf8ToUtf16(c.constr);
    PoolKeyOf(wide);
    bool passwordKept = true;
    {
      SecretScan scan(c.secret);
      EXPECT_EQ(Session(c.constr, wide, c.utf8, passwordKept), c.connects);
      EXPECT_EQ(scan.Found(), 0) << "freed blocks still held the secret";
    }
    EXPECT_FALSE(passwordKept) << "PASSWORD outlived the authentication exchange";
  }
}

// Every frame of a session goes to a trace, and through it to a trace file; neither may hold
// the secret in any form, and the frames that carry credentials come with type and length only.
TEST_F(SecretsTest, TraceWithholdsEverySecret) {
  struct Case {
    const char* name;
    std::string secret;  // empty: the mode has none, only its request to withhold
    std::string constr;
    int8_t credentialsType;
  };
  const std::string external = "ext-s3cret-6";
  const Case cases[] = {
      {"Kerberos, pooled", Krb5Realm::kPassword,
       Explicit(Krb5Realm::kRealm, Krb5Realm::kUser, Krb5Realm::kPassword,
                ";SECURITYPACKAGE=Kerberos;TIMEINPOOL=30"),
       1},
      {"NTLM", Krb5Realm::kNtlmOtherPassword,
       Explicit(Krb5Realm::kNtlmDomain, Krb5Realm::kNtlmOtherUser, Krb5Realm::kNtlmOtherPassword,
                ";SECURITYPACKAGE=NTLM"),
       1},
      {"External", external, "[;];AUTHENTICATION=External;PASSWORD=" + external, 2},
      {"Anonymous", "", "Anonymous", 2},
  };
  char path[] = "/tmp/quorvel-trace-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string wide = QuorvelCSC::Utf8ToUtf16(c.constr);
    PoolKeyOf(wide);
    struct Frame {
      QuorvelCSC::TraceDirection direction;
      int8_t type;
      uint32_t length;
      bool redacted;
      std::string payload;
    };
    std::vector<Frame> frames;
    const QuorvelCSC::TraceCallback file = QuorvelCSC::TraceFileWriter(path);
    // Twice, so that a pooled session's second round takes the connection through the reset.
    for (int round = 0; round < 2; ++round) {
      Client client(std::string_view("QuorvelCSC"));
      client.SetTrace([&](const QuorvelCSC::TraceFrame& f) {
        frames.push_back({f.Direction, f.Type, f.Length, f.Redacted,
                          std::string(f.Payload.begin(), f.Payload.end())});
        file(f);
      });
      ASSERT_NO_THROW(client.Connect(u"localhost", m_Server->Port(), wide));
      ArchiveX request;
      request.AddInt32(7);
      request.Update();
      EXPECT_TRUE(client.Call(request, 20).has_value());
    }
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    int withheld = 0;
    int withheldReplies = 0;
    for (const Frame& f : frames) {
      if (f.direction == QuorvelCSC::TraceDirection::Sent && f.type == c.credentialsType) {
        EXPECT_TRUE(f.redacted);
        ++withheld;
      }
      if (f.redacted) {
        EXPECT_TRUE(f.payload.empty());
        if (f.direction == QuorvelCSC::TraceDirection::Received) ++withheldReplies;
      }
      // The requests that went whole are the information, reset and application requests; the
      // authentication replies that came whole are the reply archives Connect returns.
      if (!f.redacted && f.direction == QuorvelCSC::TraceDirection::Sent) {
        EXPECT_TRUE(f.type == 5 || f.type == 7 || f.type == 20) << int{f.type};
      }
    }
    EXPECT_GE(withheld, 2);
    // The server's tokens are as secret as the client's.
    if (c.credentialsType == 1) {
      EXPECT_GE(withheldReplies, 2);
    }
    if (!c.secret.empty()) {
      std::string utf16;
      for (const char16_t unit : QuorvelCSC::Utf8ToUtf16(c.secret)) {
        utf16.push_back(static_cast<char>(unit & 0xFF));
        utf16.push_back(static_cast<char>(unit >> 8));
      }
      for (const std::string& needle : {c.secret, utf16}) {
        EXPECT_EQ(written.find(needle), std::string::npos) << "the trace file holds the secret";
        for (const Frame& f : frames) EXPECT_EQ(f.payload.find(needle), std::string::npos);
      }
    }
  }
  ::unlink(path);
}

}  // namespace
