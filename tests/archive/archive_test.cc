// ArchiveX byte layout, growth, header handling and its behaviour on hostile bytes. Formats are
// pinned with literal byte vectors.
#include "quorvel/archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"
// Replaces the global allocator, so a test can show what reading and writing allocate.
#include "support/allocation_counter.h"

namespace QuorvelCSC {
namespace {

using Bytes = std::vector<uint8_t>;

// The archive's bytes as Update recorded them.
Bytes Finished(ArchiveX& a) {
  // Update must come first: it writes the cursor and the item count into the header, and GetBytes
  // goes by that header. An archive with one Int32 added but not updated still gives back eight
  // zero bytes.
  a.Update();
  return a.GetBytes();
}

// Header (size, count 1) followed by one item.
Bytes OneItem(const Bytes& item) {
  // Just the lowest byte of the size is filled in, so the item may have at most 247 bytes; a
  // longer one would get a wrong header without warning. A 3-byte item gives size 11, stored as 0B
  // 00 00 00, then the count 1.
  Bytes out = {static_cast<uint8_t>(8 + item.size()), 0, 0, 0, 1, 0, 0, 0};
  out.insert(out.end(), item.begin(), item.end());
  return out;
}

// The size is 15: 8 bytes of header, 2 for the version item (tag 0x0C, version 3) and 5 for the
// Int32 item (tag 0x02, value 7). The count of 2 includes the version item.
const Bytes kVersion3Int7 = {0x0F, 0, 0, 0, 0x02, 0, 0, 0, 0x0C, 0x03, 0x02, 0x07, 0, 0, 0};

// Runs `f`, which must fail with a ClientError from the library; returns the message.
std::u16string FailureOf(const std::function<void()>& f) {
  // Catches ClientError alone, so another exception type leaves the helper and fails the calling
  // test. The checks on source, inner error and message run for each expected failure, which is
  // why callers may ignore the returned text.
  try {
    f();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Source(), u"QuorvelCSC");
    EXPECT_EQ(e.Inner(), nullptr);
    EXPECT_FALSE(e.Message().empty());
    return e.Message();
  }
  // Reached when the call returned normally. The failure is recorded without ending the test, and
  // the empty string returned will also mismatch a caller that compares the message.
  ADD_FAILURE() << "no ClientError";
  return {};
}

// The two archives that read in place: ArchiveX over bytes handed to it, and ArchiveView over
// bytes the caller keeps. The reader tables run over both, so they share every result and every
// failure.
enum class Kind { Owned, Borrowed };
// Tests that loop over this array print Name(k) with a failure, since the same line of the test
// runs once for each archive type.
constexpr Kind kKinds[] = {Kind::Owned, Kind::Borrowed};
const char* Name(Kind k) { return k == Kind::Owned ? "ArchiveX" : "ArchiveView"; }

// Puts ArchiveX and ArchiveView behind one interface, so a test body is written once. The
// constructor fills exactly one of the two optionals, and each forwarding method goes through On,
// which calls the given lambda with the one that is there.
class Reader {
  // The lambdas take auto&, so each is compiled for both archive types. With decltype(auto) both
  // returns must deduce the same type: a method whose return type differed between ArchiveX and
  // ArchiveView would not compile here.
  template <class F>
  decltype(auto) On(F&& f) {
    if (m_Owned) return f(*m_Owned);
    return f(*m_Borrowed);
  }

 public:
  // The archive is built from the member m_Bytes, not from the parameter, which has been moved
  // from by then. As m_Bytes is const, an ArchiveX cannot take over its storage, while the view
  // borrows it. A constructor that throws passes its ClientError to the test.
  Reader(Kind kind, Bytes bytes, int32_t startindex = 0) : m_Bytes(std::move(bytes)) {
    if (kind == Kind::Owned) {
      m_Owned.emplace(m_Bytes, startindex);
    } else {
      m_Borrowed.emplace(std::span<const uint8_t>(m_Bytes), startindex);
    }
  }
  // A copied Reader would hold a view that still points into the bytes of the Reader it was copied
  // from. Declaring the copy operations also keeps the compiler from supplying moves.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The ArchiveX, or nullptr for a view.
  ArchiveX* Owned() { return m_Owned ? &*m_Owned : nullptr; }
  const Bytes& Caller() const { return m_Bytes; }

  int32_t Size() {
    return On([](auto& a) { return a.Size(); });
  }
  int32_t Count() {
    return On([](auto& a) { return a.Count(); });
  }
  int32_t Position() {
    return On([](auto& a) { return a.Position(); });
  }
  int32_t StartIndex() {
    return On([](auto& a) { return a.StartIndex(); });
  }
  int8_t Version() {
    return On([](auto& a) { return a.Version(); });
  }
  void Reset() {
    On([](auto& a) { a.Reset(); });
  }
  Bytes GetBytes() {
    return On([](auto& a) { return a.GetBytes(); });
  }
  std::optional<std::u16string> GetString() {
    return On([](auto& a) { return a.GetString(); });
  }
  // The string is captured by reference so that the archive writes into the caller's own object.
  // The result is false for the no-text item, which is how it differs from an empty text.
  bool GetString(std::u16string& t) {
    return On([&](auto& a) { return a.GetString(t); });
  }
  int64_t GetInt64() {
    return On([](auto& a) { return a.GetInt64(); });
  }
  int32_t GetInt32() {
    return On([](auto& a) { return a.GetInt32(); });
  }
  int16_t GetInt16() {
    return On([](auto& a) { return a.GetInt16(); });
  }
  DateTime GetDateTime() {
    return On([](auto& a) { return a.GetDateTime(); });
  }
  bool GetBool() {
    return On([](auto& a) { return a.GetBool(); });
  }
  double GetDouble() {
    return On([](auto& a) { return a.GetDouble(); });
  }
  Decimal GetDecimal() {
    return On([](auto& a) { return a.GetDecimal(); });
  }
  nrbf::Value GetObjectW() {
    return On([](auto& a) { return a.GetObjectW(); });
  }
  char16_t GetChar() {
    return On([](auto& a) { return a.GetChar(); });
  }
  uint8_t GetByte() {
    return On([](auto& a) { return a.GetByte(); });
  }
  std::optional<Bytes> GetByteArray() {
    return On([](auto& a) { return a.GetByteArray(); });
  }
  // The span points into the storage of the archive held here, or into m_Bytes for a view, so it
  // must not be used after the Reader is gone.
  std::optional<std::span<const uint8_t>> GetByteArrayView() {
    return On([](auto& a) { return a.GetByteArrayView(); });
  }
  int8_t GetVersion() {
    return On([](auto& a) { return a.GetVersion(); });
  }
  Guid GetGuid() {
    return On([](auto& a) { return a.GetGuid(); });
  }

