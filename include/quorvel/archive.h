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
// Thread safety: an archive is built and read by one thread at a time. Its const members (the
// properties, Buffer(), View(), GetBytes() and copying it) may be called from several threads at
// once, so a finished request can be shared between sessions; they never reallocate the buffer,
// so what View() and Buffer() handed out stays valid across them.
//
// ArchiveView reads an archive in place over bytes the caller keeps (a stored or memory-mapped
// record), with the same readers and the same checks, without copying or owning them.
//
// ABI: unlike Client, whose state is behind a pointer, ArchiveX and ArchiveView keep their
// members in the class, so that the item readers and writers can be inline where a call's speed
// needs it. Their layout (size and members) is therefore part of the ABI: a change to it is a
// new major version of the shared library.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/export.h"
#include "quorvel/text.h"
#include "quorvel/values.h"

namespace QuorvelCSC {

// The object items carry graphs of quorvel/nrbf.h, which a caller of AddObject or GetObjectW
// includes; the rest of the archive does without the codec's declarations.
namespace nrbf {
class Value;
}  // namespace nrbf

// The item types: the tag byte that opens each item on the wire.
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

struct ArchiveAccess;

// The bytes of an archive's buffer as Buffer() hands them out: a read-only span into the
// archive's own storage (no copy), which compares with and converts to a byte vector.
class BufferView : public std::span<const uint8_t> {
 public:
  using std::span<const uint8_t>::span;
  // A view of `bytes`.
  BufferView(std::span<const uint8_t> bytes) noexcept : std::span<const uint8_t>(bytes) {}

  // A copy of the bytes.
  operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }

  // Equal when the bytes are equal, whatever holds them.
  friend bool operator==(const BufferView& a, std::span<const uint8_t> b) noexcept {
    return Equal(a, b);
  }
  friend bool operator==(const BufferView& a, const std::vector<uint8_t>& b) noexcept {
    return Equal(a, b);
  }
  friend bool operator==(const BufferView& a, const BufferView& b) noexcept { return Equal(a, b); }

 private:
  static bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
};

// A typed binary record, built and read item by item (see the top of this header).
class QUORVEL_EXPORT ArchiveX {
 public:
  static constexpr int32_t kHeaderSize = 4 + 4;  // size, count
  // Chosen by measurement (BM_EncodeCapacity in bench/archive_bench.cc): the buffer is never
  // zeroed, so from 1400 to 16384 bytes building the 1 KiB record (1302 bytes) costs the same
  // within noise, while 1000 bytes makes it reallocate once (1.2-1.4x). 4096 holds records of a
  // few kilobytes without growing and keeps an idle archive small.
  static constexpr int32_t kDefaultCapacity = 4096;

  // An empty archive with a capacity of kDefaultCapacity bytes.
  ArchiveX();
  // An empty archive with the given capacity. Fails (ClientError) when bufsize < 8.
  explicit ArchiveX(int32_t bufsize);
  // Reads the archive that begins at `startindex` of `buf`, taking the bytes over without a copy.
  // A version item in first position is consumed. Fails (ClientError) when the 8 header bytes do
  // not lie inside `buf`, when `buf` is longer than 2^31 - 1 bytes, or when the recorded end
  // (start index + stored size) does not fit in 32 bits; the code is InvalidArgument for a
  // negative start index and for the length, MalformedReply for what the bytes say. The stored
  // size and count are otherwise taken as they are; GetBytes checks the size.
  ArchiveX(std::vector<uint8_t> buf, int32_t startindex = 0);

  // A copy holds the same bytes and the same capacity. A moved-from archive is left empty with a
  // capacity of 0: its first writer grows it, and until then View(), GetBytes() and Update()
  // fail (InvalidArgument), as does a Call that would send it.
  ArchiveX(const ArchiveX& other);
  ArchiveX(ArchiveX&& other) noexcept;
  ArchiveX& operator=(const ArchiveX& other);
  ArchiveX& operator=(ArchiveX&& other) noexcept;
  // Frees the storage; the thread keeps one block of the default capacity for its next archive.
  ~ArchiveX();

