// Object graphs in the .NET binary remoting format (MS-NRBF), the payload of an archive's object
// items, and the codec that writes and reads them.
//
// A graph is a Value: null, a primitive of the format, a string, or a shared pointer to a class
// instance (ClassObject) or an array (ArrayObject). Pointer identity is object identity: a
// ClassObject reached along two paths is one shared object, written once and read back as one
// object. A cycle must hold at least one of its edges weakly (Value::Weak), or its objects are
// never freed; graphs that Deserialize returns are built that way (every edge that closes a
// cycle is weak), so dropping the root frees the whole graph.
//
// The reader is data only: type names stay text and no code runs for them. It bounds nesting
// and allocation by the input's size (src/limits.h) and rejects malformed streams.
//
// Failures are ClientError with the source kSource ("Quorvel.Nrbf").
//
// Thread safety: values are plain data. A graph may be read by several threads at once; a graph
// being changed is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/export.h"
#include "quorvel/values.h"

namespace QuorvelCSC::nrbf {

// The source name of every failure the codec raises.
inline constexpr std::u16string_view kSource = u"Quorvel.Nrbf";

// The primitive types of the format, with their wire codes.
enum class PrimitiveType : uint8_t {
  Boolean = 1,
  Byte = 2,
  Char = 3,
  Decimal = 5,
  Double = 6,
  Int16 = 7,
  Int32 = 8,
  Int64 = 9,
  SByte = 10,
  Single = 11,
  TimeSpan = 12,
  DateTime = 13,
  UInt16 = 14,
  UInt32 = 15,
  UInt64 = 16,
};

// The name of a primitive type as .NET spells it ("Int32"); "?" for a code that is none.
QUORVEL_EXPORT std::string_view PrimitiveTypeName(PrimitiveType type) noexcept;

// A .NET DateTime: 62 bits of 100-nanosecond ticks since 0001-01-01T00:00:00 and 2 bits of kind
// (0 unspecified, 1 UTC, 2 local, 3 local in the ambiguous hour), kept as they came.
struct DateTime {
  int64_t ticks = 0;
  uint8_t kind = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A .NET TimeSpan: a signed count of 100-nanosecond ticks.
struct TimeSpan {
  int64_t ticks = 0;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// The .NET decimal: the archive's 16-byte decimal value (scale kept, so 1.50 stays 1.50).
using Decimal = QuorvelCSC::Decimal;

// How a class member or an array element is declared: the format's binary type and, by kind,
// the primitive type (Primitive, PrimitiveArray) or the class name (SystemClass, Class) and, for
// Class, the library name.
enum class BinaryType : uint8_t {
  Primitive = 0,
  String = 1,
  Object = 2,
  SystemClass = 3,
  Class = 4,
  ObjectArray = 5,
  StringArray = 6,
  PrimitiveArray = 7,
};

struct TypeSpec {
  BinaryType type = BinaryType::Object;
  PrimitiveType primitive = PrimitiveType::Int32;  // Primitive, PrimitiveArray
  std::u16string className;                        // SystemClass, Class
  std::u16string library;                          // Class