 private:
  // Declared ahead of the two archives on purpose of lifetime: members are built in this order and
  // destroyed in reverse, so the bytes exist before m_Borrowed points at them and until after it
  // is destroyed.
  const Bytes m_Bytes;
  std::optional<ArchiveX> m_Owned;
  std::optional<ArchiveView> m_Borrowed;
};

TEST(ArchiveTest, EmptyArchive) {
  ArchiveX a;
  // The eight header bytes are there from construction, but their values are written by Update.
  // After it the size field is 8, as the header counts itself.
  EXPECT_EQ(a.GetBytes(), Bytes(8, 0)) << "before the first Update the header is zero";
  EXPECT_EQ(a.Buffer().size(), static_cast<size_t>(ArchiveX::kDefaultCapacity));
  a.Update();
  EXPECT_EQ(a.Size(), 8);
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.GetBytes(), (Bytes{0x08, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(a.View().begin(), a.View().end()), a.GetBytes());

  // Exactly the 8 bytes: the version lookup must not read a ninth.
  for (Kind k : kKinds) {
    // Construction looks for a version item at offset 8, which is already the end here. Finding
    // none gives version 0 and leaves the cursor at 8.
    Reader r(k, Bytes{0x08, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.Size(), 8) << Name(k);
    EXPECT_EQ(r.Count(), 0);
    EXPECT_EQ(r.Position(), 8);
    EXPECT_EQ(r.Version(), 0);
  }
}

TEST(ArchiveTest, CharFive) {
  ArchiveX a;
  // The item is 3 bytes, tag 0x09 and a 16-bit value with its low byte first, so the recorded size
  // is 8 + 3 = 11 (0x0B).
  a.AddChar(5);
  EXPECT_EQ(Finished(a), (Bytes{0x0B, 0, 0, 0, 0x01, 0, 0, 0, 0x09, 0x05, 0x00}));
}

// One item of each kind: its exact bytes, and the reader giving the value back.
struct ItemCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores.
  const char* name;
  std::function<void(ArchiveX&)> write;
  // The item alone, tag included and archive header left out; OneItem puts the header in front.
  Bytes item;
  std::function<void(Reader&)> readAndCheck;
};

class ItemTest : public ::testing::TestWithParam<ItemCase> {};

// Runs one case in both directions: the writer's output is compared with the literal bytes, then
// those bytes are read back through both archive types. Pinning the bytes matters because a writer
// and a reader that shared the same mistake would still agree with each other.
TEST_P(ItemTest, WritesExactBytesAndReadsBack) {
  const ItemCase& c = GetParam();
  ArchiveX a;
  c.write(a);
  // Count follows the items as they are added, before Update has put the number into the header.
  EXPECT_EQ(a.Count(), 1);
  const Bytes bytes = Finished(a);
  EXPECT_EQ(bytes, OneItem(c.item));

  for (Kind k : kKinds) {
    SCOPED_TRACE(Name(k));
    Reader r(k, bytes);
    c.readAndCheck(r);
    // Position and Size are both offsets into the buffer, so they meet once the single item has
    // been read whole. A reader that took a byte too few or too many would return the right value
    // and still fail here.
    EXPECT_EQ(r.Position(), r.Size()) << "the reader consumed exactly the item";
  }
}

// Every byte differs, so a swapped one shows. The item stores the first three parts with the low
// byte first (0x00112233 becomes 33 22 11 00) and the last eight bytes in the order given.
const Guid kGuid(0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

// In these items the first byte is the tag. Texts and byte arrays follow it with a 32-bit length,
// where -1 (FF FF FF FF) means no value and 0 an empty one. A text's length counts UTF-16 units,
// not bytes: "AB" has length 2 and takes 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemTest,
    ::testing::Values(
        ItemCase{"NoText",
                 [](ArchiveX& a) { a.AddString(std::nullopt); },
                 {0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), std::nullopt); }},
        // nullptr is the natural spelling of "no text"; a null pointer held at run time too.
        ItemCase{"NoTextFromNullptr",
                 [](ArchiveX& a) { a.AddString(nullptr); },
                 {0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), std::nullopt); }},
        ItemCase{"NoTextFromNullPointer",
                 [](ArchiveX& a) {
                   // Held in a variable, the null has the type of a pointer to text, so this goes
                   // through the pointer form of the writer and not the one chosen for a literal
                   // nullptr.
                   const char16_t* none = nullptr;
                   a.AddString(none);
                 },
                 {0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), std::nullopt); }},
        ItemCase{"TextFromView",
                 [](ArchiveX& a) { a.AddString(std::u16string_view(u"xAByz").substr(1, 2)); },
                 {0x00, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), u"AB"); }},
        ItemCase{"EmptyText",
                 [](ArchiveX& a) { a.AddString(u""); },
                 {0x00, 0x00, 0x00, 0x00, 0x00},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), std::u16string()); }},
        ItemCase{"AuthConStr",
                 [](ArchiveX& a) { a.AddString(u"AuthConStr"); },
                 {0x00, 0x0A, 0x00, 0x00, 0x00, 0x41, 0x00, 0x75, 0x00, 0x74, 0x00, 0x68, 0x00,
                  0x43, 0x00, 0x6F, 0x00, 0x6E, 0x00, 0x53, 0x00, 0x74, 0x00, 0x72, 0x00},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), u"AuthConStr"); }},
        ItemCase{"TextWithZeroAndHighUnits",
                 [](ArchiveX& a) { a.AddString(std::u16string(u"a\0\xFFFE", 3)); },
                 {0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00, 0xFE, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetString(), std::u16string(u"a\0\xFFFE", 3)); }},
        ItemCase{"Int64",
                 [](ArchiveX& a) { a.AddInt64(-2); },
                 {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetInt64(), -2); }},
        ItemCase{"Int32",
                 [](ArchiveX& a) { a.AddInt32(0x12345678); },
                 {0x02, 0x78, 0x56, 0x34, 0x12},
                 [](Reader& r) { EXPECT_EQ(r.GetInt32(), 0x12345678); }},
        ItemCase{"Int16IsSigned",
                 [](ArchiveX& a) { a.AddInt16(-1); },
                 {0x03, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetInt16(), -1); }},
        ItemCase{"DateTime2000",
                 [](ArchiveX& a) { a.AddDateTime(DateTime(630822816000000000)); },
                 {0x04, 0x00, 0x40, 0xE4, 0x47, 0x02, 0x22, 0xC1, 0x08},
                 [](Reader& r) { EXPECT_EQ(r.GetDateTime().Ticks(), 630822816000000000); }},
        ItemCase{"BoolTrue",
                 [](ArchiveX& a) { a.AddBool(true); },
                 {0x05, 0x01},
                 [](Reader& r) { EXPECT_TRUE(r.GetBool()); }},
        ItemCase{"BoolFalse",
                 [](ArchiveX& a) { a.AddBool(false); },
                 {0x05, 0x00},
                 [](Reader& r) { EXPECT_FALSE(r.GetBool()); }},
        ItemCase{"Double",
                 [](ArchiveX& a) { a.AddDouble(1.5); },
                 {0x06, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F},
                 [](Reader& r) { EXPECT_EQ(r.GetDouble(), 1.5); }},
        ItemCase{"DecimalMinusOnePointFive",
                 [](ArchiveX& a) { a.AddDecimal(Decimal::Parse("-1.5")); },
                 {0x07, 0x00, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0},
                 [](Reader& r) { EXPECT_EQ(r.GetDecimal().ToString(), "-1.5"); }},
        ItemCase{"DecimalKeepsScale",
                 [](ArchiveX& a) { a.AddDecimal(Decimal::Parse("1.50")); },
                 {0x07, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0x96, 0, 0, 0, 0, 0, 0, 0},
                 [](Reader& r) {
                   // The value is stored as the integer 150 (0x96) with scale 2. Reducing it to 15
                   // with scale 1 would be equal as a number but would lose the trailing zero, so
                   // the scale and the text are both checked.
                   const Decimal d = r.GetDecimal();
                   EXPECT_EQ(d.Scale(), 2);
                   EXPECT_EQ(d.ToString(), "1.50");
                 }},
        ItemCase{"CharIsUnsigned",
                 [](ArchiveX& a) { a.AddChar(0xFFFF); },
                 {0x09, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetChar(), 0xFFFF); }},
        ItemCase{"Byte",
                 [](ArchiveX& a) { a.AddByte(0xFE); },
                 {0x0A, 0xFE},
                 [](Reader& r) { EXPECT_EQ(r.GetByte(), 0xFE); }},
        ItemCase{"NoArray",
                 [](ArchiveX& a) { a.AddByteArray(std::nullopt); },
                 {0x0B, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetByteArray(), std::nullopt); }},
        ItemCase{"NoArrayIgnoresRange",
                 [](ArchiveX& a) { a.AddByteArray(std::nullopt, -5, 9); },
                 {0x0B, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetByteArray(), std::nullopt); }},
        ItemCase{"NoArrayFromNullptr",
                 [](ArchiveX& a) { a.AddByteArray(nullptr); },
                 {0x0B, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetByteArrayView(), std::nullopt); }},
        ItemCase{"NoArrayFromNullptrIgnoresRange",
                 [](ArchiveX& a) { a.AddByteArray(nullptr, -5, 9); },
                 {0x0B, 0xFF, 0xFF, 0xFF, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetByteArray(), std::nullopt); }},
        ItemCase{"EmptySpanIsAnEmptyArray",
                 [](ArchiveX& a) { a.AddByteArray(std::span<const uint8_t>()); },
                 {0x0B, 0x00, 0x00, 0x00, 0x00},
                 [](Reader& r) {
                   // An empty array has length 0 and must come back as a span that is present but
                   // empty; a missing optional would mean the no-array item with length -1. The
                   // presence check is an ASSERT because the next line dereferences the optional.
                   const auto view = r.GetByteArrayView();
                   ASSERT_TRUE(view.has_value());
                   EXPECT_TRUE(view->empty());
                 }},
        ItemCase{"SpanRange",
                 [](ArchiveX& a) {
                   const uint8_t raw[] = {1, 2, 3, 4};
                   // The two numbers are a start index and a length, not a start and an end: from
                   // 1, 2, 3, 4 they pick 3 and 4.
                   a.AddByteArray(std::span<const uint8_t>(raw), 2, 2);
                 },
                 {0x0B, 0x02, 0x00, 0x00, 0x00, 0x03, 0x04},
                 [](Reader& r) {
                   const auto view = r.GetByteArrayView();
                   ASSERT_TRUE(view.has_value());
                   EXPECT_EQ(Bytes(view->begin(), view->end()), (Bytes{3, 4}));
                 }},
        ItemCase{"EmptyArray",
                 [](ArchiveX& a) { a.AddByteArray(Bytes{}); },
                 {0x0B, 0x00, 0x00, 0x00, 0x00},
                 [](Reader& r) { EXPECT_EQ(r.GetByteArray(), Bytes{}); }},
        ItemCase{"ArrayRange",
                 [](ArchiveX& a) {
                   // Start 1 and length 2 pick the bytes 2 and 3, and the item records the length
                   // 2 of the range, not the 4 of the whole array.
                   a.AddByteArray(Bytes{1, 2, 3, 4}, 1, 2);
                 },
                 {0x0B, 0x02, 0x00, 0x00, 0x00, 0x02, 0x03},
                 [](Reader& r) {
                   EXPECT_EQ(r.GetByteArray(), (Bytes{2, 3}));
                 }},
        ItemCase{"Object", [](ArchiveX& a) { a.AddObject(nrbf::Value(u"hi")); },
                 [] {
                   // An object item has an 8-byte length after its tag, unlike the 4-byte length
                   // of texts and arrays. The 26 is a literal, so the length is pinned here, while
                   // the stream's own bytes are taken from nrbf::Serialize and are not.
                   Bytes item = {0x08, 26, 0, 0, 0, 0, 0, 0, 0};
                   const Bytes stream = nrbf::Serialize(nrbf::Value(u"hi"));
                   item.insert(item.end(), stream.begin(), stream.end());
                   return item;
                 }(),
                 [](Reader& r) { EXPECT_EQ(r.GetObjectW().As<std::u16string>(), u"hi"); }},
        ItemCase{"Guid",
                 [](ArchiveX& a) { a.AddGuid(kGuid); },
                 {0x0D, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB,
                  0xCC, 0xDD, 0xEE, 0xFF},
                 [](Reader& r) { EXPECT_EQ(r.GetGuid(), kGuid); }}),
    [](const ::testing::TestParamInfo<ItemCase>& p) { return std::string(p.param.name); });

