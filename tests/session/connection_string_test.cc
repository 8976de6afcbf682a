#include "session/connection_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/client_error.h"
#include "quorvel/connection_string.h"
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

using Kind = ConStrProblemKind;

struct Expect {
  Kind kind;
  size_t position;
  // A part of the message that must be there, or nothing.
  std::u16string_view says = u"";
};

std::string Show(const std::vector<ConStrProblem>& problems) {
  std::string out;
  for (const ConStrProblem& p : problems) {
    out += "\n  @" + std::to_string(p.Position) + " kind " +
           std::to_string(static_cast<int>(p.Kind)) + ": " + Utf16ToUtf8(p.Message);
  }
  return out.empty() ? " none" : out;
}

void ExpectProblems(const std::vector<ConStrProblem>& got, const std::vector<Expect>& want,
                    const std::string& text) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].Kind == want[i].kind && got[i].Position == want[i].position &&
           got[i].Message.find(want[i].says) != std::u16string::npos;
  }
  EXPECT_TRUE(same) << "text \"" << text << "\" gave" << Show(got);
}

// The mistakes users make, each with what the validator says and where.
TEST(ValidateConnectionString, NamesEachMistakeAndWhereItIs) {
  const std::vector<std::pair<std::u16string, std::vector<Expect>>> cases = {
      // Texts that mean what they say.
      {u"", {}},
      {u"Anonymous", {}},
      {u"dom,user,pass word", {}},
      {u"[;];AUTHENTICATION=None;TIMEOUT=30;TIMEINPOOL=60", {}},
      {u"[|]|authentication=external|timeout= 5 |TOKEN=a;b", {}},
      {u"[;]; timeout = 30;ANONYMOUS=true", {}},  // blanks where the reader trims are harmless
      {u"[;];DOMAIN=d;USER=u;PASSWORD=p;SECURITYPACKAGE=NTLM", {}},
      // The text fits no form, or not the one it looks like.
      {u"Anonymos", {{Kind::NoForm, 0, u"current logon. Did you mean Anonymous?"}}},
      {u"Windows", {{Kind::NoForm, 0, u"The forms are"}}},
      {u" Anonymous", {{Kind::NoForm, 0, u"write Anonymous alone"}}},
      {u"AUTHENTICATION=None;TIMEOUT=30", {{Kind::NoForm, 0, u"bracket prefix"}}},
      {u"A=1,B=2,C=3", {{Kind::NoForm, 0, u"domain,user,password"}}},
      {u"[;", {{Kind::MalformedBracket, 0}}},
      {u"[=]=A=1", {{Kind::MalformedBracket, 1}}},
      {u"[;]TIMEOUT=30;A", {{Kind::MalformedBracket, 3, u"(TIMEOUT)"}, {Kind::IgnoredText, 14}}},
      {u"[|]TIMEOUT=30", {{Kind::MalformedBracket, 3, u"[|]|KEY=value"}}},
      // Parts nothing reads.
      {u"[;];junk;;TIMEOUT=1", {{Kind::IgnoredText, 4}}},
      {u"[;]; =5", {{Kind::IgnoredText, 4, u"no key"}}},
      {u"[;];TIMOUT=2", {{Kind::UnknownKey, 4, u"Did you mean TIMEOUT?"}}},
      {u"[;]; Authentcation=None", {{Kind::UnknownKey, 5, u"Did you mean AUTHENTICATION?"}}},
      {u"[;];COLOUR=red", {{Kind::UnknownKey, 4, u"The keys are"}}},
      // External authentication sends the whole text: only a near miss of a key is named.
      {u"[;];AUTHENTICATION=External;TIMOUT=3;TOKEN=x",
       {{Kind::UnknownKey, 28, u"Did you mean TIMEOUT?"}}},
      {u"[;];TIMEOUT=1;timeout=2", {{Kind::DuplicateKey, 4, u"TIMEOUT"}}},
      // Values no mode uses, and blanks that become part of a value.
      {u"[;];AUTHENTICATION=Anonymos", {{Kind::UnknownValue, 19, u"Did you mean Anonymous?"}}},
      {u"[;];AUTHENTICATION=Windows", {}},
      {u"[;];AUTHENTICATION = None", {{Kind::BlankAroundEquals, 20, u"AUTHENTICATION=value"}}},
      {u"[;];ANONYMOUS=yes", {{Kind::UnknownValue, 14, u"True"}}},
      {u"[;];ANONYMOUS=True ", {{Kind::BlankAroundEquals, 14}}},
      {u"[;];SECURITYPACKAGE=Kerberos, NTLM", {{Kind::BlankAroundEquals, 20}}},
      {u"[;];SECURITYPACKAGE=Kerberos,,NTLM", {{Kind::UnknownValue, 20}}},
      {u"[;];DOMAIN=d;USER=u;PASSWORD = pw",
       {{Kind::BlankAroundEquals, 30, u"part of the password"}}},
      // Numbers outside their rule, with the allowed range.
      {u"[;];TIMEOUT=-1", {{Kind::OutOfRange, 12, u"0 to 2147483"}}},
      {u"[;];TIMEOUT=2147484", {{Kind::OutOfRange, 12, u"Invalid timeout value"}}},
      {u"[;];TIMEOUT=5s", {{Kind::OutOfRange, 12}}},
      {u"[;];TIMEOUT=", {{Kind::OutOfRange, 12}}},
      {u"[;];TIMEOUT=2147483", {}},
      {u"[;];TIMEINPOOL=abc", {{Kind::OutOfRange, 15, u"0 to 2147483647"}}},
      {u"[;];TIMEINPOOL=-5", {{Kind::OutOfRange, 15, u"closes the connection"}}},
      // Credentials given partly, or in a mode that does not read them.
      {u"[;];USER=bob;PASSWORD=pw",
       {{Kind::PartialCredentials, 4, u"USER and PASSWORD are given without DOMAIN"}}},
      {u"[;];TIMEOUT=5;DOMAIN=d",
       {{Kind::PartialCredentials, 14, u"DOMAIN is given without USER and PASSWORD"}}},
      {u"[;];DOMAIN=;USER=;PASSWORD=", {{Kind::PartialCredentials, 4, u"explicit empty"}}},
      {u",,", {{Kind::PartialCredentials, 0, u"explicit empty"}}},
      {u"[;];AUTHENTICATION=None;DOMAIN=d;USER=u;PASSWORD=p",
       {{Kind::IgnoredSetting, 24, u"DOMAIN, USER and PASSWORD are read only by Windows"}}},
      {u"[;];ANONYMOUS=True;AUTHENTICATION=External", {{Kind::IgnoredSetting, 19, u"overrides"}}},
  };
  for (const auto& [text, want] : cases) {
    ExpectProblems(ValidateConnectionString(text), want, Utf16ToUtf8(text));
  }
}