  static TypeSpec Of(PrimitiveType p) { return {BinaryType::Primitive, p, {}, {}}; }
  static TypeSpec ArrayOf(PrimitiveType p) { return {BinaryType::PrimitiveArray, p, {}, {}}; }
  static TypeSpec Simple(BinaryType t) { return {t, PrimitiveType::Int32, {}, {}}; }
  static TypeSpec SystemClassNamed(std::u16string name) {
    return {BinaryType::SystemClass, PrimitiveType::Int32, std::move(name), {}};
  }
  static TypeSpec ClassNamed(std::u16string name, std::u16string lib) {
    return {BinaryType::Class, PrimitiveType::Int32, std::move(name), std::move(lib)};
  }
  QUORVEL_EXPORT friend bool operator==(const TypeSpec&, const TypeSpec&) noexcept;
};

class ClassObject;
class ArrayObject;

class QUORVEL_EXPORT Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBoolean,
    kByte,
    kSByte,
    kChar,
    kInt16,
    kUInt16,
    kInt32,
    kUInt32,
    kInt64,
    kUInt64,
    kSingle,
    kDouble,
    kDecimal,
    kDateTime,
    kTimeSpan,
    kString,
    kClass,
    kArray,
  };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool v) : m_V(v) {}
  Value(uint8_t v) : m_V(v) {}
  Value(int8_t v) : m_V(v) {}
  Value(char16_t v) : m_V(v) {}
  Value(int16_t v) : m_V(v) {}
  Value(uint16_t v) : m_V(v) {}
  Value(int32_t v) : m_V(v) {}
  Value(uint32_t v) : m_V(v) {}
  Value(int64_t v) : m_V(v) {}
  Value(uint64_t v) : m_V(v) {}
  Value(float v) : m_V(v) {}
  Value(double v) : m_V(v) {}
  Value(const Decimal& v) : m_V(v) {}
  Value(const DateTime& v) : m_V(v) {}
  Value(const TimeSpan& v) : m_V(v) {}
  Value(std::u16string v) : m_V(std::move(v)) {}
  Value(std::u16string_view v) : m_V(std::u16string(v)) {}
  Value(const char16_t* v) : m_V(std::u16string(v)) {}
  // Narrow text would otherwise turn into a Boolean; strings are UTF-16 (u"...").
  Value(const char*) = delete;
  // An empty pointer gives null.
  Value(std::shared_ptr<ClassObject> v);
  Value(std::shared_ptr<ArrayObject> v);

  // A non-owning reference, for the edge that closes a cycle. Once the object is gone the value
  // reads as null and the writer refuses it.
  static Value Weak(const std::shared_ptr<ClassObject>& v);
  static Value Weak(const std::shared_ptr<ArrayObject>& v);

  Kind GetKind() const noexcept;
  bool IsNull() const noexcept { return GetKind() == Kind::kNull; }
  bool IsWeak() const noexcept;
  // The primitive type of a primitive value; none for null, strings, classes and arrays.
  std::optional<PrimitiveType> Primitive() const noexcept;

  // The value as T (bool, the integer types, char16_t, float, double, Decimal, DateTime,
  // TimeSpan, std::u16string), or nullptr when it holds something else.
  template <class T>
  const T* If() const noexcept {
    return std::get_if<T>(&m_V);
  }
  // The same, failing (ClientError) when it holds something else.
  template <class T>
  const T& As() const {
    if (const T* p = If<T>()) return *p;
    FailKind();
  }
  // The class instance or array, or nullptr (also for a weak reference whose object is gone).
  std::shared_ptr<ClassObject> AsClass() const noexcept;
  std::shared_ptr<ArrayObject> AsArray() const noexcept;

 private:
  [[noreturn]] static void FailKind();

  using Variant =
      std::variant<std::monostate, bool, uint8_t, int8_t, char16_t, int16_t, uint16_t, int32_t,
                   uint32_t, int64_t, uint64_t, float, double, Decimal, DateTime, TimeSpan,
                   std::u16string, std::shared_ptr<ClassObject>, std::shared_ptr<ArrayObject>,
                   std::weak_ptr<ClassObject>, std::weak_ptr<ArrayObject>>;
  Variant m_V;
};

// The class name, library and member layout that instances of one class share.
struct ClassLayout {
  std::u16string className;
  // The library (assembly) name; empty for the core library, whose classes are system classes.
  std::u16string library;
  std::vector<std::u16string> memberNames;
  // The declared type of each member, when known; unknown types are chosen from the value.
  std::vector<std::optional<TypeSpec>> memberTypes;
};

// An instance of a class: its class name, library and ordered members.
class QUORVEL_EXPORT ClassObject {
 public:
  // An empty library means the core library (a system class).
  explicit ClassObject(std::u16string className, std::u16string library = {});
  // An instance of a layout shared with other instances; values start null.
  explicit ClassObject(std::shared_ptr<const ClassLayout> layout);
  // Releases the objects it alone owns one after another rather than recursively, so a long
  // chain of objects is freed without exhausting the stack.
  ~ClassObject();
  ClassObject(const ClassObject&) = default;
  ClassObject(ClassObject&&) = default;
  ClassObject& operator=(const ClassObject&) = default;
  ClassObject& operator=(ClassObject&&) = default;

  const std::u16string& ClassName() const noexcept { return m_Layout->className; }
  const std::u16string& Library() const noexcept { return m_Layout->library; }
  bool IsSystemClass() const noexcept { return m_Layout->library.empty(); }
  const std::shared_ptr<const ClassLayout>& Layout() const noexcept { return m_Layout; }