  // The buffer itself, not a copy: the archive (from StartIndex to Size), possibly preceded by
  // other bytes and followed by spare zero bytes; its length is the capacity. A writer may
  // replace its storage or leave new spare bytes unwritten: call Buffer() again after writing
  // rather than keeping the view or pointers into it.
  BufferView Buffer() const;
  // The archive's end offset in Buffer() as last recorded (by Update or construction).
  int32_t Size() const noexcept { return m_Size; }
  // The item count as last recorded.
  int32_t Count() const noexcept { return m_Count; }
  // The cursor: where the next item is written or read.
  int32_t Position() const noexcept { return m_Pos; }
  // Where the archive's header begins in Buffer().
  int32_t StartIndex() const noexcept { return m_StartIndex; }
  // The version item's value when the archive opens with one, else 0.
  int8_t Version() const noexcept { return m_Version; }

  // Records the cursor as the archive's end and writes size and count into the header.
  void Update();
  // A copy of the archive's bytes, StartIndex to Size. Fails (ClientError) when the recorded end
  // lies beyond the buffer or before the start index.
  std::vector<uint8_t> GetBytes() const;
  // The same bytes in place, without a copy: what a frame carries. Fails as GetBytes does; good
  // until the next writer, SetInt32 or assignment. Unlike Buffer(), it leaves the spare bytes
  // unwritten.
  std::span<const uint8_t> View() const;
  // Moves the cursor back to the first item. A version item in first position is met again.
  void Reset();
  // Overwrites the 5 bytes at `pos` with an XInt32 item holding `val`; cursor, count and size
  // stay. Fails (ClientError) when the 5 bytes do not lie inside the buffer.
  void SetInt32(int32_t pos, int32_t val);

  // Writers append one item at the cursor. A writer that fails changes nothing.

  // Text is copied straight from what the caller holds. nullptr, a null pointer and an empty
  // optional write the no-text item; a pointer is read up to its first NUL code unit.
  void AddString(std::u16string_view val);
  void AddString(const std::u16string& val) { AddString(std::u16string_view(val)); }
  void AddString(const char16_t* val);
  void AddString(std::nullptr_t) { AddNone(XTypes::XString); }
  void AddString(const std::optional<std::u16string>& val) {
    if (val) {
      AddString(std::u16string_view(*val));
    } else {
      AddNone(XTypes::XString);
    }
  }
  // UTF-8 text (std::string, narrow literals), converted to the UTF-16 the wire carries. Text
  // that is not UTF-8 fails (ClientError InvalidArgument, naming the byte) and writes nothing: a
  // U+FFFD in its place would change what the application meant to send. A null pointer writes the
  // no-text item. (Overloads, not a name of their own: nullptr, u"" and "" literals, std::string
  // and std::u16string each pick exactly one of these forms.)
  void AddString(std::string_view val);
  void AddString(const char* val);
  // Any other text (u8"..." literals, std::u8string, a TextView), UTF-8 checked as above. A
  // template only so that the forms above stay the ones chosen wherever they fit.
  template <std::same_as<void> = void>
  void AddString(TextView val) {
    if (val.IsUtf16()) {
      AddString(val.Utf16());
    } else {
      AddString(val.Utf8());
    }
  }
  // The fixed-size writers. Those of one to eight bytes are inline: a record of many small items
  // is written at the cost of one comparison and a few stores each, with no call.
  void AddInt64(int64_t val) { StoreLE(BeginItem(XTypes::XInt64, 1 + 8), uint64_t(val), 8); }
  void AddInt32(int32_t val) { StoreLE(BeginItem(XTypes::XInt32, 1 + 4), uint32_t(val), 4); }
  void AddInt16(int16_t val) { StoreLE(BeginItem(XTypes::XInt16, 1 + 2), uint16_t(val), 2); }
  void AddDateTime(const DateTime& val);
  void AddBool(bool val) { *BeginItem(XTypes::XBool, 1 + 1) = val ? 1 : 0; }
  void AddDouble(double val) {
    uint64_t bits;
    std::memcpy(&bits, &val, sizeof bits);
    StoreLE(BeginItem(XTypes::XDouble, 1 + 8), bits, 8);
  }
  void AddDecimal(const Decimal& val);
  void AddObject(const nrbf::Value& val);
  void AddChar(char16_t val) { StoreLE(BeginItem(XTypes::XChar, 1 + 2), val, 2); }
  void AddByte(uint8_t val) { *BeginItem(XTypes::XByte, 1 + 1) = val; }
  // Bytes likewise: a span is always an array (an empty one gives length 0); nullptr and an empty
  // optional write the no-array item.
  void AddByteArray(std::span<const uint8_t> val);
  void AddByteArray(const std::vector<uint8_t>& val) {
    AddByteArray(std::span<const uint8_t>(val));
  }
  void AddByteArray(std::nullptr_t) { AddNone(XTypes::XByteArray); }
  void AddByteArray(const std::optional<std::vector<uint8_t>>& val);
  // Appends `len` bytes of `val` from `start` on. Fails (ClientError) when they do not lie inside
  // `val`; no array gives the no-array item whatever start and len say.
  void AddByteArray(std::span<const uint8_t> val, int32_t start, int32_t len);
  void AddByteArray(const std::vector<uint8_t>& val, int32_t start, int32_t len) {
    AddByteArray(std::span<const uint8_t>(val), start, len);
  }
  void AddByteArray(std::nullptr_t, int32_t, int32_t) { AddNone(XTypes::XByteArray); }
  void AddByteArray(const std::optional<std::vector<uint8_t>>& val, int32_t start, int32_t len);
  // Sets Version; appends a version item unless val is 0. Call it before any other writer:
  // readers look for the version only in first position.
  void AddVersion(int8_t val);
  void AddGuid(const Guid& val);

