#include "quorvel/archive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "archive/item_readers.h"
#include "base/input_limits.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "quorvel/client_error.h"

namespace QuorvelCSC {

namespace archive_detail {

// Failures stay out of line so the readers' and writers' fast paths stay small. Fail is for
// bytes that do not hold what was read (what a reply from the server gets wrong); Misuse for an
// argument of the application's that no archive can take.
void Fail(const char* message) {
  throw ClientError(ErrorCode::MalformedReply, std::string_view(message));
}

void Misuse(const char* message) {
  throw ClientError(ErrorCode::InvalidArgument, std::string_view(message));
}

void CopyUnits(char16_t* dst, const uint8_t* p, size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, p, 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = DecodeFixed16(p + 2 * i);
  }
}

}  // namespace archive_detail

namespace {

using namespace archive_detail;

constexpr const char* kTooLarge = "Archive would grow beyond 2^31 - 1 bytes";
constexpr const char* kMovedFrom = "The archive was moved from: it holds no bytes until written";

std::array<uint8_t, kLengthSize> LengthField(int32_t n) noexcept {
  std::array<uint8_t, kLengthSize> field;
  EncodeFixed32(field.data(), static_cast<uint32_t>(n));
  return field;
}

// The storage of the last default-capacity archive this thread let go of, kept for its next
// one: building a request, sending it and dropping it is the common loop, and it then costs no
// allocation at all. One block of kDefaultCapacity bytes a thread, freed when the thread ends.
// A block that held a secret never gets here: the request that carries one is sized for it
// (never the default) and wiped before it goes.
struct SpareBlock {
  uint8_t* block = nullptr;
  ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock t_SpareBlock;

// The states of ArchiveX::m_Whole, which is only ever reached through std::atomic_ref.
// Non-const members run alone (the archive's thread-safety rule), so they read and set it
// relaxed; the const members that fill the spare bytes hand them over with acquire and release.
constexpr uint32_t kPartial = 0;  // the bytes behind m_Written are not written yet
constexpr uint32_t kFilling = 1;  // a const member is writing them
constexpr uint32_t kWhole = 2;    // all m_BufSize bytes are written

bool IsWhole(uint32_t& state) noexcept {
  return std::atomic_ref<uint32_t>(state).load(std::memory_order_relaxed) == kWhole;
}

void SetWhole(uint32_t& state, bool whole) noexcept {
  std::atomic_ref<uint32_t>(state).store(whole ? kWhole : kPartial, std::memory_order_relaxed);
}

// The header needs 8 bytes, and doubling needs a capacity above 0.
int32_t CheckedCapacity(int32_t bufsize) {
  if (bufsize < ArchiveX::kHeaderSize) Misuse("Archive capacity below 8 bytes");
  return bufsize;
}

}  // namespace

ArchiveX::ArchiveX() : ArchiveX(kDefaultCapacity) {}

ArchiveX::ArchiveX(int32_t bufsize) : m_BufSize(CheckedCapacity(bufsize)) {
  uint8_t* block =
      bufsize == kDefaultCapacity ? std::exchange(t_SpareBlock.block, nullptr) : nullptr;
  if (block == nullptr) block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bufsize)));
  m_Owned.reset(block);
  if (!m_Owned) throw std::bad_alloc();
  // Only the header is written; the rest of the capacity waits for the writers.
  m_Data = m_Owned.get();
  std::memset(m_Data, 0, kHeaderSize);
  m_Written = kHeaderSize;
  SetWhole(m_Whole, m_BufSize == kHeaderSize);
}

ArchiveX::~ArchiveX() {
  // Any block of exactly the default capacity will do for the next default archive: its bytes
  // are never read before a writer or the spare-zero fill has written them.
  if (m_Owned && m_BufSize == kDefaultCapacity && t_SpareBlock.block == nullptr) {
    t_SpareBlock.block = m_Owned.release();
  }
}

ArchiveX::ArchiveX(std::vector<uint8_t> buf, int32_t startindex) : m_Adopted(std::move(buf)) {
  m_Data = m_Adopted.data();
  TakeOver(m_Adopted.size(), startindex);
}

ArchiveX::ArchiveX(OwnedBytes bytes, size_t size) : m_Owned(std::move(bytes)) {
  m_Data = m_Owned.get();
  TakeOver(size, 0);
}

