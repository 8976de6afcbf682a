// The codec against byte-exact streams: the streams below were written by .NET's binary
// formatter (Mono 6.8) for the values next to them, so the writer must reproduce them and the
// reader must decode them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/input_limits.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"
#include "support/hex.h"

namespace QuorvelCSC::nrbf {
namespace {

using quorvel_test::Hex;

constexpr std::string_view kHeader = "00 01000000 FFFFFFFF 01000000 00000000";

std::vector<uint8_t> Stream(std::string_view body) {
  return Hex(std::string(kHeader) + std::string(body));
}

// The reader's failure for `bytes`, which must come from the codec itself.
std::string Rejection(const std::vector<uint8_t>& bytes) {
  try {
    Deserialize(bytes);
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Source(), kSource);
    return e.what();
  }
  return "(accepted)";
}

const std::u16string kLib = u"x, Version=0.0.0.0, Culture=neutral, PublicKeyToken=null";

struct Pinned {
  const char* name;
  Value value;
  std::string body;  // after the header
};

// Values whose .NET stream the writer reproduces byte for byte and the reader decodes back.
TEST(NrbfCodec, WritesAndReadsWhatDotNetWrites) {
  auto objs = MakeArray(TypeSpec::Simple(BinaryType::Object),
                        {int32_t{1}, nullptr, nullptr, u"s", Decimal::Parse("2.5")});
  auto bytes = MakeArray(TypeSpec::Of(PrimitiveType::Byte), {uint8_t{1}, uint8_t{2}});
  auto strs = MakeArray(TypeSpec::Simple(BinaryType::String), {nullptr, nullptr, nullptr});
  auto nulls = MakeArray(TypeSpec::Simple(BinaryType::Object), std::vector<Value>(300));
  auto chars = MakeArray(TypeSpec::Of(PrimitiveType::Char), {u'a', u'\u00e9', u'\u20ac'});
  auto decs = MakeArray(TypeSpec::Of(PrimitiveType::Decimal),
                        {Decimal::Parse("1.5"), Decimal::Parse("-2")});
  auto rect = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Int32),
                                            std::vector<int32_t>{2, 3}, std::vector<int32_t>{});
  auto offset = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Int32),
                                              std::vector<int32_t>{2}, std::vector<int32_t>{5});
  // {'A', U+D83D, U+DE00, 'B'}: .NET writes the pair as one 4-byte UTF-8 sequence.
  auto astral = MakePrimitiveArray<char16_t>({u'A', 0xD83D, 0xDE00, u'B'});
  // One string instance twice: written once, then referenced; read back as one instance.
  const Value xxx = u"xxx";
  auto shared = MakeArray(TypeSpec::Simple(BinaryType::Object), {u"a", xxx, xxx});
  const Value yy = u"yy";
  auto grid = std::make_shared<ArrayObject>(TypeSpec::Simple(BinaryType::String),
                                            std::vector<int32_t>{2, 2}, std::vector<int32_t>{});
  grid->Elements()[0] = yy;
  grid->Elements()[1] = u"b";
  grid->Elements()[3] = yy;
  const Pinned cases[] = {
      {"Int32", int32_t{42},
       "04 01000000 0C 53797374656D2E496E743332 01000000 07 6D5F76616C7565 00 08 2A000000 0B"},
      {"Boolean", true,
       "04 01000000 0E 53797374656D2E426F6F6C65616E 01000000 07 6D5F76616C7565 00 01 01 0B"},
      {"Char", u'x',
       "04 01000000 0B 53797374656D2E43686172 01000000 07 6D5F76616C7565 00 03 78 0B"},
      {"Double", 1.0,
       "04 01000000 0D 53797374656D2E446F75626C65 01000000 07 6D5F76616C7565 00 06 "
       "000000000000F03F 0B"},
      {"SByte", int8_t{-1},
       "04 01000000 0C 53797374656D2E5342797465 01000000 07 6D5F76616C7565 00 0A FF 0B"},
      {"DateTime", DateTime{630822816000000000, 1},
       "04 01000000 0F 53797374656D2E4461746554696D65 02000000 05 7469636B73 08 6461746544617461 "
       "00 00 09 10 0040E44702 22C108 0040E4470222C148 0B"},
      {"Decimal", Decimal::Parse("-1.50"),
       "04 01000000 0E 53797374656D2E446563696D616C 04000000 05 666C616773 02 6869 02 6C6F 03 "
       "6D6964 00000000 08080808 00000280 00000000 96000000 00000000 0B"},
      {"TimeSpan", TimeSpan{5},
       "04 01000000 0F 53797374656D2E54696D655370616E 01000000 06 5F7469636B73 00 09 "
       "0500000000000000 0B"},
      {"String", u"hi", "06 01000000 02 6869 0B"},
      {"EmptyString", u"", "06 01000000 00 0B"},
      {"Bytes", bytes, "0F 01000000 02000000 02 0102 0B"},
      {"Chars", chars, "0F 01000000 03000000 03 61 C3A9 E282AC 0B"},
      {"Decimals", decs, "0F 01000000 02000000 05 03 312E35 02 2D32 0B"},
      {"Objects", objs,
       "10 01000000 05000000 08 08 01000000 0D 02 06 02000000 01 73 08 05 03 322E35 0B"},
      {"NullStrings", strs, "11 01000000 03000000 0D 03 0B"},
      {"ManyNulls", nulls, "10 01000000 2C010000 0E 2C010000 0B"},
      {"Rectangular", rect,
       "07 01000000 02 02000000 02000000 03000000 00 08 " + std::string(48, '0') + " 0B"},
      {"LowerBound", offset, "07 01000000 03 01000000 02000000 05000000 00 08 0000000000000000 0B"},
      {"AstralChars", astral, "0F 01000000 04000000 03 41 F09F9880 42 0B"},
      {"SharedString", shared,
       "10 01000000 03000000 06 02000000 01 61 06 03000000 03 787878 09 03000000 0B"},
      {"SharedStringInGrid", grid,
       "07 01000000 02 02000000 02000000 02000000 01 06 02000000 02 7979 06 03000000 01 62 0A "
       "09 02000000 0B"},
  };
  for (const Pinned& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> expected = Stream(c.body);
    EXPECT_EQ(Serialize(c.value), expected);
    EXPECT_TRUE(Equivalent(Deserialize(expected), c.value));
  }
  // Equivalent compares the pattern of shared strings, as it does for objects.
  EXPECT_FALSE(
      Equivalent(shared, MakeArray(TypeSpec::Simple(BinaryType::Object), {u"a", u"xxx", u"xxx"})));
}

