// MD4 against the test suite of its definition, and the NT hash against the published example of
// the NTLM specification, including a text outside Latin-1 and one of more than a block.
#include "platform/ntlm_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hex.h"

namespace {

using QuorvelCSC::platform::kMd4Size;

std::string Digest(const uint8_t (&digest)[kMd4Size]) {
  return quorvel_test::ToHex(quorvel_test::Bytes(digest, digest + kMd4Size));
}

TEST(NtlmHashTest, Md4MatchesItsDefinition) {
  // [RFC 1320] A.5.
  const struct {
    std::string_view text;
    const char* digest;
  } cases[] = {
      {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
      {"a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
      {"abc", "A448017AAF21D8525FC10AE87AA6729D"},
      {"message digest", "D9130A8164549FE818874806E1C7014B"},
      {"abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "E33B4DDC9C38F2199C3E7B164FCC0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t digest[kMd4Size];
    QuorvelCSC::platform::Md4(
        std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), digest);
    EXPECT_EQ(quorvel_test::Hex(Digest(digest)), quorvel_test::Hex(c.digest));
  }
}

TEST(NtlmHashTest, NtHashIsMd4OfTheUtf16Form) {
  const struct {
    std::u16string_view password;
    const char* digest;
  } cases[] = {
      // [MS-NLMP] 4.2.2.1.2: NTOWFv1 of "Password".
      {u"Password", "A4F49C406510BDCAB6824EE7C30FD852"},
      {u"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
      // The same units as bytes: "\u00E9" is E9 00, "\u20AC" is AC 20.
      {u"\u00E9\u20AC", nullptr},
  };
  for (const auto& c : cases) {
    uint8_t digest[kMd4Size];
    QuorvelCSC::platform::NtHash(c.password, digest);
    if (c.digest != nullptr) {
      EXPECT_EQ(quorvel_test::Hex(Digest(digest)), quorvel_test::Hex(c.digest));
      continue;
    }
    const uint8_t bytes[] = {0xE9, 0x00, 0xAC, 0x20};
    uint8_t expected[kMd4Size];
    QuorvelCSC::platform::Md4(bytes, expected);
    EXPECT_EQ(Digest(digest), Digest(expected));
  }
}

}  // namespace