void ArchiveX::TakeOver(size_t size, int32_t startindex) {
  if (size > limits::kMaxArchiveCapacity) Misuse("Archive bytes longer than 2^31 - 1");
  m_BufSize = static_cast<int32_t>(size);
  m_Written = size;
  SetWhole(m_Whole, true);
  ItemReaders::ReadHeader(*this, startindex);
}

ArchiveX::ArchiveX(const ArchiveX& other)
    : m_BufSize(other.m_BufSize),
      m_Pos(other.m_Pos),
      m_Size(other.m_Size),
      m_Count(other.m_Count),
      m_StartIndex(other.m_StartIndex),
      m_Version(other.m_Version) {
  // Storage for the whole capacity, so this copy's spare bytes can later be written in place.
  // Only the bytes written so far are copied: those no const member of other ever touches, while
  // another thread may be filling other's spare bytes behind them.
  if (m_BufSize > 0) {
    m_Owned.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_BufSize))));
    if (!m_Owned) throw std::bad_alloc();
    m_Data = m_Owned.get();
    if (other.m_Written > 0) std::memcpy(m_Data, other.m_Data, other.m_Written);
  }
  m_Written = other.m_Written;
  SetWhole(m_Whole, m_Written == static_cast<size_t>(m_BufSize));
}

ArchiveX::ArchiveX(ArchiveX&& other) noexcept
    : m_Owned(std::move(other.m_Owned)),
      m_Adopted(std::move(other.m_Adopted)),
      m_Data(other.m_Data),
      m_Written(other.m_Written),
      m_BufSize(other.m_BufSize),
      m_Pos(other.m_Pos),
      m_Size(other.m_Size),
      m_Count(other.m_Count),
      m_StartIndex(other.m_StartIndex),
      m_Version(other.m_Version) {
  SetWhole(m_Whole, IsWhole(other.m_Whole));
  other.BecomeMovedFrom();
}

ArchiveX& ArchiveX::operator=(const ArchiveX& other) {
  if (this != &other) *this = ArchiveX(other);
  return *this;
}

ArchiveX& ArchiveX::operator=(ArchiveX&& other) noexcept {
  if (this == &other) return *this;
  m_Owned = std::move(other.m_Owned);
  m_Adopted = std::move(other.m_Adopted);
  m_Data = other.m_Data;
  m_Written = other.m_Written;
  m_BufSize = other.m_BufSize;
  m_Pos = other.m_Pos;
  m_Size = other.m_Size;
  m_Count = other.m_Count;
  m_StartIndex = other.m_StartIndex;
  m_Version = other.m_Version;
  SetWhole(m_Whole, IsWhole(other.m_Whole));
  other.BecomeMovedFrom();
  return *this;
}

void ArchiveX::BecomeMovedFrom() noexcept {
  m_Owned.reset();
  std::vector<uint8_t>().swap(m_Adopted);
  m_Data = nullptr;
  m_Written = 0;
  m_BufSize = 0;
  m_Pos = kHeaderSize;
  m_Size = kHeaderSize;
  m_Count = 0;
  m_StartIndex = 0;
  m_Version = 0;
  SetWhole(m_Whole, true);
}

// --- Whole archive ------------------------------------------------------------------------------

void ArchiveX::Update() {
  // Only a moved-from archive lacks the header bytes: using it is the caller's mistake.
  if (m_BufSize == 0) Misuse(kMovedFrom);
  Reach(int64_t{m_StartIndex} + kHeaderSize);
  m_Size = m_Pos;
  uint8_t* header = m_Data + m_StartIndex;
  EncodeFixed32(header, static_cast<uint32_t>(m_Pos - m_StartIndex));
  EncodeFixed32(header + 4, static_cast<uint32_t>(m_Count));
}

std::span<const uint8_t> ArchiveX::View() const {
  if (m_BufSize == 0) Misuse(kMovedFrom);
  const std::span<const uint8_t> bytes = ItemReaders::Extent(*this);
  // Everything up to a recorded end inside the capacity has been written (Update records the
  // cursor, construction takes whole bytes), so this needs neither a fill nor the lock.
  if (static_cast<size_t>(m_Size) > m_Written) FillSpare();
  return bytes;
}