// The UTF-8 form counts positions in bytes and names text that is not UTF-8.
TEST(ValidateConnectionString, Utf8FormCountsBytes) {
  ExpectProblems(
      ValidateConnectionString(std::string_view("[;];DOMAIN=\xC3\xBC\xF0\x9F\x98\x80;TIMOUT=2")),
      {{Kind::PartialCredentials, 4}, {Kind::UnknownKey, 18, u"TIMEOUT"}}, "non-BMP");
  ExpectProblems(ValidateConnectionString(std::string_view("[;];TIMEOUT=1\xFF;X=\xC3")),
                 {{Kind::OutOfRange, 12}, {Kind::InvalidUtf8, 13}, {Kind::UnknownKey, 15}},
                 "invalid");
}

// No problem text repeats a password, nor a piece of one that holds the separator (which then
// reads as further pairs or stray parts).
TEST(ValidateConnectionString, NeverRepeatsAPassword) {
  const std::vector<std::u16string> pieces = {u"QX7", u"ZK9", u"WV3", u"JM5"};
  const std::u16string password = u"Qx7;Zk9=Wv3;Jm5";
  const std::vector<std::u16string> texts = {
      u"[;];DOMAIN=d;USER=u;PASSWORD=" + password + u";TIMOUT=1",
      u"[;];PASSWORD=" + password,
      u"[;]PASSWORD=" + password,
      u"[;];PASSWORD = " + password + u";PASSWORD=" + password,
      u"[;];AUTHENTICATION=None;PASSWORD=" + password,
      u"d,u," + password,
      u",,Qx7=Zk9",
      u"Qx7=Zk9,",
  };
  for (const std::u16string& text : texts) {
    const std::vector<ConStrProblem> problems = ValidateConnectionString(text);
    EXPECT_FALSE(problems.empty() && text.find(u"TIMOUT") != std::u16string::npos);
    for (const ConStrProblem& p : problems) {
      std::u16string upper = p.Message;
      for (char16_t& c : upper) c = static_cast<char16_t>(c < 128 ? std::toupper(c) : c);
      for (const std::u16string& piece : pieces) {
        EXPECT_EQ(upper.find(piece), std::u16string::npos)
            << "\"" << Utf16ToUtf8(p.Message) << "\" for " << Utf16ToUtf8(text);
      }
    }
  }
}

