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
// (src/base/input_limits.h) and rejects malformed streams. What it allocates, freed or kept, is
// at most 64 bytes per byte of the stream plus a few KiB for any stream: runs of nulls are kept
// as counts and primitive arrays packed, so no record stands for more memory than that.
//
// Failures are ClientError with the source kSource ("Quorvel.Nrbf").
//
// Text: graphs hold their names and strings in UTF-16, as the format does. Every call that takes
// text takes it in either encoding (TextView): UTF-8 is converted, and UTF-8 that is not valid
// UTF-8 fails (ClientError, InvalidArgument) rather than change a name behind the caller's back.
// Every text handed out has a UTF-8 form beside the UTF-16 one (ClassNameUtf8, StringUtf8, ...),
// converted on each call (an unpaired surrogate reads as U+FFFD). Where a call also has a form
// that takes std::u16string, that form is chosen whenever both fit, so UTF-16 text is moved in
// as before; the TextView forms are templates only so that this choice falls to them last.
//
// Thread safety: values are plain data. A graph may be read by several threads at once; a graph
// being changed is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quorvel/export.h"
#include "quorvel/text.h"
#include "quorvel/values.h"

namespace QuorvelCSC::detail {
// `text` in the UTF-16 that graphs hold; UTF-8 that is not UTF-8 fails (ClientError,
// InvalidArgument, source nrbf::kSource). For the inline forms below.
QUORVEL_EXPORT std::u16string GraphText(TextView text);
// What a TextView takes, but UTF-16 (for which Value has constructors of its own) and nullptr.
template <class T>
concept Utf8TextOrView = std::convertible_to<const T&, TextView> &&
                         !std::convertible_to<const T&, std::u16string_view> &&
                         !std::same_as<T, std::nullptr_t>;
}  // namespace QuorvelCSC::detail

namespace QuorvelCSC::nrbf {

// The source name of every failure the codec raises.
inline constexpr std::u16string_view kSource = u"Quorvel.Nrbf";
// The same in UTF-8, as ClientError::SourceUtf8 gives it.
inline constexpr std::string_view kSourceUtf8 = "Quorvel.Nrbf";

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
  int64_t ticks = 0;  // 100-nanosecond ticks since 0001-01-01T00:00:00
  uint8_t kind = 0;   // 0 unspecified, 1 UTC, 2 local, 3 local in the ambiguous hour
  // Equal when ticks and kind are equal, as the stream carries them.
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A .NET TimeSpan: a signed count of 100-nanosecond ticks.
struct TimeSpan {
  int64_t ticks = 0;  // signed, 100-nanosecond ticks
  // Equal when the tick counts are equal.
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

// The declared type of a class member or of an array's elements: a binary type with, by kind,
// its primitive type or class name.
struct TypeSpec {
  BinaryType type = BinaryType::Object;            // the kind, which says which other fields count
  PrimitiveType primitive = PrimitiveType::Int32;  // Primitive, PrimitiveArray
  std::u16string className;                        // SystemClass, Class
  std::u16string library;                          // Class

  // A primitive type (int, double, ...).
  static TypeSpec Of(PrimitiveType p) { return {BinaryType::Primitive, p, {}, {}}; }
  // An array of a primitive type (int[], byte[], ...).
  static TypeSpec ArrayOf(PrimitiveType p) { return {BinaryType::PrimitiveArray, p, {}, {}}; }
  // A kind that needs nothing more: String, Object, ObjectArray or StringArray.
  static TypeSpec Simple(BinaryType t) { return {t, PrimitiveType::Int32, {}, {}}; }
  // A class of the core library, by name.
  static TypeSpec SystemClassNamed(TextView name) {
    return {BinaryType::SystemClass, PrimitiveType::Int32, detail::GraphText(name), {}};
  }
  // A class of another library, by class and library name.
  static TypeSpec ClassNamed(TextView name, TextView lib) {
    return {BinaryType::Class, PrimitiveType::Int32, detail::GraphText(name),
            detail::GraphText(lib)};
  }
  // className in UTF-8.
  std::string ClassNameUtf8() const { return Utf16ToUtf8(className); }
  // library in UTF-8.
  std::string LibraryUtf8() const { return Utf16ToUtf8(library); }
  // Equal when the fields that the kind uses are equal.
  QUORVEL_EXPORT friend bool operator==(const TypeSpec&, const TypeSpec&) noexcept;
};

class ClassObject;
class ArrayObject;

// One value of an object graph: null, a primitive, a string, or a reference to a class instance
// or an array. Copies of a Value that refers to an object refer to the same object.
class QUORVEL_EXPORT Value {
 public:
  // What a value holds: null, one of the format's primitive types, a string, a class instance or
  // an array.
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

