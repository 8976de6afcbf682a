#include "quorvel/archive.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/input_limits.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "quorvel/client_error.h"

namespace QuorvelCSC {
namespace {

constexpr int32_t kNoValue = -1;  // length of the no-text and no-array items
constexpr int32_t kLengthSize = 4;
constexpr int32_t kTagSize = 1;
// Bytes zeroed ahead of the furthest item when a small item needs room.
constexpr int64_t kZeroAhead = 256;

// Failures stay out of line so the readers' and writers' fast paths stay small. Fail is for
// bytes that do not hold what was read (what a reply from the server gets wrong); Misuse for an
// argument of the application's that no archive can take.
[[noreturn, gnu::noinline, gnu::cold]] void Fail(const char* message) {
  throw ClientError(ErrorCode::MalformedReply, std::string_view(message));
}

[[noreturn, gnu::noinline, gnu::cold]] void Misuse(const char* message) {
  throw ClientError(ErrorCode::InvalidArgument, std::string_view(message));
}

constexpr const char* kInvalidType = "Invalid archive type";
constexpr const char* kPastEnd = "Archive item reaches beyond the end of the buffer";
constexpr const char* kTooLarge = "Archive would grow beyond 2^31 - 1 bytes";

uint8_t Tag(XTypes tag) noexcept { return static_cast<uint8_t>(tag); }

int32_t ReadInt32(const uint8_t* p) noexcept { return static_cast<int32_t>(DecodeFixed32(p)); }

std::array<uint8_t, kLengthSize> LengthField(int32_t n) noexcept {
  std::array<uint8_t, kLengthSize> field;
  EncodeFixed32(field.data(), static_cast<uint32_t>(n));
  return field;
}

// The n little-endian code units at p, into dst.
void CopyUnits(char16_t* dst, const uint8_t* p, size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, p, 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = DecodeFixed16(p + 2 * i);
  }
}

// The header needs 8 bytes, and doubling needs a capacity above 0.
int32_t CheckedCapacity(int32_t bufsize) {
  if (bufsize < ArchiveX::kHeaderSize) Misuse("Archive capacity below 8 bytes");
  return bufsize;
}

}  // namespace

ArchiveX::ArchiveX() : ArchiveX(kDefaultCapacity) {}

ArchiveX::ArchiveX(int32_t bufsize) : m_BufSize(CheckedCapacity(bufsize)) {
  m_Buf.reserve(static_cast<size_t>(bufsize));
  m_Buf.resize(kHeaderSize);
  Noted();
  m_Whole.store(m_BufSize == kHeaderSize, std::memory_order_relaxed);
}

ArchiveX::ArchiveX(std::vector<uint8_t> buf, int32_t startindex) : m_Buf(std::move(buf)) {
  if (m_Buf.size() > limits::kMaxArchiveCapacity) Misuse("Archive bytes longer than 2^31 - 1");
  m_BufSize = static_cast<int32_t>(m_Buf.size());
  Noted();
  m_Whole.store(true, std::memory_order_relaxed);
  if (startindex < 0 || startindex > Capacity() - kHeaderSize) {
    Fail("Archive header lies outside the bytes");
  }
  const uint8_t* header = m_Buf.data() + startindex;
  // The recorded end is taken as it is (GetBytes checks it), but it must be an offset.
  const int64_t end = int64_t{startindex} + ReadInt32(header);
  if (end > INT32_MAX) Fail("Archive size out of range");
  m_Size = static_cast<int32_t>(end);
  m_Count = ReadInt32(header + 4);
  m_StartIndex = startindex;
  m_Pos = startindex + kHeaderSize;
  m_Version = GetVersion();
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
  m_Buf.reserve(static_cast<size_t>(m_BufSize));
  m_Buf.assign(other.m_Data, other.m_Data + other.m_Written);
  Noted();
  m_Whole.store(m_Buf.size() == static_cast<size_t>(m_BufSize), std::memory_order_relaxed);
}