// Where an earlier pair may hold a secret, a later "key" may be a piece of it: a misspelt or
// renamed password key, a separator that is a letter of PASSWORD (which then cannot be written
// whole), or External mode (whose values are all credentials). Such keys are never quoted nor
// matched against the library's words; where nothing earlier can hold a secret they still are.
// Both forms, since the UTF-8 one converts first and maps positions back.
TEST(ValidateConnectionString, QuotesAKeyOnlyWhileNothingBeforeItMayHoldASecret) {
  constexpr std::u16string_view kGeneric = u"This key is unknown and nothing reads it.";
  struct Case {
    std::u16string_view text;
    std::vector<Expect> want;
  };
  const Case cases[] = {
      {u"[;];DOMAIN=d;USER=u;PASWORD=Qz;Kv7=Wq",
       {{Kind::PartialCredentials, 4},
        {Kind::UnknownKey, 20,
         u"Unknown key \"PASWORD\", which nothing reads. Did you mean "
         u"PASSWORD?"},
        {Kind::UnknownKey, 31, kGeneric}}},
      {u"[;];DOMAIN=d;USER=u;PASSWROD=Qz;Kv7=Wq",
       {{Kind::PartialCredentials, 4},
        {Kind::UnknownKey, 20, u"PASSWROD"},
        {Kind::UnknownKey, 32, kGeneric}}},
      {u"[;];PASSWRD=Qz;Kv7=Wq",
       {{Kind::UnknownKey, 4, u"PASSWRD"}, {Kind::UnknownKey, 15, kGeneric}}},
      {u"[;];PWD=Qz;Kv7=Wq", {{Kind::UnknownKey, 4, u"PWD"}, {Kind::UnknownKey, 11, kGeneric}}},
      {u"[;];PASSWORD:Qz;Kv7=Wq", {{Kind::IgnoredText, 4}, {Kind::UnknownKey, 16, kGeneric}}},
      // "s" cuts "password" into "pa", "" and "word=...": no key looks like a password.
      {u"[s]sDOMAIN=dsUSER=uspassword=QzsKv7=Wq",
       {{Kind::PartialCredentials, 4},
        {Kind::IgnoredText, 20},
        {Kind::UnknownKey, 24, kGeneric},
        {Kind::UnknownKey, 32, kGeneric}}},
      // External mode: the server reads every value as credentials; after the first value that
      // may be one, nothing is said of a key at all (every key of the server's own is expected).
      {u"[;];AUTHENTICATION=External;USER=u;PIN=Qz;USR=Wq", {}},
      {u"[;];AUTHENTICATION=External;TOKEN=Qz;TIMOUT=5", {}},
      // What still is quoted: nothing before the key may hold a secret.
      {u"[;];AUTHENTICATION=External;TIMEOUT=5;TIMOUT=3",
       {{Kind::UnknownKey, 38, u"\"TIMOUT\" is no setting of the library"}}},
      {u"[;];USER=u;COLOUR=red;PASSWORD=p;DOMAIN=d", {{Kind::UnknownKey, 11, u"\"COLOUR\""}}},
      {u"[;];DOMAIN=d;USER=u;PASSWORD=Qz;Kv7=Wq", {{Kind::UnknownKey, 32, kGeneric}}},
  };
  // Pieces of the secrets, as the upper-cased messages would show them.
  const std::vector<std::u16string_view> pieces = {
      u"KV7", u"QZ", u"WQ", u"USR", u"\"PIN\"", u"\"WORD\"", u"TIMOUT\" IS NO"};
  for (const Case& c : cases) {
    const std::string utf8 = Utf16ToUtf8(c.text);
    const std::vector<ConStrProblem> forms[] = {ValidateConnectionString(c.text),
                                                ValidateConnectionString(std::string_view(utf8))};
    for (const std::vector<ConStrProblem>& got : forms) {
      ExpectProblems(got, c.want, utf8);
      for (const ConStrProblem& p : got) {
        std::u16string upper = p.Message;
        for (char16_t& ch : upper) ch = static_cast<char16_t>(ch < 128 ? std::toupper(ch) : ch);
        for (const std::u16string_view piece : pieces) {
          if (c.text.ends_with(u"TIMOUT=3")) continue;  // quoted on purpose
          EXPECT_EQ(upper.find(piece), std::u16string::npos) << p.MessageUtf8() << " for " << utf8;
        }
      }
    }
  }
}