// Writers copy text and bytes straight from what the caller holds: with room in the archive,
// writing allocates nothing, so no temporary string or vector is built on the way.
TEST(ArchiveTest, WritersTakeTextAndBytesWithoutATemporary) {
  // Forty units are more than the usual libraries keep inside the string object, so a temporary
  // copy would have to allocate and would show in the counter.
  const std::u16string text(40, u'q');
  const Bytes bytes(40, 7);
  const std::optional<std::u16string> optionalText = text;
  const std::optional<Bytes> optionalBytes = bytes;
  // The nine items take 479 bytes and end at offset 487, so this capacity rules out growth.
  // Without the room, a reallocation of the buffer could not be told from a temporary.
  ArchiveX a(4096);
  // Read after the text, the vectors, the optionals and the archive have been built, so that their
  // own allocations are not counted.
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  a.AddString(u"a literal longer than any short-string buffer");
  a.AddString(text);
  a.AddString(std::u16string_view(text).substr(3));
  a.AddString(optionalText);
  a.AddString(nullptr);
  a.AddByteArray(bytes);
  a.AddByteArray(bytes, 1, 30);
  a.AddByteArray(optionalBytes);
  a.AddByteArray(nullptr);
  // This check has to come before the archive is read back, because Finished returns a new vector
  // and so allocates.
  EXPECT_EQ(quorvel_test::g_AllocatedBytes.load(), before);

  // Reading back shows that the writers which allocated nothing also wrote the right values, in
  // the same order: the substring from 3 on, the range of 30 bytes and both no-value items
  // included.
  ArchiveX r(Finished(a));
  EXPECT_EQ(r.GetString(), u"a literal longer than any short-string buffer");
  EXPECT_EQ(r.GetString(), text);
  EXPECT_EQ(r.GetString(), text.substr(3));
  EXPECT_EQ(r.GetString(), text);
  EXPECT_EQ(r.GetString(), std::nullopt);
  EXPECT_EQ(r.GetByteArray(), bytes);
  EXPECT_EQ(r.GetByteArray(), Bytes(30, 7));
  EXPECT_EQ(r.GetByteArray(), bytes);
  EXPECT_EQ(r.GetByteArray(), std::nullopt);
}

// A byte item taken as a view lies in the archive's own buffer, and stays valid while the archive
// is only read.
TEST(ArchiveTest, ByteArrayViewPointsIntoTheBuffer) {
  Bytes big(3000);
  // As 13 is odd, 256 consecutive bytes all differ, so a copy shifted by a few bytes would not
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ArchiveX a;
  a.AddInt32(1);
  a.AddByteArray(big);
  a.AddByteArray(Bytes{9, 8});
  ArchiveX r(Finished(a));
  r.GetInt32();
  // Taken after the Int32 is read and before the two views, so the comparison covers just the
  // calls that must not copy.
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  const auto first = r.GetByteArrayView();
  const auto second = r.GetByteArrayView();
  EXPECT_EQ(quorvel_test::g_AllocatedBytes.load(), before) << "a view copies nothing";
  ASSERT_TRUE(first && second);
  // The array's bytes start at 18: 8 for the header, 5 for the Int32 item, then 5 for this item's
  // own tag and length.
  EXPECT_EQ(first->data(), r.Buffer().data() + 8 + 5 + 5);
  EXPECT_EQ(Bytes(second->begin(), second->end()), (Bytes{9, 8}));
  // Goes back over the same items with the copying reader while the first view is still held, then
  // compares that view once more.
  r.Reset();
  r.GetInt32();
  EXPECT_EQ(r.GetByteArray(), big);
  EXPECT_TRUE(Bytes(first->begin(), first->end()) == big) << "readers leave the view valid";
}

// Text read into the caller's string reuses its storage; the no-text item empties it, and a
// failing read leaves it as it was.
TEST(ArchiveTest, StringIntoReusesTheCallersStorage) {
  ArchiveX a;
  a.AddString(std::u16string(40, u'a'));
  a.AddString(u"short");
  a.AddString(nullptr);
  a.AddInt32(1);
  ArchiveX r(Finished(a));
  std::u16string text;
  ASSERT_TRUE(r.GetString(text));
  EXPECT_EQ(text, std::u16string(40, u'a'));
  // The first read may allocate, since the string starts empty. From here its capacity is at least
  // 40 units, so the 5 units of "short" must fit without another allocation.
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  ASSERT_TRUE(r.GetString(text));
  EXPECT_EQ(text, u"short");
  EXPECT_EQ(quorvel_test::g_AllocatedBytes.load(), before);
  // The no-text item returns false and clears the string, so a caller that ignores the result does
  // not go on with the text of the item before.
  EXPECT_FALSE(r.GetString(text));
  EXPECT_TRUE(text.empty());
  // The next item is an Int32, so the read fails at its tag. The string is given a value first to
  // show that it is not cleared before the tag has been checked.
  text = u"kept";
  EXPECT_EQ(FailureOf([&] { r.GetString(text); }), u"Invalid archive type");
  EXPECT_EQ(text, u"kept");
}

