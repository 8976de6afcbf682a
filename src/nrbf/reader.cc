// The reader treats every stream as hostile. It only builds data: type names stay text, nothing
// is looked up or run for them. Every count and length is checked against the bytes left before
// anything is allocated for it (each element, member and character costs at least one byte, and
// a run of nulls is kept as a count however long it is), nesting is bounded, and references are
// resolved only once the whole stream has been read, so forward references work and a dangling
// one fails. What a graph holds stays within a small constant times the stream's bytes.

#include <algorithm>
#include <concepts>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/input_limits.h"
#include "base/little_endian.h"
#include "nrbf/fail.h"
#include "nrbf/packed.h"
#include "nrbf/records.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"

namespace QuorvelCSC::nrbf {

class Reader {
 public:
  // A decimal's text holds at least one digit behind its length byte.
  static constexpr size_t kMinDecimalBytes = 1 + 1;

  explicit Reader(std::span<const uint8_t> bytes) : m_In(bytes) {}

  Value Run() {
    if (Remaining() < kHeaderSize ||
        Byte() != static_cast<uint8_t>(RecordType::SerializedStreamHeader)) {
      Fail("The stream does not begin with a serialization header");
    }
    const int32_t rootId = Int32();
    Int32();  // header id: .NET writes -1 and reads nothing from it
    const int32_t major = Int32();
    const int32_t minor = Int32();
    if (major != kMajorVersion || minor != kMinorVersion) {
      Fail("The stream's format version is not 1.0");
    }
    if (rootId == 0) Fail("The stream's root is null");

    for (;;) {
      const uint8_t code = Byte();
      if (code == static_cast<uint8_t>(RecordType::MessageEnd)) break;
      if (code == static_cast<uint8_t>(RecordType::BinaryLibrary)) {
        ReadLibrary();
        continue;
      }
      if (!IsObjectRecord(code)) {
        RejectCode(code);
        Fail("A record other than an object stands at the top level of the stream");
      }
      ReadObject(code);
    }
    // .NET stops reading at the end record too; bytes behind it are not part of the stream.
    return Resolve(rootId);
  }

 private:
  // --- Bytes ------------------------------------------------------------------------------------

  size_t Remaining() const noexcept { return m_In.size() - m_Pos; }

  const uint8_t* Take(size_t n) {
    if (n > Remaining()) Fail("The stream ends in the middle of a record");
    const uint8_t* p = m_In.data() + m_Pos;
    m_Pos += n;
    return p;
  }
  uint8_t Byte() { return *Take(1); }
  int32_t Int32() { return static_cast<int32_t>(DecodeFixed32(Take(4))); }

  // Room is reserved ahead of the bytes only for things that each cost at least a byte, and only
  // once the bytes left hold them all beside every byte already promised to records that enclose
  // them: so nested records cannot each reserve against the same bytes, and what is reserved
  // never exceeds a constant times the stream. A valid stream always keeps its promises.
  bool Fits(size_t bytes) const noexcept {
    return m_Promised <= Remaining() && bytes <= Remaining() - m_Promised;
  }
  void Promise(size_t bytes, std::string_view failure) {
    if (!Fits(bytes)) Fail(failure);
    m_Promised += bytes;
  }

  // A count of things each taking at least `minBytes` bytes, checked against what is left.
  int32_t Count(std::string_view what, size_t minBytes) {
    const int32_t n = Int32();
    if (n < 0) Fail(std::string(what) + " is negative");
    if (static_cast<uint64_t>(n) * minBytes > Remaining()) {
      Fail(std::string(what) + " is larger than the rest of the stream");
    }
    return n;
  }

  // A length-prefixed string: a length in 7-bit groups (at most 5 bytes, at most 2^31 - 1),
  // then that many bytes of UTF-8.
  std::string_view Utf8() {
    uint32_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift == 35) Fail("A string length is longer than 5 bytes");
      const uint8_t b = Byte();
      if (shift == 28 && (b & 0xF8) != 0) Fail("A string length is beyond 2^31 - 1");
      length |= uint32_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    if (length > Remaining()) Fail("A string is longer than the rest of the stream");
    return {reinterpret_cast<const char*>(Take(length)), length};
  }
  std::u16string String() { return Utf8ToUtf16(Utf8()); }

  // --- Primitives -------------------------------------------------------------------------------

