#include "session/connection_string.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/text.h"

namespace QuorvelCSC {
namespace {

using Expected = std::map<std::u16string, std::u16string>;

std::string Show(const std::optional<std::u16string>& s) {
  return s.has_value() ? "\"" + Utf16ToUtf8(*s) + "\"" : "(no text)";
}

std::string Show(const Expected& t) {
  std::string out = "{";
  for (const auto& [k, v] : t) out += " " + Utf16ToUtf8(k) + "=\"" + Utf16ToUtf8(v) + "\"";
  return out + " }";
}

struct ConStrCase {
  std::optional<std::u16string> text;
  Expected table;
};

TEST(ParseConStr, FormsAndEdgeCases) {
  const std::vector<ConStrCase> cases = {
      // No text, or text that fits no form: the empty table.
      {std::nullopt, {}},
      {u"", {}},
      {u"AUTHENTICATION=None;TIMEOUT=30", {}},  // pairs without the prefix, one comma part
      {u"a,b", {}},                             // two comma parts
      {u"[;", {}},                              // two characters: not the bracket form
      // Anonymous form: the whole text, any letter case, never trimmed.
      {u"anonymous", {{u"ANONYMOUS", u"True"}}},
      {u"ANONYMOUS", {{u"ANONYMOUS", u"True"}}},
      {u" Anonymous", {}},
      {u"Anonymous ", {}},
      // Bracket form.
      {u"[;]", {}},
      {u"[;];AUTHENTICATION=None;TIMEOUT=30", {{u"AUTHENTICATION", u"None"}, {u"TIMEOUT", u"30"}}},
      {u"[|]|TIMEOUT=30|TIMEINPOOL=60;X=1", {{u"TIMEOUT", u"30"}, {u"TIMEINPOOL", u"60;X=1"}}},
      // Keys are upper-cased and trimmed; values are kept exactly, blanks and "=" included.
      {u"[;]; timeout = 30", {{u"TIMEOUT", u" 30"}}},
      {u"[;];AUTHENTICATION= None", {{u"AUTHENTICATION", u" None"}}},
      {u"[;];a=b=c;empty=", {{u"A", u"b=c"}, {u"EMPTY", u""}}},
      {u"[;];\t\r\nkey\v\f =v", {{u"KEY", u"v"}}},
      // The last of a key given twice wins, whatever the case it was written in.
      {u"[;];TIMEOUT=1;timeout=2", {{u"TIMEOUT", u"2"}}},
      // Segments without "=" and empty segments are skipped.
      {u"[;];;junk;;A=1;", {{u"A", u"1"}}},
      // A pair straight after the prefix begins with the prefix's "]" and so sets nothing.
      {u"[;]TIMEOUT=30;A=1", {{u"]TIMEOUT", u"30"}, {u"A", u"1"}}},
      // With "]" as the separator the pair straight after the prefix stands alone.
      {u"[]]TIMEOUT=30]A=1", {{u"TIMEOUT", u"30"}, {u"A", u"1"}}},
      // Comma form: domain and user trimmed, password untrimmed and rebuilt with its commas.
      {u" DOM , user ,  pass word ",
       {{u"DOMAIN", u"DOM"}, {u"USER", u"user"}, {u"PASSWORD", u"  pass word "}}},
      {u"d,u,p,a,,ss", {{u"DOMAIN", u"d"}, {u"USER", u"u"}, {u"PASSWORD", u"p,a,,ss"}}},
      {u",,", {{u"DOMAIN", u""}, {u"USER", u""}, {u"PASSWORD", u""}}},
      {u"A=1,B=2,C=3", {{u"DOMAIN", u"A=1"}, {u"USER", u"B=2"}, {u"PASSWORD", u"C=3"}}},
      {u"Anonymous,x,y", {{u"DOMAIN", u"Anonymous"}, {u"USER", u"x"}, {u"PASSWORD", u"y"}}},
  };
  for (const ConStrCase& c : cases) {
    const ConStrTable got = ParseConStr(c.text);
    const Expected ordered(got.begin(), got.end());
    EXPECT_EQ(ordered, c.table) << "text " << Show(c.text) << " gave " << Show(ordered);
  }
}

struct IntCase {
  std::u16string text;
  std::optional<int32_t> value;
};

TEST(ParseInt32Rule, AcceptsOnlySignedDecimalInRange) {
  const std::vector<IntCase> cases = {
      {u"0", 0},
      {u"30", 30},
      {u"+5", 5},
      {u"-1", -1},
      {u" 5 ", 5},
      {u" \t\n\v\f\r42\r\n", 42},
      {u"000000000000000000000000000017", 17},
      {u"2147483647", 2147483647},
      {u"-2147483648", INT32_MIN},
      {u"2147483", 2147483},
      {u"2147483648", std::nullopt},
      {u"-2147483649", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"", std::nullopt},
      {u"   ", std::nullopt},
      {u"+", std::nullopt},
      {u"-", std::nullopt},
      {u"- 5", std::nullopt},
      {u"+-5", std::nullopt},
      {u"1.5", std::nullopt},
      {u"1,000", std::nullopt},
      {u"0x10", std::nullopt},
      {u"5s", std::nullopt},
      {u"abc", std::nullopt},
      {u"5 5", std::nullopt},
      {u"\u00A05", std::nullopt},  // no-break space is not white space here
      {u"\uFF15", std::nullopt},   // fullwidth digit five
      {std::u16string(u"5\0", 2), std::nullopt},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ParseInt32Rule(c.text), c.value) << "text \"" << Utf16ToUtf8(c.text) << "\"";
  }
}

}  // namespace
}  // namespace QuorvelCSC