ArchiveX::ArchiveX(ArchiveX&& other) noexcept
    : m_Buf(std::move(other.m_Buf)),
      m_BufSize(other.m_BufSize),
      m_Pos(other.m_Pos),
      m_Size(other.m_Size),
      m_Count(other.m_Count),
      m_StartIndex(other.m_StartIndex),
      m_Version(other.m_Version) {
  Noted();
  m_Whole.store(other.m_Whole.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.BecomeMovedFrom();
}

ArchiveX& ArchiveX::operator=(const ArchiveX& other) {
  if (this != &other) *this = ArchiveX(other);
  return *this;
}

ArchiveX& ArchiveX::operator=(ArchiveX&& other) noexcept {
  if (this == &other) return *this;
  m_Buf = std::move(other.m_Buf);
  m_BufSize = other.m_BufSize;
  m_Pos = other.m_Pos;
  m_Size = other.m_Size;
  m_Count = other.m_Count;
  m_StartIndex = other.m_StartIndex;
  m_Version = other.m_Version;
  Noted();
  m_Whole.store(other.m_Whole.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.BecomeMovedFrom();
  return *this;
}

void ArchiveX::BecomeMovedFrom() noexcept {
  std::vector<uint8_t>().swap(m_Buf);
  m_BufSize = 0;
  m_Pos = kHeaderSize;
  m_Size = kHeaderSize;
  m_Count = 0;
  m_StartIndex = 0;
  m_Version = 0;
  Noted();
  m_Whole.store(true, std::memory_order_relaxed);
}

// --- Whole archive ------------------------------------------------------------------------------

void ArchiveX::Update() {
  // Only a moved-from archive lacks the header bytes.
  Reach(int64_t{m_StartIndex} + kHeaderSize);
  m_Size = m_Pos;
  uint8_t* header = m_Buf.data() + m_StartIndex;
  EncodeFixed32(header, static_cast<uint32_t>(m_Pos - m_StartIndex));
  EncodeFixed32(header + 4, static_cast<uint32_t>(m_Count));
}

std::span<const uint8_t> ArchiveX::View() const {
  if (m_Size < m_StartIndex || m_Size > Capacity()) {
    Fail("Archive size lies outside the buffer");
  }
  // Everything up to a recorded end inside the capacity has been written (Update records the
  // cursor, construction takes whole bytes), so this needs neither a fill nor the lock.
  if (static_cast<size_t>(m_Size) > m_Written) FillSpare();
  return std::span<const uint8_t>(m_Data + m_StartIndex,
                                  static_cast<size_t>(m_Size - m_StartIndex));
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
  uint8_t* p = m_Buf.data() + pos;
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
  // Moves only the bytes written so far; the new spare bytes are zero until something reads them.
  m_Buf.reserve(static_cast<size_t>(capacity));
  m_BufSize = static_cast<int32_t>(capacity);
  Noted();
  m_Whole.store(false, std::memory_order_relaxed);
}

void ArchiveX::ReachSlow(int64_t end) {
  if (end > static_cast<int64_t>(m_Buf.size())) {
    if (end > Capacity()) Fail(kPastEnd);
    m_Buf.resize(static_cast<size_t>(end));
  }
  Noted();
}

void ArchiveX::FillSpare() const {
  // Another const member may be filling them at the same time; the storage is reserved already,
  // so nothing that was handed out moves.
  std::lock_guard<std::mutex> lock(m_SpareLock);
  if (m_Whole.load(std::memory_order_relaxed)) return;
  m_Buf.resize(static_cast<size_t>(m_BufSize));
  m_Whole.store(true, std::memory_order_release);
}

void ArchiveX::CheckBuf(int32_t len) {
  const int64_t end = int64_t{m_Pos} + len;
  if (end >= Capacity()) Grow(end);
}

uint8_t* ArchiveX::BeginItem(XTypes tag, int64_t size) {
  const int64_t end = m_Pos + size;
  if (end >= Capacity()) Grow(end);
  // Within the reserved room, so no reallocation. Zeroing a little ahead spares the small items
  // that follow a call each; a large item (AppendItem) cuts the zeros off again.
  if (end > static_cast<int64_t>(m_Written)) {
    if (end > static_cast<int64_t>(m_Buf.size())) {
      m_Buf.resize(static_cast<size_t>(std::min<int64_t>(end + kZeroAhead, Capacity())));
    }
    Noted();
  }
  uint8_t* p = m_Buf.data() + m_Pos;
  p[0] = Tag(tag);
  m_Pos = static_cast<int32_t>(end);
  // A count read from hostile bytes may stand at the 32-bit limit already.
  m_Count = static_cast<int32_t>(static_cast<uint32_t>(m_Count) + 1);
  return p + kTagSize;
}

void ArchiveX::AppendItem(XTypes tag, std::span<const uint8_t> head,
                          std::span<const uint8_t> body) {
  const int64_t size = kTagSize + static_cast<int64_t>(head.size() + body.size());
  const int64_t end = m_Pos + size;
  if (end >= Capacity()) Grow(end);
  if (end <= static_cast<int64_t>(m_Buf.size())) {
    uint8_t* p = m_Buf.data() + m_Pos;
    p[0] = Tag(tag);
    std::copy(head.begin(), head.end(), p + kTagSize);
    std::copy(body.begin(), body.end(), p + kTagSize + head.size());
  } else {
    // Appended, so each byte is written once: the item covers every written byte behind the
    // cursor, and none survives that it does not overwrite.
    m_Buf.resize(static_cast<size_t>(m_Pos));
    m_Buf.push_back(Tag(tag));
    m_Buf.insert(m_Buf.end(), head.begin(), head.end());
    m_Buf.insert(m_Buf.end(), body.begin(), body.end());
  }
  Noted();
  m_Pos = static_cast<int32_t>(end);
  m_Count = static_cast<int32_t>(static_cast<uint32_t>(m_Count) + 1);
}

void ArchiveX::ExpectTag(XTypes tag) {
  Reach(int64_t{m_Pos} + kTagSize);
  const auto found = static_cast<int8_t>(m_Buf[static_cast<size_t>(m_Pos)]);
  ++m_Pos;
  if (found != static_cast<int8_t>(tag)) Fail(kInvalidType);
}

const uint8_t* ArchiveX::Take(int64_t n) {
  if (n < 0) Fail(kPastEnd);
  Reach(m_Pos + n);
  const uint8_t* p = m_Buf.data() + m_Pos;
  m_Pos = static_cast<int32_t>(m_Pos + n);
  return p;
}

// --- Writers ------------------------------------------------------------------------------------

void ArchiveX::AddNone(XTypes tag) { AppendItem(tag, LengthField(kNoValue), {}); }

void ArchiveX::AddCounted(XTypes tag, std::span<const uint8_t> bytes) {
  // The length must fit its field; anything near that fails in the growth, before a byte moves.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) Misuse(kTooLarge);
  AppendItem(tag, LengthField(static_cast<int32_t>(bytes.size())), bytes);
}

void ArchiveX::AddString(std::u16string_view val) {
  // Likewise the count of code units; a text of 2^30 units or more fails in the growth.
  if (val.size() > static_cast<size_t>(INT32_MAX)) Misuse(kTooLarge);
  const auto n = static_cast<int32_t>(val.size());
  if constexpr (std::endian::native == std::endian::little) {
    // The code units already stand in wire order: one block copy.
    AppendItem(XTypes::XString, LengthField(n),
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

void ArchiveX::AddString(const std::optional<std::u16string>& val) {
  if (val) {
    AddString(std::u16string_view(*val));
  } else {
    AddNone(XTypes::XString);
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
  if (units > static_cast<size_t>(INT32_MAX)) Fail(kTooLarge);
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

void ArchiveX::AddInt64(int64_t val) {
  EncodeFixed64(BeginItem(XTypes::XInt64, kTagSize + 8), static_cast<uint64_t>(val));
}

void ArchiveX::AddInt32(int32_t val) {
  EncodeFixed32(BeginItem(XTypes::XInt32, kTagSize + 4), static_cast<uint32_t>(val));
}

void ArchiveX::AddInt16(int16_t val) {
  EncodeFixed16(BeginItem(XTypes::XInt16, kTagSize + 2), static_cast<uint16_t>(val));
}

void ArchiveX::AddDateTime(const DateTime& val) {
  val.ToBytes(std::span<uint8_t, DateTime::kSize>(
      BeginItem(XTypes::XDateTime, kTagSize + DateTime::kSize), DateTime::kSize));
}

void ArchiveX::AddBool(bool val) { *BeginItem(XTypes::XBool, kTagSize + 1) = val ? 1 : 0; }

void ArchiveX::AddDouble(double val) {
  EncodeDouble(BeginItem(XTypes::XDouble, kTagSize + 8), val);
}

void ArchiveX::AddDecimal(const Decimal& val) {
  val.ToBytes(std::span<uint8_t, Decimal::kSize>(
      BeginItem(XTypes::XDecimal, kTagSize + Decimal::kSize), Decimal::kSize));
}

void ArchiveX::AddChar(char16_t val) { EncodeFixed16(BeginItem(XTypes::XChar, kTagSize + 2), val); }

void ArchiveX::AddByte(uint8_t val) { *BeginItem(XTypes::XByte, kTagSize + 1) = val; }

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

const uint8_t* ArchiveX::TakeText(int32_t& n) {
  ExpectTag(XTypes::XString);
  n = ReadInt32(Take(kLengthSize));
  if (n == kNoValue) return nullptr;
  if (n < kNoValue) Fail("Invalid archive string length");
  return Take(2 * int64_t{n});
}

std::optional<std::u16string> ArchiveX::GetString() {
  int32_t n = 0;
  const uint8_t* p = TakeText(n);
  if (p == nullptr) return std::nullopt;
  // Sized up front: one allocation of exactly the text's length.
  std::u16string text(static_cast<size_t>(n), u'\0');
  CopyUnits(text.data(), p, text.size());
  return text;
}

bool ArchiveX::GetString(std::u16string& text) {
  int32_t n = 0;
  const uint8_t* p = TakeText(n);
  if (p == nullptr) {
    text.clear();
    return false;
  }
  text.resize(static_cast<size_t>(n));
  CopyUnits(text.data(), p, text.size());
  return true;
}

bool ArchiveX::GetString(std::string& text) {
  int32_t n = 0;
  const uint8_t* p = TakeText(n);
  if (p == nullptr) {
    text.clear();
    return false;
  }
  // Straight from the item's bytes into the caller's storage, sized for the longest result (3
  // bytes a code unit) and cut to what was written: one pass, and no allocation once the
  // storage has held a text as long.
  const auto at = [p](size_t k) -> char32_t { return DecodeFixed16(p + 2 * k); };
  const auto count = static_cast<size_t>(n);
  text.resize(3 * count);
  char* const begin = text.data();
  char* out = begin;
  size_t units = 0;
  for (size_t i = 0; i < count; i += units) {
    out = utf8::Encode(utf8::NextCodePoint(at, count, i, units), out);
  }
  text.resize(static_cast<size_t>(out - begin));
  return true;
}

std::optional<std::string> ArchiveX::GetStringUtf8() {
  std::string text;
  if (!GetString(text)) return std::nullopt;
  return text;
}

int64_t ArchiveX::GetInt64() {
  ExpectTag(XTypes::XInt64);
  return static_cast<int64_t>(DecodeFixed64(Take(8)));
}

int32_t ArchiveX::GetInt32() {
  ExpectTag(XTypes::XInt32);
  return ReadInt32(Take(4));
}

int16_t ArchiveX::GetInt16() {
  ExpectTag(XTypes::XInt16);
  return static_cast<int16_t>(DecodeFixed16(Take(2)));
}

DateTime ArchiveX::GetDateTime() {
  ExpectTag(XTypes::XDateTime);
  return DateTime::FromBytes(
      std::span<const uint8_t, DateTime::kSize>(Take(DateTime::kSize), DateTime::kSize));
}

bool ArchiveX::GetBool() {
  ExpectTag(XTypes::XBool);
  return *Take(1) != 0;
}

double ArchiveX::GetDouble() {
  ExpectTag(XTypes::XDouble);
  return DecodeDouble(Take(8));
}

Decimal ArchiveX::GetDecimal() {
  ExpectTag(XTypes::XDecimal);
  return Decimal::FromBytes(
      std::span<const uint8_t, Decimal::kSize>(Take(Decimal::kSize), Decimal::kSize));
}

char16_t ArchiveX::GetChar() {
  ExpectTag(XTypes::XChar);
  return DecodeFixed16(Take(2));
}

uint8_t ArchiveX::GetByte() {
  ExpectTag(XTypes::XByte);
  return *Take(1);
}

std::optional<std::span<const uint8_t>> ArchiveX::GetByteArrayView() {
  ExpectTag(XTypes::XByteArray);
  const int32_t n = ReadInt32(Take(kLengthSize));
  if (n == kNoValue) return std::nullopt;
  if (n < kNoValue) Fail("Invalid archive byte array length");
  return std::span<const uint8_t>(Take(n), static_cast<size_t>(n));
}

std::optional<std::vector<uint8_t>> ArchiveX::GetByteArray() {
  const std::optional<std::span<const uint8_t>> bytes = GetByteArrayView();
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

int8_t ArchiveX::GetVersion() {
  if (m_Pos >= Capacity()) return 0;
  Reach(int64_t{m_Pos} + kTagSize);
  if (m_Buf[static_cast<size_t>(m_Pos)] != Tag(XTypes::XVersion)) return 0;
  // A version tag in the last byte is a cut-off item, not the absence of one.
  Reach(int64_t{m_Pos} + 2);
  const auto version = static_cast<int8_t>(m_Buf[static_cast<size_t>(m_Pos) + 1]);
  m_Pos += 2;
  return version;
}

Guid ArchiveX::GetGuid() {
  ExpectTag(XTypes::XGuid);
  return Guid::FromBytes(std::span<const uint8_t, Guid::kSize>(Take(Guid::kSize), Guid::kSize));
}

}  // namespace QuorvelCSC
