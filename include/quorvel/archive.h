// ArchiveX: the typed binary record that is the payload of every frame. A sender appends typed
// items, records the header with Update() and sends the bytes; a receiver builds an archive over
// the received bytes and reads the items back in order, each with the reader of its type.
//
// Layout: a header of size (4 bytes, header included) and item count (4 bytes), then the items,
// each a tag byte and its payload, little-endian, without gaps. Readers and writers share one
// cursor. An archive over received bytes is untrusted input: every reader checks that its item
// lies inside the buffer and fails with a ClientError otherwise, leaving the archive usable
// (Reset still works).
//
// Thread safety: an archive holds no lock and is used by one thread at a time, const members
// included (Buffer() and the readers may write the buffer's spare zero bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/export.h"
#include "quorvel/nrbf.h"
#include "quorvel/values.h"

namespace QuorvelCSC {

enum class XTypes : int8_t {
  XString = 0,
  XInt64 = 1,
  XInt32 = 2,
  XInt16 = 3,
  XDateTime = 4,
  XBool = 5,
  XDouble = 6,
  XDecimal = 7,
  XObject = 8,
  XChar = 9,
  XByte = 10,
  XByteArray = 11,
  XVersion = 12,
  XGuid = 13,
};

class QUORVEL_EXPORT ArchiveX {
 public:
  static constexpr int32_t kHeaderSize = 4 + 4;  // size, count
  static constexpr int32_t kDefaultCapacity = 1000;

  // An empty archive with a capacity of 1000 bytes.
  ArchiveX();
  // An empty archive with the given capacity. Fails (ClientError) when bufsize < 8.
  explicit ArchiveX(int32_t bufsize);
  // Reads the archive that begins at `startindex` of `buf`, taking the bytes over without a copy.
  // A version item in first position is consumed. Fails (ClientError) when the 8 header bytes do
  // not lie inside `buf`, when `buf` is longer than 2^31 - 1 bytes, or when the recorded end
  // (start index + stored size) does not fit in 32 bits. The stored size and count are otherwise
  // taken as they are; GetBytes checks the size.
  ArchiveX(std::vector<uint8_t> buf, int32_t startindex = 0);

  // The buffer itself: the archive (from StartIndex to Size), possibly preceded by other bytes
  // and followed by spare zero bytes; its length is the capacity. A writer may replace its
  // storage or leave new spare bytes unwritten: call Buffer() again after writing rather than
  // keeping the reference or pointers into it.
  const std::vector<uint8_t>& Buffer() const {
    Reach(m_BufSize);
    return m_Buf;
  }
  // The archive's end offset in Buffer() as last recorded (by Update or construction).
  int32_t Size() const noexcept { return m_Size; }
  int32_t Count() const noexcept { return m_Count; }
  // The cursor: where the next item is written or read.
  int32_t Position() const noexcept { return m_Pos; }
  int32_t StartIndex() const noexcept { return m_StartIndex; }
  int8_t Version() const noexcept { return m_Version; }

  // Records the cursor as the archive's end and writes size and count into the header.
  void Update();
  // A copy of the archive's bytes, StartIndex to Size. Fails (ClientError) when the recorded end
  // lies beyond the buffer or before the start index.
  std::vector<uint8_t> GetBytes() const;
  // The same bytes in place, without a copy: what a frame carries. Fails as GetBytes does; good
  // until the next writer. Unlike Buffer(), it leaves the spare bytes unwritten.
  std::span<const uint8_t> View() const;
  // Moves the cursor back to the first item. A version item in first position is met again.
  void Reset();
  // Overwrites the 5 bytes at `pos` with an XInt32 item holding `val`; cursor, count and size
  // stay. Fails (ClientError) when the 5 bytes do not lie inside the buffer.
  void SetInt32(int32_t pos, int32_t val);

