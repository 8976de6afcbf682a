// ArchiveX: the typed binary record that is the payload of every frame. A sender appends typed
// items, records the header with Update() and sends the bytes; a receiver builds an archive over
// the received bytes and reads the items back in order, each with the reader of its type.
//
// Thread safety: an archive holds no lock and is used by one thread at a time.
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
  // An empty archive with a capacity of 1000 bytes.
  ArchiveX();
  // An empty archive with the given capacity. REQUIRES: bufsize >= 8.
  explicit ArchiveX(int32_t bufsize);
  // Reads the archive that begins at `startindex` of `buf`, taking the bytes over without a copy.
  ArchiveX(std::vector<uint8_t> buf, int32_t startindex = 0);

  const std::vector<uint8_t>& Buffer() const noexcept { return m_Buf; }
  int32_t Size() const noexcept { return m_Size; }
  int32_t Count() const noexcept { return m_Count; }
  int32_t Position() const noexcept { return m_Pos; }
  int32_t StartIndex() const noexcept { return m_StartIndex; }
  int8_t Version() const noexcept { return m_Version; }

  void Update();
  std::vector<uint8_t> GetBytes() const;
  void Reset();
  void SetInt32(int32_t pos, int32_t val);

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
  void AddByteArray(const std::optional<std::vector<uint8_t>>& val, int32_t start, int32_t len);
  void AddVersion(int8_t val);
  void AddGuid(const Guid& val);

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
  int8_t GetVersion();
  Guid GetGuid();

 private:
  void CheckBuf(int32_t len);

  std::vector<uint8_t> m_Buf;
  int32_t m_BufSize = 0;
  int32_t m_Pos = 0;
  int32_t m_Size = 0;
  int32_t m_Count = 0;
  int32_t m_StartIndex = 0;
  int8_t m_Version = 0;
};

}  // namespace QuorvelCSC
