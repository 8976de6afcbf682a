// The archive's object item: tag 8, the stream length n, 4 zero bytes, the n bytes of the
// stream; and how its failures leave the cursor.

#include <gtest/gtest.h>

#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

namespace QuorvelCSC {
namespace {

TEST(ObjectItem, IsNinePlusStreamBytesWithFourZeroBytes) {
  const nrbf::Value value = u"hi";
  const std::vector<uint8_t> stream = nrbf::Serialize(value);
  ASSERT_EQ(stream.size(), 17u + 8u + 1u);  // header, string record, end

  ArchiveX a;
  a.AddInt32(7);
  a.AddObject(value);
  a.AddByte(9);
  a.Update();
  const std::vector<uint8_t> bytes = a.GetBytes();
  ASSERT_EQ(bytes.size(), 8u + 5u + 9u + stream.size() + 2u);
  const std::vector<uint8_t> head(bytes.begin() + 13, bytes.begin() + 22);
  EXPECT_EQ(head, (std::vector<uint8_t>{8, 26, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), bytes.begin() + 22));

  ArchiveX r(bytes);
  EXPECT_EQ(r.GetInt32(), 7);
  EXPECT_EQ(r.GetObjectW().As<std::u16string>(), u"hi");
  EXPECT_EQ(r.GetByte(), 9);
  EXPECT_EQ(r.Count(), 3);
}

TEST(ObjectItem, GraphsSurviveTheArchive) {
  auto node = nrbf::MakeClass(u"N.Node", u"Lib");
  node->Add(u"Self", nrbf::Value::Weak(node)).Add(u"When", nrbf::DateTime{5, 1});
  auto root = nrbf::MakeArray(nrbf::TypeSpec::Simple(nrbf::BinaryType::Object), {node, node});
  ArchiveX a;
  a.AddObject(root);
  a.Update();
  ArchiveX r(a.GetBytes());
  EXPECT_TRUE(nrbf::Equivalent(r.GetObjectW(), root));
}

TEST(ObjectItem, EncodeFailureLeavesTheArchiveUnchanged) {
  ArchiveX a;
  a.AddInt32(1);
  const std::vector<uint8_t> before = a.Buffer();
  try {
    a.AddObject(nrbf::Value());
    FAIL() << "a null object was accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Source(), nrbf::kSource);
  }
  EXPECT_EQ(a.Position(), 13);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(a.Buffer(), before);
}

// Reads `item` as the only item of an archive with GetObjectW: the cursor afterwards, and the
// failure's source if it failed.
struct Read {
  int32_t position;
  std::u16string source;  // empty when it succeeded
};

Read GetObjectFrom(std::vector<uint8_t> item) {
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 1, 0, 0, 0};
  bytes.insert(bytes.end(), item.begin(), item.end());
  bytes[0] = static_cast<uint8_t>(bytes.size());
  ArchiveX r(bytes);
  try {
    r.GetObjectW();
    return {r.Position(), {}};
  } catch (const ClientError& e) {
    return {r.Position(), e.Source()};
  }
}

TEST(ObjectItem, ReadFailuresLeaveTheCursorWhereCallersExpect) {
  // Negative length, and a length beyond the buffer: behind the reserved bytes (8 + 9).
  EXPECT_EQ(GetObjectFrom({8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).position, 17);
  EXPECT_EQ(GetObjectFrom({8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).source, kLibrarySource);
  EXPECT_EQ(GetObjectFrom({8, 50, 0, 0, 0, 0, 0, 0, 0, 1, 2}).position, 17);
  // A stream the codec refuses: its own failure, and the cursor behind the whole item, so the
  // next item can be read.
  const Read bad = GetObjectFrom({8, 3, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0});
  EXPECT_EQ(bad.source, nrbf::kSource);
  EXPECT_EQ(bad.position, 20);

  std::vector<uint8_t> item = {8, 3, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 2, 42, 0, 0, 0};
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 2, 0, 0, 0};
  bytes.insert(bytes.end(), item.begin(), item.end());
  bytes[0] = static_cast<uint8_t>(bytes.size());
  ArchiveX r(bytes);
  EXPECT_THROW(r.GetObjectW(), ClientError);
  EXPECT_EQ(r.GetInt32(), 42);
}

}  // namespace
}  // namespace QuorvelCSC
