// The security-package contract as the POSIX backend keeps it: which package names it knows,
// and what a failure leaves behind (an SSPI-style code, no token, the backend's own text).
#include <gtest/gtest.h>
#include <krb5/krb5.h>

#include <string>
#include <string_view>
#include <vector>

#include "acceptor.h"
#include "platform/security.h"
#include "quorvel/text.h"
#include "support/krb5_realm.h"

namespace {

using namespace QuorvelCSC::platform;
using quorvel_test::Krb5Realm;

const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);

TEST(SecurityTest, PackageNames) {
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  // Known names in any ASCII case, and the empty name (unrestricted). The current logon has NTLM
  // credentials, so acquisition succeeds for each.
  for (const std::u16string name : {u"Kerberos", u"kerberos", u"NTLM", u"ntlm", u""}) {
    SecurityContext context;
    SecurityIdentity identity;
    identity.package = name;
    EXPECT_EQ(context.AcquireCredentials(identity), SEC_E_OK) << context.LastErrorDetail();
  }
  // Names are never trimmed, and a list is no name.
  for (const std::u16string name : {u" NTLM", u"NTLM ", u"Negotiate", u"Kerberos,NTLM"}) {
    SecurityContext context;
    SecurityIdentity identity;
    identity.package = name;
    EXPECT_EQ(context.AcquireCredentials(identity), SEC_E_SECPKG_NOT_FOUND);
    EXPECT_FALSE(context.LastErrorDetail().empty());
  }
}

TEST(SecurityTest, FailedStepLeavesNoTokenAndTellsWhy) {
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  SecurityContext context;
  SecurityIdentity identity;
  identity.package = u"NTLM";
  ASSERT_EQ(context.AcquireCredentials(identity), SEC_E_OK);
  SecurityToken token;
  ASSERT_EQ(context.InitializeContext(std::nullopt, u"localhost", {}, token),
            SEC_I_CONTINUE_NEEDED);
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(context.LastErrorDetail().empty());

  // A step after the first without a server token, which SPNEGO would read through a null
  // pointer, is refused, and so is every step after a failed one.
  {
    SecurityContext other;
    ASSERT_EQ(other.AcquireCredentials(identity), SEC_E_OK);
    ASSERT_EQ(other.InitializeContext(std::nullopt, u"localhost", {}, token),
              SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(other.InitializeContext(std::nullopt, u"localhost", {}, token), SEC_E_INVALID_TOKEN);
    EXPECT_TRUE(token.empty());
    EXPECT_EQ(other.InitializeContext(std::nullopt, u"localhost", {}, token), SEC_E_INVALID_TOKEN);
  }

  // A well-formed negTokenResp that rejects the exchange: GSS-API itself refuses it.
  const std::vector<uint8_t> garbage = {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x02};
  const uint32_t status = context.InitializeContext(std::nullopt, u"localhost", garbage, token);
  EXPECT_NE(status, SEC_E_OK);
  EXPECT_NE(status, SEC_I_CONTINUE_NEEDED);
  EXPECT_EQ(status & 0xFFFF0000u, 0x80090000u);
  EXPECT_TRUE(token.empty());
  EXPECT_NE(context.LastErrorDetail().find("gss_init_sec_context"), std::string::npos);
}

// Explicit credentials are the identity or nothing is: an empty user, or a text that U+0000
// would cut short ("carol<NUL>x" would authenticate as carol), fails acquisition for every
// package, before any token.
TEST(SecurityTest, ExplicitCredentialsThatNameNoOneAreRefused) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::u16string_view domain, user, password;
  } cases[] = {
      {"empty user", u"QDOM", u"", u"carol-pw-3"},
      {"NUL in the user", u"QDOM", u"carol\0x"sv, u"carol-pw-3"},
      {"NUL in the domain", u"QDOM\0EVIL"sv, u"carol", u"carol-pw-3"},
      {"NUL in the password", u"QDOM", u"carol", u"carol-pw-3\0junk"sv},
  };
  for (const std::u16string_view package : {u"NTLM", u"Kerberos", u""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SecurityContext context;
      const SecurityIdentity identity{package, true, c.user, c.domain, c.password};
      EXPECT_EQ(context.AcquireCredentials(identity), SEC_E_NO_CREDENTIALS);
      SecurityToken token;
      EXPECT_NE(context.InitializeContext(std::nullopt, u"localhost", {}, token),
                SEC_I_CONTINUE_NEEDED);
      EXPECT_TRUE(token.empty());
    }
  }
}

// The principal in the current logon's ticket cache, or "" when it holds none.
std::string DefaultCachePrincipal() {
  krb5_context krb5 = nullptr;
  if (krb5_init_context(&krb5) != 0) return "(no Kerberos context)";
  std::string found;
  krb5_ccache cache = nullptr;
  krb5_principal principal = nullptr;
  char* name = nullptr;
  if (krb5_cc_default(krb5, &cache) == 0 && krb5_cc_get_principal(krb5, cache, &principal) == 0 &&
      krb5_unparse_name(krb5, principal, &name) == 0) {
    found = name;
    krb5_free_unparsed_name(krb5, name);
  }
  if (principal != nullptr) krb5_free_principal(krb5, principal);
  if (cache != nullptr) krb5_cc_close(krb5, cache);
  krb5_free_context(krb5);
  return found;
}