std::vector<uint8_t> ArchiveX::GetBytes() const {
  const std::span<const uint8_t> bytes = View();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void ArchiveX::Reset() { m_Pos = m_StartIndex + kHeaderSize; }

void ArchiveX::SetInt32(int32_t pos, int32_t val) {
  constexpr int32_t kItemSize = kTagSize + 4;
  if (pos < 0 || pos > Capacity() - kItemSize) Misuse("Archive position outside the buffer");
  Reach(int64_t{pos} + kItemSize);
  uint8_t* p = m_Data + pos;
  p[0] = Tag(XTypes::XInt32);
  EncodeFixed32(p + 1, static_cast<uint32_t>(val));
}

// --- Item plumbing ------------------------------------------------------------------------------

int64_t ArchiveX::GrownCapacity(int64_t end) const {
  // A moved-from archive has a capacity of 0, which doubling would never raise.
  int64_t capacity = std::max<int64_t>(Capacity(), kHeaderSize);
  while (end >= capacity) {
    if (capacity >= limits::kMaxArchiveCapacity) Misuse(kTooLarge);
    // The last step stops at the 32-bit limit.
    capacity = std::min<int64_t>(capacity * 2, limits::kMaxArchiveCapacity);
  }
  return capacity;
}

void ArchiveX::Grow(int64_t end) {
  const int64_t capacity = GrownCapacity(end);
  // Spare bytes that Buffer() has zeroed are written bytes like any other from here on.
  if (IsWhole(m_Whole)) m_Written = static_cast<size_t>(m_BufSize);
  if (m_Adopted.empty()) {
    // realloc keeps the bytes and may move a large block by remapping its pages; the new spare
    // bytes are left unwritten until something reads them.
    void* p = std::realloc(m_Owned.get(), static_cast<size_t>(capacity));
    if (p == nullptr) throw std::bad_alloc();
    (void)m_Owned.release();
    m_Owned.reset(static_cast<uint8_t*>(p));
  } else {
    // The vector given at construction cannot grow without zeroing: move to a block of our own.
    OwnedBytes block(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity))));
    if (!block) throw std::bad_alloc();
    std::memcpy(block.get(), m_Data, m_Written);
    m_Owned = std::move(block);
    std::vector<uint8_t>().swap(m_Adopted);
  }
  m_Data = m_Owned.get();
  m_BufSize = static_cast<int32_t>(capacity);
  SetWhole(m_Whole, false);
  // Only a moved-from archive has a cursor beyond its written bytes: its header reads as zero.
  if (m_Written < static_cast<size_t>(m_Pos)) {
    std::memset(m_Data + m_Written, 0, static_cast<size_t>(m_Pos) - m_Written);
    m_Written = static_cast<size_t>(m_Pos);
  }
}

// Out of line, so the readers' fast paths stay small.
[[gnu::noinline]] bool ArchiveX::ReadySlow(int64_t end) {
  if (end > Capacity()) return false;
  if (IsWhole(m_Whole)) {
    m_Written = static_cast<size_t>(m_BufSize);  // Buffer() zeroed the spare bytes already
  } else if (static_cast<size_t>(end) > m_Written) {
    std::memset(m_Data + m_Written, 0, static_cast<size_t>(end) - m_Written);
    m_Written = static_cast<size_t>(end);
  }
  return true;
}

void ArchiveX::Reach(int64_t end) {
  if (!Ready(end)) Fail(kPastEnd);
}

BufferView ArchiveX::Buffer() const {
  if (std::atomic_ref<uint32_t>(m_Whole).load(std::memory_order_acquire) != kWhole) FillSpare();
  return BufferView(m_Data, static_cast<size_t>(m_BufSize));
}

void ArchiveX::FillSpare() const {
  // Other const members may come here at the same time: the first writes the bytes, the others
  // wait until it has. The bytes lie behind m_Written, which no other const member reads, and
  // the storage stays where it is. A word of the archive's own rather than a lock table shared
  // by all archives, which would tie unrelated archives together.
  std::atomic_ref<uint32_t> state(m_Whole);
  uint32_t seen = state.load(std::memory_order_acquire);
  while (seen != kWhole) {
    if (seen == kFilling) {
      state.wait(kFilling, std::memory_order_acquire);
      seen = state.load(std::memory_order_acquire);
    } else if (state.compare_exchange_weak(seen, kFilling, std::memory_order_acquire)) {
      std::memset(m_Data + m_Written, 0, static_cast<size_t>(m_BufSize) - m_Written);
      state.store(kWhole, std::memory_order_release);
      state.notify_all();
      return;
    }
  }
}

void ArchiveX::CheckBuf(int32_t len) {
  const int64_t end = int64_t{m_Pos} + len;
  if (end >= Capacity()) Grow(end);
}