// Each form of text picks one writer: nullptr and null pointers the no-text item, UTF-16
// literals and strings as they are, narrow literals and std::string as UTF-8. Non-BMP text
// crosses as a surrogate pair both ways.
TEST(ArchiveTest, Utf8TextOverloadsPickTheExpectedWriter) {
  // The text covers one, two and four-byte sequences: 11 bytes in UTF-8 and 7 units in UTF-16,
  // where U+1F600 is the pair D83D DE00.
  const std::string narrow = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";  // "grüß 😀"
  const std::u16string wide = u"gr\u00FC\u00DF \U0001F600";
  ArchiveX a;
  a.AddString(nullptr);
  // The cast gives the null the type of a narrow pointer. A bare nullptr, as on the line before,
  // would not select the UTF-8 form.
  a.AddString(static_cast<const char*>(nullptr));
  a.AddString(u"x");
  a.AddString("x");
  a.AddString(narrow);
  // The view ends in the middle of a longer string with no terminator after it, so the writer must
  // go by the view's length. Reading on would add the bytes of the next character.
  a.AddString(std::string_view(narrow).substr(0, 2));
  a.AddString(wide);
  a.AddString("");
  ArchiveX r(Finished(a));
  // The two readers are mixed regardless of how an item was written: both forms store the same
  // kind of item, so either reader can take it.
  EXPECT_EQ(r.GetString(), std::nullopt);
  EXPECT_EQ(r.GetStringUtf8(), std::nullopt);
  EXPECT_EQ(r.GetString(), u"x");
  EXPECT_EQ(r.GetString(), u"x");
  EXPECT_EQ(r.GetString(), wide);
  EXPECT_EQ(r.GetString(), u"gr");
  EXPECT_EQ(r.GetStringUtf8(), narrow);
  EXPECT_EQ(r.GetStringUtf8(), "");
  // The UTF-8 writer writes the very bytes the UTF-16 one does.
  ArchiveX b;
  b.AddString(narrow);
  ArchiveX c;
  c.AddString(wide);
  // Equal results from the readers could hide a difference in the stored form, such as a length
  // counted in bytes. Comparing the archives whole rules that out: the item's length is 7, not 11.
  EXPECT_EQ(Finished(b), Finished(c));
}

// Text that is not UTF-8 fails with the byte where it goes wrong, and writes nothing.
TEST(ArchiveTest, Utf8WriterRefusesIllFormedText) {
  // The number is the offset at which the faulty sequence begins, not that of the byte that breaks
  // it: in "\xC3(" the parenthesis at 1 is wrong, but the sequence starts at 0.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"ab\x80", 2},            // a stray continuation byte
      {"a\xC3", 1},             // cut short
      {"\xC3(", 0},             // no continuation
      {"\xC0\xAF", 0},          // overlong "/"
      {"ok\xED\xA0\x80", 2},    // an encoded surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xFF", 0},
  };
  for (const auto& [text, at] : cases) {
    ArchiveX a;
    a.AddInt32(1);
    // An item is already in the archive, so the comparison below also shows that a refused text
    // leaves earlier items alone.
    const Bytes before = Finished(a);
    EXPECT_EQ(FailureOf([&] { a.AddString(text); }),
              u"The text is not valid UTF-8 (at byte " + Utf8ToUtf16(std::to_string(at)) + u")");
    EXPECT_EQ(a.Count(), 1);
    // Finished runs Update again, so a cursor that the failed writer had moved would show up in
    // the size field even if no text had been stored.
    EXPECT_EQ(Finished(a), before);
  }
}

