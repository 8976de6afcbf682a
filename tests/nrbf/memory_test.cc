// What a decoded graph costs in memory, against the bytes of its stream. Every byte this binary
// allocates while a stream is read is counted (support/allocation_counter.h replaces the global
// operator new), freed or not, so the figure bounds the peak as well as what the graph keeps.
// The streams are the cheapest ways found to ask for memory: each repeats one record that costs
// little on the wire and much in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "nrbf/render.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "support/allocation_counter.h"
#include "support/hex.h"

namespace QuorvelCSC::nrbf {
namespace {

using quorvel_test::Hex;

// Bytes allocated per stream byte, at most, by any stream; kSlack covers the fixed cost of one
// read (the reader's maps and the root), whatever the stream's size.
constexpr size_t kBytesPerStreamByte = 64;
constexpr size_t kSlack = 4096;

const std::string kHeader = "00 01000000 FFFFFFFF 01000000 00000000 ";

std::string Le32(uint32_t v) {
  uint8_t b[4];
  EncodeFixed32(b, v);
  char text[12];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X ", b[0], b[1], b[2], b[3]);
  return text;
}

// A stream: `head`, then `n` copies of `each(i)`, then `tail` and the end record.
template <class F>
std::vector<uint8_t> Repeat(const std::string& head, size_t n, F each, const std::string& tail) {
  std::string text = kHeader + head;
  for (size_t i = 0; i < n; ++i) text += each(i);
  return Hex(text + tail + " 0B");
}

// An object[] (id 1) of n elements, each written by each(i).
template <class F>
std::vector<uint8_t> ObjectArray(size_t n, F each) {
  return Repeat("10 01000000 " + Le32(static_cast<uint32_t>(n)), n, each, "");
}

struct Read {
  size_t allocated;
  bool accepted;
};

Read Measure(const std::vector<uint8_t>& stream) {
  quorvel_test::g_AllocatedBytes = 0;
  bool accepted = true;
  try {
    const Value v = Deserialize(stream);
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Source(), kSource) << e.what();
    accepted = false;
  }
  return {quorvel_test::g_AllocatedBytes.load(), accepted};
}

// The stream of the object item that asks for 2^20 nulls in 32 bytes: an object[] of 2^20
// elements and one null-run record of 2^20.
const std::string kMillionNulls = kHeader + "10 01000000 00001000 0E 00001000 0B";

TEST(GraphMemory, NullRunsCostNothingPerElement) {
  const std::vector<uint8_t> stream = Hex(kMillionNulls);
  ASSERT_EQ(stream.size(), 32u);
  quorvel_test::g_AllocatedBytes = 0;
  const Value v = Deserialize(stream);
  EXPECT_LE(quorvel_test::g_AllocatedBytes.load(), kSlack);
  const auto a = v.AsArray();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ElementCount(), size_t{1} << 20);
  EXPECT_TRUE(a->Element((size_t{1} << 20) - 1).IsNull());
  // Written back, it is the same 32 bytes.
  EXPECT_EQ(Serialize(v), stream);
  // Shown as one entry, not a million.
  EXPECT_EQ(RenderText(v), "Object[1048576]{null*1048576}");
  EXPECT_EQ(
      RenderJson(v),
      "{\"array\": \"Object\", \"lengths\": [1048576], \"elements\": [{\"nulls\": 1048576}]}");

  // The largest array the format can hold, all nulls, and an array that is nulls but for one
  // element in the middle.
  const auto huge = Hex(kHeader + "10 01000000 FFFFFF7F 0E FFFFFF7F 0B");
  quorvel_test::g_AllocatedBytes = 0;
  const Value h = Deserialize(huge);
  EXPECT_LE(quorvel_test::g_AllocatedBytes.load(), kSlack);
  EXPECT_EQ(h.AsArray()->ElementCount(), size_t{INT32_MAX});
  EXPECT_EQ(Serialize(h), huge);
  const auto holed = Hex(kHeader + "10 01000000 00010008 0E 00000008 08 08 07000000 0D FF 0B");
  const Value o = Deserialize(holed);
  EXPECT_EQ(o.AsArray()->Element(size_t{1} << 27).As<int32_t>(), 7);
  EXPECT_TRUE(o.AsArray()->Element((size_t{1} << 27) + 1).IsNull());
  EXPECT_EQ(Serialize(o), holed);
}