  size_t MemberCount() const noexcept { return m_Values.size(); }
  const std::u16string& MemberName(size_t i) const { return m_Layout->memberNames.at(i); }
  const std::optional<TypeSpec>& MemberType(size_t i) const { return m_Layout->memberTypes.at(i); }
  const Value& Member(size_t i) const { return m_Values.at(i); }
  Value& Member(size_t i) { return m_Values.at(i); }
  // The first member of that name, or nullptr.
  const Value* Find(std::u16string_view name) const noexcept;
  Value* Find(std::u16string_view name) noexcept;

  // Appends a member; `type` declares it (otherwise the writer picks the type from the value).
  ClassObject& Add(std::u16string name, Value value, std::optional<TypeSpec> type = std::nullopt);

 private:
  friend class Reader;
  std::shared_ptr<const ClassLayout> m_Layout;
  std::vector<Value> m_Values;
};

// An array: its element type, its shape and its elements in row-major order (the last index
// varies fastest). A jagged array is an array whose elements are arrays (element type
// ObjectArray, StringArray, PrimitiveArray, or a class whose name ends in "[]").
class QUORVEL_EXPORT ArrayObject {
 public:
  // A single-dimensional array with lower bound 0.
  ArrayObject(TypeSpec element, std::vector<Value> elements);
  // Any shape: one length per dimension, and one lower bound per dimension or none (all 0).
  // Elements start null (or zero of the primitive type). Fails (ClientError) when a length is
  // negative, the bounds do not match the rank, or the element count passes 2^31 - 1.
  ArrayObject(TypeSpec element, std::vector<int32_t> lengths, std::vector<int32_t> lowerBounds);
  // Frees long chains without recursion, like ~ClassObject.
  ~ArrayObject();
  ArrayObject(const ArrayObject&) = default;
  ArrayObject(ArrayObject&&) = default;
  ArrayObject& operator=(const ArrayObject&) = default;
  ArrayObject& operator=(ArrayObject&&) = default;

  const TypeSpec& ElementType() const noexcept { return m_Element; }
  size_t Rank() const noexcept { return m_Lengths.size(); }
  const std::vector<int32_t>& Lengths() const noexcept { return m_Lengths; }
  const std::vector<int32_t>& LowerBounds() const noexcept { return m_LowerBounds; }
  bool HasLowerBounds() const noexcept;
  bool IsJagged() const noexcept;
  const std::vector<Value>& Elements() const noexcept { return m_Elements; }
  std::vector<Value>& Elements() noexcept { return m_Elements; }

 private:
  friend class Reader;
  ArrayObject() = default;

  TypeSpec m_Element;
  std::vector<int32_t> m_Lengths;
  std::vector<int32_t> m_LowerBounds;
  std::vector<Value> m_Elements;
};

// Convenience builders.
inline std::shared_ptr<ClassObject> MakeClass(std::u16string className,
                                              std::u16string library = {}) {
  return std::make_shared<ClassObject>(std::move(className), std::move(library));
}
inline std::shared_ptr<ArrayObject> MakeArray(TypeSpec element, std::vector<Value> elements) {
  return std::make_shared<ArrayObject>(std::move(element), std::move(elements));
}

// Writes the graph as a complete stream, the way .NET's binary formatter writes it: a boxed
// primitive at the root becomes the core library's class record (System.Int32 with m_value, ...),
// shared objects are written once and referenced, runs of nulls in arrays are null-run records.
// Fails (ClientError, nothing written) on a null root, a weak reference whose object is gone, a
// value that does not fit its declared type, or a char that is half a surrogate pair.
QUORVEL_EXPORT std::vector<uint8_t> Serialize(const Value& root);

// Reads one complete stream. Fails (ClientError) on anything malformed or beyond the limits, on
// method call and return records, and on a null root.
QUORVEL_EXPORT Value Deserialize(std::span<const uint8_t> bytes);

// Whether two graphs are the same: the same values, class names, libraries, member names, array
// shapes and element types, and the same pattern of shared objects and cycles. Declared member
// types are compared only where both sides declare them. Floating-point values compare bit for
// bit.
QUORVEL_EXPORT bool Equivalent(const Value& a, const Value& b);

}  // namespace QuorvelCSC::nrbf