  // Null.
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  // A primitive of the argument's type: bool is Boolean, uint8_t Byte, int8_t SByte, char16_t
  // Char, the other integers their .NET namesakes, float Single, double Double.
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
  // Each of these makes a new string instance. A string is an object, as in .NET: copies of the
  // Value refer to the same instance, which the writer writes once and references after that.
  Value(std::u16string v);
  Value(std::u16string_view v) : Value(std::u16string(v)) {}
  // A null pointer gives null, as an empty shared pointer does.
  Value(const char16_t* v) {
    if (v != nullptr) *this = Value(std::u16string(v));
  }
  // UTF-8 text ("...", u8"...", std::string, their views and pointers) or a TextView, kept as
  // UTF-16, a null pointer giving null; invalid UTF-8 fails (ClientError, InvalidArgument). A
  // template, so that narrow text never turns into a Boolean, as a pointer would.
  template <detail::Utf8TextOrView T>
  Value(const T& text) {
    if constexpr (std::is_pointer_v<T>) {
      if (text == nullptr) return;
    }
    *this = Value(detail::GraphText(text));
  }
  // An empty pointer gives null.
  Value(std::shared_ptr<ClassObject> v);
  Value(std::shared_ptr<ArrayObject> v);

  // A non-owning reference, for the edge that closes a cycle. Once the object is gone the value
  // reads as null and the writer refuses it.
  static Value Weak(const std::shared_ptr<ClassObject>& v);
  static Value Weak(const std::shared_ptr<ArrayObject>& v);

  // What the value holds; a weak reference whose object is gone holds null.
  Kind GetKind() const noexcept;
  // Whether the value is null (also a weak reference whose object is gone).
  bool IsNull() const noexcept { return GetKind() == Kind::kNull; }
  // Whether the value is a weak (non-owning) reference, made by Weak.
  bool IsWeak() const noexcept;
  // The primitive type of a primitive value; none for null, strings, classes and arrays.
  std::optional<PrimitiveType> Primitive() const noexcept;

  // The value as T (bool, the integer types, char16_t, float, double, Decimal, DateTime,
  // TimeSpan, std::u16string), or nullptr when it holds something else.
  template <class T>
  const T* If() const noexcept {
    if constexpr (std::same_as<T, std::u16string>) {
      const auto* s = std::get_if<std::shared_ptr<const std::u16string>>(&m_V);
      return s ? s->get() : nullptr;
    } else {
      return std::get_if<T>(&m_V);
    }
  }
  // The same, failing (ClientError) when it holds something else.
  template <class T>
  const T& As() const {
    if (const T* p = If<T>()) return *p;
    FailKind();
  }
  // A string value in UTF-8, or none when the value is not a string.
  std::optional<std::string> StringUtf8() const {
    if (const std::u16string* s = If<std::u16string>()) return Utf16ToUtf8(*s);
    return std::nullopt;
  }
  // The class instance or array, or nullptr (also for a weak reference whose object is gone).
  std::shared_ptr<ClassObject> AsClass() const noexcept;
  std::shared_ptr<ArrayObject> AsArray() const noexcept;
  // What makes two values one object: the class instance, array or string instance they refer
  // to, or nullptr for null and the other primitives, which have no identity.
  const void* Identity() const noexcept;

 private:
  [[noreturn]] static void FailKind();

