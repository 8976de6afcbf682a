// The object item: tag 8, the stream's length n, 4 reserved bytes (written as zero, never
// read), then the n bytes of an MS-NRBF stream.

#include <array>
#include <span>

#include "archive/item_readers.h"
#include "base/little_endian.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

namespace QuorvelCSC {
namespace {
constexpr size_t kLengthSize = 4;
constexpr size_t kReservedSize = 4;
}  // namespace

void ArchiveX::AddObject(const nrbf::Value& val) {
  // Serialized first: a value the codec refuses leaves the archive as it was.
  const std::vector<uint8_t> stream = nrbf::Serialize(val);
  if (stream.size() > static_cast<size_t>(INT32_MAX)) {
    throw ClientError(ErrorCode::InvalidArgument,
                      std::string_view("Serialized object longer than 2^31 - 1 bytes"));
  }
  std::array<uint8_t, kLengthSize + kReservedSize> head{};
  EncodeFixed32(head.data(), static_cast<uint32_t>(stream.size()));
  AppendItem(XTypes::XObject, head, stream);
}

template <class A>
nrbf::Value ItemReaders::GetObject(A& a) {
  ExpectTag(a, XTypes::XObject);
  const auto n = static_cast<int32_t>(DecodeFixed32(Take(a, kLengthSize + kReservedSize)));
  if (n < 0) {
    throw ClientError(ErrorCode::MalformedReply,
                      std::string_view("Object item length is negative"));
  }
  // Take fails without moving when the bytes reach beyond the buffer, which leaves the cursor
  // behind the reserved bytes.
  const uint8_t* bytes = Take(a, n);
  // The cursor is behind the item before decoding, so a stream the codec refuses still lets the
  // next item be read; the codec's failure reaches the caller as it is.
  return nrbf::Deserialize(std::span<const uint8_t>(bytes, static_cast<size_t>(n)));
}

nrbf::Value ArchiveX::GetObjectW() { return ItemReaders::GetObject(*this); }
nrbf::Value ArchiveView::GetObjectW() { return ItemReaders::GetObject(*this); }

}  // namespace QuorvelCSC