void ArchiveX::AppendItem(XTypes tag, std::span<const uint8_t> head,
                          std::span<const uint8_t> body) {
  const int64_t size = kTagSize + static_cast<int64_t>(head.size() + body.size());
  const int64_t end = m_Pos + size;
  const uint8_t* from = body.data();
  if (end >= Capacity()) {
    // The body may be a view of this very archive, which growth moves.
    const std::less<const uint8_t*> before;
    const bool own = m_Data != nullptr && !before(from, m_Data) && before(from, m_Data + m_BufSize);
    const size_t offset = own ? static_cast<size_t>(from - m_Data) : 0;
    Grow(end);
    if (own) from = m_Data + offset;
  }
  uint8_t* p = m_Data + m_Pos;
  p[0] = Tag(tag);
  if (!head.empty()) std::memcpy(p + kTagSize, head.data(), head.size());
  // memmove: a view of this archive may overlap where the item goes.
  if (!body.empty()) std::memmove(p + kTagSize + head.size(), from, body.size());
  m_Pos = static_cast<int32_t>(end);
  if (static_cast<size_t>(end) > m_Written) m_Written = static_cast<size_t>(end);
  m_Count = static_cast<int32_t>(static_cast<uint32_t>(m_Count) + 1);
}

void ArchiveX::ExpectTag(XTypes tag) { ItemReaders::ExpectTag(*this, tag); }

const uint8_t* ArchiveX::Take(int64_t n) { return ItemReaders::Take(*this, n); }

// --- Writers ------------------------------------------------------------------------------------

void ArchiveX::AddNone(XTypes tag) {
  EncodeFixed32(BeginItem(tag, kTagSize + kLengthSize), static_cast<uint32_t>(kNoValue));
}

void ArchiveX::AddCounted(XTypes tag, std::span<const uint8_t> bytes) {
  // The length must fit its field; anything near that fails in the growth, before a byte moves.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) Misuse(kTooLarge);
  AppendCounted(tag, static_cast<int32_t>(bytes.size()), bytes);
}

void ArchiveX::AppendCounted(XTypes tag, int32_t n, std::span<const uint8_t> bytes) {
  const int64_t size = kTagSize + kLengthSize + static_cast<int64_t>(bytes.size());
  if (m_Pos + size >= Capacity()) {
    // Growth may move the bytes, which may be a view of this archive: AppendItem sees to that.
    AppendItem(tag, LengthField(n), bytes);
    return;
  }
  uint8_t* p = BeginItem(tag, size);
  EncodeFixed32(p, static_cast<uint32_t>(n));
  // memmove: a view of this archive read after a Reset may overlap where the item goes.
  if (!bytes.empty()) std::memmove(p + kLengthSize, bytes.data(), bytes.size());
}

void ArchiveX::AddString(std::u16string_view val) {
  // Likewise the count of code units; a text of 2^30 units or more fails in the growth.
  if (val.size() > static_cast<size_t>(INT32_MAX)) Misuse(kTooLarge);
  const auto n = static_cast<int32_t>(val.size());
  if constexpr (std::endian::native == std::endian::little) {
    // The code units already stand in wire order: one block copy.
    AppendCounted(XTypes::XString, n,
                  std::span(reinterpret_cast<const uint8_t*>(val.data()), 2 * val.size()));
  } else {
    uint8_t* p = BeginItem(XTypes::XString, kTagSize + kLengthSize + 2 * int64_t{n});
    EncodeFixed32(p, static_cast<uint32_t>(n));
    p += kLengthSize;
    for (char16_t unit : val) {
      EncodeFixed16(p, unit);
      p += 2;
    }
  }
}

void ArchiveX::AddString(const char16_t* val) {
  if (val == nullptr) {
    AddNone(XTypes::XString);
  } else {
    AddString(std::u16string_view(val));
  }
}

