// The Windows security backend: the identity record it gives "Negotiate", the refusal of a
// package the system does not have, and the context loop against the system's own acceptor.
#include "platform/security.h"

#include <gtest/gtest.h>
#include <windows.h>
#define SECURITY_WIN32
#include <sspi.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security_win.h"
#include "support/wine.h"

namespace QuorvelCSC::platform {
namespace {

using Text = IdentityRecordFields::Text;

Text Given(std::u16string s) { return Text{true, s, static_cast<uint32_t>(s.size()), true}; }
const Text kNone{};

void ExpectText(const Text& got, const Text& want, const char* field) {
  EXPECT_EQ(got.present, want.present) << field;
  EXPECT_EQ(got.text, want.text) << field;
  EXPECT_EQ(got.length, want.length) << field;
  EXPECT_EQ(got.terminated, want.terminated) << field;
}

TEST(IdentityRecord, FieldsFollowTheIdentity) {
  const struct {
    const char* name;
    SecurityIdentity identity;
    Text user, domain, password, package;
  } cases[] = {
      {"explicit credentials, blanks kept as given",
       {u"NTLM", true, u"alice", u"CORP", u" p w "},
       Given(u"alice"),
       Given(u"CORP"),
       Given(u" p w "),
       Given(u"NTLM")},
      {"current logon: the texts are not passed",
       {u"Kerberos", false, u"alice", u"CORP", u"secret"},
       kNone,
       kNone,
       kNone,
       Given(u"Kerberos")},
      {"empty values are present",
       {u"kerberos", true, u"", u"", u""},
       Given(u""),
       Given(u""),
       Given(u""),
       Given(u"kerberos")},
      {"empty package name: a list of length 0",
       {u"", false, {}, {}, {}},
       kNone,
       kNone,
       kNone,
       Given(u"")},
      {"package name as written, leading blank and all",
       {u" NTLM", false, {}, {}, {}},
       kNone,
       kNone,
       kNone,
       Given(u" NTLM")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityRecordFields r = InspectIdentityRecord(c.identity);
    EXPECT_EQ(r.version, 0x200u);
    EXPECT_EQ(r.length, sizeof(void*) == 8 ? 72u : 44u);  // the record's size in either layout
    EXPECT_EQ(r.flags, 2u);                               // UTF-16 texts
    ExpectText(r.user, c.user, "user");
    ExpectText(r.domain, c.domain, "domain");
    ExpectText(r.password, c.password, "password");
    ExpectText(r.packageList, c.package, "package list");
  }
}

TEST(SecurityContext, UnknownPackageIsRefusedBeforeAnyStep) {
  for (const char16_t* package : {u"NoSuchPackage", u" NTLM", u"!NoSuchPackage"}) {
    SecurityContext ctx;
    EXPECT_EQ(ctx.AcquireCredentials({package, false, {}, {}, {}}), SEC_E_SECPKG_NOT_FOUND);
    EXPECT_FALSE(ctx.LastErrorDetail().empty());
    SecurityToken out;
    EXPECT_EQ(ctx.InitializeContext(std::nullopt, u"server", {}, out), SEC_E_NO_CREDENTIALS);
    EXPECT_TRUE(out.empty());
  }
}

// As on every platform: an empty user, or a NUL in any text, fails acquisition rather than
// letting SSPI use the current logon or read a shorter name than the application gave.
TEST(SecurityContext, ExplicitCredentialsThatNameNoOneAreRefused) {
  using namespace std::string_view_literals;
  const SecurityIdentity cases[] = {
      {u"", true, u"", u"", u""},
      {u"", true, u"", u"CORP", u"secret"},
      {u"", true, u"alice\0x"sv, u"CORP", u"secret"},
      {u"", true, u"alice", u"CORP\0X"sv, u"secret"},
      {u"", true, u"alice", u"CORP", u"secret\0junk"sv},
  };
  for (const SecurityIdentity& identity : cases) {
    SecurityContext ctx;
    EXPECT_EQ(ctx.AcquireCredentials(identity), SEC_E_NO_CREDENTIALS);
    SecurityToken out;
    EXPECT_EQ(ctx.InitializeContext(std::nullopt, u"server", {}, out), SEC_E_NO_CREDENTIALS);
    EXPECT_TRUE(out.empty());
  }
}

// Under Wine, the calls Wine can take (see UseWineSspiCallsForTesting) for the test's lifetime;
// elsewhere nothing changes.
class SspiCalls {
 public:
  SspiCalls() {
    if (quorvel_test::RunningUnderWine()) {
      EXPECT_TRUE(UseWineSspiCallsForTesting(true));
    }
  }
  ~SspiCalls() { UseWineSspiCallsForTesting(false); }
  SspiCalls(const SspiCalls&) = delete;
  SspiCalls& operator=(const SspiCalls&) = delete;
};

// Wine's NTLM package runs Samba's ntlm_auth; without it acquisition finds no package.
bool WineLacksNtlm(uint32_t acquired) {
  return acquired == static_cast<uint32_t>(SEC_E_SECPKG_NOT_FOUND) &&
         quorvel_test::RunningUnderWine();
}
constexpr const char* kWineLacksNtlm =
    "Wine 8's NTLM package needs Samba's ntlm_auth (Debian package winbind), which is not "
    "installed: AcquireCredentialsHandleW gives SEC_E_SECPKG_NOT_FOUND";

TEST(SecurityContext, WineCallsTakeEffectUnderWineOnly) {
  EXPECT_EQ(UseWineSspiCallsForTesting(true), quorvel_test::RunningUnderWine());
  EXPECT_FALSE(UseWineSspiCallsForTesting(false));
}

TEST(SecurityContext, NtlmFirstTokenThenAFailedStepSendsNothing) {
  SspiCalls calls;
  SecurityContext ctx;
  const uint32_t acquired =
      ctx.AcquireCredentials({u"NTLM", true, u"alice", u"EXAMPLE", u"secret"});
  if (WineLacksNtlm(acquired)) GTEST_SKIP() << kWineLacksNtlm;
  ASSERT_EQ(acquired, SEC_E_OK) << ctx.LastErrorDetail();
  SecurityToken first;
  ASSERT_EQ(ctx.InitializeContext(std::nullopt, u"server", {}, first), SEC_I_CONTINUE_NEEDED)
      << ctx.LastErrorDetail();
  EXPECT_FALSE(first.empty());
  first.Release();
  EXPECT_TRUE(first.empty());

  // Not a challenge: the step fails and leaves no token to send.
  const uint8_t garbage[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03};
  SecurityToken next;
  const uint32_t status = ctx.InitializeContext(std::nullopt, u"server", garbage, next);
  EXPECT_NE(status, SEC_E_OK);
  EXPECT_NE(status, SEC_I_CONTINUE_NEEDED);
  EXPECT_TRUE(next.empty());
  EXPECT_FALSE(ctx.LastErrorDetail().empty());
}

// An account the local acceptor knows, from the file NTLM_USER_FILE names: its first line,
// DOMAIN:user:password (the form gss-ntlmssp reads, through which Wine's acceptor checks NTLM).
struct Account {
  std::u16string domain, user, password;
};

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);  // the accounts the tests use are ASCII
  return out;
}

std::optional<Account> TestAccount() {
  const char* file = std::getenv("NTLM_USER_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::string path = file;
  // Under Wine the variable holds a host path; Wine's kernel32 says where it is seen from here.
  using DosName = wchar_t* (*)(const char*);
  const auto dosName = reinterpret_cast<DosName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (dosName != nullptr && path.front() == '/') {
    if (wchar_t* dos = dosName(path.c_str())) {
      path.clear();
      for (const wchar_t* p = dos; *p != 0; ++p) path.push_back(static_cast<char>(*p));
      ::HeapFree(::GetProcessHeap(), 0, dos);
    }
  }
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t a = line.find(':');
  const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  return Account{Widen(line.substr(0, a)), Widen(line.substr(a + 1, b - a - 1)),
                 Widen(line.substr(b + 1))};
}

// The server's side: "Negotiate" inbound credentials and AcceptSecurityContext, one step per
// client token. The output buffer is the acceptor's own, since Wine's NTLM acceptor cannot
// allocate one.
class Acceptor {
 public:
  Acceptor() {
    wchar_t negotiate[] = L"Negotiate";
    TimeStamp expiry{};
    m_Status = ::AcquireCredentialsHandleW(nullptr, negotiate, SECPKG_CRED_INBOUND, nullptr,
                                           nullptr, nullptr, nullptr, &m_Credentials, &expiry);
  }
  ~Acceptor() {
    if (m_HaveContext) ::DeleteSecurityContext(&m_Context);
    if (m_Status == SEC_E_OK) ::FreeCredentialsHandle(&m_Credentials);
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  SECURITY_STATUS CredentialsStatus() const { return m_Status; }

  // One step over the client's token; `reply` gets the token for the client.
  SECURITY_STATUS Step(const SecurityToken& token, std::vector<uint8_t>& reply) {
    SecBuffer in{static_cast<ULONG>(token.size()), SECBUFFER_TOKEN,
                 const_cast<uint8_t*>(token.data())};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    reply.assign(16 * 1024, 0);
    SecBuffer out{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        ::AcceptSecurityContext(&m_Credentials, m_HaveContext ? &m_Context : nullptr, &inDesc,
                                ASC_REQ_MUTUAL_AUTH | ASC_REQ_STREAM, SECURITY_NETWORK_DREP,
                                &m_Context, &outDesc, &attributes, nullptr);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) m_HaveContext = true;
    reply.resize(status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ? out.cbBuffer : 0);
    return status;
  }

 private:
  CredHandle m_Credentials{};
  CtxtHandle m_Context{};
  SECURITY_STATUS m_Status = SEC_E_INTERNAL_ERROR;
  bool m_HaveContext = false;
};

// The loop the session runs, with the acceptor in place of the server: each client token goes
// to the acceptor and its reply comes back as the next input, until the client completes.
TEST(SecurityContext, NtlmExchangeWithTheSystemAcceptor) {
  const std::optional<Account> account = TestAccount();
  if (!account) {
    GTEST_SKIP() << "needs an account the local acceptor knows: NTLM_USER_FILE naming a file "
                    "whose first line is DOMAIN:user:password";
  }
  const struct {
    const char* name;
    std::u16string password;
    bool accepted;
  } cases[] = {
      {"the account's password", account->password, true},
      {"a wrong password: the acceptor refuses the last token", account->password + u"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SspiCalls calls;
    Acceptor acceptor;
    ASSERT_EQ(acceptor.CredentialsStatus(), SEC_E_OK);
    SecurityContext ctx;
    const uint32_t acquired =
        ctx.AcquireCredentials({u"NTLM", true, account->user, account->domain, c.password});
    if (WineLacksNtlm(acquired)) GTEST_SKIP() << kWineLacksNtlm;
    ASSERT_EQ(acquired, SEC_E_OK) << ctx.LastErrorDetail();

    std::vector<uint8_t> reply;
    uint32_t client = SEC_I_CONTINUE_NEEDED;
    SECURITY_STATUS server = SEC_I_CONTINUE_NEEDED;
    int steps = 0;
    for (bool first = true; client == SEC_I_CONTINUE_NEEDED && steps < 8; first = false) {
      SecurityToken token;
      client = ctx.InitializeContext(std::nullopt, u"localhost",
                                     first ? std::span<const uint8_t>() : reply, token);
      ++steps;
      ASSERT_TRUE(client == SEC_E_OK || client == SEC_I_CONTINUE_NEEDED)
          << std::hex << client << " " << ctx.LastErrorDetail();
      if (token.empty()) break;  // a completed client with nothing more to say
      server = acceptor.Step(token, reply);
      token.Release();
      if (server != SEC_E_OK && server != SEC_I_CONTINUE_NEEDED) break;
    }
    // NTLM: negotiate, challenge, authenticate; the client completes on its second step.
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(client, SEC_E_OK);
    if (c.accepted) {
      EXPECT_EQ(server, SEC_E_OK) << std::hex << server;
    } else {
      EXPECT_NE(server, SEC_E_OK);
      EXPECT_NE(server, SEC_I_CONTINUE_NEEDED);
    }
  }
}

}  // namespace
}  // namespace QuorvelCSC::platform