// The server's text need not be well-formed UTF-16: an unpaired surrogate reads as U+FFFD, and
// the items behind it stay readable. The caller's string is reused and is left alone by a
// failing read.
TEST(ArchiveTest, Utf8ReaderReplacesUnpairedSurrogatesAndReusesStorage) {
  ArchiveX a;
  // Three units are unpaired: D800 is followed by a letter, DC00 has no high half before it, and
  // D83D ends the text. DC00 then D83D is low before high, which is not a pair, so each must be
  // replaced on its own.
  a.AddString(std::u16string{u'a', 0xD800, u'b', 0xDC00, 0xD83D});
  a.AddString(std::u16string(40, u'z'));
  a.AddString(u"short");
  a.AddInt32(5);
  ArchiveX r(Finished(a));
  // The literal is split because a hexadecimal escape takes in as many hex digits as follow, and
  // the letter b is one of them.
  EXPECT_EQ(r.GetStringUtf8(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string text;
  ASSERT_TRUE(r.GetString(text));
  EXPECT_EQ(text, std::string(40, 'z'));
  // The string has held 40 characters by now, so it has room for the shorter text and the counter
  // must stand still.
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  ASSERT_TRUE(r.GetString(text));
  EXPECT_EQ(text, "short");
  EXPECT_EQ(quorvel_test::g_AllocatedBytes.load(), before);
  EXPECT_EQ(FailureOf([&] { r.GetString(text); }), u"Invalid archive type");
  EXPECT_EQ(text, "short");

  // A view reads text as UTF-8 the same way.
  const Bytes stored = Finished(a);
  // The view keeps no bytes of its own, so it is built over a named vector that lives to the end
  // of the test, not over the temporary that Finished returns.
  ArchiveView v(stored);
  EXPECT_EQ(v.GetStringUtf8(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  ASSERT_TRUE(v.GetString(text));
  EXPECT_EQ(text, std::string(40, 'z'));
}

TEST(ArchiveTest, ReaderTakesAnyNonzeroByteAsTrue) {
  for (Kind k : kKinds) {
    // The writer stores 0 or 1, so a 2 can come only from bytes made elsewhere. It is read as true
    // rather than refused.
    Reader r(k, OneItem({0x05, 0x02}));
    EXPECT_TRUE(r.GetBool()) << Name(k);
  }
}

TEST(ArchiveTest, VersionThreeAndInt32Seven) {
  ArchiveX a;
  a.AddVersion(3);
  a.AddInt32(7);
  // Version answers from the writer's side at once, without an Update or a read.
  EXPECT_EQ(a.Version(), 3);
  EXPECT_EQ(Finished(a), kVersion3Int7);
  EXPECT_EQ(a.Count(), 2) << "the version item counts";

  for (Kind k : kKinds) {
    SCOPED_TRACE(Name(k));
    Reader r(k, kVersion3Int7);
    EXPECT_EQ(r.Version(), 3);
    EXPECT_EQ(r.Count(), 2);
    // Construction has already read past the version item: 8 bytes of header and 2 of version.
    // That is why GetInt32 works straight away.
    EXPECT_EQ(r.Position(), 10);
    EXPECT_EQ(r.GetInt32(), 7);

    r.Reset();
    // Reset goes to offset 8, just behind the header, and does not skip the version item as
    // construction does. The Int32 reader finds tag 0x0C there instead of 0x02.
    EXPECT_EQ(FailureOf([&] { r.GetInt32(); }), u"Invalid archive type")
        << "after Reset the version item stands at the cursor again";
    // Needed a second time because the failed read left the cursor at 9, behind the tag it
    // refused; GetVersion would not find its tag there.
    r.Reset();
    EXPECT_EQ(r.GetVersion(), 3);
    EXPECT_EQ(r.GetInt32(), 7);
    EXPECT_EQ(r.Version(), 3);
  }
}

TEST(ArchiveTest, VersionZeroWritesNothing) {
  ArchiveX a;
  // The second call sets the version to 0 but neither writes an item nor removes the first one, so
  // the count stays 1 and the cursor stays at 8 + 2 = 10.
  a.AddVersion(5);
  a.AddVersion(0);
  EXPECT_EQ(a.Version(), 0);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(a.Position(), 10);

  ArchiveX r(OneItem({0x02, 0x07, 0, 0, 0}));
  EXPECT_EQ(r.Version(), 0);
  EXPECT_EQ(r.Position(), 8);
  // GetVersion looks at the tag without consuming it when it is not a version item. The other
  // readers fail on a foreign tag and leave the cursor behind it.
  EXPECT_EQ(r.GetVersion(), 0);
  EXPECT_EQ(r.Position(), 8) << "no version item: the cursor stays";
}

TEST(ArchiveTest, StartIndexFour) {
  Bytes buf = {0xAA, 0xBB, 0xCC, 0xDD};
  buf.insert(buf.end(), kVersion3Int7.begin(), kVersion3Int7.end());
  for (Kind k : kKinds) {
    SCOPED_TRACE(Name(k));
    Reader r(k, buf, 4);
    EXPECT_EQ(r.StartIndex(), 4);
    // Size is the offset in the buffer where the archive ends, not the number in the header: start
    // index 4 plus the recorded 15 gives 19. Position counts the same way, so it is 4 + 8 + 2 = 14
    // after construction.
    EXPECT_EQ(r.Size(), 19);
    EXPECT_EQ(r.Count(), 2);
    EXPECT_EQ(r.Position(), 14);
    EXPECT_EQ(r.Version(), 3);
    // GetBytes leaves out the four bytes in front, so the result is an archive that starts at
    // index 0.
    EXPECT_EQ(r.GetBytes(), kVersion3Int7);

    r.Reset();
    EXPECT_EQ(r.Position(), 12);
    EXPECT_EQ(r.GetVersion(), 3);
    EXPECT_EQ(r.GetInt32(), 7);
    if (ArchiveX* owned = r.Owned()) {
      // The cursor stands at 19 after the last item. Update must take the start index off again
      // and record 15; writing 19 would change the header and the buffer would no longer equal its
      // source.
      owned->Update();
      EXPECT_EQ(owned->Buffer(), buf)
          << "Update after reading writes the header it had, at offset 4";
      EXPECT_EQ(owned->Size(), 19);
    }
  }
}

TEST(ArchiveTest, ConstructionTakesTheBytesWithoutCopy) {
  Bytes buf = kVersion3Int7;
  // Noted before the move, as the vector gives up its storage there. The same address afterwards
  // proves that the archive took the vector over instead of copying it.
  const uint8_t* data = buf.data();
  ArchiveX r(std::move(buf));
  EXPECT_EQ(r.Buffer().data(), data);
}

TEST(ArchiveTest, LargeArrayDoublesSeveralTimesInOneCall) {
  ArchiveX a(1000);
  a.Update();  // a nonzero header, to see that growth keeps it
  Bytes big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
  a.AddByteArray(big);
  // The item ends at 8 + 5 + 5000 = 5013. The capacity doubles from 1000 to 2000, 4000 and 8000
  // before it fits, all within the one call.
  EXPECT_EQ(a.Buffer().size(), 8000u);
  EXPECT_EQ(a.Position(), 8 + 5005);
  // The header still describes the archive as of the Update above, size 8 and count 0, although an
  // item has been added since.
  EXPECT_EQ(Bytes(a.Buffer().begin(), a.Buffer().begin() + 8), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(a.Buffer().begin() + 5013, a.Buffer().end()), Bytes(8000 - 5013, 0))
      << "the spare bytes are zero";
  a.Update();
  // The size is now 5013, which is 0x1395, stored low byte first as 95 13 00 00.
  EXPECT_EQ(Bytes(a.Buffer().begin(), a.Buffer().begin() + 8),
            (Bytes{0x95, 0x13, 0x00, 0x00, 0x01, 0, 0, 0}));
  ArchiveX r(a.GetBytes());
  EXPECT_EQ(r.GetByteArray(), big);
}

// An item that would end exactly at the capacity already doubles it.
TEST(ArchiveTest, GrowthBoundary) {
  struct Case {
    size_t arrayLength;
    int32_t position;
    size_t capacity;
  };
  constexpr size_t kCap = ArchiveX::kDefaultCapacity;
  // An array item ends at 13 plus its length: 8 for the header, 5 for tag and length. A length of
  // kCap - 14 ends one byte short of the capacity and fits; kCap - 13 ends right at it, and the
  // buffer doubles. So one spare byte is left behind the cursor in both cases.
  for (const Case& c : {Case{kCap - 14, kCap - 1, kCap}, Case{kCap - 13, kCap, 2 * kCap}}) {
    ArchiveX a;
    a.AddByteArray(Bytes(c.arrayLength, 0x5A));
    EXPECT_EQ(a.Position(), c.position) << c.arrayLength;
    EXPECT_EQ(a.Buffer().size(), c.capacity) << c.arrayLength;
  }
  // The same rule holds for the fixed-size items: 8 + 5 reaches past 8, and 16 - 5 = 11 does not.
  ArchiveX small(8);
  small.AddInt32(1);
  EXPECT_EQ(small.Buffer().size(), 16u);
  // A byte item takes 2 bytes, so the cursor goes from 13 to 15, still below 16.
  small.AddByte(2);
  EXPECT_EQ(small.Buffer().size(), 16u);
  small.AddByte(3);  // would end at 17
  EXPECT_EQ(small.Buffer().size(), 32u);
  ArchiveX r(Finished(small));
  EXPECT_EQ(r.GetInt32(), 1);
  EXPECT_EQ(r.GetByte(), 2);
  EXPECT_EQ(r.GetByte(), 3);
}

TEST(ArchiveTest, NoValueItemsNearTheCapacityLandInTheGrownBuffer) {
  ArchiveX a(12);
  // An item without a value still writes its tag and the length -1. That makes 5 bytes from 8 to
  // 13, more than the capacity of 12, so the buffer must grow before they are written.
  a.AddString(std::nullopt);
  EXPECT_EQ(a.Buffer().size(), 24u);
  a.AddByte(1);                  // ends at 15
  a.AddInt32(2);                 // ends at 20
  a.AddByteArray(std::nullopt);  // would end at 25
  EXPECT_EQ(a.Buffer().size(), 48u);
  ArchiveX r(Finished(a));
  EXPECT_EQ(r.GetString(), std::nullopt);
  EXPECT_EQ(r.GetByte(), 1);
  EXPECT_EQ(r.GetInt32(), 2);
  EXPECT_EQ(r.GetByteArray(), std::nullopt);
}

// Spare bytes no writer has reached read as zero however they are reached: by a reader, by
// SetInt32, by a later writer or through Buffer().
TEST(ArchiveTest, SpareBytesAfterGrowthAreZero) {
  ArchiveX a(1000);
  a.AddByteArray(Bytes(1500, 1));  // capacity 2000, cursor 1513
  // The position lies far beyond the cursor at 1513, in bytes that no writer has reached. The
  // patch takes 1900 to 1904 and must not disturb the zeros around it.
  a.SetInt32(1900, 5);
  // Reads from the cursor, in spare bytes: tag 0 means text and length 0 means empty, so five
  // zeros make a whole item. Leftover memory there would give a wrong tag or a random length.
  EXPECT_EQ(a.GetString(), std::u16string()) << "five zero bytes: an empty text";
  EXPECT_EQ(a.Position(), 1518);
  EXPECT_EQ(Bytes(a.Buffer().begin() + 1518, a.Buffer().begin() + 1900), Bytes(382, 0));
  EXPECT_EQ(a.Buffer()[1900], 0x02);

  // The item starts at 1518 and its bytes run from 1523 to 2123, so the capacity doubles from 2000
  // to 4000 and the earlier patch at 1900 is overwritten.
  a.AddByteArray(Bytes(600, 7));  // over the patched bytes, into a capacity of 4000
  const Bytes& buf = a.Buffer();
  ASSERT_EQ(buf.size(), 4000u);
  EXPECT_EQ(Bytes(buf.begin() + 1523, buf.begin() + 2123), Bytes(600, 7));
  // The zeros are checked from the new end on, across the old capacity of 2000, which covers the
  // part that growth added.
  EXPECT_EQ(Bytes(buf.begin() + 2123, buf.end()), Bytes(4000 - 2123, 0));
  a.Update();
  EXPECT_EQ(a.View().size(), 2123u);
}

TEST(ArchiveTest, SetInt32PatchesAnEarlierItem) {
  ArchiveX a;
  // Noting the position before writing a placeholder is how a value known only later, such as a
  // count, gets in front of the items it belongs to.
  const int32_t noted = a.Position();
  a.AddInt32(0);
  a.AddString(std::nullopt);
  // SetInt32 writes 5 bytes, the tag as well as the value, so the position must be that of an
  // Int32 item's tag. Cursor and count stay as they are: 8 + 5 + 5 = 18 and two items.
  a.SetInt32(noted, 42);
  EXPECT_EQ(Bytes(a.Buffer().begin() + 8, a.Buffer().begin() + 13),
            (Bytes{0x02, 0x2A, 0x00, 0x00, 0x00}));
  EXPECT_EQ(a.Position(), 18);
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Size(), 8) << "SetInt32 records nothing";
}

TEST(ArchiveTest, WrongTagFailsWithTheCursorBehindTheTag) {
  for (Kind k : kKinds) {
    SCOPED_TRACE(Name(k));
    Reader r(k, OneItem({0x02, 0x07, 0, 0, 0}));
    EXPECT_EQ(FailureOf([&] { r.GetString(); }), u"Invalid archive type");
    // The tag is consumed before it is judged, so trying another reader next would start one byte
    // too far. A caller has to Reset first, as below.
    EXPECT_EQ(r.Position(), 9);
    EXPECT_EQ(r.Count(), 1);
    r.Reset();
    EXPECT_EQ(r.GetInt32(), 7);
  }
}

TEST(ArchiveTest, EveryReaderChecksItsTag) {
  // A tag byte of 0xFF is -1 as a signed tag: no reader's.
  const std::vector<std::function<void(Reader&)>> readers = {
      [](Reader& r) { r.GetString(); },    [](Reader& r) { r.GetInt64(); },
      [](Reader& r) { r.GetInt32(); },     [](Reader& r) { r.GetInt16(); },
      [](Reader& r) { r.GetDateTime(); },  [](Reader& r) { r.GetBool(); },
      [](Reader& r) { r.GetDouble(); },    [](Reader& r) { r.GetDecimal(); },
      [](Reader& r) { r.GetChar(); },      [](Reader& r) { r.GetByte(); },
      [](Reader& r) { r.GetByteArray(); }, [](Reader& r) { r.GetGuid(); },
      [](Reader& r) { r.GetObjectW(); },   [](Reader& r) { r.GetByteArrayView(); }};
  // Twenty bytes are enough for the largest fixed-size item, a Guid of 17 with its tag. The
  // failure therefore comes from the tag and not from running out of bytes.
  Bytes bytes = OneItem(Bytes(20, 0xFF));
  for (Kind k : kKinds) {
    for (size_t i = 0; i < readers.size(); ++i) {
      // A new Reader for each call, because the failed one leaves its cursor at 9.
      Reader r(k, bytes);
      EXPECT_EQ(FailureOf([&] { readers[i](r); }), u"Invalid archive type") << Name(k) << i;
      EXPECT_EQ(r.Position(), 9) << Name(k) << i;
    }
  }
}

TEST(ArchiveTest, WriterOverReceivedBytesWritesAtTheCursor) {
  ArchiveX r(kVersion3Int7);
  // The cursor stands at 10 after construction, behind the version item, so the new item replaces
  // the old Int32 byte for byte. The count still goes up from the header's 2 to 3, as a writer
  // adds one without looking at what it overwrites.
  r.AddInt32(9);
  r.Update();
  EXPECT_EQ(r.Count(), 3);
  // The item ends at 15, the full length of the received bytes, so the capacity goes to 30 while
  // the recorded size stays 0x0F.
  EXPECT_EQ(r.Buffer(), (Bytes{0x0F, 0, 0, 0, 0x03, 0, 0, 0, 0x0C, 0x03, 0x02, 0x09, 0, 0, 0,
                               0,    0, 0, 0, 0,    0, 0, 0, 0,    0,    0,    0,    0, 0, 0}))
      << "the item ended at the capacity, so the buffer doubled";
}

// --- Hostile bytes ------------------------------------------------------------------------------

// Every failure leaves the archive usable: the cursor where the case says, and Reset works.
struct BadReadCase {
  const char* name;
  Bytes bytes;
  std::function<void(Reader&)> read;
  // Tells how far the reader got: 8 when not even a tag was there, 9 when the tag was read but the
  // tag was wrong or the next field was cut, 13 when a text's or array's length was read and then
  // refused.
  int32_t positionAfter;
};

class BadReadTest : public ::testing::TestWithParam<BadReadCase> {};

TEST_P(BadReadTest, FailsCleanly) {
  const BadReadCase& c = GetParam();
  for (Kind k : kKinds) {
    SCOPED_TRACE(Name(k));
    Reader r(k, c.bytes);
    // The message is not compared, as it differs between cases; FailureOf still checks that it is
    // a ClientError with a text.
    FailureOf([&] { c.read(r); });
    EXPECT_EQ(r.Position(), c.positionAfter);
    r.Reset();
    EXPECT_EQ(r.Position(), 8);
    if (ArchiveX* owned = r.Owned()) {
      owned->Update();
      // A length taken from the bytes must not make the buffer grow, and neither must Reset and
      // Update: the storage is as large as what was handed in.
      EXPECT_EQ(owned->Buffer().size(), c.bytes.size());
    }
  }
}

// Lengths are tested at their limits. FE FF FF FF is -2, where just -1 has a meaning. 0x7FFFFFFF
// units would be 4294967294 bytes, which is -2 in 32 bits, so a check made after doubling in 32
// bits could let it through. A text of 3 units needs 6 bytes and finds 4.
INSTANTIATE_TEST_SUITE_P(Archive, BadReadTest,
                         ::testing::Values(
                             BadReadCase{"StringLengthBelowMinusOne",
                                         OneItem({0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0}),
                                         [](Reader& r) { r.GetString(); }, 13},
                             BadReadCase{"ArrayLengthBelowMinusOne",
                                         OneItem({0x0B, 0x00, 0x00, 0x00, 0x80, 0, 0}),
                                         [](Reader& r) { r.GetByteArray(); }, 13},
                             BadReadCase{"StringPastTheEnd",
                                         OneItem({0x00, 0x03, 0, 0, 0, 0x41, 0x00, 0x42, 0x00}),
                                         [](Reader& r) { r.GetString(); }, 13},
                             BadReadCase{"StringLengthWhoseByteCountOverflows",
                                         OneItem({0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x41, 0x00}),
                                         [](Reader& r) { r.GetString(); }, 13},
                             BadReadCase{"ArrayPastTheEnd",
                                         OneItem({0x0B, 0x05, 0, 0, 0, 1, 2, 3, 4}),
                                         [](Reader& r) { r.GetByteArray(); }, 13},
                             BadReadCase{"ArrayLengthMax", OneItem({0x0B, 0xFF, 0xFF, 0xFF, 0x7F}),
                                         [](Reader& r) { r.GetByteArray(); }, 13},
                             BadReadCase{"ViewPastTheEnd",
                                         OneItem({0x0B, 0x05, 0, 0, 0, 1, 2, 3, 4}),
                                         [](Reader& r) { r.GetByteArrayView(); }, 13},
                             BadReadCase{"ViewLengthBelowMinusOne",
                                         OneItem({0x0B, 0xFE, 0xFF, 0xFF, 0xFF}),
                                         [](Reader& r) { r.GetByteArrayView(); }, 13},
                             BadReadCase{
                                 "ViewOfAnotherTag", OneItem({0x00, 0, 0, 0, 0}),
                                 [](Reader& r) { r.GetByteArrayView(); }, 9},
                             BadReadCase{
                                 "LengthFieldCut", OneItem({0x00, 0x01, 0x00}),
                                 [](Reader& r) { r.GetString(); }, 9},
                             BadReadCase{
                                 "Int32Cut", OneItem({0x02, 0x07, 0x00}),
                                 [](Reader& r) { r.GetInt32(); }, 9},
                             BadReadCase{
                                 "GuidCut",
                                 OneItem({0x0D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                                 [](Reader& r) { r.GetGuid(); }, 9},
                             BadReadCase{"DecimalCut", OneItem({0x07, 0, 0, 1, 0x80}),
                                         [](Reader& r) { r.GetDecimal(); }, 9},
                             BadReadCase{"ReadPastTheLastItem", OneItem({0x0A, 0x01}),
                                         [](Reader& r) {
                                           // The first call must succeed and bring the cursor to
                                           // 10, the end. The second finds no tag there, so the
                                           // cursor does not move.
                                           r.GetByte();
                                           r.GetByte();
                                         },
                                         10},
                             BadReadCase{"TagPastTheEnd", Bytes{0x08, 0, 0, 0, 0, 0, 0, 0},
                                         [](Reader& r) { r.GetInt32(); }, 8}),
                         [](const ::testing::TestParamInfo<BadReadCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(ArchiveTest, ConstructionOverBytesThatHoldNoArchiveFails) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t startindex;
  };
  // A start index of 9 leaves 7 of 16 bytes, one too few for a header, and INT32_MAX would
  // overflow if 8 were added to it in 32 bits. In the sixth case the start index 4 plus the
  // recorded 0x7FFFFFFF does not fit an int32. The last has a version tag as its final byte with
  // no version behind it.
  const Case cases[] = {
      {"Empty", {}, 0},
      {"SevenBytes", Bytes(7, 0), 0},
      {"NegativeStartIndex", Bytes(16, 0), -1},
      {"StartIndexLeavesNoHeader", Bytes(16, 0), 9},
      {"StartIndexPastTheEnd", Bytes(16, 0), 17},
      {"StartIndexMax", Bytes(16, 0), INT32_MAX},
      {"RecordedEndPast32Bits", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, 4},
      {"VersionItemCut", {0x0A, 0, 0, 0, 1, 0, 0, 0, 0x0C}, 0},
  };
  for (const Case& c : cases) {
    for (Kind k : kKinds) {
      SCOPED_TRACE(std::string(c.name) + " " + Name(k));
      // The Reader is built inside the lambda because the constructor itself must fail. No read is
      // needed.
      FailureOf([&] { Reader r(k, c.bytes, c.startindex); });
    }
  }
}

TEST(ArchiveTest, GetBytesChecksTheRecordedSize) {
  // Stored sizes past the end of the buffer, and below the header (a negative end).
  for (const Bytes& b :
       {Bytes{0x64, 0, 0, 0, 0, 0, 0, 0}, Bytes{0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}) {
    // The construction succeeds with a size of 100 over 8 bytes, and with -16: the recorded size
    // is not compared with the buffer until GetBytes needs it.
    ArchiveX r(b);
    FailureOf([&] { r.GetBytes(); });
    r.Update();  // records the cursor: now the archive is whole
    EXPECT_EQ(r.GetBytes(), (Bytes{0x08, 0, 0, 0, 0, 0, 0, 0}));
  }
  Bytes prefixed = {0xAA, 0xBB, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};  // end = 2 - 8, before start
  for (Kind k : kKinds) {
    Reader r(k, prefixed, 2);
    // The recorded -8 plus the start index 2 gives -6. Size reports it as it is, and GetBytes
    // refuses it.
    EXPECT_EQ(r.Size(), -6) << Name(k);
    FailureOf([&] { r.GetBytes(); });
    Reader past(k, Bytes{0x64, 0, 0, 0, 0, 0, 0, 0});
    FailureOf([&] { past.GetBytes(); });
  }
}

TEST(ArchiveTest, SetInt32OutsideTheBufferFails) {
  // SetInt32 writes 5 bytes, so 996 would end at 1001, one past the buffer. The two extremes would
  // wrap or turn negative in a careless range check.
  for (int32_t pos : {-1, 1000 - 4, INT32_MAX, INT32_MIN}) {
    ArchiveX a(1000);
    FailureOf([&] { a.SetInt32(pos, 1); });
    // The whole buffer is compared, so a tag written before the range was checked would be found.
    EXPECT_EQ(a.Buffer(), Bytes(1000, 0)) << pos;
  }
  ArchiveX a(1000);
  a.SetInt32(1000 - 5, 1);  // the last 5 bytes are inside
  EXPECT_EQ(a.Buffer()[995], 0x02);
}

TEST(ArchiveTest, ByteRangeOutsideTheArrayFailsAndChangesNothing) {
  struct Case {
    int32_t start, len;
  };
  const Bytes val = {1, 2, 3, 4};
  // A start of 5 is past the end of 4 bytes and fails even with length 0. For a start of 1 with
  // length INT32_MAX the sum does not fit 32 bits, so a plain check of start + length against the
  // size would not be reliable.
  for (const Case& c : {Case{-1, 1}, Case{0, -1}, Case{0, 5}, Case{3, 2}, Case{5, 0},
                        Case{INT32_MAX, INT32_MAX}, Case{1, INT32_MAX}}) {
    ArchiveX a;
    a.AddByte(9);
    FailureOf([&] { a.AddByteArray(val, c.start, c.len); });
    EXPECT_EQ(a.Position(), 10) << c.start << "," << c.len;
    EXPECT_EQ(a.Count(), 1);
    // The archive still holds its one byte item and nothing of the refused array, neither a tag
    // nor a length.
    EXPECT_EQ(Finished(a), OneItem({0x0A, 9}));
  }
}

TEST(ArchiveTest, CapacityBelowTheHeaderFails) {
  // The header takes 8 bytes, so 7 is the largest capacity that must be refused. The negative
  // values must not turn into huge sizes on conversion to an unsigned type.
  for (int32_t bufsize : {7, 0, -1, INT32_MIN}) {
    FailureOf([&] { ArchiveX a(bufsize); });
  }
}

TEST(ArchiveTest, CountFromHostileHeaderWrapsInsteadOfOverflowing) {
  ArchiveX r(Bytes{0x08, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
  // The count comes from the header as 0x7FFFFFFF, and adding one to it as a signed number would
  // be undefined behaviour in C++. The result has to be the wrapped value instead.
  r.AddByte(1);
  EXPECT_EQ(r.Count(), INT32_MIN);
}

// --- Const members -----------------------------------------------------------------------------

// A copy of a partly written archive: its const members may fill the spare bytes, but never move
// the bytes that View() and Buffer() handed out.
TEST(ArchiveTest, ConstMembersOfACopyNeverMoveTheBytes) {
  ArchiveX a;
  a.AddInt32(7);
  a.Update();
  ArchiveX grown(1000);
  grown.AddByteArray(Bytes(1500, 3));  // capacity 2000, written to 1513
  grown.Update();
  // Two kinds of source: one still at its first capacity and one that has grown, each with spare
  // bytes behind the items, 13 and 1513 being their ends.
  for (const ArchiveX* source : {&a, &grown}) {
    const ArchiveX c = *source;
    // View is taken and its bytes copied before Buffer is called, since Buffer is the call that
    // has to make the spare bytes readable and might move the storage to do so.
    const std::span<const uint8_t> view = c.View();
    const Bytes expected(view.begin(), view.end());
    const uint8_t* data = view.data();
    const BufferView buf = c.Buffer();
    EXPECT_EQ(buf.data(), data) << "Buffer() moved the bytes View() handed out";
    EXPECT_EQ(buf.size(), source->Buffer().size());
    EXPECT_EQ(Bytes(buf.begin() + c.Size(), buf.end()), Bytes(buf.size() - c.Size(), 0));
    // Reads through the old view again after Buffer has run, so a moved or altered item would show
    // here, not just a changed address.
    EXPECT_TRUE(Bytes(view.begin(), view.end()) == expected);
    EXPECT_EQ(c.GetBytes(), expected);
    EXPECT_EQ(c.View().data(), data);
  }
  // Assignment gives the same guarantee.
  ArchiveX assigned(16);
  assigned = a;
  // The archive itself is not const, so as_const makes sure the const forms are the ones called.
  const uint8_t* data = std::as_const(assigned).View().data();
  EXPECT_EQ(std::as_const(assigned).Buffer().data(), data);
  EXPECT_EQ(assigned.Buffer().size(), static_cast<size_t>(ArchiveX::kDefaultCapacity));
}

// Bytes patched after Buffer() has filled the spare bytes belong to the archive like any other:
// a copy carries them.
TEST(ArchiveTest, CopyCarriesBytesWrittenAfterBufferFilledTheSpare) {
  ArchiveX a(1000);
  a.AddByte(1);
  // Does more than check the size: this call makes the archive fill its spare bytes, which the
  // patch below then changes.
  ASSERT_EQ(a.Buffer().size(), 1000u);
  // The cursor is at 10, so 900 is far outside the written items. A copy that took just those
  // items and zeroed the rest would lose the value 77 (0x4D).
  a.SetInt32(900, 77);
  const ArchiveX c = a;
  EXPECT_EQ(Bytes(c.Buffer().begin() + 900, c.Buffer().begin() + 905),
            (Bytes{0x02, 0x4D, 0x00, 0x00, 0x00}));
  EXPECT_EQ(c.Buffer(), a.Buffer());
}

// Sessions share one finished request: every const member, copies included, from several
// threads at once. Run under ThreadSanitizer by the concurrency label.
TEST(ArchiveTest, ConstMembersAreSafeFromSeveralThreads) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // Built anew in each round, so the first use of the spare bytes, the moment at which threads
    // could collide, happens 20 times. The items end at 1232: 8, then 19 for the text and 1205 for
    // the array, in a capacity grown to 2000.
    ArchiveX built(1000);
    built.AddString(u"request");
    built.AddByteArray(Bytes(1200, static_cast<uint8_t>(round)));  // spare bytes left unwritten
    built.Update();
    const Bytes expected = built.GetBytes();
    const ArchiveX shared = built;
    std::atomic<int> ready{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The counter is a starting line: each thread adds itself and spins until all eight are
        // there, so the calls below overlap instead of running one after another.
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        const std::span<const uint8_t> view = shared.View();
        bool good = true;
        // Eight threads over four cases put two on each, so a member runs against itself as well
        // as against the others.
        switch (t % 4) {
          case 0:
            good = shared.Buffer().size() == 2000u && shared.Buffer()[1999] == 0;
            break;
          case 1:
            good = shared.GetBytes() == expected;
            break;
          case 2: {
            // Copies the shared archive while other threads may be filling its spare bytes. The
            // cursor moves in the copy alone, so Reset and the reads do not touch shared state.
            ArchiveX copy = shared;
            copy.Reset();
            good = copy.GetString() == u"request" && copy.GetByteArray()->size() == 1200u;
            break;
          }
          case 3:
            good = shared.Size() == static_cast<int32_t>(expected.size()) && shared.Count() == 2;
            break;
        }
        // The view taken at the start is compared at the end, after this thread's call and
        // possibly those of others, to show that nobody moved the bytes.
        good = good && Bytes(view.begin(), view.end()) == expected &&
               view.data() == shared.Buffer().data();
        // Threads store nothing but false, so one that succeeds cannot hide another's failure. The
        // result is checked on the main thread after the joins.
        if (!good) ok = false;
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(ok.load()) << "round " << round;
  }
}

// Threads that ask for Buffer() while another is still writing the spare zeros of a large
// archive wait for it and then see every byte written (under ThreadSanitizer, a hand-over
// without ordering shows as a race on the bytes).
TEST(ArchiveTest, BufferWaitsForASpareFillUnderWay) {
  constexpr int kThreads = 4;
  // 32 MiB, large enough that zeroing it takes a while, which gives the other threads time to
  // arrive during the fill.
  constexpr int32_t kCapacity = 32 << 20;
  for (int round = 0; round < 3; ++round) {
    ArchiveX built(kCapacity);
    built.AddInt32(round);
    built.Update();
    // A const reference to the archive itself, not a copy, so the threads meet the spare bytes in
    // the state that construction left them.
    const ArchiveX& shared = built;
    std::atomic<int> ready{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        const BufferView buf = shared.Buffer();
        // The last and the middle byte lie in the spare part, where an early return would show.
        // Offset 9 is the low byte of the Int32 written above, behind its tag at 8, so it must
        // equal the round.
        if (buf.size() != static_cast<size_t>(kCapacity) || buf[buf.size() - 1] != 0 ||
            buf[buf.size() / 2] != 0 || buf[9] != static_cast<uint8_t>(round)) {
          ok = false;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(ok.load()) << "round " << round;
  }
}

// A view reads the caller's bytes where they are: building it, reading its items and its byte
// views allocate nothing, and what it hands out points into those bytes.
TEST(ArchiveViewTest, ReadsTheCallersBytesInPlace) {
  ArchiveX a;
  a.AddVersion(2);
  a.AddInt32(5);
  a.AddByteArray(Bytes(3000, 0x33));
  a.AddGuid(kGuid);
  const Bytes stored = Finished(a);
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  // Built after the counter is read, so the construction itself, with its look at the version
  // item, is held to allocating nothing.
  ArchiveView v(stored);
  EXPECT_EQ(v.Version(), 2);
  EXPECT_EQ(v.GetInt32(), 5);
  const auto bytes = v.GetByteArrayView();
  EXPECT_EQ(v.GetGuid(), kGuid);
  const ArchiveView again = v;  // copies share the bytes and keep their own cursor
  EXPECT_EQ(quorvel_test::g_AllocatedBytes.load(), before);
  ASSERT_TRUE(bytes.has_value());
  // The array's bytes start at 20: 8 for the header, 2 for the version, 5 for the Int32, and 5 for
  // the array's tag and length.
  EXPECT_EQ(bytes->data(), stored.data() + 8 + 2 + 5 + 5);
  EXPECT_EQ(v.View().data(), stored.data());
  EXPECT_EQ(v.Buffer(), stored);
  EXPECT_EQ(again.Position(), v.Position());
  // Moves one cursor back to the start; the copy must stay at the end of the bytes, where it was
  // when it was made.
  v.Reset();
  EXPECT_EQ(v.Position(), 8);
  EXPECT_EQ(again.Position(), static_cast<int32_t>(stored.size()));
}

// A byte view of the archive itself may be appended to it, also when that grows the buffer and
// moves the bytes the view points at.
TEST(ArchiveTest, AppendingAViewOfItselfSurvivesGrowth) {
  Bytes item(40);
  // The values run from 1 to 40 and none is zero, so bytes copied from zeroed spare room could not
  // pass for the item.
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i + 1);
  ArchiveX a(64);
  a.AddByteArray(item);
  // Back to 8, so that the reader below finds the item just written. Afterwards the cursor is
  // behind that item again, and the next write appends instead of overwriting.
  a.Reset();
  const auto view = a.GetByteArrayView();  // cursor behind the item, at 53
  ASSERT_TRUE(view.has_value());
  a.AddByteArray(*view);  // 53 + 45 passes 64: the buffer moves before the copy
  // The second item ends at 53 + 45 = 98, so one doubling from 64 is enough.
  EXPECT_EQ(a.Buffer().size(), 128u);
  ArchiveX r(Finished(a));
  EXPECT_EQ(r.GetByteArray(), item);
  EXPECT_EQ(r.GetByteArray(), item);
}

TEST(ArchiveTest, MovedFromArchiveFailsCleanlyAndCanBeWrittenAgain) {
  ArchiveX a;
  a.AddInt32(1);
  ArchiveX b = std::move(a);
  // The eight zeros do not mean that the item was lost: Update was not called before the move, so
  // the header that GetBytes goes by is still zero.
  EXPECT_EQ(b.GetBytes(), Bytes(8, 0));
  // What a moved-from archive holds is unspecified; it must stay memory-safe all the same.
  try {
    // Both outcomes are accepted, a value or a ClientError. Another exception type, or a read
    // outside the storage, is what this call is there to bring out.
    a.GetInt32();
  } catch (const ClientError&) {
  }
  // Writing must work whatever capacity the move left behind, even none. The strict comparison
  // below is the growth rule again: the buffer stays larger than the cursor.
  a.AddInt32(2);
  EXPECT_GT(a.Buffer().size(), static_cast<size_t>(a.Position()));
}

}  // namespace
}  // namespace QuorvelCSC