void ArchiveX::AddString(std::string_view val) {
  // Checked and counted before anything is written, so bad text leaves the archive as it was.
  size_t units = 0;
  char32_t cp = 0;
  for (size_t i = 0; i < val.size();) {
    const size_t len = utf8::Decode(val, i, cp);
    if (len == 0) utf8::FailInvalid(i);
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  if (units > static_cast<size_t>(INT32_MAX)) Misuse(kTooLarge);
  uint8_t* p = BeginItem(XTypes::XString, kTagSize + kLengthSize + 2 * static_cast<int64_t>(units));
  EncodeFixed32(p, static_cast<uint32_t>(units));
  p += kLengthSize;
  for (size_t i = 0; i < val.size();) {
    i += utf8::Decode(val, i, cp);
    if (cp >= 0x10000) {
      EncodeFixed16(p, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      EncodeFixed16(p + 2, static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      p += 4;
    } else {
      EncodeFixed16(p, static_cast<uint16_t>(cp));
      p += 2;
    }
  }
}

void ArchiveX::AddString(const char* val) {
  if (val == nullptr) {
    AddNone(XTypes::XString);
  } else {
    AddString(std::string_view(val));
  }
}

void ArchiveX::AddDateTime(const DateTime& val) {
  val.ToBytes(std::span<uint8_t, DateTime::kSize>(
      BeginItem(XTypes::XDateTime, kTagSize + DateTime::kSize), DateTime::kSize));
}

void ArchiveX::AddDecimal(const Decimal& val) {
  val.ToBytes(std::span<uint8_t, Decimal::kSize>(
      BeginItem(XTypes::XDecimal, kTagSize + Decimal::kSize), Decimal::kSize));
}

void ArchiveX::AddByteArray(std::span<const uint8_t> val) { AddCounted(XTypes::XByteArray, val); }

void ArchiveX::AddByteArray(const std::optional<std::vector<uint8_t>>& val) {
  if (val) {
    AddByteArray(std::span<const uint8_t>(*val));
  } else {
    AddNone(XTypes::XByteArray);
  }
}

void ArchiveX::AddByteArray(std::span<const uint8_t> val, int32_t start, int32_t len) {
  if (start < 0 || len < 0 || int64_t{start} + len > static_cast<int64_t>(val.size())) {
    Misuse("Byte range lies outside the array");
  }
  AddCounted(XTypes::XByteArray, val.subspan(static_cast<size_t>(start), static_cast<size_t>(len)));
}

void ArchiveX::AddByteArray(const std::optional<std::vector<uint8_t>>& val, int32_t start,
                            int32_t len) {
  if (val) {
    AddByteArray(std::span<const uint8_t>(*val), start, len);
  } else {
    AddNone(XTypes::XByteArray);
  }
}

void ArchiveX::AddVersion(int8_t val) {
  m_Version = val;
  if (val != 0) *BeginItem(XTypes::XVersion, kTagSize + 1) = static_cast<uint8_t>(val);
}

void ArchiveX::AddGuid(const Guid& val) {
  val.ToBytes(std::span<uint8_t, Guid::kSize>(BeginItem(XTypes::XGuid, kTagSize + Guid::kSize),
                                              Guid::kSize));
}

// --- Readers ------------------------------------------------------------------------------------
//
// ArchiveX and ArchiveView share every reader through ItemReaders (archive/item_readers.h).

const uint8_t* ArchiveX::TakeText(int32_t& n) { return ItemReaders::TakeText(*this, n); }

bool ArchiveX::GetString(std::string& text) { return ItemReaders::GetStringUtf8Into(*this, text); }

std::optional<std::string> ArchiveX::GetStringUtf8() {
  std::string text;
  if (!GetString(text)) return std::nullopt;
  return text;
}

std::optional<std::u16string> ArchiveX::GetString() { return ItemReaders::GetString(*this); }
bool ArchiveX::GetString(std::u16string& text) { return ItemReaders::GetStringInto(*this, text); }
int64_t ArchiveX::GetInt64() {
  return static_cast<int64_t>(DecodeFixed64(ItemReaders::Fixed(*this, XTypes::XInt64, 8)));
}
int32_t ArchiveX::GetInt32() { return ReadInt32(ItemReaders::Fixed(*this, XTypes::XInt32, 4)); }
int16_t ArchiveX::GetInt16() {
  return static_cast<int16_t>(DecodeFixed16(ItemReaders::Fixed(*this, XTypes::XInt16, 2)));
}
DateTime ArchiveX::GetDateTime() {
  return DateTime::FromBytes(std::span<const uint8_t, DateTime::kSize>(
      ItemReaders::Fixed(*this, XTypes::XDateTime, DateTime::kSize), DateTime::kSize));
}
bool ArchiveX::GetBool() { return *ItemReaders::Fixed(*this, XTypes::XBool, 1) != 0; }
double ArchiveX::GetDouble() { return DecodeDouble(ItemReaders::Fixed(*this, XTypes::XDouble, 8)); }
Decimal ArchiveX::GetDecimal() {
  return Decimal::FromBytes(std::span<const uint8_t, Decimal::kSize>(
      ItemReaders::Fixed(*this, XTypes::XDecimal, Decimal::kSize), Decimal::kSize));
}
char16_t ArchiveX::GetChar() { return DecodeFixed16(ItemReaders::Fixed(*this, XTypes::XChar, 2)); }
uint8_t ArchiveX::GetByte() { return *ItemReaders::Fixed(*this, XTypes::XByte, 1); }
std::optional<std::span<const uint8_t>> ArchiveX::GetByteArrayView() {
  return ItemReaders::GetByteArrayView(*this);
}
std::optional<std::vector<uint8_t>> ArchiveX::GetByteArray() {
  return ItemReaders::GetByteArray(*this);
}
int8_t ArchiveX::GetVersion() { return ItemReaders::GetVersion(*this); }
Guid ArchiveX::GetGuid() {
  return Guid::FromBytes(std::span<const uint8_t, Guid::kSize>(
      ItemReaders::Fixed(*this, XTypes::XGuid, Guid::kSize), Guid::kSize));
}

// --- ArchiveView --------------------------------------------------------------------------------

ArchiveView::ArchiveView(std::span<const uint8_t> bytes, int32_t startindex)
    : m_Data(bytes.data()) {
  if (bytes.size() > limits::kMaxArchiveCapacity) Misuse("Archive bytes longer than 2^31 - 1");
  m_BufSize = static_cast<int32_t>(bytes.size());
  ItemReaders::ReadHeader(*this, startindex);
}

std::span<const uint8_t> ArchiveView::View() const { return ItemReaders::Extent(*this); }

std::vector<uint8_t> ArchiveView::GetBytes() const {
  const std::span<const uint8_t> bytes = View();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::u16string> ArchiveView::GetString() { return ItemReaders::GetString(*this); }
bool ArchiveView::GetString(std::string& text) {
  return ItemReaders::GetStringUtf8Into(*this, text);
}
std::optional<std::string> ArchiveView::GetStringUtf8() {
  std::string text;
  if (!GetString(text)) return std::nullopt;
  return text;
}
bool ArchiveView::GetString(std::u16string& text) {
  return ItemReaders::GetStringInto(*this, text);
}
int64_t ArchiveView::GetInt64() {
  return static_cast<int64_t>(DecodeFixed64(ItemReaders::Fixed(*this, XTypes::XInt64, 8)));
}
int32_t ArchiveView::GetInt32() { return ReadInt32(ItemReaders::Fixed(*this, XTypes::XInt32, 4)); }
int16_t ArchiveView::GetInt16() {
  return static_cast<int16_t>(DecodeFixed16(ItemReaders::Fixed(*this, XTypes::XInt16, 2)));
}
DateTime ArchiveView::GetDateTime() {
  return DateTime::FromBytes(std::span<const uint8_t, DateTime::kSize>(
      ItemReaders::Fixed(*this, XTypes::XDateTime, DateTime::kSize), DateTime::kSize));
}
bool ArchiveView::GetBool() { return *ItemReaders::Fixed(*this, XTypes::XBool, 1) != 0; }
double ArchiveView::GetDouble() {
  return DecodeDouble(ItemReaders::Fixed(*this, XTypes::XDouble, 8));
}
Decimal ArchiveView::GetDecimal() {
  return Decimal::FromBytes(std::span<const uint8_t, Decimal::kSize>(
      ItemReaders::Fixed(*this, XTypes::XDecimal, Decimal::kSize), Decimal::kSize));
}
char16_t ArchiveView::GetChar() {
  return DecodeFixed16(ItemReaders::Fixed(*this, XTypes::XChar, 2));
}
uint8_t ArchiveView::GetByte() { return *ItemReaders::Fixed(*this, XTypes::XByte, 1); }
std::optional<std::span<const uint8_t>> ArchiveView::GetByteArrayView() {
  return ItemReaders::GetByteArrayView(*this);
}
std::optional<std::vector<uint8_t>> ArchiveView::GetByteArray() {
  return ItemReaders::GetByteArray(*this);
}
int8_t ArchiveView::GetVersion() { return ItemReaders::GetVersion(*this); }
Guid ArchiveView::GetGuid() {
  return Guid::FromBytes(std::span<const uint8_t, Guid::kSize>(
      ItemReaders::Fixed(*this, XTypes::XGuid, Guid::kSize), Guid::kSize));
}

}  // namespace QuorvelCSC