  // Writers append one item at the cursor. A writer that fails changes nothing.
  void AddString(const std::optional<std::u16string>& val);
  void AddInt64(int64_t val);
  void AddInt32(int32_t val);
  void AddInt16(int16_t val);
  void AddDateTime(const DateTime& val);
  void AddBool(bool val);
  void AddDouble(double val);
  void AddDecimal(const Decimal& val);
  void AddObject(const nrbf::Value& val);
  void AddChar(char16_t val);
  void AddByte(uint8_t val);
  void AddByteArray(const std::optional<std::vector<uint8_t>>& val);
  // Appends `len` bytes of `val` from `start` on. Fails (ClientError) when they do not lie inside
  // `val`; no array gives the no-array item whatever start and len say.
  void AddByteArray(const std::optional<std::vector<uint8_t>>& val, int32_t start, int32_t len);
  // Sets Version; appends a version item unless val is 0. Call it before any other writer:
  // readers look for the version only in first position.
  void AddVersion(int8_t val);
  void AddGuid(const Guid& val);

  // Readers take the item at the cursor. Another tag raises ClientError "Invalid archive type"
  // with the cursor one byte further on; an item that reaches beyond the buffer, or a string or
  // byte-array length below -1, fails with a ClientError too.
  std::optional<std::u16string> GetString();
  int64_t GetInt64();
  int32_t GetInt32();
  int16_t GetInt16();
  DateTime GetDateTime();
  bool GetBool();
  double GetDouble();
  Decimal GetDecimal();
  nrbf::Value GetObjectW();
  char16_t GetChar();
  uint8_t GetByte();
  std::optional<std::vector<uint8_t>> GetByteArray();
  // The version item at the cursor, consumed; 0 (cursor unmoved) when there is none. Leaves the
  // Version property alone.
  int8_t GetVersion();
  Guid GetGuid();

 private:
  // Item plumbing. Every item, the object item in archive_object.cc included, is written and
  // read through these, so all items share one growth rule and one set of bounds checks.

  // Makes room for an item of `len` bytes at the cursor: while cursor + len is not below the
  // capacity, doubles the capacity (zero-filled, earlier bytes kept). An item never ends at the
  // capacity, so a spare byte always follows it. Fails, changing nothing, past 2^31 - 1 bytes.
  void CheckBuf(int32_t len);
  // Appends an item of `size` bytes, tag included: makes room, writes `tag` at the cursor, moves
  // the cursor behind the item and counts it. Returns where its size - 1 payload bytes go, to be
  // filled before the next writer. Fails, changing nothing, when size is out of range.
  uint8_t* BeginItem(XTypes tag, int64_t size);
  // Appends the item `tag`, `head`, `body` (the payload, in wire order) the way BeginItem does,
  // with each byte written once even when the buffer grows. For items with a large body.
  void AppendItem(XTypes tag, std::span<const uint8_t> head, std::span<const uint8_t> body);
  // Consumes the tag byte at the cursor. Another tag raises "Invalid archive type", the cursor
  // behind it; a cursor at the end of the buffer fails without moving.
  void ExpectTag(XTypes tag);
  // Returns the n bytes at the cursor and moves the cursor behind them. Fails without moving when
  // n is negative or the bytes reach beyond the buffer: nothing outside the buffer is read.
  const uint8_t* Take(int64_t n);

  int64_t Capacity() const noexcept { return m_BufSize; }
  // Raises the capacity, as CheckBuf does, until `end` lies below it.
  void Grow(int64_t end);
  int64_t GrownCapacity(int64_t end) const;
  // Makes the first `end` bytes of the buffer readable, failing when end passes the capacity.
  void Reach(int64_t end) const {
    if (end > static_cast<int64_t>(m_Buf.size())) ReachSlow(end);
  }
  void ReachSlow(int64_t end) const;

  // The buffer. Spare bytes that no writer has reached yet are zero by definition but are
  // written only when something looks at them (Buffer(), a reader, SetInt32): until then
  // m_Buf holds just the bytes up to the furthest item, with room reserved for the capacity, so
  // building an archive writes each byte once instead of zeroing it first. Invariant:
  // m_Pos <= m_Buf.size() <= m_BufSize, except in a moved-from archive, which keeps its numbers
  // with an empty m_Buf and stays memory-safe all the same.
  mutable std::vector<uint8_t> m_Buf;
  // The capacity: the length of the buffer as Buffer() shows it.
  int32_t m_BufSize = 0;
  int32_t m_Pos = kHeaderSize;
  int32_t m_Size = kHeaderSize;
  int32_t m_Count = 0;
  int32_t m_StartIndex = 0;
  int8_t m_Version = 0;
};

}  // namespace QuorvelCSC