  PrimitiveType PrimitiveCode() {
    const uint8_t code = Byte();
    if (!IsPrimitiveCode(code)) Fail("A primitive type code is not one of the format's");
    return static_cast<PrimitiveType>(code);
  }

  // One character as UTF-8: 1 to 4 bytes, no surrogates, no overlong forms, at most U+10FFFF.
  char32_t CodePoint() {
    const uint8_t b0 = Byte();
    if (b0 < 0x80) return b0;
    auto cont = [this]() {
      const uint8_t b = Byte();
      if ((b & 0xC0) != 0x80) Fail("A char value is not well-formed UTF-8");
      return static_cast<char32_t>(b & 0x3F);
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return (char32_t{b0 & 0x1Fu} << 6) | cont();
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      char32_t c = char32_t{b0 & 0x0Fu} << 12;
      c |= cont() << 6;
      c |= cont();
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) Fail("A char value is not well-formed UTF-8");
      return c;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      char32_t c = char32_t{b0 & 0x07u} << 18;
      c |= cont() << 12;
      c |= cont() << 6;
      c |= cont();
      if (c < 0x10000 || c > 0x10FFFF) Fail("A char value is not well-formed UTF-8");
      return c;
    }
    Fail("A char value is not well-formed UTF-8");
  }

  // A lone char is one UTF-16 code unit: a character beyond U+FFFF would be two.
  char16_t Char() {
    const char32_t c = CodePoint();
    if (c > 0xFFFF) Fail("A char value is a character beyond U+FFFF, which takes two UTF-16 units");
    return static_cast<char16_t>(c);
  }

  // The n chars of a char array. .NET writes the whole array as one UTF-8 run, so a surrogate
  // pair arrives as one 4-byte sequence and reads as its two chars, as .NET reads it.
  void ReadChars(std::vector<char16_t>& out, size_t n) {
    while (out.size() < n) {
      const char32_t c = CodePoint();
      if (c <= 0xFFFF) {
        out.push_back(static_cast<char16_t>(c));
        continue;
      }
      if (n - out.size() < 2) Fail("A char array ends inside a surrogate pair");
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }

  Value Raw(PrimitiveType type) {
    switch (type) {
      case PrimitiveType::Boolean:
        return Byte() != 0;
      case PrimitiveType::Byte:
        return Byte();
      case PrimitiveType::SByte:
        return static_cast<int8_t>(Byte());
      case PrimitiveType::Char:
        return Char();
      case PrimitiveType::Int16:
        return static_cast<int16_t>(DecodeFixed16(Take(2)));
      case PrimitiveType::UInt16:
        return static_cast<uint16_t>(DecodeFixed16(Take(2)));
      case PrimitiveType::Int32:
        return Int32();
      case PrimitiveType::UInt32:
        return DecodeFixed32(Take(4));
      case PrimitiveType::Int64:
        return static_cast<int64_t>(DecodeFixed64(Take(8)));
      case PrimitiveType::UInt64:
        return static_cast<uint64_t>(DecodeFixed64(Take(8)));
      case PrimitiveType::Single:
        return DecodeFloat(Take(4));
      case PrimitiveType::Double:
        return DecodeDouble(Take(8));
      case PrimitiveType::Decimal:
        return DecimalValue();
      case PrimitiveType::TimeSpan:
        return TimeSpan{static_cast<int64_t>(DecodeFixed64(Take(8)))};
      case PrimitiveType::DateTime:
        return DateTimeOf(DecodeFixed64(Take(8)));
    }
    Fail("A primitive type code is not one of the format's");
  }

  // A decimal: its invariant text ("-1.50") as a length-prefixed string.
  Decimal DecimalValue() {
    const std::string_view text = Utf8();
    try {
      return Decimal::Parse(text);
    } catch (const ClientError&) {
      Fail("A decimal value is not a decimal number of .NET's range");
    }
  }

  static DateTime DateTimeOf(uint64_t data) noexcept {
    return DateTime{static_cast<int64_t>(data & kTicksMask), static_cast<uint8_t>(data >> 62)};
  }

  // One raw element of fixed size T from its bytes on the wire.
  template <class T>
  static T Decode(const uint8_t* p) noexcept {
    if constexpr (std::same_as<T, bool>) {
      return *p != 0;
    } else if constexpr (std::same_as<T, uint8_t> || std::same_as<T, int8_t>) {
      return static_cast<T>(*p);
    } else if constexpr (std::same_as<T, int16_t> || std::same_as<T, uint16_t>) {
      return static_cast<T>(DecodeFixed16(p));
    } else if constexpr (std::same_as<T, int32_t> || std::same_as<T, uint32_t>) {
      return static_cast<T>(DecodeFixed32(p));
    } else if constexpr (std::same_as<T, int64_t> || std::same_as<T, uint64_t>) {
      return static_cast<T>(DecodeFixed64(p));
    } else if constexpr (std::same_as<T, float>) {
      return DecodeFloat(p);
    } else if constexpr (std::same_as<T, double>) {
      return DecodeDouble(p);
    } else if constexpr (std::same_as<T, TimeSpan>) {
      return TimeSpan{static_cast<int64_t>(DecodeFixed64(p))};
    } else {
      static_assert(std::same_as<T, DateTime>);
      return DateTimeOf(DecodeFixed64(p));
    }
  }

  // --- Records ----------------------------------------------------------------------------------

  static bool IsObjectRecord(uint8_t code) noexcept {
    switch (static_cast<RecordType>(code)) {
      case RecordType::ClassWithId:
      case RecordType::SystemClassWithMembers:
      case RecordType::ClassWithMembers:
      case RecordType::SystemClassWithMembersAndTypes:
      case RecordType::ClassWithMembersAndTypes:
      case RecordType::BinaryObjectString:
      case RecordType::BinaryArray:
      case RecordType::ArraySinglePrimitive:
      case RecordType::ArraySingleObject:
      case RecordType::ArraySingleString:
        return true;
      default:
        return false;
    }
  }

  // Fails with the reason a record type is refused, if it is one the reader never accepts.
  static void RejectCode(uint8_t code) {
    if (code == static_cast<uint8_t>(RecordType::MethodCall) ||
        code == static_cast<uint8_t>(RecordType::MethodReturn)) {
      Fail("The stream holds a remoting method call or return record; only data objects are read");
    }
    if (code > static_cast<uint8_t>(RecordType::ArraySingleString)) {
      Fail("The stream holds an unknown record type " + std::to_string(code));
    }
  }

  void ReadLibrary() {
    const int32_t id = Int32();
    std::u16string name = String();
    // An empty library name would read as the core library.
    if (name.empty()) Fail("A library record has an empty name");
    if (!m_Libraries.emplace(id, std::move(name)).second) Fail("A library id is used twice");
  }

  const std::u16string& LibraryName(int32_t id) const {
    auto it = m_Libraries.find(id);
    if (it == m_Libraries.end()) Fail("A record names a library that has not been defined");
    return it->second;
  }

  void Register(int32_t id, Value v) {
    if (id == 0) Fail("An object record has the id 0, which means null");
    if (!m_Objects.emplace(id, std::move(v)).second) Fail("An object id is used twice");
  }

  // An object record (class, array or string) whose type code has been read. Returns its value.
  Value ReadObject(uint8_t code) {
    if (++m_Depth > limits::kNrbfMaxDepth) Fail("Records are nested too deeply");
    Value v;
    switch (static_cast<RecordType>(code)) {
      case RecordType::BinaryObjectString: {
        const int32_t id = Int32();
        v = String();
        Register(id, v);
        break;
      }
      case RecordType::ArraySinglePrimitive:
        v = ReadSinglePrimitive();
        break;
      case RecordType::ArraySingleObject:
        v = ReadSingle(TypeSpec::Simple(BinaryType::Object));
        break;
      case RecordType::ArraySingleString:
        v = ReadSingle(TypeSpec::Simple(BinaryType::String));
        break;
      case RecordType::BinaryArray:
        v = ReadBinaryArray();
        break;
      default:
        v = ReadClass(static_cast<RecordType>(code));
        break;
    }
    --m_Depth;
    return v;
  }

  // What stands in one member or element slot.
  struct Slot {
    Value value;
    int32_t reference = 0;  // a member reference, resolved at the end
    int64_t nulls = 0;      // nulls in an array: an ObjectNull or a null-run record
  };

  Slot ReadSlot(bool inArray) {
    for (;;) {
      const uint8_t code = Byte();
      switch (static_cast<RecordType>(code)) {
        case RecordType::BinaryLibrary:
          ReadLibrary();
          continue;
        case RecordType::ObjectNull:
          return {Value(), 0, inArray ? 1 : 0};
        case RecordType::ObjectNullMultiple256:
        case RecordType::ObjectNullMultiple: {
          if (!inArray) Fail("A null-run record stands outside an array");
          const int64_t n = code == static_cast<uint8_t>(RecordType::ObjectNullMultiple256)
                                ? int64_t{Byte()}
                                : int64_t{Int32()};
          if (n < 1) Fail("A null-run record covers no element");
          return {Value(), 0, n};
        }
        case RecordType::MemberPrimitiveTyped:
          return {Raw(PrimitiveCode()), 0, 0};
        case RecordType::MemberReference: {
          const int32_t id = Int32();
          if (id == 0) Fail("A member reference has the id 0");
          return {Value(), id, 0};
        }
        default:
          if (!IsObjectRecord(code)) {
            RejectCode(code);
            Fail("A record that holds no value stands where a value belongs");
          }
          return {ReadObject(code), 0, 0};
      }
    }
  }

  TypeSpec ReadTypeInfo(BinaryType type) {
    TypeSpec t = TypeSpec::Simple(type);
    switch (type) {
      case BinaryType::Primitive:
      case BinaryType::PrimitiveArray:
        t.primitive = PrimitiveCode();
        break;
      case BinaryType::SystemClass:
        t.className = String();
        break;
      case BinaryType::Class:
        t.className = String();
        t.library = LibraryName(Int32());
        break;
      default:
        break;
    }
    return t;
  }

  BinaryType ReadBinaryType() {
    const uint8_t code = Byte();
    if (code > static_cast<uint8_t>(BinaryType::PrimitiveArray)) {
      Fail("A member type code is not one of the format's");
    }
    return static_cast<BinaryType>(code);
  }

  // --- Classes ----------------------------------------------------------------------------------

  // Class metadata by the id of the record that defined it, for ClassWithId records. Every
  // layout kept has its member types: a record whose types cannot be known fails at once.
  struct Meta {
    std::shared_ptr<const ClassLayout> layout;
  };

  Value ReadClass(RecordType record) {
    const int32_t id = Int32();
    std::shared_ptr<const ClassLayout> layout;
    if (record == RecordType::ClassWithId) {
      auto it = m_Meta.find(Int32());
      if (it == m_Meta.end()) Fail("A class record refers to class metadata not read before");
      layout = it->second.layout;
    } else {
      auto info = std::make_shared<ClassLayout>();
      info->className = String();
      // Each member name costs at least its length byte.
      const int32_t count = Count("A class's member count", 1);
      Promise(static_cast<size_t>(count),
              "A class's member count is larger than the rest of the stream");
      info->memberNames.reserve(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        --m_Promised;
        info->memberNames.push_back(String());
      }
      const bool typed = record == RecordType::SystemClassWithMembersAndTypes ||
                         record == RecordType::ClassWithMembersAndTypes;
      if (typed) {
        if (!Fits(static_cast<size_t>(count))) Fail("The stream ends inside member types");
        std::vector<BinaryType> kinds;
        kinds.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) kinds.push_back(ReadBinaryType());
        info->memberTypes.reserve(static_cast<size_t>(count));
        for (BinaryType k : kinds) info->memberTypes.push_back(ReadTypeInfo(k));
      }
      if (record == RecordType::ClassWithMembersAndTypes ||
          record == RecordType::ClassWithMembers) {
        info->library = LibraryName(Int32());
      }
      if (typed) {
        m_Typed[{info->className, info->library}] = info;
        layout = std::move(info);
      } else {
        layout = KnownLayout(*info);
        if (!layout) FailUntyped(*info);
      }
      if (!m_Meta.emplace(id, Meta{layout}).second) Fail("An object id is used twice");
    }

    // Every member costs at least a byte, so room for them all is reserved once the bytes left
    // could hold them beside what enclosing records still owe. Instances share their class's
    // layout; none copies its names.
    const size_t members = layout->memberNames.size();
    Promise(members, "The stream ends inside a class's members");
    auto obj = std::shared_ptr<ClassObject>(new ClassObject());
    obj->m_Layout = layout;
    obj->m_Values.reserve(members);
    for (size_t i = 0; i < members; ++i) {
      --m_Promised;
      const TypeSpec& t = *layout->memberTypes[i];
      if (t.type == BinaryType::Primitive) {
        obj->m_Values.push_back(Raw(t.primitive));
        continue;
      }
      Slot s = ReadSlot(false);
      if (s.reference != 0) m_Fixups.push_back({obj.get(), nullptr, i, s.reference});
      obj->m_Values.push_back(std::move(s.value));
    }
    Value v = Unbox(*obj);
    if (v.IsNull()) v = obj;
    Register(id, v);
    return v;
  }

  [[noreturn]] static void FailUntyped(const ClassLayout& layout) {
    Fail("The class " + Utf16ToUtf8(layout.className) +
         " was written without member types and none are known for it, so its members cannot "
         "be read");
  }

  // A class record without member types can be read only when the types are known: from an
  // earlier record of the same class in this stream, whose layout it then shares, or for the
  // boxed primitives of the core library, whose layouts are fixed. None when they are not known.
  std::shared_ptr<const ClassLayout> KnownLayout(ClassLayout& info) const {
    auto known = m_Typed.find({info.className, info.library});
    if (known != m_Typed.end() && known->second->memberNames == info.memberNames) {
      return known->second;
    }
    if (!info.library.empty()) return nullptr;
    const auto boxed = BoxedTypeOf(info.className);
    if (!boxed) return nullptr;
    const auto members = BoxedMembers(*boxed);
    if (members.size() != info.memberNames.size()) return nullptr;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != info.memberNames[i]) return nullptr;
    }
    for (const KnownMember& m : members) info.memberTypes.push_back(TypeSpec::Of(m.type));
    return std::make_shared<const ClassLayout>(std::move(info));
  }

  // A boxed primitive of the core library becomes the primitive itself, when its layout is
  // exactly the one .NET writes and its fields agree; anything else stays a class instance.
  static Value Unbox(const ClassObject& c) {
    if (!c.IsSystemClass()) return {};
    const auto boxed = BoxedTypeOf(c.ClassName());
    if (!boxed) return {};
    const auto members = BoxedMembers(*boxed);
    if (members.size() != c.MemberCount()) return {};
    for (size_t i = 0; i < members.size(); ++i) {
      if (c.MemberName(i) != members[i].name || c.MemberType(i) != TypeSpec::Of(members[i].type)) {
        return {};
      }
    }
    switch (*boxed) {
      case PrimitiveType::Decimal: {
        const auto flags = static_cast<uint32_t>(c.Member(0).As<int32_t>());
        const uint32_t scale = (flags >> 16) & 0xFF;
        if ((flags & 0x7F00FFFFu) != 0 || scale > Decimal::kMaxScale) return {};
        return Decimal((flags >> 31) != 0, static_cast<uint8_t>(scale),
                       static_cast<uint32_t>(c.Member(1).As<int32_t>()),
                       static_cast<uint32_t>(c.Member(3).As<int32_t>()),
                       static_cast<uint32_t>(c.Member(2).As<int32_t>()));
      }
      case PrimitiveType::DateTime: {
        const uint64_t data = c.Member(1).As<uint64_t>();
        if (static_cast<uint64_t>(c.Member(0).As<int64_t>()) != (data & kTicksMask)) return {};
        return DateTime{static_cast<int64_t>(data & kTicksMask), static_cast<uint8_t>(data >> 62)};
      }
      case PrimitiveType::TimeSpan:
        return TimeSpan{c.Member(0).As<int64_t>()};
      default:
        return c.Member(0);
    }
  }

  // --- Arrays -----------------------------------------------------------------------------------

  std::shared_ptr<ArrayObject> NewArray(TypeSpec element, std::vector<int32_t> lengths,
                                        std::vector<int32_t> lowerBounds) {
    auto a = std::shared_ptr<ArrayObject>(new ArrayObject());
    if (element.type == BinaryType::Primitive) a->m_Elements = PackedZeros(element.primitive, 0);
    a->m_Element = std::move(element);
    a->m_Lengths = std::move(lengths);
    a->m_LowerBounds = std::move(lowerBounds);
    return a;
  }

  Value ReadSinglePrimitive() {
    const int32_t id = Int32();
    const int32_t length = Int32();
    const PrimitiveType type = PrimitiveCode();
    auto a = NewArray(TypeSpec::Of(type), {length}, {});
    ReadPrimitiveElements(*a, length);
    Register(id, a);
    return a;
  }

  // The elements of a primitive array, straight from their bytes into the packed vector.
  void ReadPrimitiveElements(ArrayObject& a, int64_t count) {
    const size_t size = std::max<size_t>(FixedSize(a.m_Element.primitive), 1);
    if (count < 0) Fail("An array length is negative");
    if (static_cast<uint64_t>(count) > Remaining() || !Fits(static_cast<size_t>(count) * size)) {
      Fail("An array is larger than the rest of the stream");
    }
    const auto n = static_cast<size_t>(count);
    // .NET reads a single-dimensional array from 0 as one block, chars as one UTF-8 run; any
    // other shape element by element, each char on its own.
    const bool oneRun = a.Rank() == 1 && !a.HasLowerBounds();
    std::visit([&]<class T>(std::vector<T>& out) { ReadPacked(out, n, oneRun); }, *a.Packed());
  }

  // The bytes of the elements are known to be there (checked above), so their vector is
  // allocated once at its final size, never regrown: at most twice those bytes for fixed-size
  // elements (a DateTime is 16 in memory for 8 on the wire) and for chars (2 bytes in memory for
  // 1 to 3 on the wire, or 4 for two), 8 times for decimals (16 bytes for at least 2).
  template <class T>
  void ReadPacked(std::vector<T>& out, size_t n, bool oneRun) {
    if constexpr (std::same_as<T, Decimal>) {
      if (n > Remaining() / kMinDecimalBytes || !Fits(n * kMinDecimalBytes)) {
        Fail("An array is larger than the rest of the stream");
      }
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) out.push_back(DecimalValue());
    } else if constexpr (std::same_as<T, char16_t>) {
      out.reserve(n);
      if (oneRun) {
        ReadChars(out, n);
      } else {
        for (size_t i = 0; i < n; ++i) out.push_back(Char());
      }
    } else if constexpr (std::same_as<T, uint8_t>) {
      const uint8_t* p = Take(n);
      out.assign(p, p + n);
    } else {
      constexpr size_t kSize = FixedSize(PrimitiveTypeOf<T>());
      const uint8_t* p = Take(n * kSize);
      out.resize(n);
      for (size_t i = 0; i < n; ++i) out[i] = Decode<T>(p + i * kSize);
    }
  }

  Value ReadSingle(TypeSpec element) {
    const int32_t id = Int32();
    const int32_t length = Int32();
    auto a = NewArray(std::move(element), {length}, {});
    ReadElements(*a, length);
    Register(id, a);
    return a;
  }

  void ReadElements(ArrayObject& a, int64_t count) {
    if (count < 0) Fail("An array length is negative");
    ElementList& elements = a.Elements();
    // The count says nothing of the bytes (runs of nulls stand for many elements), so nothing is
    // reserved: the Values grow as elements arrive, each of at least 3 bytes, and nulls join
    // runs, which cost nothing per element.
    while (static_cast<int64_t>(elements.size()) < count) {
      Slot s = ReadSlot(true);
      if (s.nulls > 0) {
        if (s.nulls > count - static_cast<int64_t>(elements.size())) {
          Fail("A null-run record runs past the end of its array");
        }
        elements.AppendNulls(static_cast<size_t>(s.nulls));
      } else if (s.reference != 0) {
        m_Fixups.push_back({nullptr, &a, elements.m_Values.size(), s.reference});
        elements.push_back(Value());
      } else {
        elements.push_back(std::move(s.value));
      }
    }
  }

  Value ReadBinaryArray() {
    const int32_t id = Int32();
    const uint8_t shapeCode = Byte();
    if (shapeCode > static_cast<uint8_t>(BinaryArrayType::RectangularOffset)) {
      Fail("An array shape code is not one of the format's");
    }
    const auto shape = static_cast<BinaryArrayType>(shapeCode);
    const int32_t rank = Int32();
    if (rank < 1 || rank > limits::kNrbfMaxRank) Fail("An array's rank is out of range");
    const bool single = shape == BinaryArrayType::Single || shape == BinaryArrayType::Jagged ||
                        shape == BinaryArrayType::SingleOffset ||
                        shape == BinaryArrayType::JaggedOffset;
    if (single && rank != 1) Fail("A single-dimensional array has a rank other than 1");
    std::vector<int32_t> lengths;
    int64_t count = 1;
    for (int32_t i = 0; i < rank; ++i) {
      const int32_t n = Int32();
      if (n < 0) Fail("An array length is negative");
      lengths.push_back(n);
      count *= n;
      if (count > std::numeric_limits<int32_t>::max()) Fail("An array has too many elements");
    }
    std::vector<int32_t> bounds;
    if (shapeCode >= static_cast<uint8_t>(BinaryArrayType::SingleOffset)) {
      for (int32_t i = 0; i < rank; ++i) bounds.push_back(Int32());
    }
    TypeSpec element = ReadTypeInfo(ReadBinaryType());
    auto a = NewArray(std::move(element), std::move(lengths), std::move(bounds));
    if (a->m_Element.type == BinaryType::Primitive) {
      ReadPrimitiveElements(*a, count);
    } else {
      ReadElements(*a, count);
    }
    Register(id, a);
    return a;
  }

  // --- References -------------------------------------------------------------------------------

  struct Fixup {
    ClassObject* owner;
    ArrayObject* array;
    size_t index;
    int32_t id;
  };

  Value Resolve(int32_t rootId) {
    for (const Fixup& f : m_Fixups) {
      if (!m_Objects.contains(f.id)) Fail("A member reference names an object not in the stream");
    }
    auto root = m_Objects.find(rootId);
    if (root == m_Objects.end()) Fail("The stream's root object is missing");
    for (const Fixup& f : m_Fixups) {
      Value& slot = f.owner ? f.owner->Member(f.index) : f.array->Elements().m_Values[f.index];
      slot = m_Objects.at(f.id);
    }
    BreakCycles(root->second);
    Value result = root->second;
    m_Objects.clear();
    return result;
  }

  // Depth-first from the root, every edge back to an object still being visited closes a cycle
  // and becomes weak, so the strong edges form no cycle and the graph is freed with its root.
  // Objects the root does not reach are emptied, so that cycles among them are freed too.
  void BreakCycles(const Value& root) {
    enum class State : uint8_t { Active, Done };
    std::unordered_map<const void*, State> state;
    struct Frame {
      const void* key;
      std::vector<Value>* slots;  // nullptr for a class, whose members go through Member()
      ClassObject* cls;
      size_t next;
    };
    auto key = [](const Value& v) -> const void* {
      if (auto c = v.AsClass()) return c.get();
      if (auto a = v.AsArray()) return a.get();
      return nullptr;
    };
    // Every object is held by m_Objects meanwhile, so the frames' pointers stay valid.
    std::vector<Frame> stack;
    auto push = [&](const Value& v) {
      if (auto c = v.AsClass()) {
        state[c.get()] = State::Active;
        stack.push_back({c.get(), nullptr, c.get(), 0});
      } else if (auto a = v.AsArray(); a->IsPacked()) {
        // Packed elements refer to nothing.
        state[a.get()] = State::Done;
      } else {
        state[a.get()] = State::Active;
        // Runs of nulls refer to nothing; only the other elements are edges.
        stack.push_back({a.get(), &a->Elements().m_Values, nullptr, 0});
      }
    };
    if (key(root)) push(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const size_t size = f.cls ? f.cls->MemberCount() : f.slots->size();
      if (f.next == size) {
        state[f.key] = State::Done;
        stack.pop_back();
        continue;
      }
      Value& slot = f.cls ? f.cls->Member(f.next) : (*f.slots)[f.next];
      ++f.next;
      const void* k = key(slot);
      if (!k) continue;
      auto it = state.find(k);
      if (it == state.end()) {
        push(slot);
      } else if (it->second == State::Active) {
        slot = slot.GetKind() == Value::Kind::kClass ? Value::Weak(slot.AsClass())
                                                     : Value::Weak(slot.AsArray());
      }
    }
    for (auto& [id, v] : m_Objects) {
      const void* k = key(v);
      if (!k || state.contains(k)) continue;
      if (auto c = v.AsClass()) {
        for (size_t i = 0; i < c->MemberCount(); ++i) c->Member(i) = Value();
      } else if (auto a = v.AsArray(); a && !a->IsPacked()) {
        a->Elements().clear();
      }
    }
  }

  std::span<const uint8_t> m_In;
  size_t m_Pos = 0;
  int m_Depth = 0;
  // Bytes that records being read still owe to what has been reserved for them (see Promise).
  size_t m_Promised = 0;
  std::unordered_map<int32_t, std::u16string> m_Libraries;
  std::unordered_map<int32_t, Meta> m_Meta;
  // The latest typed layout of each class (name, library), for records without member types.
  std::map<std::pair<std::u16string, std::u16string>, std::shared_ptr<const ClassLayout>> m_Typed;
  std::unordered_map<int32_t, Value> m_Objects;
  std::vector<Fixup> m_Fixups;
};

Value Deserialize(std::span<const uint8_t> bytes) { return Reader(bytes).Run(); }

}  // namespace QuorvelCSC::nrbf
