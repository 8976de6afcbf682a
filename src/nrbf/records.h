// Wire codes of the MS-NRBF format and the few .NET layouts the codec knows by heart: the core
// library's boxed primitives, which .NET writes as class records at the root of a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel/nrbf.h"

namespace QuorvelCSC::nrbf {

enum class RecordType : uint8_t {
  SerializedStreamHeader = 0,
  ClassWithId = 1,
  SystemClassWithMembers = 2,
  ClassWithMembers = 3,
  SystemClassWithMembersAndTypes = 4,
  ClassWithMembersAndTypes = 5,
  BinaryObjectString = 6,
  BinaryArray = 7,
  MemberPrimitiveTyped = 8,
  MemberReference = 9,
  ObjectNull = 10,
  MessageEnd = 11,
  BinaryLibrary = 12,
  ObjectNullMultiple256 = 13,
  ObjectNullMultiple = 14,
  ArraySinglePrimitive = 15,
  ArraySingleObject = 16,
  ArraySingleString = 17,
  MethodCall = 21,
  MethodReturn = 22,
};

enum class BinaryArrayType : uint8_t {
  Single = 0,
  Jagged = 1,
  Rectangular = 2,
  SingleOffset = 3,
  JaggedOffset = 4,
  RectangularOffset = 5,
};

// The stream header: record type, root id, header id, major version 1, minor version 0.
inline constexpr size_t kHeaderSize = 1 + 4 + 4 + 4 + 4;
inline constexpr int32_t kMajorVersion = 1;
inline constexpr int32_t kMinorVersion = 0;
// .NET's writer puts -1 in the header id.
inline constexpr int32_t kHeaderId = -1;

// Whether `code` is a primitive type of the format (String and Null, which name no value
// layout, are not).
bool IsPrimitiveCode(uint8_t code) noexcept;

// Bytes of one raw value of a fixed-size primitive type; 0 for Char and Decimal, whose size
// varies (at least 1 byte each).
constexpr size_t FixedSize(PrimitiveType type) noexcept {
  switch (type) {
    case PrimitiveType::Boolean:
    case PrimitiveType::Byte:
    case PrimitiveType::SByte:
      return 1;
    case PrimitiveType::Int16:
    case PrimitiveType::UInt16:
      return 2;
    case PrimitiveType::Int32:
    case PrimitiveType::UInt32:
    case PrimitiveType::Single:
      return 4;
    case PrimitiveType::Int64:
    case PrimitiveType::UInt64:
    case PrimitiveType::Double:
    case PrimitiveType::TimeSpan:
    case PrimitiveType::DateTime:
      return 8;
    case PrimitiveType::Char:
    case PrimitiveType::Decimal:
      return 0;
  }
  return 0;
}

// One member of a core-library layout.
struct KnownMember {
  std::u16string_view name;
  PrimitiveType type;
};

// The layout .NET gives a boxed primitive of `type`: "System.Int32" with m_value, "System.DateTime"
// with ticks and dateData, "System.Decimal" with flags, hi, lo and mid, "System.TimeSpan" with
// _ticks.
std::u16string_view BoxedClassName(PrimitiveType type) noexcept;
std::span<const KnownMember> BoxedMembers(PrimitiveType type) noexcept;

// The primitive type whose boxed layout has this class name, if any.
std::optional<PrimitiveType> BoxedTypeOf(std::u16string_view className) noexcept;

// DateTime's 64-bit wire form: 62 bits of ticks, then 2 bits of kind.
inline constexpr uint64_t kTicksMask = (uint64_t{1} << 62) - 1;

}  // namespace QuorvelCSC::nrbf