  using Variant = std::variant<std::monostate, bool, uint8_t, int8_t, char16_t, int16_t, uint16_t,
                               int32_t, uint32_t, int64_t, uint64_t, float, double, Decimal,
                               DateTime, TimeSpan, std::shared_ptr<const std::u16string>,
                               std::shared_ptr<ClassObject>, std::shared_ptr<ArrayObject>,
                               std::weak_ptr<ClassObject>, std::weak_ptr<ArrayObject>>;
  Variant m_V;
};

// The class name, library and member layout that instances of one class share.
struct ClassLayout {
  std::u16string className;  // the full name, namespace included
  // The library (assembly) name; empty for the core library, whose classes are system classes.
  std::u16string library;
  std::vector<std::u16string> memberNames;  // in the order of the members' values
  // The declared type of each member, when known; unknown types are chosen from the value.
  std::vector<std::optional<TypeSpec>> memberTypes;
};

// An instance of a class: its class name, library and ordered members.
class QUORVEL_EXPORT ClassObject {
 public:
  // An empty library means the core library (a system class).
  explicit ClassObject(std::u16string className, std::u16string library = {});
  template <std::same_as<void> = void>
  explicit ClassObject(TextView className, TextView library = {})
      : ClassObject(detail::GraphText(className), detail::GraphText(library)) {}
  // An instance of a layout shared with other instances; values start null.
  explicit ClassObject(std::shared_ptr<const ClassLayout> layout);
  // Releases the objects it alone owns one after another rather than recursively, so a long
  // chain of objects is freed without exhausting the stack.
  ~ClassObject();
  // A copy refers to the same member objects; a move takes them.
  ClassObject(const ClassObject&) = default;
  ClassObject(ClassObject&&) = default;
  ClassObject& operator=(const ClassObject&) = default;
  ClassObject& operator=(ClassObject&&) = default;

  // The class's full name.
  const std::u16string& ClassName() const noexcept { return m_Layout->className; }
  // The same in UTF-8.
  std::string ClassNameUtf8() const { return Utf16ToUtf8(m_Layout->className); }
  // The library (assembly) name; empty for a system class.
  const std::u16string& Library() const noexcept { return m_Layout->library; }
  // The same in UTF-8.
  std::string LibraryUtf8() const { return Utf16ToUtf8(m_Layout->library); }
  // Whether the class belongs to the core library.
  bool IsSystemClass() const noexcept { return m_Layout->library.empty(); }
  // The layout this instance shares with the other instances of its class.
  const std::shared_ptr<const ClassLayout>& Layout() const noexcept { return m_Layout; }

  // The number of members.
  size_t MemberCount() const noexcept { return m_Values.size(); }
  // Member i; an index at or past MemberCount() fails (ClientError).
  const std::u16string& MemberName(size_t i) const { return m_Layout->memberNames[Checked(i)]; }
  // The same in UTF-8.
  std::string MemberNameUtf8(size_t i) const { return Utf16ToUtf8(MemberName(i)); }
  // Member i's declared type, when known; fails as MemberName does.
  const std::optional<TypeSpec>& MemberType(size_t i) const {
    return m_Layout->memberTypes[Checked(i)];
  }
  // Member i's value; fails as MemberName does.
  const Value& Member(size_t i) const { return m_Values[Checked(i)]; }
  Value& Member(size_t i) { return m_Values[Checked(i)]; }
  // The first member of that name, or nullptr. A UTF-8 name that is not UTF-8 names none.
  const Value* Find(std::u16string_view name) const noexcept;
  Value* Find(std::u16string_view name) noexcept;
  template <std::same_as<void> = void>
  const Value* Find(TextView name) const noexcept {
    return name.IsUtf16() ? Find(name.Utf16()) : FindUtf8(name.Utf8());
  }
  template <std::same_as<void> = void>
  Value* Find(TextView name) noexcept {
    return const_cast<Value*>(static_cast<const ClassObject*>(this)->Find(name));
  }

  // Appends a member; `type` declares it (otherwise the writer picks the type from the value).
  ClassObject& Add(std::u16string name, Value value, std::optional<TypeSpec> type = std::nullopt);
  template <std::same_as<void> = void>
  ClassObject& Add(TextView name, Value value, std::optional<TypeSpec> type = std::nullopt) {
    return Add(detail::GraphText(name), std::move(value), std::move(type));
  }

