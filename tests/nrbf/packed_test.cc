// Primitive arrays kept packed: one vector of their C++ type instead of one Value per element.
// What that buys is memory, so the allocation test counts every byte this binary allocates
// (support/allocation_counter.h replaces the global operator new) while a stream is read.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "support/allocation_counter.h"
#include "support/hex.h"

namespace QuorvelCSC::nrbf {
namespace {

using quorvel_test::Hex;

const std::string kHeader = "00 01000000 FFFFFFFF 01000000 00000000 ";

// The source of the ClientError that `f` throws, or "(none)".
template <class F>
std::u16string FailureSource(F&& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e.Source();
  }
  return u"(none)";
}

template <class T>
std::vector<T> Pattern(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i * 2654435761u);
  return v;
}

// A stream holding one large primitive array is read into at most twice its size, whatever the
// array's type and shape; and a stream whose array claims more than its bytes hold allocates no
// more before it fails. kSlack covers the few small allocations of any read (the array object,
// the reader's maps).
TEST(PackedArrays, ReadingAllocatesAboutTheStreamSize) {
  constexpr size_t kSlack = 4096;
  auto grid = std::make_shared<ArrayObject>(TypeSpec::Of(PrimitiveType::Int16),
                                            std::vector<int32_t>{512, 512}, std::vector<int32_t>{});
  grid->Primitives<int16_t>() = Pattern<int16_t>(512 * 512);
  struct Case {
    const char* name;
    Value graph;
  };
  const Case cases[] = {
      {"Bytes1MiB", MakePrimitiveArray(Pattern<uint8_t>(size_t{1} << 20))},
      {"Ints", MakePrimitiveArray(Pattern<int32_t>(100000))},
      {"Doubles", MakePrimitiveArray(Pattern<double>(100000))},
      {"Booleans", MakePrimitiveArray(std::vector<bool>(100000, true))},
      {"RectangularInt16", grid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = Serialize(c.graph);
    quorvel_test::g_AllocatedBytes = 0;
    const Value back = Deserialize(stream);
    const size_t allocated = quorvel_test::g_AllocatedBytes.load();
    EXPECT_LE(allocated, 2 * stream.size() + kSlack);
    EXPECT_TRUE(Equivalent(back, c.graph));
    EXPECT_TRUE(back.AsArray()->IsPacked());
  }

  // One million decimals of empty text, and one million chars that are not UTF-8: each claims
  // the least its type costs, so the count passes the first check; the elements do not.
  const size_t n = 1000000;
  const struct {
    const char* name;
    const char* record;
    uint8_t filler;
  } hostile[] = {{"Decimals", "0F 01000000 40420F00 05", 0x00},
                 {"Chars", "0F 01000000 40420F00 03", 0xFF}};
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    std::vector<uint8_t> stream = Hex(kHeader + h.record);
    stream.resize(stream.size() + n, h.filler);
    stream.push_back(0x0B);
    quorvel_test::g_AllocatedBytes = 0;
    EXPECT_EQ(FailureSource([&] { Deserialize(stream); }), kSource);
    EXPECT_LE(quorvel_test::g_AllocatedBytes.load(), 2 * stream.size() + kSlack);
  }
}

// Each fixed-size type, written as the raw little-endian value of each element (the scalar
// layouts that .NET's streams pin in codec_test), and read back into the same packed vector.
TEST(PackedArrays, EveryFixedSizeTypeWritesItsRawBytesAndReadsBack) {
  struct Case {
    const char* name;
    std::shared_ptr<ArrayObject> array;
    const char* body;  // the record after its id and count of 2
  };
  const Case cases[] = {
      {"Boolean", MakePrimitiveArray<bool>({true, false}), "01 01 00"},
      {"Byte", MakePrimitiveArray<uint8_t>({0, 255}), "02 00 FF"},
      {"SByte", MakePrimitiveArray<int8_t>({-1, 127}), "0A FF 7F"},
      {"Int16", MakePrimitiveArray<int16_t>({-2, 0x1234}), "07 FEFF 3412"},
      {"UInt16", MakePrimitiveArray<uint16_t>({65535, 1}), "0E FFFF 0100"},
      {"Int32", MakePrimitiveArray<int32_t>({-2, 0x12345678}), "08 FEFFFFFF 78563412"},
      {"UInt32", MakePrimitiveArray<uint32_t>({4000000000u, 1}), "0F 00286BEE 01000000"},
      {"Int64", MakePrimitiveArray<int64_t>({std::numeric_limits<int64_t>::min(), 1}),
       "09 0000000000000080 0100000000000000"},
      {"UInt64", MakePrimitiveArray<uint64_t>({std::numeric_limits<uint64_t>::max(), 2}),
       "10 FFFFFFFFFFFFFFFF 0200000000000000"},
      {"Single", MakePrimitiveArray<float>({1.5f, -0.0f}), "0B 0000C03F 00000080"},
      {"Double", MakePrimitiveArray<double>({1.0, -2.0}), "06 000000000000F03F 00000000000000C0"},
      {"TimeSpan", MakePrimitiveArray<TimeSpan>({TimeSpan{-5}, TimeSpan{1}}),
       "0C FBFFFFFFFFFFFFFF 0100000000000000"},
      {"DateTime", MakePrimitiveArray<DateTime>({DateTime{630822816000000000, 1}, DateTime{5, 2}}),
       "0D 0040E4470222C148 0500000000000080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream = Hex(kHeader + "0F 01000000 02000000 " + c.body + " 0B");
    EXPECT_EQ(Serialize(c.array), stream);
    const auto back = Deserialize(stream).AsArray();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Packed() && back->Packed()->index() == c.array->Packed()->index());
    EXPECT_TRUE(Equivalent(back, c.array));
  }
}

