// The writer lays a graph out the way .NET's binary formatter does, so a .NET peer reads it as
// one of its own: the root record first, every object reached by reference later at the top
// level in the order first met, each library record just before the first record that names it,
// and a class's member names and types once, with ClassWithId records for later instances.

#include <algorithm>
#include <concepts>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/little_endian.h"
#include "nrbf/fail.h"
#include "nrbf/records.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"

namespace QuorvelCSC::nrbf {
namespace {

constexpr uint32_t kDecimalNegative = 0x80000000u;

class Writer {
 public:
  std::vector<uint8_t> Run(const Value& root) {
    CheckLive(root);
    if (root.IsNull()) Misuse("A null object cannot be serialized: .NET has no stream for it");
    Record(RecordType::SerializedStreamHeader);
    Int32(kRootId);
    Int32(kHeaderId);
    Int32(kMajorVersion);
    Int32(kMinorVersion);
    switch (root.GetKind()) {
      case Value::Kind::kString:
        m_NextId = kRootId + 1;
        m_Ids.emplace(root.Identity(), kRootId);
        WriteString(kRootId, root.As<std::u16string>());
        break;
      case Value::Kind::kClass:
      case Value::Kind::kArray:
        IdOf(root);
        Drain();
        break;
      default:
        m_NextId = kRootId + 1;
        WriteBoxed(root);
        break;
    }
    Record(RecordType::MessageEnd);
    return std::move(m_Out);
  }

 private:
  static constexpr int32_t kRootId = 1;

  // --- Bytes ------------------------------------------------------------------------------------