 private:
  size_t Checked(size_t i) const;
  const Value* FindUtf8(std::string_view name) const noexcept;

  friend class Reader;
  ClassObject() = default;
  std::shared_ptr<const ClassLayout> m_Layout;
  std::vector<Value> m_Values;
};

// The C++ types that primitive array elements are kept as, one per primitive type: bool,
// uint8_t (Byte), int8_t (SByte), char16_t (Char), int16_t, uint16_t, int32_t, uint32_t, int64_t,
// uint64_t, float (Single), double, Decimal, DateTime and TimeSpan.
template <class T>
concept PrimitiveElement =
    std::same_as<T, bool> || std::same_as<T, uint8_t> || std::same_as<T, int8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, int16_t> || std::same_as<T, uint16_t> ||
    std::same_as<T, int32_t> || std::same_as<T, uint32_t> || std::same_as<T, int64_t> ||
    std::same_as<T, uint64_t> || std::same_as<T, float> || std::same_as<T, double> ||
    std::same_as<T, Decimal> || std::same_as<T, DateTime> || std::same_as<T, TimeSpan>;

// The primitive type whose elements are kept as T.
template <PrimitiveElement T>
constexpr PrimitiveType PrimitiveTypeOf() noexcept {
  if constexpr (std::same_as<T, bool>)
    return PrimitiveType::Boolean;
  else if constexpr (std::same_as<T, uint8_t>)
    return PrimitiveType::Byte;
  else if constexpr (std::same_as<T, int8_t>)
    return PrimitiveType::SByte;
  else if constexpr (std::same_as<T, char16_t>)
    return PrimitiveType::Char;
  else if constexpr (std::same_as<T, int16_t>)
    return PrimitiveType::Int16;
  else if constexpr (std::same_as<T, uint16_t>)
    return PrimitiveType::UInt16;
  else if constexpr (std::same_as<T, int32_t>)
    return PrimitiveType::Int32;
  else if constexpr (std::same_as<T, uint32_t>)
    return PrimitiveType::UInt32;
  else if constexpr (std::same_as<T, int64_t>)
    return PrimitiveType::Int64;
  else if constexpr (std::same_as<T, uint64_t>)
    return PrimitiveType::UInt64;
  else if constexpr (std::same_as<T, float>)
    return PrimitiveType::Single;
  else if constexpr (std::same_as<T, double>)
    return PrimitiveType::Double;
  else if constexpr (std::same_as<T, Decimal>)
    return PrimitiveType::Decimal;
  else if constexpr (std::same_as<T, DateTime>)
    return PrimitiveType::DateTime;
  else
    return PrimitiveType::TimeSpan;
}

// The elements of a primitive array, packed into one vector of their C++ type: a byte[] of n
// elements costs n bytes, not n Values.
using PackedElements =
    std::variant<std::vector<bool>, std::vector<uint8_t>, std::vector<int8_t>,
                 std::vector<char16_t>, std::vector<int16_t>, std::vector<uint16_t>,
                 std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
                 std::vector<uint64_t>, std::vector<float>, std::vector<double>,
                 std::vector<Decimal>, std::vector<DateTime>, std::vector<TimeSpan>>;

// The elements of an array that holds Values, in row-major order. Runs of nulls are kept as
// counts, not as one Value each: an object[] of a million nulls is a few bytes in a stream and
// costs as little here. Reading sees every element alike (a null inside a run reads as null);
// writing an element inside a run splits the run.
class QUORVEL_EXPORT ElementList {
 public:
  // A run of `count` nulls that starts at element `at`; `nullsBefore` counts the nulls of the
  // runs before it, so the Values before it are at - nullsBefore.
  struct NullRun {
    size_t at;           // the index of the run's first element
    size_t count;        // the number of nulls in the run
    size_t nullsBefore;  // the nulls of the runs before this one
  };

  // No elements.
  ElementList() = default;
  // The given elements, each kept as it is (nulls included, without runs).
  explicit ElementList(std::vector<Value> values) noexcept
      : m_Values(std::move(values)), m_Size(m_Values.size()) {}