// A shaped array starts as one run of nulls, whatever its length. Elements written into the run
// split it; the array reads, iterates and writes exactly as the same elements held one Value
// each.
TEST(GraphMemory, ShapedArraysStartAsOneRunOfNulls) {
  quorvel_test::g_AllocatedBytes = 0;
  {
    ArrayObject grid(TypeSpec::Simple(BinaryType::Object), {1024, 1024}, {});
    EXPECT_TRUE(grid.Element(1024 * 1024 - 1).IsNull());
  }
  EXPECT_LE(quorvel_test::g_AllocatedBytes.load(), kSlack);

  const std::vector<std::vector<size_t>> fills = {
      {}, {0}, {9}, {4}, {0, 9, 4}, {5, 4, 6}, {3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (const auto& fill : fills) {
    SCOPED_TRACE(::testing::PrintToString(fill));
    auto runs = std::make_shared<ArrayObject>(TypeSpec::Simple(BinaryType::Object),
                                              std::vector<int32_t>{10}, std::vector<int32_t>{});
    std::vector<Value> dense(10);
    for (size_t i : fill) {
      runs->Elements()[i] = static_cast<int32_t>(i + 1);
      dense[i] = static_cast<int32_t>(i + 1);
    }
    const auto reference = MakeArray(TypeSpec::Simple(BinaryType::Object), dense);
    const auto& list = runs->Elements();
    ASSERT_EQ(list.size(), 10u);
    size_t i = 0;
    for (const Value& v : list) {
      EXPECT_EQ(v.IsNull(), dense[i].IsNull()) << i;
      if (!v.IsNull()) {
        EXPECT_EQ(v.As<int32_t>(), dense[i].As<int32_t>()) << i;
      }
      EXPECT_EQ(runs->Element(i).IsNull(), dense[i].IsNull()) << i;
      ++i;
    }
    EXPECT_EQ(i, 10u);
    EXPECT_EQ(Serialize(runs), Serialize(reference));
    EXPECT_TRUE(Equivalent(runs, reference));
    EXPECT_TRUE(Equivalent(Deserialize(Serialize(reference)), reference));
  }
  const ArrayObject three(TypeSpec::Simple(BinaryType::Object), {3}, {});
  EXPECT_THROW(three.Elements()[3], ClientError);
}

// Ten items of that stream in one 418-byte reply: each item is read on its own, so each must be
// cheap, not merely the first.
TEST(GraphMemory, TenNullRunItemsInOneArchive) {
  const std::vector<uint8_t> stream = Hex(kMillionNulls);
  std::vector<uint8_t> bytes = Hex("A2010000 0A000000");
  for (int i = 0; i < 10; ++i) {
    const auto item = Hex("08 20000000 00000000");
    bytes.insert(bytes.end(), item.begin(), item.end());
    bytes.insert(bytes.end(), stream.begin(), stream.end());
  }
  ASSERT_EQ(bytes.size(), 418u);
  ArchiveX reply(bytes);
  std::vector<Value> kept;
  kept.reserve(10);
  quorvel_test::g_AllocatedBytes = 0;
  for (int i = 0; i < 10; ++i) kept.push_back(reply.GetObjectW());
  EXPECT_LE(quorvel_test::g_AllocatedBytes.load(), kBytesPerStreamByte * bytes.size() + kSlack);
  for (const Value& v : kept) EXPECT_EQ(v.AsArray()->ElementCount(), size_t{1} << 20);
}

// The cheapest records for each kind of cost, repeated until the stream is about 1 MiB.
TEST(GraphMemory, EveryStreamStaysWithinTheBound) {
  constexpr size_t n = 100000;
  // One class with n members, and an instance of it.
  auto classOf = [](const std::string& type, const std::string& info, const std::string& value,
                    size_t members) {
    std::string names, types, infos, values;
    for (size_t i = 0; i < members; ++i) {
      names += "00 ";
      types += type;
      infos += info;
      values += value;
    }
    return "04 01000000 01 43 " + Le32(static_cast<uint32_t>(members)) + names + types + infos +
           values;
  };
  // Records nested in the first member or element of the one before, each of which may reserve
  // room for what its count announces; the innermost is complete, then the stream stops. The 60
  // levels must not each reserve against the same bytes.
  std::string chain = classOf("02 ", "", "", n);
  for (uint32_t i = 0; i < 60; ++i) chain += "01 " + Le32(i + 2) + "01000000 ";
  for (size_t i = 0; i < n; ++i) chain += "0A ";
  std::string arrays;
  for (uint32_t i = 0; i < 60; ++i) arrays += "10 " + Le32(i + 1) + "E8030000 ";
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
  };
  const Case cases[] = {
      {"NestedInstances", Hex(kHeader + chain)},
      {"NestedArrays", Hex(kHeader + arrays)},
      {"Nulls", ObjectArray(n, [](size_t) { return "0A "; })},
      {"ShortNullRuns", ObjectArray(2 * n, [](size_t i) { return i % 2 ? "" : "0D 02 "; })},
      {"NullsBetweenValues",
       ObjectArray(2 * n, [](size_t i) { return i % 2 ? "08 01 01 " : "0A "; })},
      {"Booleans", ObjectArray(n, [](size_t) { return "08 01 01 "; })},
      {"EmptyStrings",
       ObjectArray(n, [](size_t i) { return "06 " + Le32(static_cast<uint32_t>(i + 2)) + "00 "; })},
      {"References", Repeat(
                         "10 01000000 " + Le32(n + 1) + "06 02000000 01 41 ", n,
                         [](size_t) { return "09 02000000 "; }, "")},
      {"EmptyArrays",
       ObjectArray(
           n, [](size_t i) { return "10 " + Le32(static_cast<uint32_t>(i + 2)) + "00000000 "; })},
      {"EmptyIntArrays", ObjectArray(n,
                                     [](size_t i) {
                                       return "0F " + Le32(static_cast<uint32_t>(i + 2)) +
                                              "00000000 08 ";
                                     })},
      {"EmptyClasses", ObjectArray(n,
                                   [](size_t i) {
                                     return "04 " + Le32(static_cast<uint32_t>(i + 2)) +
                                            "00 00000000 ";
                                   })},
      {"Instances",
       Repeat(
           "10 01000000 " + Le32(n + 1) + "04 02000000 01 43 00000000 ", n,
           [](size_t i) { return "01 " + Le32(static_cast<uint32_t>(i + 3)) + "02000000 "; }, "")},
      {"LongClassNameInstances",
       Repeat(
           "10 01000000 " + Le32(n / 10 + 1) + "04 02000000 " + "FFFF03" +
               std::string(2 * 0xFFFF, '4') + " 00000000 ",
           n / 10,
           [](size_t i) { return "01 " + Le32(static_cast<uint32_t>(i + 3)) + "02000000 "; }, "")},
      {"ObjectMembers", Hex(kHeader + classOf("02 ", "", "0A ", n) + " 0B")},
      {"BooleanMembers", Hex(kHeader + classOf("00 ", "01 ", "01 ", n) + " 0B")},
      {"Libraries",
       Repeat(
           "", n, [](size_t i) { return "0C " + Le32(static_cast<uint32_t>(i + 2)) + "01 41 "; },
           "06 01000000 00")},
      {"Decimals", Repeat(
                       "0F 01000000 " + Le32(n) + "05 ", n, [](size_t) { return "01 30 "; }, "")},
      {"Chars", Repeat(
                    "0F 01000000 " + Le32(n) + "03 ", n, [](size_t) { return "41 "; }, "")},
      {"DecimalsClaimed",
       Repeat(
           "0F 01000000 " + Le32(n) + "05 ", n / 2, [](size_t) { return "01 30 "; }, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = Measure(c.stream);
    const double ratio = static_cast<double>(r.allocated) / static_cast<double>(c.stream.size());
    std::printf("%-24s %9zu bytes  %s  %.1f per byte\n", c.name, c.stream.size(),
                r.accepted ? "read   " : "refused", ratio);
    EXPECT_LE(r.allocated, kBytesPerStreamByte * c.stream.size() + kSlack);
  }
}

}  // namespace
}  // namespace QuorvelCSC::nrbf