// A class graph as .NET writes it: a library record, member types, a reference to the object
// itself, an inline value type with a negative id, a typed primitive in an object member and a
// referenced array that follows the root.
TEST(NrbfCodec, ReadsDotNetClassGraph) {
  const auto stream = Stream(
      "0C 02000000 38 782C2056657273696F6E3D302E302E302E302C2043756C747572653D6E65757472616C2C"
      "205075626C69634B6579546F6B656E3D6E756C6C"
      "05 01000000 0B 506565722E506572736F6E 09000000 04 4E616D65 03 416765 06 467269656E64 03 "
      "546167 06 53636F726573 01 50 01 44 01 54 01 43 "
      "01 00 04 02 07 04 00 00 00 08 0B 506565722E506572736F6E 02000000 08 07 506565722E5074 "
      "02000000 05 0D 03 02000000"
      "06 03000000 03 416E6E 03000000 09 01000000 08 08 07000000 09 05000000 "
      "05 FAFFFFFF 07 506565722E5074 02000000 01 58 01 59 00 00 08 07 02000000 00000000 0000 "
      "03 312E35 0500000000000000 C3A9 "
      "0F 05000000 01000000 08 07000000 0B");
  const Value v = Deserialize(stream);
  auto p = v.AsClass();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ClassName(), u"Peer.Person");
  EXPECT_EQ(p->Library(), kLib);
  ASSERT_EQ(p->MemberCount(), 9u);
  EXPECT_EQ(p->Find(u"Name")->As<std::u16string>(), u"Ann");
  EXPECT_EQ(p->Find(u"Age")->As<int32_t>(), 3);
  EXPECT_EQ(p->Find(u"Friend")->AsClass(), p);
  EXPECT_TRUE(p->Find(u"Friend")->IsWeak()) << "the edge that closes the cycle is weak";
  EXPECT_EQ(p->Find(u"Tag")->As<int32_t>(), 7);
  EXPECT_EQ(p->Find(u"Scores")->AsArray()->Primitives<int32_t>().at(0), 7);
  auto pt = p->Find(u"P")->AsClass();
  EXPECT_EQ(pt->ClassName(), u"Peer.Pt");
  EXPECT_EQ(pt->Find(u"Y")->As<int16_t>(), 0);
  EXPECT_EQ(p->Find(u"D")->As<Decimal>(), Decimal::Parse("1.5"));
  EXPECT_EQ(p->Find(u"T")->As<DateTime>(), (DateTime{5, 0}));
  EXPECT_EQ(p->Find(u"C")->As<char16_t>(), u'\u00e9');
  EXPECT_EQ(p->MemberType(2), TypeSpec::ClassNamed(u"Peer.Person", kLib));

  // Written back, the declared member types survive and the graph reads the same again.
  const Value again = Deserialize(Serialize(v));
  EXPECT_TRUE(Equivalent(again, v));
  EXPECT_EQ(again.AsClass()->MemberType(5), TypeSpec::ClassNamed(u"Peer.Pt", kLib));
}