TEST(ConStrBuilder, WritesTheBracketFormWithAFreeSeparator) {
  EXPECT_EQ(ConStrBuilder().Build(), u"[;]");
  EXPECT_EQ(ConStrBuilder().Authentication(AuthType::Anonymous).Timeout(10).TimeInPool(30).Build(),
            u"[;];AUTHENTICATION=Anonymous;TIMEOUT=10;TIMEINPOOL=30");
  EXPECT_EQ(ConStrBuilder().Credentials(u"d", u"u", u"a;b").Build(),
            u"[|]|DOMAIN=d|USER=u|PASSWORD=a;b");
  EXPECT_EQ(ConStrBuilder()
                .Authentication(AuthType::None)
                .Authentication(AuthType::Windows)
                .SecurityPackages({u"NTLM", u"Kerberos"})
                .Build(),
            u"[;];SECURITYPACKAGE=NTLM,Kerberos");
  EXPECT_EQ(ConStrBuilder().Timeout(1).Timeout(2).Set(u"Token", u"x").Set(u"TOKEN", u"y").Build(),
            u"[;];TIMEOUT=2;Token=y");
  EXPECT_EQ(ConStrBuilder().Credentials("d", "\xC3\xBC", "p").BuildUtf8(),
            "[;];DOMAIN=d;USER=\xC3\xBC;PASSWORD=p");
}

// Built text reads back, through the parser Connect uses, to exactly the values given, and the
// validator finds nothing in it.
TEST(ConStrBuilder, HostileValuesReadBackUnchanged) {
  struct Credentials {
    std::u16string domain, user, password;
  };
  const std::vector<Credentials> cases = {
      {u"", u"", u""},
      {u" DOM ", u" user ", u"  pass word  "},
      {u"d", u"u", u";,|&#!~^*+:/\\@$%?'\"`<>(){}-_."},
      {u"[;]", u"]x[", u"=a==b="},
      {u"d;1", u"u,2", u"p|3;4,5"},
      {u"\U0001F600", u"\u00FC\u00DF", u"\U00010348\u00A6\t\r\n"},
      {u"d", u"u", u"PASSWORD=x;USER=y"},
  };
  for (const Credentials& c : cases) {
    ConStrBuilder builder;
    builder.Credentials(c.domain, c.user, c.password).Timeout(0).SecurityPackages({u"NTLM"});
    const std::u16string text = builder.Build();
    const ConStrTable got = ParseConStr(text);
    const Expected want = {{u"DOMAIN", c.domain},
                           {u"USER", c.user},
                           {u"PASSWORD", c.password},
                           {u"TIMEOUT", u"0"},
                           {u"SECURITYPACKAGE", u"NTLM"}};
    EXPECT_EQ(Expected(got.begin(), got.end()), want) << Utf16ToUtf8(text);
    // All three empty is worth a word (they are explicit empty credentials), nothing else is.
    const std::vector<ConStrProblem> problems = ValidateConnectionString(text);
    EXPECT_EQ(problems.size(), c.domain.empty() && c.user.empty() && c.password.empty() ? 1u : 0u)
        << Utf16ToUtf8(text) << Show(problems);
    EXPECT_EQ(ParseConStr(Utf8ToUtf16(builder.BuildUtf8())), got);
  }
}

