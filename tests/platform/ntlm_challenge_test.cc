// The check of server tokens bound for the NTLM package: recorded tokens of real exchanges pass,
// hostile CHALLENGE messages and tokens the walk cannot account for whole are refused, and the
// CHALLENGE that crashes gss-ntlmssp 1.2.0, in every wrapping that once slipped past the check,
// ends a Connect with a ClientError instead of the process.
#include "platform/ntlm_challenge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/security.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "support/hex.h"
#include "support/krb5_realm.h"
#include "support/test_server.h"

namespace {

using quorvel_test::Bytes;
using quorvel_test::Hex;
using quorvel_test::Krb5Realm;

// The realm itself is not needed; its fixture checks that the NTLM plug-in is registered and
// brings the suppressions of that package's own leaks into the sanitizer builds.
const auto* const kRealmEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel_test::Krb5Environment);
using QuorvelCSC::platform::CheckServerTokenForNtlm;
using QuorvelCSC::platform::NtlmTokenCheck;

// Recorded from the reference acceptor (SPNEGO over gss-ntlmssp) answering this backend's first
// NTLM token: a negTokenResp (accept-incomplete, the NTLM mechanism) whose responseToken is a
// CHALLENGE with TargetName "VM" and a TargetInfo of five AV pairs and MsvAvEOL.
const Bytes kSpnegoChallenge =
    Hex("A1 81 99 30 81 96 A0 03 0A 01 01 A1 0C 06 0A 2B 06 01 04 01 82 37 02 02 0A A2 81 80 04 7E"
        "4E 54 4C 4D 53 53 50 00 02 00 00 00 04 00 04 00 38 00 00 00 15 82 8A E2 8E 93 AE A0 71 F1"
        "5D 48 00 00 00 00 00 00 00 00 42 00 42 00 3C 00 00 00 06 02 00 00 00 00 00 0F 56 00 4D 00"
        "01 00 04 00 56 00 4D 00 02 00 16 00 57 00 4F 00 52 00 4B 00 53 00 54 00 41 00 54 00 49 00"
        "4F 00 4E 00 03 00 04 00 76 00 6D 00 06 00 04 00 00 00 00 00 07 00 08 00 C8 57 65 58 C3 93"
        "DD 01 00 00 00 00");
// Where the CHALLENGE begins in it.
constexpr size_t kNtlmAt = 30;
// The acceptor's last token of the same exchange: accept-completed with a mechListMIC only.
const Bytes kSpnegoNtlmDone =
    Hex("A1 1B 30 19 A0 03 0A 01 00 A3 12 04 10 01 00 00 00 A1 A3 85 96 F2 26 BC A1 00 00 00 00");
// The acceptor's Kerberos reply: accept-completed, the AP-REP as responseToken.
const Bytes kSpnegoKerberosReply =
    Hex("A1 81 B7 30 81 B4 A0 03 0A 01 00 A1 0B 06 09 2A 86 48 86 F7 12 01 02 02 A2 81 9F 04 81 9C"
        "60 81 99 06 09 2A 86 48 86 F7 12 01 02 02 02 00 6F 81 89 30 81 86 A0 03 02 01 05 A1 03 02"
        "01 0F A2 7A 30 78 A0 03 02 01 12 A2 71 04 6F 6E A2 46 3D F9 1E 8D 8F EB 36 E2 4B A4 25 BD"
        "8E B2 92 50 F4 E2 F7 C0 C1 62 C1 30 B7 3A 2A 98 27 EA A0 F2 E8 93 20 F8 FB 35 D0 5E FB EB"
        "03 F6 16 91 BD 4A C8 A3 FD 3E 16 96 5F 33 0F 4F DD 9A D2 BC C3 92 92 E9 19 FE 8C E1 DC E1"
        "10 C0 B2 4D 7A DA 1C 34 E6 B6 E6 01 5E B7 00 75 47 B3 65 EF 00 EB C5 60 9C FD A8 78 84 6D"
        "A4 82 53 78 D3 31");