  // Readers take the item at the cursor. Another tag raises ClientError "Invalid archive type"
  // with the cursor one byte further on; an item that reaches beyond the buffer, or a string or
  // byte-array length below -1, fails with a ClientError too.
  std::optional<std::u16string> GetString();
  // The same item into `text`, reusing its storage, so a loop over many items allocates only for
  // the longest: true with the text, or false (and `text` empty) for the no-text item. Fails as
  // GetString does, leaving `text` unchanged. (Text cannot be viewed in place: its code units
  // stand at any byte offset, little-endian.)
  bool GetString(std::u16string& text);
  // The text item as UTF-8, into `text` reusing its storage as above. An unpaired surrogate in
  // the item (the server's text need not be well-formed UTF-16) reads as U+FFFD, as
  // Utf16ToUtf8 has it, so the item is consumed and the items after it stay readable; GetString
  // gives the exact code units.
  bool GetString(std::string& text);
  // The same as a new string; no text gives none. (A name of its own: the readers differ only
  // in what they return.)
  std::optional<std::string> GetStringUtf8();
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
  // The byte-array item at the cursor without a copy: a view into Buffer(), nothing for the
  // no-array item. It fails as GetByteArray does. The view stays valid while the archive is
  // unchanged: readers, Reset and the const members leave it alone; a writer, SetInt32, Update,
  // assignment and destruction end it.
  std::optional<std::span<const uint8_t>> GetByteArrayView();
  // The version item at the cursor, consumed; 0 (cursor unmoved) when there is none. Leaves the
  // Version property alone.
  int8_t GetVersion();
  Guid GetGuid();

 private:
  friend struct ArchiveAccess;
  friend struct ArchiveXAccess;
  friend struct ItemReaders;

  // The private members that inline code of this header calls (Grow, AddNone) are part of a
  // shared build's interface; the others only the library calls (QUORVEL_LOCAL).

  struct FreeBytes {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };
  using OwnedBytes = std::unique_ptr<uint8_t[], FreeBytes>;

  // Takes over `size` bytes from malloc (a received payload) without a copy; reads as
  // ArchiveX(buf, 0) does.
  QUORVEL_LOCAL ArchiveX(OwnedBytes bytes, size_t size);
  // Records the storage and reads the header at `startindex`: both constructions over bytes.
  QUORVEL_LOCAL void TakeOver(size_t size, int32_t startindex);

  // Item plumbing. Every item, the object item in archive_object.cc included, is written and
  // read through these, so all items share one growth rule and one set of bounds checks. The
  // readers' code is shared with ArchiveView (ItemReaders, archive/item_readers.h).

