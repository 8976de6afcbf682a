// Text in either encoding, in every call of the values, the object graphs, archives, the pool,
// the validator and the trace file: each call compiles with every form an application may hold
// its text in (literals of each kind, strings, views, pointers, TextView) and gives the same
// result for all; every text handed out comes back in UTF-8 too; and UTF-8 that is not UTF-8
// fails with InvalidArgument rather than change the text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/connection_string.h"
#include "quorvel/nrbf.h"
#include "quorvel/pool.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"
#include "quorvel/values.h"

namespace {

using QuorvelCSC::ArchiveX;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;
using QuorvelCSC::TextView;
using QuorvelCSC::Utf16ToUtf8;
using QuorvelCSC::Utf8ToUtf16;
namespace nrbf = QuorvelCSC::nrbf;

// Calls `check` with the string literal `text` in every form: narrow, u8 and u literals,
// std::string, std::u8string, std::u16string, their views, pointers, and TextViews of each.
#define EACH_TEXT_FORM(check, text) EACH_TEXT_FORM_OF_EXPANDED(check, text)
#define EACH_TEXT_FORM_OF_EXPANDED(check, text)                                \
  do {                                                                         \
    const char* const narrowPointer = text;                                    \
    const char16_t* const widePointer = u##text;                               \
    const std::pair<const char*, std::function<void()>> forms[] = {            \
        {"narrow literal", [&] { check(text); }},                              \
        {"u8 literal", [&] { check(u8##text); }},                              \
        {"u literal", [&] { check(u##text); }},                                \
        {"std::string", [&] { check(std::string(text)); }},                    \
        {"std::string_view", [&] { check(std::string_view(text)); }},          \
        {"std::u8string", [&] { check(std::u8string(u8##text)); }},            \
        {"std::u8string_view", [&] { check(std::u8string_view(u8##text)); }},  \
        {"std::u16string", [&] { check(std::u16string(u##text)); }},           \
        {"std::u16string_view", [&] { check(std::u16string_view(u##text)); }}, \
        {"const char*", [&] { check(narrowPointer); }},                        \
        {"const char16_t*", [&] { check(widePointer); }},                      \
        {"TextView of UTF-8", [&] { check(TextView(text)); }},                 \
        {"TextView of UTF-16", [&] { check(TextView(u##text)); }},             \
    };                                                                         \
    for (const auto& [form, call] : forms) {                                   \
      SCOPED_TRACE(form);                                                      \
      call();                                                                  \
    }                                                                          \
  } while (0)

// A non-BMP character (a surrogate pair in UTF-16, 4 bytes in UTF-8) beside Latin-1 and ASCII.
#define TEXT_MIX_NAME "N\u00E4me.\U0001F600"
const std::u16string kName16 = u"" TEXT_MIX_NAME;
const std::string kName8 = "" TEXT_MIX_NAME;
// Bytes that are not UTF-8: a lead byte cut short by an ASCII byte, and a byte no UTF-8 holds.
const std::string kBadUtf8[] = {"ab\xC3(", "\xFF", "\xED\xA0\x80" /* a surrogate */};

// The failure `f` raised, checked to be the caller's fault.
template <class F>
void ExpectInvalidArgument(F&& f) {
  try {
    f();
    ADD_FAILURE() << "accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Code(), ErrorCode::InvalidArgument) << e.what();
  }
}

TEST(TextMixTest, ValuesParseEitherEncodingAndPrintBoth) {
  const QuorvelCSC::Decimal half = QuorvelCSC::Decimal::Parse(std::string_view("-1.50"));
  const auto decimal = [&half](const auto& text) {
    EXPECT_EQ(QuorvelCSC::Decimal::Parse(text), half);
  };
  EACH_TEXT_FORM(decimal, "-1.50");
  EXPECT_EQ(half.ToString(), "-1.50");
  EXPECT_EQ(half.ToStringUtf16(), u"-1.50");

  const QuorvelCSC::Guid id =
      QuorvelCSC::Guid::Parse(std::string_view("00112233-4455-6677-8899-aabbccddeeff"));
  const auto guid = [&id](const auto& text) { EXPECT_EQ(QuorvelCSC::Guid::Parse(text), id); };
  EACH_TEXT_FORM(guid, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(id.ToStringUtf16(), Utf8ToUtf16(id.ToString()));

  // Texts that only look right: a full-width digit, a Cyrillic letter for a hex digit, an
  // unpaired surrogate, bytes that are not UTF-8.
  ExpectInvalidArgument([] { QuorvelCSC::Decimal::Parse(u"1\uFF15"); });
  ExpectInvalidArgument([] { QuorvelCSC::Decimal::Parse(std::u16string{u'1', 0xD800}); });
  ExpectInvalidArgument(
      [] { QuorvelCSC::Guid::Parse(u"00112233-4455-6677-8899-aabbccddee\u0435f"); });
  for (const std::string& bad : kBadUtf8) {
    ExpectInvalidArgument([&bad] { QuorvelCSC::Decimal::Parse("1" + bad); });
    ExpectInvalidArgument([&bad] { QuorvelCSC::Guid::Parse(bad); });
  }
}

// A graph whose every name and string came in one of the forms, written and read back.
TEST(TextMixTest, GraphNamesAndStringsInEitherEncodingRoundTrip) {
  const auto expected = std::make_shared<nrbf::ClassObject>(kName16, u"Lib\U0001F600");
  expected->Add(kName16, nrbf::Value(kName16));
  expected->Add(u"Type", nrbf::Value(), nrbf::TypeSpec::ClassNamed(kName16, u"Lib"));

  const auto graph = [&expected](const auto& text) {
    // Each call with the form under test; the library name and type in the other encoding.
    const auto c = nrbf::MakeClass(text, "Lib\U0001F600");
    EXPECT_EQ(c->ClassName(), kName16);
    c->Add(text, text);
    c->Add("Type", nullptr, nrbf::TypeSpec::ClassNamed(text, "Lib"));
    EXPECT_EQ(nrbf::ClassObject(text, u"Lib\U0001F600").ClassName(), kName16);
    EXPECT_EQ(nrbf::TypeSpec::SystemClassNamed(text).className, kName16);
    // Found by its name in any form; the UTF-8 forms of all it hands out.
    ASSERT_NE(c->Find(text), nullptr);
    EXPECT_EQ(c->Find(text)->StringUtf8(), kName8);
    const nrbf::Value read = nrbf::Deserialize(nrbf::Serialize(c));
    EXPECT_TRUE(nrbf::Equivalent(read, expected));
    const auto back = read.AsClass();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ClassNameUtf8(), kName8);
    EXPECT_EQ(back->LibraryUtf8(), "Lib\U0001F600");
    EXPECT_EQ(back->MemberNameUtf8(0), kName8);
    EXPECT_EQ(back->Member(0).StringUtf8(), kName8);
    ASSERT_TRUE(back->MemberType(1).has_value());
    EXPECT_EQ(back->MemberType(1)->ClassNameUtf8(), kName8);
    EXPECT_EQ(back->MemberType(1)->LibraryUtf8(), "Lib");
    EXPECT_EQ(std::as_const(*back).Find(text), &back->Member(0));
  };
  EACH_TEXT_FORM(graph, TEXT_MIX_NAME);

  // Narrow text is a string, never the Boolean a pointer would convert to; StringUtf8 is none
  // for what is not a string.
  EXPECT_EQ(nrbf::Value("x").GetKind(), nrbf::Value::Kind::kString);
  EXPECT_EQ(nrbf::Value(static_cast<const char*>("")).GetKind(), nrbf::Value::Kind::kString);
  EXPECT_EQ(nrbf::Value(true).GetKind(), nrbf::Value::Kind::kBoolean);
  EXPECT_TRUE(nrbf::Value(nullptr).IsNull());
  // A null pointer of either kind is null, never a read through it.
  EXPECT_TRUE(nrbf::Value(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_TRUE(nrbf::Value(static_cast<const char16_t*>(nullptr)).IsNull());
  EXPECT_TRUE(nrbf::Value(static_cast<const char8_t*>(nullptr)).IsNull());
  EXPECT_EQ(nrbf::Value(int32_t{1}).StringUtf8(), std::nullopt);
  EXPECT_EQ(nrbf::kSourceUtf8, Utf16ToUtf8(nrbf::kSource));
}

TEST(TextMixTest, GraphRefusesUtf8ThatIsNotUtf8AndFindsNoSuchName) {
  // An unpaired surrogate in a name has no UTF-8 form: no UTF-8 name finds it, U+FFFD included.
  auto c = nrbf::MakeClass(u"C");
  c->Add(std::u16string{u'a', 0xD800}, int32_t{1}).Add(u"\uFFFD", int32_t{2});
  EXPECT_EQ(c->Find("a\xEF\xBF\xBD"), nullptr);
  EXPECT_EQ(c->Find("\xEF\xBF\xBD"), &c->Member(1));
  EXPECT_EQ(c->MemberNameUtf8(0), "a\xEF\xBF\xBD");

  for (const std::string& bad : kBadUtf8) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c->Find(bad), nullptr);
    const std::function<void()> calls[] = {
        [&] { nrbf::Value v(bad); },
        [&] { nrbf::MakeClass(bad); },
        [&] { nrbf::MakeClass(u"C", bad); },
        [&] { nrbf::ClassObject o(bad); },
        [&] { c->Add(bad, int32_t{0}); },
        [&] { c->Add(u"m", bad); },
        [&] { nrbf::TypeSpec::SystemClassNamed(bad); },
        [&] { nrbf::TypeSpec::ClassNamed(u"C", bad); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "accepted";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.Code(), ErrorCode::InvalidArgument);
        EXPECT_EQ(e.Source(), nrbf::kSource);
      }
    }
    // The failed Add changed nothing.
    EXPECT_EQ(c->MemberCount(), 2u);
  }
}

TEST(TextMixTest, ArchivePoolAndValidatorTakeEveryForm) {
  const auto archive = [](const auto& text) {
    ArchiveX ar;
    ar.AddString(text);
    ar.Update();
    ar.Reset();
    EXPECT_EQ(ar.GetStringUtf8(), kName8);
  };
  EACH_TEXT_FORM(archive, TEXT_MIX_NAME);

  const auto pool = [](const auto& text) {
    EXPECT_EQ(QuorvelCSC::ConnectionPool::Clear(text, 1), 0u);
  };
  EACH_TEXT_FORM(pool, "no.such.host");

  const auto validate = [](const auto& text) {
    const std::vector<QuorvelCSC::ConStrProblem> problems =
        QuorvelCSC::ValidateConnectionString(text);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].MessageUtf8(), Utf16ToUtf8(problems[0].Message));
  };
  EACH_TEXT_FORM(validate, "[;];TIMOUT=2");
}

// The trace file's path in every form names the same file, a non-BMP character included.
TEST(TextMixTest, TracePathInEitherEncodingNamesTheSameFile) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("quorvel-text-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directory(dir);
  const std::u8string dir8 = dir.u8string();
  const std::string base8(dir8.begin(), dir8.end());
  const fs::path file = dir / fs::path(u8"tr\u00E4ce-\U0001F600.bin");
  const std::string path8 = base8 + "/tr\u00E4ce-\U0001F600.bin";
  const std::u16string path16 = Utf8ToUtf16(path8);

  const QuorvelCSC::TraceFrame frame{QuorvelCSC::TraceDirection::Sent, 3, 0, {}, false, {}};
  // The trace that `open` makes, with one record, appended to through the path in each encoding
  // (one writer at a time: on Windows a trace file is not shared for writing): the size of the
  // file that holds the magic and three records.
  const auto written = [&](const std::function<QuorvelCSC::TraceCallback()>& open) {
    open()(frame);
    EXPECT_TRUE(fs::is_regular_file(file));
    QuorvelCSC::TraceFileWriter(TextView(path8), QuorvelCSC::TraceFileMode::Append)(frame);
    QuorvelCSC::TraceFileWriter(path16.c_str(), QuorvelCSC::TraceFileMode::Append)(frame);
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    fs::remove(file, ec);
    return size;
  };
  using QuorvelCSC::TraceFileMode;
  using QuorvelCSC::TraceFileWriter;
  const uintmax_t threeRecords = written([&] { return TraceFileWriter(path8); });
  EXPECT_GT(threeRecords, 0u);
  const std::u8string path8u(path8.begin(), path8.end());
  const std::function<QuorvelCSC::TraceCallback()> opens[] = {
      [&] { return TraceFileWriter(path16); },
      [&] { return TraceFileWriter(std::u16string_view(path16), TraceFileMode::Replace); },
      [&] { return TraceFileWriter(std::string_view(path8), TraceFileMode::Replace); },
      [&] { return TraceFileWriter(path8u); },
      [&] { return TraceFileWriter(path8.c_str()); },
  };
  for (const auto& open : opens) EXPECT_EQ(written(open), threeRecords);

  // A path that cannot name the file meant is refused: a NUL in either encoding, an unpaired
  // surrogate where the system's names are bytes (POSIX), bytes that are not UTF-8 where they
  // are UTF-16 (Windows).
  ExpectInvalidArgument([&] { TraceFileWriter(path16 + std::u16string(1, u'\0')); });
  ExpectInvalidArgument([&] { TraceFileWriter(std::string_view("a\0b", 3)); });
#ifdef _WIN32
  ExpectInvalidArgument([&] { TraceFileWriter(path8 + "\xFF"); });
#else
  ExpectInvalidArgument([&] { TraceFileWriter(path16 + std::u16string(1, 0xD800)); });
#endif
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