// Shared objects are written once; later instances of a class reuse its metadata.
TEST(NrbfCodec, WritesSharedObjectsOnceAndReusesClassMetadata) {
  auto leaf = MakeClass(u"N.Leaf", u"L");
  leaf->Add(u"V", int32_t{1});
  auto other = MakeClass(u"N.Leaf", u"L");
  other->Add(u"V", int32_t{2});
  auto root = MakeArray(TypeSpec::Simple(BinaryType::Object), {leaf, leaf, other});
  EXPECT_EQ(Serialize(root),
            Stream("10 01000000 03000000 09 02000000 09 02000000 09 03000000 "
                   "0C 04000000 01 4C "
                   "05 02000000 06 4E2E4C656166 01000000 01 56 00 08 04000000 01000000 "
                   "01 03000000 02000000 02000000 0B"));
  const Value back = Deserialize(Serialize(root));
  auto a = back.AsArray();
  EXPECT_EQ(a->Elements()[0].AsClass(), a->Elements()[1].AsClass());
  EXPECT_NE(a->Elements()[0].AsClass(), a->Elements()[2].AsClass());
  EXPECT_TRUE(Equivalent(back, root));
}

// Cycles survive a round trip and are freed with their root: the weak edges leave no cycle of
// owners behind (the leak checker of the sanitizer build watches this).
TEST(NrbfCodec, CyclesRoundTripAndAreFreed) {
  auto a = MakeClass(u"N.Node", u"L");
  auto b = MakeClass(u"N.Node", u"L");
  a->Add(u"Next", b);
  b->Add(u"Next", Value::Weak(a));
  auto self = MakeArray(TypeSpec::Simple(BinaryType::Object), {a, nullptr});
  self->Elements()[1] = Value::Weak(self);
  const Value back = Deserialize(Serialize(self));
  EXPECT_TRUE(Equivalent(back, self));
  std::weak_ptr<ArrayObject> watch = back.AsArray();
  {
    Value copy = Deserialize(Serialize(self));
    watch = copy.AsArray();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(Equivalent(back, a));
}

// A chain of objects as long as a hostile stream can make it cheaply (14 bytes a link) is read,
// compared, written and freed without recursing once per link.
TEST(NrbfCodec, LongChainsNeedNoDeepStack) {
  constexpr int kLinks = 100000;
  auto head = MakeClass(u"N.Link", u"L");
  auto link = head;
  for (int i = 1; i < kLinks; ++i) {
    auto next = MakeClass(u"N.Link", u"L");
    link->Add(u"Next", next);
    link = next;
  }
  link->Add(u"Next", nullptr);
  const std::vector<uint8_t> stream = Serialize(head);
  EXPECT_LT(stream.size(), size_t{kLinks} * 16);
  const Value back = Deserialize(stream);
  EXPECT_TRUE(Equivalent(back, head));
}

// Streams without member types carry primitives as raw bytes: readable only where an earlier
// record of the class gave the types, or for the boxed primitives whose layout is fixed.
TEST(NrbfCodec, UntypedClassRecords) {
  // Typed record for N.P (id 2), then an untyped one (id 3) for the same class.
  const auto known = Stream(
      "10 01000000 02000000 09 02000000 09 03000000 0C 04000000 01 4C "
      "05 02000000 03 4E2E50 01000000 01 56 00 08 04000000 07000000 "
      "03 03000000 03 4E2E50 01000000 01 56 04000000 08000000 0B");
  auto a = Deserialize(known).AsArray();
  EXPECT_EQ(a->Elements()[1].AsClass()->Member(0).As<int32_t>(), 8);

  const auto unknown = Stream(
      "0C 02000000 01 4C 03 01000000 03 4E2E50 01000000 01 56 02000000 "
      "07000000 0B");
  EXPECT_NE(Rejection(unknown).find("without member types"), std::string::npos);

  const auto boxed = Stream(
      "02 01000000 0C 53797374656D2E496E743332 01000000 07 6D5F76616C7565 "
      "2A000000 0B");
  EXPECT_EQ(Deserialize(boxed).As<int32_t>(), 42);
}

TEST(NrbfCodec, RejectsMalformedStreams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  std::vector<uint8_t> bomb = Hex(kHeader);
  for (int i = 0; i < limits::kNrbfMaxDepth + 1; ++i) {
    const auto rec = Hex("10 00000000 01000000");
    bomb.insert(bomb.end(), rec.begin(), rec.end());
    const auto id = static_cast<uint32_t>(i + 1);
    for (int k = 0; k < 4; ++k) bomb[bomb.size() - 8 + k] = static_cast<uint8_t>(id >> (8 * k));
  }
  const Case cases[] = {
      {"Empty", {}, "serialization header"},
      {"MethodCall", Stream("15 00000000"), "method call"},
      {"MethodReturn", Stream("16 00000000"), "method call"},
      {"MethodCallInArray", Stream("10 01000000 01000000 15"), "method call"},
      {"UnknownRecord", Stream("12"), "unknown record type 18"},
      {"Truncated", Stream("06 01000000 05 6869"), "longer than the rest"},
      {"TruncatedHeader", Hex("00 01000000 FFFF"), "serialization header"},
      {"NoEnd", Stream("06 01000000 02 6869"), "ends in the middle"},
      {"NullRoot", Hex("00 00000000 FFFFFFFF 01000000 00000000 0B"), "root is null"},
      {"MissingRoot", Stream("06 02000000 01 61 0B"), "root object is missing"},
      {"BadVersion", Hex("00 01000000 FFFFFFFF 02000000 00000000 0B"), "version"},
      {"NegativeCount", Stream("10 01000000 FFFFFFFF 0B"), "negative"},
      {"HugePrimitiveArray", Stream("0F 01000000 FFFFFF7F 08 0B"), "larger than the rest"},
      {"HugeMemberCount", Stream("04 01000000 01 41 FFFFFF7F 0B"), "larger than the rest"},
      {"HugeRectangular", Stream("07 01000000 02 02000000 FFFFFF7F FFFFFF7F 00 08 0B"),
       "too many elements"},
      {"NullRunPastEnd", Stream("10 01000000 02000000 0D 03 0B"), "past the end"},
      {"NullRunInClass", Stream("04 01000000 01 41 01000000 01 42 02 0D 02 0B"),
       "outside an array"},
      {"LongLength", Stream("06 01000000 FFFFFFFF7F 0B"), "beyond 2^31"},
      {"DanglingReference", Stream("10 01000000 01000000 09 07000000 0B"), "not in the stream"},
      {"DuplicateId", Stream("10 01000000 01000000 06 01000000 01 61 0B"), "used twice"},
      {"ZeroId", Stream("10 01000000 01000000 06 00000000 01 61 0B"), "id 0"},
      {"UnknownLibrary", Stream("05 01000000 01 41 00000000 09000000 0B"), "library"},
      {"UnknownMetadata", Stream("01 01000000 05000000 0B"), "metadata"},
      {"BadPrimitiveCode", Stream("0F 01000000 01000000 12 0B"), "primitive type code"},
      {"BadDecimal", Stream("10 01000000 01000000 08 05 03 312E2E 0B"), "decimal"},
      {"BadChar", Stream("10 01000000 01000000 08 03 ED A0 80 0B"), "UTF-8"},
      {"AstralLoneChar", Stream("10 01000000 01000000 08 03 F09F9880 0B"), "beyond U+FFFF"},
      {"CharsEndInsidePair", Stream("0F 01000000 01000000 03 F09F9880 0B"), "surrogate pair"},
      // .NET reads the chars of other shapes one by one, and cannot read a pair there.
      {"PairInCharGrid", Stream("07 01000000 02 02000000 01000000 02000000 00 03 F09F9880 0B"),
       "beyond U+FFFF"},
      {"CharBeyondUnicode", Stream("0F 01000000 02000000 03 F4908080 0B"), "UTF-8"},
      {"TopLevelNull", Stream("0A 0B"), "top level"},
      {"DepthBomb", bomb, "nested too deeply"},
      {"RankZero", Stream("07 01000000 02 00000000 00 08 0B"), "rank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Rejection(c.bytes).find(c.message), std::string::npos) << Rejection(c.bytes);
  }
}

TEST(NrbfCodec, WriterRefusesWhatNoPeerCouldRead) {
  auto bad = MakeClass(u"N.C", u"L");
  bad->Add(u"A", u"text", TypeSpec::Of(PrimitiveType::Int32));
  auto dead = MakeClass(u"N.C", u"L");
  dead->Add(u"A", Value::Weak(MakeClass(u"N.Gone", u"L")));
  auto shape = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Int32),
                                             std::vector<int32_t>{2}, std::vector<int32_t>{});
  shape->Primitives<int32_t>().pop_back();
  // .NET cannot write a pair in a char[,] either: it writes such chars one by one.
  auto charGrid = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Char),
                                                std::vector<int32_t>{1, 2}, std::vector<int32_t>{});
  charGrid->Primitives<char16_t>() = {0xD83D, 0xDE00};
  const std::pair<const char*, Value> cases[] = {
      {"NullRoot", Value()},
      {"LoneSurrogate", char16_t{0xD800}},
      {"PairAsOneChar", char16_t{0xDE00}},
      {"HalfPairInChars", MakePrimitiveArray<char16_t>({u'a', 0xD83D})},
      {"ReversedPairInChars", MakePrimitiveArray<char16_t>({0xDE00, 0xD83D})},
      {"PairInCharGrid", charGrid},
      {"MismatchedMember", bad},
      {"DeadWeakReference", dead},
      {"CountBelowLengths", shape},
      {"DecimalScale", Decimal(false, 29, 0, 0, 1)},
      {"DateTimeTicks", DateTime{-1, 0}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    try {
      Serialize(value);
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.Source(), kSource);
    }
  }
}

TEST(NrbfModel, MemberIndexPastTheEndIsAClientError) {
  const auto person = MakeClass(u"Peer.Person", u"Peer");
  person->Add(u"age", int32_t{7});
  EXPECT_EQ(person->Member(0).As<int32_t>(), 7);
  EXPECT_THROW(person->Member(1), ClientError);
  EXPECT_THROW(person->MemberName(1), ClientError);
  EXPECT_THROW(person->MemberType(5), ClientError);
}

}  // namespace
}  // namespace QuorvelCSC::nrbf