  // Consumes a text item's tag and length: its n code units' bytes, or nullptr for no text.
  QUORVEL_LOCAL const uint8_t* TakeText(int32_t& n);
  // Appends the 5-byte no-text or no-array item of `tag`.
  void AddNone(XTypes tag);
  // Appends `tag`, the length and `bytes`: the text and byte-array items.
  QUORVEL_LOCAL void AddCounted(XTypes tag, std::span<const uint8_t> bytes);

  // Makes room for an item of `len` bytes at the cursor: while cursor + len is not below the
  // capacity, doubles the capacity (zero-filled, earlier bytes kept). An item never ends at the
  // capacity, so a spare byte always follows it. Fails, changing nothing, past 2^31 - 1 bytes.
  QUORVEL_LOCAL void CheckBuf(int32_t len);
  // Appends an item of `size` bytes, tag included: makes room, writes `tag` at the cursor, moves
  // the cursor behind the item and counts it. Returns where its size - 1 payload bytes go, to be
  // filled before the next writer. Fails, changing nothing, when size is out of range.
  // Inline, so that a writer's common case is one comparison and its stores.
  uint8_t* BeginItem(XTypes tag, int64_t size) {
    const int64_t end = m_Pos + size;
    if (end >= Capacity()) [[unlikely]]
      Grow(end);
    uint8_t* p = m_Data + m_Pos;
    p[0] = static_cast<uint8_t>(tag);
    m_Pos = static_cast<int32_t>(end);
    // The caller writes the item's bytes next, so they count as written.
    if (static_cast<size_t>(end) > m_Written) m_Written = static_cast<size_t>(end);
    // A count read from hostile bytes may stand at the 32-bit limit already.
    m_Count = static_cast<int32_t>(static_cast<uint32_t>(m_Count) + 1);
    return p + 1;
  }
  // Writes the low `n` bytes of `v` at `p` in little-endian order, as shifts over bytes: the
  // wire's order on any host, folded by compilers into one store.
  static void StoreLE(uint8_t* p, uint64_t v, int n) noexcept {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Appends `tag`, the length field `n` and `bytes`: the text and byte-array items.
  QUORVEL_LOCAL void AppendCounted(XTypes tag, int32_t n, std::span<const uint8_t> bytes);
  // Appends the item `tag`, `head`, `body` (the payload, in wire order) the way BeginItem does,
  // with each byte written once even when the buffer grows. For items with a large body.
  QUORVEL_LOCAL void AppendItem(XTypes tag, std::span<const uint8_t> head,
                                std::span<const uint8_t> body);
  // Consumes the tag byte at the cursor. Another tag raises "Invalid archive type", the cursor
  // behind it; a cursor at the end of the buffer fails without moving.
  QUORVEL_LOCAL void ExpectTag(XTypes tag);
  // Returns the n bytes at the cursor and moves the cursor behind them. Fails without moving when
  // n is negative or the bytes reach beyond the buffer: nothing outside the buffer is read.
  QUORVEL_LOCAL const uint8_t* Take(int64_t n);

  int64_t Capacity() const noexcept { return m_BufSize; }
  // Raises the capacity, as CheckBuf does, until `end` lies below it.
  void Grow(int64_t end);
  QUORVEL_LOCAL int64_t GrownCapacity(int64_t end) const;
  // Makes the first `end` bytes of the buffer readable, writing the spare zeros up to there;
  // false when end passes the capacity. Every byte a non-const member reaches lies inside
  // m_Written afterwards, also when Buffer() has already filled it, so a copy never misses a
  // byte written behind the recorded extent.
  bool Ready(int64_t end) { return end <= static_cast<int64_t>(m_Written) || ReadySlow(end); }
  QUORVEL_LOCAL bool ReadySlow(int64_t end);
  QUORVEL_LOCAL void Reach(int64_t end);
  // Writes the spare zeros from a const member, in place: the first caller writes them while
  // any other waits for it (m_Whole).
  QUORVEL_LOCAL void FillSpare() const;
  // Leaves the archive as a move leaves it: empty, with a capacity of 0.
  QUORVEL_LOCAL void BecomeMovedFrom() noexcept;

  // The storage: m_BufSize bytes at m_Data, from malloc (m_Owned) or the vector given to the
  // constructor (m_Adopted), never value-initialised. Spare bytes that no writer has reached are
  // zero by definition but are written only when something looks at them (Buffer(), a reader,
  // SetInt32): until then only the first m_Written bytes hold anything, so building an archive
  // writes each byte once instead of zeroing it first. Growth reallocates the malloc block, which
  // lets a large one move by remapping its pages rather than by a copy. Invariants:
  // m_Pos <= m_Written <= m_BufSize, except in a moved-from archive, whose capacity is 0.
  OwnedBytes m_Owned;
  std::vector<uint8_t> m_Adopted;
  uint8_t* m_Data = nullptr;
  size_t m_Written = 0;
  // Whether all m_BufSize bytes are written, so const members have nothing to write: not yet,
  // being written by a const member, or whole (archive.cc). Cleared only by non-const members
  // (growth). Buffer() finding it clear fills the spare bytes, behind m_Written, which no other
  // const member reads. A plain word that archive.cc reads and writes atomically only (through
  // std::atomic_ref), so that this header needs neither <atomic> nor a lock of its own.
  mutable uint32_t m_Whole = 0;
  // The capacity: the length of the buffer as Buffer() shows it.
  int32_t m_BufSize = 0;
  int32_t m_Pos = kHeaderSize;
  int32_t m_Size = kHeaderSize;
  int32_t m_Count = 0;
  int32_t m_StartIndex = 0;
  int8_t m_Version = 0;
};

// An archive read in place over bytes that the caller keeps: the readers of ArchiveX, with the
// same item checks and failures, for records that are stored or memory-mapped rather than
// received. It never copies, owns or writes the bytes.
//
// REQUIRES: the bytes outlive the view and do not change while it reads them.
//
// Thread safety: a view is read by one thread at a time (the readers move its cursor); its const
// members may be called from several threads at once. Copying is cheap and shares the bytes.
class QUORVEL_EXPORT ArchiveView {
 public:
  // Reads the archive that begins at `startindex` of `bytes`; fails (ClientError) as
  // ArchiveX(buf, startindex) does. A version item in first position is consumed.
  explicit ArchiveView(std::span<const uint8_t> bytes, int32_t startindex = 0);

