// The Windows security backend: the identity record it gives "Negotiate", the refusal of a
// package the system does not have, and the first steps of the context loop.
#include "platform/security.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(SecurityContext, NtlmFirstTokenThenAFailedStepSendsNothing) {
  if (quorvel_test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine 8's AcquireCredentialsHandleW reads SEC_WINNT_AUTH_IDENTITY_EXW's "
                    "version and length fields as the user pointer and crashes";
  }
  SecurityContext ctx;
  ASSERT_EQ(ctx.AcquireCredentials({u"NTLM", true, u"alice", u"EXAMPLE", u"secret"}), SEC_E_OK)
      << ctx.LastErrorDetail();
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

}  // namespace
}  // namespace QuorvelCSC::platform