TEST(PackedArrays, ReaderChecksEachElementAgainstTheBytesLeft) {
  const struct {
    const char* name;
    const char* body;
    const char* message;
  } cases[] = {
      {"FixedSizeShort", "0F 01000000 02000000 08 01000000 0B", "larger than the rest"},
      {"CharCutShort", "0F 01000000 02000000 03 61 E282", "ends in the middle"},
      {"DecimalText", "0F 01000000 01000000 05 03 312E2E 0B", "decimal"},
      {"DecimalLonger", "0F 01000000 01000000 05 09 3132 0B", "longer than the rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Deserialize(Hex(kHeader + c.body));
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.Source(), kSource);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Typed access for packed arrays, Values for the rest, and Element for every array.
TEST(PackedArrays, AccessByTypeAndByElement) {
  auto bytes = MakePrimitiveArray<uint8_t>({7, 8, 9});
  EXPECT_EQ(bytes->ElementType(), TypeSpec::Of(PrimitiveType::Byte));
  EXPECT_EQ(bytes->Lengths(), std::vector<int32_t>{3});
  ASSERT_NE(bytes->If<uint8_t>(), nullptr);
  EXPECT_EQ(bytes->If<int8_t>(), nullptr);
  bytes->Primitives<uint8_t>()[1] = 80;
  EXPECT_EQ(bytes->ElementCount(), 3u);
  EXPECT_EQ(bytes->Element(1).As<uint8_t>(), 80);
  EXPECT_EQ(FailureSource([&] { bytes->Element(3); }), kSource);
  EXPECT_EQ(FailureSource([&] { bytes->Elements(); }), kSource);
  EXPECT_EQ(FailureSource([&] { bytes->Primitives<int32_t>(); }), kSource);

  auto objects = MakeArray(TypeSpec::Simple(BinaryType::Object), {u"s", int32_t{1}});
  EXPECT_FALSE(objects->IsPacked());
  EXPECT_EQ(objects->If<int32_t>(), nullptr);
  EXPECT_EQ(FailureSource([&] { objects->Primitives<int32_t>(); }), kSource);
  EXPECT_EQ(objects->Element(0).As<std::u16string>(), u"s");
  EXPECT_EQ(objects->Elements().size(), 2u);

  // Values given for a primitive element type are packed, and must all be of that type.
  auto fromValues = MakeArray(TypeSpec::Of(PrimitiveType::Int32), {int32_t{1}, int32_t{2}});
  EXPECT_EQ(fromValues->Primitives<int32_t>(), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(Equivalent(fromValues, MakePrimitiveArray<int32_t>({1, 2})));
  EXPECT_EQ(Serialize(fromValues), Serialize(MakePrimitiveArray<int32_t>({1, 2})));
  for (const Value& wrong : {Value(), Value(int64_t{1}), Value(MakePrimitiveArray<int32_t>({}))}) {
    EXPECT_EQ(FailureSource([&] {
                MakeArray(TypeSpec::Of(PrimitiveType::Int32), {1, wrong});
              }),
              kSource);
  }

  // Shaped arrays of a primitive type start packed with zeros.
  ArrayObject days(TypeSpec::Of(PrimitiveType::DateTime), {2, 2}, {1, 1});
  EXPECT_EQ(days.Primitives<DateTime>(), std::vector<DateTime>(4));
  EXPECT_EQ(days.Element(3).As<DateTime>(), DateTime{});
}

// Packed floating-point elements compare bit for bit, as scalar Values do.
TEST(PackedArrays, EquivalenceComparesFloatsBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double otherNan = std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1);
  EXPECT_TRUE(Equivalent(MakePrimitiveArray<double>({nan}), MakePrimitiveArray<double>({nan})));
  EXPECT_FALSE(
      Equivalent(MakePrimitiveArray<double>({nan}), MakePrimitiveArray<double>({otherNan})));
  EXPECT_FALSE(Equivalent(MakePrimitiveArray<float>({0.0f}), MakePrimitiveArray<float>({-0.0f})));
  EXPECT_FALSE(Equivalent(MakePrimitiveArray<int32_t>({1}), MakePrimitiveArray<uint32_t>({1})));
  EXPECT_FALSE(Equivalent(MakePrimitiveArray<int32_t>({1}), MakePrimitiveArray<int32_t>({1, 2})));
}

}  // namespace
}  // namespace QuorvelCSC::nrbf
