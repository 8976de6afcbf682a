/*
 * Answers lookups about boxed primitives from one constant table, giving the class name or member
 * layout for a type and the type for a class name, and tests whether a byte is a primitive type
 * code. Both directions scan the same rows, so a name and its layout cannot drift apart. A type or
 * name without a row gives an empty view, an empty span or nullopt. The views and spans point into
 * static storage, so they stay valid for the whole run.
 */
#include "nrbf/records.h"

#include <array>

namespace QuorvelCSC::nrbf {

// The codes run from 1 to 16 with a hole at 4, so 0, 4 and everything from 17 up give false.
bool IsPrimitiveCode(uint8_t code) noexcept {
  return (code >= 1 && code <= 3) || (code >= 5 && code <= 16);
}

namespace {

struct Boxed {
  PrimitiveType type;
  std::u16string_view className;
  std::span<const KnownMember> members;
};

// Twelve separate one-member layouts, not one layout of twelve. kBoxed picks each by its offset,
// for example kValue + 5 for System.Int32, so reordering or inserting an entry means changing the
// offsets there too.
constexpr KnownMember kValue[] = {
    {u"m_value", PrimitiveType::Boolean}, {u"m_value", PrimitiveType::Byte},
    {u"m_value", PrimitiveType::Char},    {u"m_value", PrimitiveType::Double},
    {u"m_value", PrimitiveType::Int16},   {u"m_value", PrimitiveType::Int32},
    {u"m_value", PrimitiveType::Int64},   {u"m_value", PrimitiveType::SByte},
    {u"m_value", PrimitiveType::Single},  {u"m_value", PrimitiveType::UInt16},
    {u"m_value", PrimitiveType::UInt32},  {u"m_value", PrimitiveType::UInt64},
};
constexpr KnownMember kDecimal[] = {{u"flags", PrimitiveType::Int32},
                                    {u"hi", PrimitiveType::Int32},
                                    {u"lo", PrimitiveType::Int32},
                                    {u"mid", PrimitiveType::Int32}};
constexpr KnownMember kDateTime[] = {{u"ticks", PrimitiveType::Int64},
                                     {u"dateData", PrimitiveType::UInt64}};
constexpr KnownMember kTimeSpan[] = {{u"_ticks", PrimitiveType::Int64}};

constexpr std::array<Boxed, 15> kBoxed = {{
    {PrimitiveType::Boolean, u"System.Boolean", {kValue + 0, 1}},
    {PrimitiveType::Byte, u"System.Byte", {kValue + 1, 1}},
    {PrimitiveType::Char, u"System.Char", {kValue + 2, 1}},
    {PrimitiveType::Double, u"System.Double", {kValue + 3, 1}},
    {PrimitiveType::Int16, u"System.Int16", {kValue + 4, 1}},
    {PrimitiveType::Int32, u"System.Int32", {kValue + 5, 1}},
    {PrimitiveType::Int64, u"System.Int64", {kValue + 6, 1}},
    {PrimitiveType::SByte, u"System.SByte", {kValue + 7, 1}},
    {PrimitiveType::Single, u"System.Single", {kValue + 8, 1}},
    {PrimitiveType::UInt16, u"System.UInt16", {kValue + 9, 1}},
    {PrimitiveType::UInt32, u"System.UInt32", {kValue + 10, 1}},
    {PrimitiveType::UInt64, u"System.UInt64", {kValue + 11, 1}},
    {PrimitiveType::Decimal, u"System.Decimal", kDecimal},
    {PrimitiveType::DateTime, u"System.DateTime", kDateTime},
    {PrimitiveType::TimeSpan, u"System.TimeSpan", kTimeSpan},
}};

const Boxed* Find(PrimitiveType type) noexcept {
  for (const Boxed& b : kBoxed) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

}  // namespace

std::u16string_view BoxedClassName(PrimitiveType type) noexcept {
  const Boxed* b = Find(type);
  return b ? b->className : std::u16string_view();
}

std::span<const KnownMember> BoxedMembers(PrimitiveType type) noexcept {
  const Boxed* b = Find(type);
  return b ? b->members : std::span<const KnownMember>();
}

std::optional<PrimitiveType> BoxedTypeOf(std::u16string_view className) noexcept {
  for (const Boxed& b : kBoxed) {
    // The whole name must match, case included.
    if (b.className == className) return b.type;
  }
  return std::nullopt;
}

}  // namespace QuorvelCSC::nrbf