  void Byte(uint8_t b) { m_Out.push_back(b); }
  void Record(RecordType t) { Byte(static_cast<uint8_t>(t)); }
  void Int32(int32_t v) {
    uint8_t b[4];
    EncodeFixed32(b, static_cast<uint32_t>(v));
    m_Out.insert(m_Out.end(), b, b + 4);
  }
  void Fixed(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A length-prefixed string: the UTF-8 byte count in 7-bit groups, low group first.
  void Lps(std::string_view utf8) {
    if (utf8.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      Misuse("A string is too long for the format");
    }
    auto n = static_cast<uint32_t>(utf8.size());
    while (n >= 0x80) {
      Byte(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    Byte(static_cast<uint8_t>(n));
    m_Out.insert(m_Out.end(), utf8.begin(), utf8.end());
  }
  void Lps(std::u16string_view text) { Lps(Utf16ToUtf8(text)); }

  // --- Primitives -------------------------------------------------------------------------------

  static void CheckLive(const Value& v) {
    if (v.IsWeak() && v.IsNull()) Misuse("The graph refers to an object that no longer exists");
  }

  void Char(char16_t c) {
    // .NET refuses half a surrogate pair here too; a char is one code unit written as UTF-8.
    if (c >= 0xD800 && c <= 0xDFFF) Misuse("A char value is half of a surrogate pair");
    if (c < 0x80) {
      Byte(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      Byte(static_cast<uint8_t>(0xC0 | (c >> 6)));
      Byte(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      Byte(static_cast<uint8_t>(0xE0 | (c >> 12)));
      Byte(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      Byte(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }

  // A char array, as .NET writes it: one UTF-8 run of the whole array, in which a surrogate pair
  // is one 4-byte sequence. Half a pair has no UTF-8 form; .NET would write U+FFFD for it and
  // lose the char, so it is refused.
  void Chars(const std::vector<char16_t>& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      const char16_t c = v[i];
      if (c < 0xD800 || c > 0xDFFF) {
        Char(c);
        continue;
      }
      if (c > 0xDBFF || i + 1 == v.size() || v[i + 1] < 0xDC00 || v[i + 1] > 0xDFFF) {
        Misuse("A char array holds half of a surrogate pair");
      }
      const char32_t cp = 0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{v[++i]} - 0xDC00);
      Byte(static_cast<uint8_t>(0xF0 | (cp >> 18)));
      Byte(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
      Byte(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      Byte(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
  }

  static void CheckDecimal(const Decimal& d) {
    if (d.Scale() > Decimal::kMaxScale || (d.Sign() & ~Decimal::kNegative) != 0 ||
        d.Reserved() != 0) {
      Misuse("A decimal value has no .NET form (scale above 28 or stray flag bits)");
    }
  }

  static uint64_t DateData(const DateTime& t) {
    if (t.ticks < 0 || static_cast<uint64_t>(t.ticks) > kTicksMask || t.kind > 3) {
      Misuse("A date-time value has no .NET form (ticks beyond 62 bits or kind above 3)");
    }
    return static_cast<uint64_t>(t.ticks) | (uint64_t{t.kind} << 62);
  }

  // The raw bytes of a primitive, as a member of primitive type or an element of a primitive
  // array carries them.
  void Raw(PrimitiveType type, const Value& v) {
    if (v.Primitive() != type) {
      Misuse("A value does not match its declared primitive type " +
             std::string(PrimitiveTypeName(type)));
    }
    switch (type) {
      case PrimitiveType::Boolean:
        Byte(v.As<bool>() ? 1 : 0);
        break;
      case PrimitiveType::Byte:
        Byte(v.As<uint8_t>());
        break;
      case PrimitiveType::SByte:
        Byte(static_cast<uint8_t>(v.As<int8_t>()));
        break;
      case PrimitiveType::Char:
        Char(v.As<char16_t>());
        break;
      case PrimitiveType::Int16:
        Fixed(static_cast<uint16_t>(v.As<int16_t>()), 2);
        break;
      case PrimitiveType::UInt16:
        Fixed(v.As<uint16_t>(), 2);
        break;
      case PrimitiveType::Int32:
        Fixed(static_cast<uint32_t>(v.As<int32_t>()), 4);
        break;
      case PrimitiveType::UInt32:
        Fixed(v.As<uint32_t>(), 4);
        break;
      case PrimitiveType::Int64:
        Fixed(static_cast<uint64_t>(v.As<int64_t>()), 8);
        break;
      case PrimitiveType::UInt64:
        Fixed(v.As<uint64_t>(), 8);
        break;
      case PrimitiveType::Single: {
        uint8_t b[4];
        EncodeFloat(b, v.As<float>());
        m_Out.insert(m_Out.end(), b, b + 4);
        break;
      }
      case PrimitiveType::Double: {
        uint8_t b[8];
        EncodeDouble(b, v.As<double>());
        m_Out.insert(m_Out.end(), b, b + 8);
        break;
      }
      case PrimitiveType::Decimal:
        // The format carries a decimal as its invariant text ("-1.50"), scale included.
        CheckDecimal(v.As<Decimal>());
        Lps(std::string_view(v.As<Decimal>().ToString()));
        break;
      case PrimitiveType::TimeSpan:
        Fixed(static_cast<uint64_t>(v.As<TimeSpan>().ticks), 8);
        break;
      case PrimitiveType::DateTime:
        Fixed(DateData(v.As<DateTime>()), 8);
        break;
    }
  }

  // The elements of a primitive array, straight from their packed vector, as Raw writes each.
  // `oneRun`: the array is written as a single-dimensional primitive array record, which .NET
  // reads as one block; its chars are then one UTF-8 run. Other shapes carry each char alone.
  void Packed(const PackedElements& elements, bool oneRun) {
    std::visit([this, oneRun]<class T>(const std::vector<T>& v) { PackedRun(v, oneRun); },
               elements);
  }

  template <class T>
  void PackedRun(const std::vector<T>& v, bool oneRun) {
    if constexpr (std::same_as<T, bool>) {
      for (const bool b : v) Byte(b ? 1 : 0);
    } else if constexpr (std::same_as<T, uint8_t>) {
      m_Out.insert(m_Out.end(), v.begin(), v.end());
    } else if constexpr (std::same_as<T, char16_t>) {
      if (oneRun) {
        Chars(v);
      } else {
        for (const char16_t c : v) Char(c);
      }
    } else if constexpr (std::same_as<T, Decimal>) {
      for (const Decimal& d : v) {
        CheckDecimal(d);
        Lps(std::string_view(d.ToString()));
      }
    } else {
      constexpr size_t kSize = FixedSize(PrimitiveTypeOf<T>());
      const size_t at = m_Out.size();
      m_Out.resize(at + v.size() * kSize);
      uint8_t* out = m_Out.data() + at;
      for (size_t i = 0; i < v.size(); ++i) Encode(out + i * kSize, v[i]);
    }
  }

  static void Encode(uint8_t* p, int8_t v) noexcept { *p = static_cast<uint8_t>(v); }
  static void Encode(uint8_t* p, int16_t v) noexcept { EncodeFixed16(p, static_cast<uint16_t>(v)); }
  static void Encode(uint8_t* p, uint16_t v) noexcept { EncodeFixed16(p, v); }
  static void Encode(uint8_t* p, int32_t v) noexcept { EncodeFixed32(p, static_cast<uint32_t>(v)); }
  static void Encode(uint8_t* p, uint32_t v) noexcept { EncodeFixed32(p, v); }
  static void Encode(uint8_t* p, int64_t v) noexcept { EncodeFixed64(p, static_cast<uint64_t>(v)); }
  static void Encode(uint8_t* p, uint64_t v) noexcept { EncodeFixed64(p, v); }
  static void Encode(uint8_t* p, float v) noexcept { EncodeFloat(p, v); }
  static void Encode(uint8_t* p, double v) noexcept { EncodeDouble(p, v); }
  static void Encode(uint8_t* p, TimeSpan v) noexcept {
    EncodeFixed64(p, static_cast<uint64_t>(v.ticks));
  }
  static void Encode(uint8_t* p, const DateTime& v) { EncodeFixed64(p, DateData(v)); }

  // A boxed primitive at the root: the core library's class record for it, as .NET writes it.
  void WriteBoxed(const Value& v) {
    const PrimitiveType type = *v.Primitive();
    Record(RecordType::SystemClassWithMembersAndTypes);
    Int32(kRootId);
    Lps(BoxedClassName(type));
    const auto members = BoxedMembers(type);
    Int32(static_cast<int32_t>(members.size()));
    for (const KnownMember& m : members) Lps(m.name);
    for (size_t i = 0; i < members.size(); ++i) Byte(static_cast<uint8_t>(BinaryType::Primitive));
    for (const KnownMember& m : members) Byte(static_cast<uint8_t>(m.type));
    switch (type) {
      case PrimitiveType::Decimal: {
        const Decimal& d = v.As<Decimal>();
        CheckDecimal(d);
        const uint32_t flags =
            (uint32_t{d.Scale()} << 16) | (d.IsNegative() ? kDecimalNegative : 0);
        Fixed(flags, 4);
        Fixed(d.Hi32(), 4);
        Fixed(d.Lo32(), 4);
        Fixed(d.Mid32(), 4);
        break;
      }
      case PrimitiveType::DateTime: {
        const uint64_t data = DateData(v.As<DateTime>());
        Fixed(data & kTicksMask, 8);
        Fixed(data, 8);
        break;
      }
      default:
        Raw(type, v);
        break;
    }
  }

  void WriteString(int32_t id, const std::u16string& s) {
    Record(RecordType::BinaryObjectString);
    Int32(id);
    Lps(s);
  }

  // --- Objects and references -------------------------------------------------------------------

  // The id of a class instance or array, scheduling its record when it is new.
  int32_t IdOf(const Value& v) {
    auto [it, inserted] = m_Ids.try_emplace(v.Identity(), 0);
    if (inserted) {
      if (m_NextId == std::numeric_limits<int32_t>::max()) Misuse("The graph has too many objects");
      it->second = m_NextId++;
      m_Pending.push_back({it->second, v});
    }
    return it->second;
  }

  void Drain() {
    while (!m_Pending.empty()) {
      auto [id, v] = std::move(m_Pending.front());
      m_Pending.pop_front();
      if (auto c = v.AsClass()) {
        WriteClass(id, *c);
      } else {
        WriteArray(id, *v.AsArray());
      }
    }
  }

  int32_t LibraryId(const std::u16string& name) {
    auto [it, inserted] = m_Libraries.try_emplace(name, 0);
    if (inserted) {
      it->second = m_NextId++;
      Record(RecordType::BinaryLibrary);
      Int32(it->second);
      Lps(name);
    }
    return it->second;
  }

  // The type a member or element is written with: the declared one, or one chosen from the value
  // the way .NET would have declared a field holding it.
  static TypeSpec Infer(const Value& v) {
    if (auto p = v.Primitive()) return TypeSpec::Of(*p);
    switch (v.GetKind()) {
      case Value::Kind::kString:
        return TypeSpec::Simple(BinaryType::String);
      case Value::Kind::kClass: {
        auto c = v.AsClass();
        if (c->IsSystemClass()) return TypeSpec::SystemClassNamed(c->ClassName());
        return TypeSpec::ClassNamed(c->ClassName(), c->Library());
      }
      case Value::Kind::kArray: {
        auto a = v.AsArray();
        if (a->Rank() == 1 && !a->HasLowerBounds()) {
          const TypeSpec& e = a->ElementType();
          if (e.type == BinaryType::Primitive) return TypeSpec::ArrayOf(e.primitive);
          if (e.type == BinaryType::String) return TypeSpec::Simple(BinaryType::StringArray);
          if (e.type == BinaryType::Object) return TypeSpec::Simple(BinaryType::ObjectArray);
        }
        return TypeSpec::Simple(BinaryType::Object);
      }
      default:
        return TypeSpec::Simple(BinaryType::Object);
    }
  }

  // Libraries named by a type must be on the wire before the record that carries the type.
  void PrepareType(const TypeSpec& t) {
    if (t.type == BinaryType::Class) LibraryId(t.library);
  }

  void TypeCode(const TypeSpec& t) { Byte(static_cast<uint8_t>(t.type)); }

  void TypeInfo(const TypeSpec& t) {
    switch (t.type) {
      case BinaryType::Primitive:
      case BinaryType::PrimitiveArray:
        Byte(static_cast<uint8_t>(t.primitive));
        break;
      case BinaryType::SystemClass:
        Lps(t.className);
        break;
      case BinaryType::Class:
        Lps(t.className);
        Int32(m_Libraries.at(t.library));
        break;
      default:
        break;
    }
  }

  static bool IsArrayOf(const ArrayObject& a, const TypeSpec& element) {
    return a.Rank() == 1 && !a.HasLowerBounds() && a.ElementType() == element;
  }

  // A value in a slot declared with `t` (not Primitive): null, a typed primitive, a string in
  // place, or a reference to an object whose record follows later.
  void Slot(const TypeSpec& t, const Value& v) {
    CheckLive(v);
    const Value::Kind kind = v.GetKind();
    if (kind == Value::Kind::kNull) {
      Record(RecordType::ObjectNull);
      return;
    }
    bool fits = true;
    switch (t.type) {
      case BinaryType::String:
        fits = kind == Value::Kind::kString;
        break;
      case BinaryType::ObjectArray:
        fits = kind == Value::Kind::kArray &&
               IsArrayOf(*v.AsArray(), TypeSpec::Simple(BinaryType::Object));
        break;
      case BinaryType::StringArray:
        fits = kind == Value::Kind::kArray &&
               IsArrayOf(*v.AsArray(), TypeSpec::Simple(BinaryType::String));
        break;
      case BinaryType::PrimitiveArray:
        fits = kind == Value::Kind::kArray && IsArrayOf(*v.AsArray(), TypeSpec::Of(t.primitive));
        break;
      case BinaryType::SystemClass:
      case BinaryType::Class:
        fits = !v.Primitive();
        break;
      default:
        break;
    }
    if (!fits) Misuse("A value does not match the declared type of its member or element");
    if (auto p = v.Primitive()) {
      Record(RecordType::MemberPrimitiveTyped);
      Byte(static_cast<uint8_t>(*p));
      Raw(*p, v);
    } else if (kind == Value::Kind::kString) {
      // A string instance met again is referenced, as .NET does, so it reads back as one.
      auto [it, inserted] = m_Ids.try_emplace(v.Identity(), 0);
      if (inserted) {
        it->second = NextId();
        WriteString(it->second, v.As<std::u16string>());
      } else {
        Record(RecordType::MemberReference);
        Int32(it->second);
      }
    } else {
      const int32_t id = IdOf(v);
      Record(RecordType::MemberReference);
      Int32(id);
    }
  }

  int32_t NextId() {
    if (m_NextId == std::numeric_limits<int32_t>::max()) Misuse("The graph has too many objects");
    return m_NextId++;
  }

  // Array elements of a non-primitive type, with consecutive nulls (null Values and runs alike)
  // folded into null-run records.
  void Elements(const TypeSpec& t, const ElementList& elements) {
    size_t nulls = 0;
    auto flush = [&] {
      if (nulls == 1) {
        Record(RecordType::ObjectNull);
      } else if (nulls > 1 && nulls <= 255) {
        Record(RecordType::ObjectNullMultiple256);
        Byte(static_cast<uint8_t>(nulls));
      } else if (nulls > 255) {
        Record(RecordType::ObjectNullMultiple);
        Int32(static_cast<int32_t>(nulls));
      }
      nulls = 0;
    };
    elements.ForEachRun([&](const Value& v, size_t count) {
      CheckLive(v);
      if (v.IsNull()) {
        nulls += count;
        return;
      }
      flush();
      Slot(t, v);
    });
    flush();
  }

  void WriteClass(int32_t id, const ClassObject& c) {
    std::vector<TypeSpec> types;
    types.reserve(c.MemberCount());
    for (size_t i = 0; i < c.MemberCount(); ++i) {
      CheckLive(c.Member(i));
      types.push_back(Normalized(c.MemberType(i) ? *c.MemberType(i) : Infer(c.Member(i))));
    }
    if (!c.IsSystemClass()) LibraryId(c.Library());
    for (const TypeSpec& t : types) PrepareType(t);

    MetaKey key{c.ClassName(), c.Library(), {}, types};
    key.names.reserve(c.MemberCount());
    for (size_t i = 0; i < c.MemberCount(); ++i) key.names.push_back(c.MemberName(i));
    auto found = m_Metadata.find(key);
    if (found != m_Metadata.end()) {
      Record(RecordType::ClassWithId);
      Int32(id);
      Int32(found->second);
    } else {
      m_Metadata.emplace(key, id);
      Record(c.IsSystemClass() ? RecordType::SystemClassWithMembersAndTypes
                               : RecordType::ClassWithMembersAndTypes);
      Int32(id);
      Lps(c.ClassName());
      Int32(static_cast<int32_t>(c.MemberCount()));
      for (const std::u16string& n : key.names) Lps(n);
      for (const TypeSpec& t : types) TypeCode(t);
      for (const TypeSpec& t : types) TypeInfo(t);
      if (!c.IsSystemClass()) Int32(m_Libraries.at(c.Library()));
    }
    for (size_t i = 0; i < c.MemberCount(); ++i) {
      if (types[i].type == BinaryType::Primitive) {
        Raw(types[i].primitive, c.Member(i));
      } else {
        Slot(types[i], c.Member(i));
      }
    }
  }

  void WriteArray(int32_t id, const ArrayObject& a) {
    int64_t count = 1;
    for (int32_t n : a.Lengths()) count *= n;
    if (a.Rank() == 0 || static_cast<int64_t>(a.ElementCount()) != count) {
      Misuse("An array's element count does not match its lengths");
    }
    if (!a.LowerBounds().empty() && a.LowerBounds().size() != a.Rank()) {
      Misuse("An array needs one lower bound per dimension");
    }
    const TypeSpec& t = a.ElementType();
    const auto length = static_cast<int32_t>(count);
    if (a.Rank() == 1 && !a.HasLowerBounds()) {
      if (t.type == BinaryType::Primitive) {
        Record(RecordType::ArraySinglePrimitive);
        Int32(id);
        Int32(length);
        Byte(static_cast<uint8_t>(t.primitive));
        Packed(*a.Packed(), true);
        return;
      }
      if (t.type == BinaryType::Object || t.type == BinaryType::String) {
        Record(t.type == BinaryType::Object ? RecordType::ArraySingleObject
                                            : RecordType::ArraySingleString);
        Int32(id);
        Int32(length);
        Elements(t, a.Elements());
        return;
      }
    }
    PrepareType(t);
    const bool offset = a.HasLowerBounds();
    BinaryArrayType shape = a.Rank() > 1   ? BinaryArrayType::Rectangular
                            : a.IsJagged() ? BinaryArrayType::Jagged
                                           : BinaryArrayType::Single;
    if (offset) shape = static_cast<BinaryArrayType>(static_cast<uint8_t>(shape) + 3);
    Record(RecordType::BinaryArray);
    Int32(id);
    Byte(static_cast<uint8_t>(shape));
    Int32(static_cast<int32_t>(a.Rank()));
    for (int32_t n : a.Lengths()) Int32(n);
    if (offset) {
      for (int32_t b : a.LowerBounds()) Int32(b);
    }
    TypeCode(t);
    TypeInfo(t);
    if (t.type == BinaryType::Primitive) {
      Packed(*a.Packed(), false);
    } else {
      Elements(t, a.Elements());
    }
  }

  struct MetaKey {
    std::u16string className;
    std::u16string library;
    std::vector<std::u16string> names;
    std::vector<TypeSpec> types;
    bool operator<(const MetaKey& o) const {
      if (className != o.className) return className < o.className;
      if (library != o.library) return library < o.library;
      if (names != o.names) return names < o.names;
      auto tuple = [](const TypeSpec& t) {
        return std::tie(t.type, t.primitive, t.className, t.library);
      };
      return std::lexicographical_compare(
          types.begin(), types.end(), o.types.begin(), o.types.end(),
          [&](const TypeSpec& a, const TypeSpec& b) { return tuple(a) < tuple(b); });
    }
  };

  // The type with the fields its kind does not use cleared, so equal types compare equal.
  static TypeSpec Normalized(TypeSpec t) {
    if (t.type != BinaryType::Primitive && t.type != BinaryType::PrimitiveArray) {
      t.primitive = PrimitiveType::Int32;
    }
    if (t.type != BinaryType::SystemClass && t.type != BinaryType::Class) t.className.clear();
    if (t.type != BinaryType::Class) t.library.clear();
    return t;
  }

  std::vector<uint8_t> m_Out;
  int32_t m_NextId = kRootId;
  std::unordered_map<const void*, int32_t> m_Ids;
  std::deque<std::pair<int32_t, Value>> m_Pending;
  std::map<std::u16string, int32_t> m_Libraries;
  std::map<MetaKey, int32_t> m_Metadata;
};

}  // namespace

std::vector<uint8_t> Serialize(const Value& root) { return Writer().Run(root); }

}  // namespace QuorvelCSC::nrbf