// Explicit Kerberos credentials: the backend gets the initial ticket itself, into a cache of the
// attempt's own, so the current logon's cache stays untouched; a password the KDC refuses fails
// acquisition, before any token, with the Kerberos library's own reason.
TEST(SecurityTest, ExplicitKerberosCredentialsGetATicketOfTheirOwn) {
  ASSERT_EQ(Krb5Realm::Get().KdcError(), "") << "no KDC for the Kerberos tests";
  Krb5Realm::Get().Kdestroy();
  const std::u16string user = QuorvelCSC::Utf8ToUtf16(Krb5Realm::kUser);
  const std::u16string realm = QuorvelCSC::Utf8ToUtf16(Krb5Realm::kRealm);
  const std::u16string password = QuorvelCSC::Utf8ToUtf16(Krb5Realm::kPassword);
  const std::u16string target =
      QuorvelCSC::Utf8ToUtf16(std::string(Krb5Realm::kService) + "@" + Krb5Realm::kRealm);
  {
    SecurityContext context;
    ASSERT_EQ(context.AcquireCredentials({u"Kerberos", true, user, realm, password}), SEC_E_OK)
        << context.LastErrorDetail();
    SecurityToken token;
    ASSERT_EQ(context.InitializeContext(target, u"localhost", {}, token), SEC_I_CONTINUE_NEEDED)
        << context.LastErrorDetail();
    EXPECT_FALSE(token.empty());
  }
  EXPECT_EQ(DefaultCachePrincipal(), "");
  EXPECT_NE(Krb5Realm::Get().Kinit(Krb5Realm::kUser, "not the password"), "")
      << "the test's own check of a refused password";
  {
    SecurityContext context;
    EXPECT_EQ(context.AcquireCredentials({u"Kerberos", true, user, realm, u"not the password"}),
              SEC_E_LOGON_DENIED);
    EXPECT_NE(context.LastErrorDetail().find("krb5_get_init_creds_password"), std::string::npos)
        << context.LastErrorDetail();
    SecurityToken token;
    EXPECT_EQ(context.InitializeContext(target, u"localhost", {}, token), SEC_E_NO_CREDENTIALS);
    EXPECT_TRUE(token.empty());
  }
}

// A whole exchange of `identity` with the reference acceptor: the client's name as the acceptor
// authenticated it, or "" when either side failed.
std::string Exchange(const SecurityIdentity& identity) {
  const std::u16string target =
      QuorvelCSC::Utf8ToUtf16(std::string(Krb5Realm::kService) + "@" + Krb5Realm::kRealm);
  const bool ntlm = SamePackage(identity.package, u"NTLM");
  SecurityContext client;
  if (client.AcquireCredentials(identity) != SEC_E_OK) return "";
  quorvel_ref::Acceptor server({Krb5Realm::Get().Keytab()});
  std::vector<uint8_t> input;
  for (int round = 0; round < 8; ++round) {
    SecurityToken token;
    const uint32_t status =
        client.InitializeContext(ntlm ? std::nullopt : std::optional<std::u16string_view>(target),
                                 u"localhost", input, token);
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return "";
    if (token.empty()) return status == SEC_E_OK ? server.ClientName() : "";
    const quorvel_ref::Acceptor::Step step =
        server.Accept(std::span<const uint8_t>(token.data(), token.size()));
    if (step.state == quorvel_ref::Acceptor::State::Failed) return "";
    if (step.state == quorvel_ref::Acceptor::State::Complete && step.token.empty()) {
      return status == SEC_E_OK ? server.ClientName() : "";
    }
    input = step.token;
  }
  return "";
}

// Explicit credentials through every route to each package: what each mechanism gets in place
// of the password (an initial ticket, the NT hash) authenticates the user the credentials name,
// and nobody else.
TEST(SecurityTest, ExplicitCredentialsAuthenticateTheirUserOnEveryRoute) {
  ASSERT_EQ(Krb5Realm::Get().KdcError(), "") << "no KDC for the Kerberos tests";
  ASSERT_TRUE(Krb5Realm::Get().NtlmError().empty()) << Krb5Realm::Get().NtlmError();
  Krb5Realm::Get().Kdestroy();
  const auto U = [](const char* text) { return QuorvelCSC::Utf8ToUtf16(text); };
  const std::u16string alice = U(Krb5Realm::kUser);
  const std::u16string realm = U(Krb5Realm::kRealm);
  const std::u16string alicePassword = U(Krb5Realm::kPassword);
  const std::u16string aliceNtlmPassword = U(Krb5Realm::kNtlmOnlyPassword);
  const std::u16string carol = U(Krb5Realm::kNtlmOtherUser);
  const std::u16string domain = U(Krb5Realm::kNtlmDomain);
  const std::u16string carolPassword = U(Krb5Realm::kNtlmOtherPassword);
  const std::string kerberosAlice = std::string(Krb5Realm::kUser) + "@" + Krb5Realm::kRealm;
  const struct {
    const char* name;
    SecurityIdentity identity;
    std::string client;
  } cases[] = {
      {"Kerberos", {u"Kerberos", true, alice, realm, alicePassword}, kerberosAlice},
      {"Kerberos, a password only NTLM knows",
       {u"Kerberos", true, alice, realm, aliceNtlmPassword},
       ""},
      {"NTLM", {u"NTLM", true, carol, domain, carolPassword}, "QDOM\\carol"},
      {"NTLM, a wrong password", {u"NTLM", true, carol, domain, alicePassword}, ""},
      {"unrestricted, Kerberos's password",
       {u"", true, alice, realm, alicePassword},
       kerberosAlice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.identity), c.client);
  }
}

}  // namespace