// Random values from an alphabet of separators, brackets, "=", blanks and non-BMP text.
TEST(ConStrBuilder, RandomValuesReadBackUnchanged) {
  const std::u16string alphabet =
      u";|,&#!~^*+:/\\@$%?'\"`<>(){}-_.=[] \taZ9\u00A6\u00A7\u00FC\U0001F600";
  std::mt19937 random(17);
  const auto value = [&] {
    std::u16string v;
    const size_t n = random() % 13;
    while (v.size() < n) {
      size_t i = random() % alphabet.size();
      if (alphabet[i] >= 0xDC00 && alphabet[i] <= 0xDFFF) --i;  // whole surrogate pairs only
      v.push_back(alphabet[i]);
      if (alphabet[i] >= 0xD800 && alphabet[i] <= 0xDBFF) v.push_back(alphabet[i + 1]);
    }
    return v;
  };
  for (int round = 0; round < 500; ++round) {
    ConStrBuilder builder;
    Expected want;
    if (random() % 2) {
      want[u"DOMAIN"] = value();
      want[u"USER"] = value();
      want[u"PASSWORD"] = value();
      builder.Credentials(want[u"DOMAIN"], want[u"USER"], want[u"PASSWORD"]);
    }
    if (random() % 2) {
      const int32_t seconds = static_cast<int32_t>(random() % 2147484);
      builder.Timeout(seconds);
      want[u"TIMEOUT"] = Utf8ToUtf16(std::to_string(seconds));
    }
    if (random() % 2) {
      builder.Authentication(AuthType::External).Set(u"APP", want[u"APP"] = value());
      want[u"AUTHENTICATION"] = u"External";
    }
    const std::u16string text = builder.Build();
    const ConStrTable got = ParseConStr(text);
    ASSERT_EQ(Expected(got.begin(), got.end()), want) << Utf16ToUtf8(text);
    ASSERT_EQ(ParseConStr(Utf8ToUtf16(builder.BuildUtf8())), got);
  }
}

TEST(ConStrBuilder, RefusesWhatNoConnectionStringCanSay) {
  const auto failure = [](const std::function<void()>& f) -> std::u16string {
    try {
      f();
    } catch (const ClientError& e) {
      return e.Message();
    }
    return u"<no failure>";
  };
  ConStrBuilder b;
  EXPECT_EQ(failure([&] { b.Timeout(-1); }), u"Invalid timeout value");
  EXPECT_EQ(failure([&] { b.Timeout(2147484); }), u"Invalid timeout value");
  const std::vector<std::function<void()>> refused = {
      [&] { b.TimeInPool(-1); },
      [&] { b.SecurityPackages({}); },
      [&] {
        b.SecurityPackages({u"Kerberos", u""});
      },
      [&] { b.SecurityPackages({u"Kerberos,NTLM"}); },
      [&] { b.SecurityPackages(std::vector<std::u16string>{u" NTLM"}); },
      [&] { b.Set(u"timeout", u"5"); },
      [&] { b.Set(u" Password ", u"x"); },
      [&] { b.Set(u"A=B", u"x"); },
      [&] { b.Set(u"", u"x"); },
      [&] { b.Credentials("d", "u", "p\xFF"); },
  };
  for (const auto& f : refused) EXPECT_NE(failure(f), u"<no failure>");
  EXPECT_EQ(b.Build(), u"[;]") << "a refused value is not kept";

  // A password that holds every separator leaves none free.
  ConStrBuilder full;
  full.Credentials(u"d", u"u",
                   u";|,&#!~^*+:/\\@$%?'\"`<>(){}-_.\u00A6\u00A7\u00A4\u00AC\u00B6\u00B7\u00A1"
                   u"\u00BF\u00D7\u00F7");
  EXPECT_NE(failure([&] { full.Build(); }).find(u"No separator"), std::u16string::npos);
  // UTF-8 cannot carry a lone surrogate.
  ConStrBuilder lone;
  lone.Credentials(u"d", u"u", std::u16string(1, static_cast<char16_t>(0xD800)));
  EXPECT_EQ(ParseConStr(lone.Build()).at(u"PASSWORD"), std::u16string(1, char16_t(0xD800)));
  EXPECT_NE(failure([&] { lone.BuildUtf8(); }), u"<no failure>");
}

}  // namespace
}  // namespace QuorvelCSC