  // The bytes the view reads.
  BufferView Buffer() const noexcept { return BufferView(m_Data, static_cast<size_t>(m_BufSize)); }
  // The recorded end offset, as ArchiveX::Size.
  int32_t Size() const noexcept { return m_Size; }
  // The recorded item count.
  int32_t Count() const noexcept { return m_Count; }
  // The cursor: where the next item is read.
  int32_t Position() const noexcept { return m_Pos; }
  // Where the archive's header begins in Buffer().
  int32_t StartIndex() const noexcept { return m_StartIndex; }
  // The version item's value when the archive opens with one, else 0.
  int8_t Version() const noexcept { return m_Version; }

  // The archive's bytes, StartIndex to Size, in place; fails as ArchiveX::View does.
  std::span<const uint8_t> View() const;
  // A copy of View()'s bytes.
  std::vector<uint8_t> GetBytes() const;
  // Moves the cursor back to the first item.
  void Reset() noexcept { m_Pos = m_StartIndex + ArchiveX::kHeaderSize; }

  // The readers of ArchiveX, with the same results and failures.
  std::optional<std::u16string> GetString();
  bool GetString(std::u16string& text);
  bool GetString(std::string& text);
  std::optional<std::string> GetStringUtf8();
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
  // A view into the caller's bytes, valid as long as they are.
  std::optional<std::span<const uint8_t>> GetByteArrayView();
  int8_t GetVersion();
  Guid GetGuid();

 private:
  friend struct ItemReaders;

  // Every byte of the view is readable; nothing beyond it is.
  bool Ready(int64_t end) const noexcept { return end <= m_BufSize; }

  const uint8_t* m_Data = nullptr;
  int32_t m_BufSize = 0;
  int32_t m_Pos = ArchiveX::kHeaderSize;
  int32_t m_Size = ArchiveX::kHeaderSize;
  int32_t m_Count = 0;
  int32_t m_StartIndex = 0;
  int8_t m_Version = 0;
};

}  // namespace QuorvelCSC