// This backend's own first NTLM token: framed, a negTokenInit carrying a NEGOTIATE message.
const Bytes kClientNegotiate =
    Hex("60 48 06 06 2B 06 01 05 05 02 A0 3E 30 3C A0 0E 30 0C 06 0A 2B 06 01 04 01 82 37 02 02 0A"
        "A2 2A 04 28 4E 54 4C 4D 53 53 50 00 01 00 00 00 17 82 08 E2 00 00 00 00 00 00 00 00 00 00"
        "00 00 00 00 00 00 06 02 00 00 00 00 00 0F");

Bytes RawChallenge() { return Bytes(kSpnegoChallenge.begin() + kNtlmAt, kSpnegoChallenge.end()); }

// The recorded SPNEGO token with its CHALLENGE changed at `at` (an offset in the CHALLENGE):
// the lengths of the DER around it stay right.
Bytes Patched(size_t at, const Bytes& bytes) {
  Bytes token = kSpnegoChallenge;
  for (size_t i = 0; i < bytes.size(); ++i) token[kNtlmAt + at + i] = bytes[i];
  return token;
}

// Offsets in the CHALLENGE ([MS-NLMP] 2.2.1.2): type, TargetName fields, TargetInfo fields, and
// the first AV pair's length.
constexpr size_t kType = 8;
constexpr size_t kTargetName = 12;
constexpr size_t kTargetInfo = 40;
constexpr size_t kFirstAvLength = 0x3C + 2;

// The token that gss-ntlmssp 1.2.0 cannot decode: TargetName of length 0.
Bytes EmptyTargetName() { return Patched(kTargetName, Hex("00 00 00 00")); }