  // The number of elements, runs of nulls included.
  size_t size() const noexcept { return m_Size; }
  // Whether there are no elements.
  bool empty() const noexcept { return m_Size == 0; }
  // Element i; fails (ClientError) when i is not below size().
  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);

  // Appends one element.
  void push_back(Value v);
  // Appends `count` nulls as one run (joined to a run that ends here).
  void AppendNulls(size_t count);
  // Removes every element.
  void clear() noexcept;

  // The elements that are not inside runs, in order, and the runs: together, all elements.
  const std::vector<Value>& Values() const noexcept { return m_Values; }
  // The runs of nulls, in order.
  const std::vector<NullRun>& NullRuns() const noexcept { return m_Runs; }

  // Calls f(value, count) for the elements in order, a run of nulls once with its count and
  // every other element once with count 1.
  template <class F>
  void ForEachRun(F&& f) const {
    size_t v = 0;
    for (const NullRun& r : m_Runs) {
      for (const size_t end = r.at - r.nullsBefore; v < end; ++v) f(m_Values[v], size_t{1});
      f(NullValue(), r.count);
    }
    for (; v < m_Values.size(); ++v) f(m_Values[v], size_t{1});
  }

  // A forward iterator over every element, nulls inside runs included.
  class const_iterator {
   public:
    using difference_type = std::ptrdiff_t;  // as a forward iterator needs
    using value_type = Value;                // as a forward iterator needs
    using reference = const Value&;          // as a forward iterator needs
    // A singular iterator, as a forward iterator needs.
    const_iterator() = default;
    // Element i of `list`.
    const_iterator(const ElementList* list, size_t i) noexcept : m_List(list), m_I(i) {}
    // The element; a null for an element inside a run.
    const Value& operator*() const { return (*m_List)[m_I]; }
    // The next element.
    const_iterator& operator++() noexcept {
      ++m_I;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++m_I;
      return old;
    }
    // Equal when they are of the same list and at the same element.
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const ElementList* m_List = nullptr;
    size_t m_I = 0;
  };
  // The first element.
  const_iterator begin() const noexcept { return {this, 0}; }
  // One past the last element.
  const_iterator end() const noexcept { return {this, m_Size}; }

 private:
  friend class ArrayObject;
  friend class Reader;
  static const Value& NullValue() noexcept;
  // The run that holds element i, or none; otherwise the index of element i among m_Values.
  struct Where {
    const NullRun* run;
    size_t value;
  };
  QUORVEL_LOCAL Where Find(size_t i) const;

  std::vector<Value> m_Values;
  std::vector<NullRun> m_Runs;
  size_t m_Size = 0;
};

// An array: its element type, its shape and its elements in row-major order (the last index
// varies fastest). A jagged array is an array whose elements are arrays (element type
// ObjectArray, StringArray, PrimitiveArray, or a class whose name ends in "[]").
//
// An array whose element type is Primitive is packed: its elements are one vector of their C++
// type (If, Primitives, Packed), and no element can be null or of another type. Every other
// array holds Values, with runs of nulls kept as counts (Elements). Element and ElementCount
// work for both.
class QUORVEL_EXPORT ArrayObject {
 public:
  // A single-dimensional array with lower bound 0. Elements of a primitive element type are
  // packed; fails (ClientError) when one is not of that type (a null included).
  ArrayObject(TypeSpec element, std::vector<Value> elements);
  // A packed single-dimensional array with lower bound 0, of the primitive type of the vector's
  // elements.
  explicit ArrayObject(PackedElements elements);
  // Any shape: one length per dimension, and one lower bound per dimension or none (all 0).
  // Elements start null (one run of nulls) or zero of the primitive type. Fails (ClientError) when
  // a length is negative, the bounds do not match the rank, or the element count passes 2^31 - 1.
  ArrayObject(TypeSpec element, std::vector<int32_t> lengths, std::vector<int32_t> lowerBounds);
  // Frees long chains without recursion, like ~ClassObject.
  ~ArrayObject();
  // A copy refers to the same element objects; a move takes them.
  ArrayObject(const ArrayObject&) = default;
  ArrayObject(ArrayObject&&) = default;
  ArrayObject& operator=(const ArrayObject&) = default;
  ArrayObject& operator=(ArrayObject&&) = default;

  // The declared type of the elements.
  const TypeSpec& ElementType() const noexcept { return m_Element; }
  // The number of dimensions.
  size_t Rank() const noexcept { return m_Lengths.size(); }
  // The length of each dimension.
  const std::vector<int32_t>& Lengths() const noexcept { return m_Lengths; }
  // The lower bound of each dimension, or none when all are 0.
  const std::vector<int32_t>& LowerBounds() const noexcept { return m_LowerBounds; }
  // Whether some dimension has a lower bound other than 0.
  bool HasLowerBounds() const noexcept;
  // Whether the elements are arrays themselves.
  bool IsJagged() const noexcept;

  // Whether the elements are packed (the element type is Primitive).
  bool IsPacked() const noexcept { return std::holds_alternative<PackedElements>(m_Elements); }
  // The number of elements, packed or not. The writer refuses an array whose count is not the
  // product of its lengths.
  size_t ElementCount() const noexcept;
  // Element i in row-major order, as a Value whatever the array keeps. Fails (ClientError) when
  // i is not below ElementCount().
  Value Element(size_t i) const;

  // The elements of an array that is not packed, runs of nulls included. Fails (ClientError)
  // for a packed array, whose elements are no Values; Element, If and Primitives reach those.
  const ElementList& Elements() const;
  ElementList& Elements();

  // The packed elements when they are of type T, or nullptr (for another element type, or an
  // array that is not packed).
  template <PrimitiveElement T>
  const std::vector<T>* If() const noexcept {
    const PackedElements* p = Packed();
    return p ? std::get_if<std::vector<T>>(p) : nullptr;
  }
  template <PrimitiveElement T>
  std::vector<T>* If() noexcept {
    PackedElements* p = Packed();
    return p ? std::get_if<std::vector<T>>(p) : nullptr;
  }
  // The same, failing (ClientError) when the array does not hold packed elements of type T.
  template <PrimitiveElement T>
  const std::vector<T>& Primitives() const {
    if (const std::vector<T>* p = If<T>()) return *p;
    FailPacked(PrimitiveTypeOf<T>());
  }
  template <PrimitiveElement T>
  std::vector<T>& Primitives() {
    if (std::vector<T>* p = If<T>()) return *p;
    FailPacked(PrimitiveTypeOf<T>());
  }
  // The packed elements, for visiting them whatever their type; nullptr when not packed.
  const PackedElements* Packed() const noexcept { return std::get_if<PackedElements>(&m_Elements); }
  PackedElements* Packed() noexcept { return std::get_if<PackedElements>(&m_Elements); }

 private:
  friend class Reader;
  ArrayObject() = default;
  [[noreturn]] void FailPacked(PrimitiveType asked) const;

  TypeSpec m_Element;
  std::vector<int32_t> m_Lengths;
  std::vector<int32_t> m_LowerBounds;
  std::variant<ElementList, PackedElements> m_Elements;
};

// Convenience builders: a new class instance, and a new single-dimensional array.
inline std::shared_ptr<ClassObject> MakeClass(std::u16string className,
                                              std::u16string library = {}) {
  return std::make_shared<ClassObject>(std::move(className), std::move(library));
}
template <std::same_as<void> = void>
std::shared_ptr<ClassObject> MakeClass(TextView className, TextView library = {}) {
  return std::make_shared<ClassObject>(detail::GraphText(className), detail::GraphText(library));
}
inline std::shared_ptr<ArrayObject> MakeArray(TypeSpec element, std::vector<Value> elements) {
  return std::make_shared<ArrayObject>(std::move(element), std::move(elements));
}
// A packed single-dimensional array of the vector's elements: MakePrimitiveArray(bytes) for a
// byte[], MakePrimitiveArray<int32_t>({1, 2, 3}) for an int[].
template <PrimitiveElement T>
std::shared_ptr<ArrayObject> MakePrimitiveArray(std::vector<T> elements) {
  return std::make_shared<ArrayObject>(
      PackedElements(std::in_place_type<std::vector<T>>, std::move(elements)));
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