// A DER element: `tag`, the length in DER's form, `content`.
Bytes Der(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The recorded token's fields, to build other shapes from.
const Bytes kNegState = Der(0xA0, Hex("0A 01 01"));
const Bytes kNtlmMech = Der(0xA1, Hex("06 0A 2B 06 01 04 01 82 37 02 02 0A"));
Bytes ResponseToken(const Bytes& message) { return Der(0xA2, Der(0x04, message)); }
Bytes NegTokenResp(std::initializer_list<Bytes> fields) {
  return Der(0xA1, Der(0x30, Cat(fields)));
}

// The CHALLENGE that crashes the package, in shapes that the SPNEGO layer of Debian 12 still
// takes apart and hands on, but that a walk trusting each field's stated length reads past: the
// field claims the responseToken's header too, so the walk sees the message as one unknown
// element and nothing bound for NTLM.
Bytes OverlongNegState() {
  Bytes token = EmptyTargetName();
  token[7] = 3 + 14 + 3;  // negState, supportedMech, the responseToken's header
  return token;
}
Bytes OverlongSupportedMech() {
  Bytes token = EmptyTargetName();
  token[12] = 12 + 3;  // the OID, the responseToken's header
  return token;
}

TEST(NtlmChallengeTest, RecordedTokensPassAndHostileOnesAreRefused) {
  Bytes framed = Hex("60 81 A4 06 06 2B 06 01 05 05 02");
  framed.insert(framed.end(), kSpnegoChallenge.begin(), kSpnegoChallenge.end());
  Bytes framedEmptyName = framed;
  framedEmptyName[11 + kNtlmAt + kTargetName] = 0;
  framedEmptyName[11 + kNtlmAt + kTargetName + 2] = 0;
  const Bytes truncated(kSpnegoChallenge.begin(), kSpnegoChallenge.end() - 1);
  Bytes indefinite = kSpnegoChallenge;
  indefinite[1] = 0x80;
  Bytes notOctets = kSpnegoChallenge;
  notOctets[kNtlmAt - 2] = 0x05;
  const Bytes raw = RawChallenge();
  Bytes rawEmptyName = raw;
  rawEmptyName[kTargetName] = rawEmptyName[kTargetName + 2] = 0;

  const struct {
    const char* name;
    Bytes token;
    NtlmTokenCheck verdict;
  } cases[] = {
      {"recorded SPNEGO challenge", kSpnegoChallenge, NtlmTokenCheck::kChallenge},
      {"recorded challenge, bare", raw, NtlmTokenCheck::kChallenge},
      {"recorded challenge in GSS-API framing", framed, NtlmTokenCheck::kChallenge},
      {"recorded NTLM completion: a MIC, no message", kSpnegoNtlmDone,
       NtlmTokenCheck::kNoNtlmMessage},
      {"recorded Kerberos reply", kSpnegoKerberosReply, NtlmTokenCheck::kNoNtlmMessage},
      {"no token", {}, NtlmTokenCheck::kNoNtlmMessage},
      {"not SPNEGO at all", Hex("DE AD BE EF"), NtlmTokenCheck::kRefused},
      // The fault of the package, in each wrapping.
      {"empty TargetName", EmptyTargetName(), NtlmTokenCheck::kRefused},
      {"empty TargetName, bare", rawEmptyName, NtlmTokenCheck::kRefused},
      {"empty TargetName in GSS-API framing", framedEmptyName, NtlmTokenCheck::kRefused},
      {"TargetName length 0 with MaxLen 4", Patched(kTargetName, Hex("00 00 04 00")),
       NtlmTokenCheck::kRefused},
      // Fields outside the message (126 bytes).
      {"TargetName offset wraps", Patched(kTargetName + 4, Hex("FF FF FF FF")),
       NtlmTokenCheck::kRefused},
      {"TargetName ends one byte past", Patched(kTargetName + 4, Hex("7B 00 00 00")),
       NtlmTokenCheck::kRefused},
      {"TargetName MaxLen past the end", Patched(kTargetName + 2, Hex("80 00")),
       NtlmTokenCheck::kRefused},
      {"TargetName inside the fixed part", Patched(kTargetName + 4, Hex("08 00 00 00")),
       NtlmTokenCheck::kRefused},
      {"TargetName of odd length in UTF-16", Patched(kTargetName, Hex("03 00 03 00")),
       NtlmTokenCheck::kRefused},
      {"TargetInfo one byte past", Patched(kTargetInfo, Hex("43 00 43 00")),
       NtlmTokenCheck::kRefused},
      {"AV pair longer than TargetInfo", Patched(kFirstAvLength, Hex("00 01")),
       NtlmTokenCheck::kRefused},
      {"TargetInfo without MsvAvEOL", Patched(kTargetInfo, Hex("3E 00 3E 00")),
       NtlmTokenCheck::kRefused},
      {"AUTHENTICATE where a CHALLENGE belongs", Patched(kType, Hex("03")),
       NtlmTokenCheck::kRefused},
      {"a client's NEGOTIATE", kClientNegotiate, NtlmTokenCheck::kRefused},
      {"CHALLENGE cut inside its fixed part", Bytes(raw.begin(), raw.begin() + 40),
       NtlmTokenCheck::kRefused},
      // DER that does not hold together: the check cannot tell what SPNEGO would pass on.
      {"SPNEGO token cut short", truncated, NtlmTokenCheck::kRefused},
      {"indefinite length", indefinite, NtlmTokenCheck::kRefused},
      {"responseToken not an OCTET STRING", notOctets, NtlmTokenCheck::kRefused},
      {"framing without its OID", Hex("60 02 05 00"), NtlmTokenCheck::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckServerTokenForNtlm(c.token), c.verdict) << quorvel_test::ToHex(c.token);
  }
}

// Only what the walk accounts for whole passes: a token that a lenient decoder could read
// otherwise than the walk does is refused, whatever it carries, and so is an NTLM message
// anywhere but where the mechanism token begins.
TEST(NtlmChallengeTest, TokensTheWalkCannotAccountForAreRefused) {
  const Bytes emptyName = EmptyTargetName();
  const Bytes bad(emptyName.begin() + kNtlmAt, emptyName.end());
  const Bytes good = RawChallenge();
  Bytes nonMinimal = kSpnegoChallenge;
  nonMinimal.insert(nonMinimal.begin() + 1, 0x82);
  nonMinimal[2] = 0x00;
  const Bytes krb5Framed =
      Der(0x60, Cat({Hex("06 09 2A 86 48 86 F7 12 01 02 02"), NegTokenResp({ResponseToken(bad)})}));
  const struct {
    const char* name;
    Bytes token;
    NtlmTokenCheck verdict;
  } cases[] = {
      // Built the way the recorded token is, as a check of the builders.
      {"rebuilt recorded token", NegTokenResp({kNegState, kNtlmMech, ResponseToken(good)}),
       NtlmTokenCheck::kChallenge},
      {"negTokenInit with a mechanism token",
       Der(0xA0, Der(0x30, Cat({Der(0xA0, Der(0x30, Hex("06 0A 2B 06 01 04 01 82 37 02 02 0A"))),
                                ResponseToken(good)}))),
       NtlmTokenCheck::kChallenge},
      {"negState claims the fields after it", OverlongNegState(), NtlmTokenCheck::kRefused},
      {"supportedMech claims the responseToken's header", OverlongSupportedMech(),
       NtlmTokenCheck::kRefused},
      {"a field holding two elements",
       NegTokenResp({Der(0xA0, Hex("0A 01 01 0A 01 01")), ResponseToken(bad)}),
       NtlmTokenCheck::kRefused},
      {"a field of the wrong type", NegTokenResp({Der(0xA0, Hex("02 01 01")), ResponseToken(good)}),
       NtlmTokenCheck::kRefused},
      {"fields out of order", NegTokenResp({ResponseToken(good), kNtlmMech}),
       NtlmTokenCheck::kRefused},
      {"responseToken twice", NegTokenResp({ResponseToken(good), ResponseToken(bad)}),
       NtlmTokenCheck::kRefused},
      {"an unknown field", NegTokenResp({kNegState, Der(0xA4, Der(0x04, {}))}),
       NtlmTokenCheck::kRefused},
      {"a byte after the token", Cat({kSpnegoChallenge, Hex("00")}), NtlmTokenCheck::kRefused},
      {"an element after the SEQUENCE",
       Der(0xA1, Cat({Der(0x30, Cat({kNegState, kNtlmMech})), ResponseToken(bad)})),
       NtlmTokenCheck::kRefused},
      {"a length in more octets than it needs", nonMinimal, NtlmTokenCheck::kRefused},
      {"framing naming another mechanism", krb5Framed, NtlmTokenCheck::kRefused},
      {"the message in the mechListMIC", NegTokenResp({kNegState, Der(0xA3, Der(0x04, bad))}),
       NtlmTokenCheck::kRefused},
      {"the message inside the mechanism token",
       NegTokenResp(
           {kNegState,
            ResponseToken(Der(0x60, Cat({Hex("06 0A 2B 06 01 04 01 82 37 02 02 0A"), bad})))}),
       NtlmTokenCheck::kRefused},
      {"a second signature inside the message", NegTokenResp({ResponseToken(Cat({good, bad}))}),
       NtlmTokenCheck::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckServerTokenForNtlm(c.token), c.verdict) << quorvel_test::ToHex(c.token);
  }
}

// Connect with explicit credentials against a server whose CHALLENGE has an empty TargetName,
// in each wrapping that once took it past the check. Before the check, gss-ntlmssp 1.2.0 wrote
// through a null pointer here; each Connect runs in a child process so that such a crash fails
// this test only.
void ConnectAgainst(const Bytes& challenge) {
  quorvel_test::TestServer server(
      quorvel_test::Script().ReadFrame().Reply(1, challenge).ExpectClose());
  QuorvelCSC::Client client(std::string_view("QuorvelCSC"));
  try {
    client.Connect(
        "localhost", server.Port(),
        "[;];DOMAIN=QDOM;USER=carol;PASSWORD=carol-pw-3;SECURITYPACKAGE=NTLM;TIMEOUT=10");
    std::fprintf(stderr, "Connect succeeded\n");
    std::exit(1);
  } catch (const QuorvelCSC::ClientError& e) {
    if (e.Message() != u"Authentication with server failed") std::exit(2);
  }
  if (!server.WaitScriptDone(0) || !server.PeerClosed(0)) std::exit(3);
  std::fprintf(stderr, "refused with a ClientError\n");
  std::exit(0);
}

TEST(NtlmChallengeTest, EmptyTargetNameFailsConnectInsteadOfCrashing) {
  ASSERT_EQ(Krb5Realm::Get().NtlmError(), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    Bytes token;
  } cases[] = {
      {"plain", EmptyTargetName()},
      {"negState claims the fields after it", OverlongNegState()},
      {"supportedMech claims the responseToken's header", OverlongSupportedMech()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ConnectAgainst(c.token), ::testing::ExitedWithCode(0),
                "refused with a ClientError");
  }
}

}  // namespace
