/*
 * Implements the in-memory object graph: a variant-backed value, class instances that pair a
 * layout with a vector of values, and arrays stored either as packed primitives or as a list that
 * compresses runs of nulls. Class and array values share their objects through shared or weak
 * pointers, so a graph may contain cycles. Instances can also share one immutable layout, which is
 * copied before a member is added. Destroying an instance or a list-backed array hands its
 * children to a per-thread queue, which keeps a deep graph from exhausting the stack.
 */
#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "nrbf/fail.h"
#include "nrbf/packed.h"
#include "nrbf/render.h"
#include "quorvel/nrbf.h"

namespace QuorvelCSC::detail {

// UTF-16 text is copied unit for unit, so an unpaired surrogate in it is kept. UTF-8 text is
// validated first, and the error gives the byte offset of the first invalid position.
std::u16string GraphText(TextView text) {
  if (text.IsUtf16()) return std::u16string(text.Utf16());
  const size_t bad = utf8::FindInvalid(text.Utf8());
  if (bad != std::string_view::npos) {
    nrbf::Misuse("Text for an object graph is not valid UTF-8 (at byte " + std::to_string(bad) +
                 ")");
  }
  return Utf8ToUtf16(text.Utf8());
}

}  // namespace QuorvelCSC::detail

namespace QuorvelCSC::nrbf {

std::string_view PrimitiveTypeName(PrimitiveType type) noexcept {
  switch (type) {
    case PrimitiveType::Boolean:
      return "Boolean";
    case PrimitiveType::Byte:
      return "Byte";
    case PrimitiveType::Char:
      return "Char";
    case PrimitiveType::Decimal:
      return "Decimal";
    case PrimitiveType::Double:
      return "Double";
    case PrimitiveType::Int16:
      return "Int16";
    case PrimitiveType::Int32:
      return "Int32";
    case PrimitiveType::Int64:
      return "Int64";
    case PrimitiveType::SByte:
      return "SByte";
    case PrimitiveType::Single:
      return "Single";
    case PrimitiveType::TimeSpan:
      return "TimeSpan";
    case PrimitiveType::DateTime:
      return "DateTime";
    case PrimitiveType::UInt16:
      return "UInt16";
    case PrimitiveType::UInt32:
      return "UInt32";
    case PrimitiveType::UInt64:
      return "UInt64";
  }
  // Reached only by a number cast to the enum that matches none of its cases.
  return "?";
}

// Compares only the fields that carry meaning for the given type. A primitive name left in a
// String spec, or a library left in a SystemClass spec, does not make two specs differ.
bool operator==(const TypeSpec& a, const TypeSpec& b) noexcept {
  if (a.type != b.type) return false;
  switch (a.type) {
    case BinaryType::Primitive:
    case BinaryType::PrimitiveArray:
      return a.primitive == b.primitive;
    case BinaryType::SystemClass:
      return a.className == b.className;
    case BinaryType::Class:
      return a.className == b.className && a.library == b.library;
    default:
      return true;
  }
}

// --- Value --------------------------------------------------------------------------------------

Value::Value(std::u16string v) : m_V(std::make_shared<const std::u16string>(std::move(v))) {}

// A null pointer leaves the variant at its first alternative, so the result is an ordinary null
// Value and a strong class or array alternative made here never starts out holding a null pointer.
Value::Value(std::shared_ptr<ClassObject> v) {
  if (v) m_V = std::move(v);
}

Value::Value(std::shared_ptr<ArrayObject> v) {
  if (v) m_V = std::move(v);
}

// The result does not keep the object alive. This is how a back reference can close a cycle
// without the cycle owning itself; some strong Value or pointer must hold the object elsewhere.
Value Value::Weak(const std::shared_ptr<ClassObject>& v) {
  Value out;
  if (v) out.m_V = std::weak_ptr<ClassObject>(v);
  return out;
}

Value Value::Weak(const std::shared_ptr<ArrayObject>& v) {
  Value out;
  if (v) out.m_V = std::weak_ptr<ArrayObject>(v);
  return out;
}

// The numbers are positions in the variant's list of alternatives, so reordering that list means
// changing this switch, Identity and IsWeak together.
Value::Kind Value::GetKind() const noexcept {
  switch (m_V.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBoolean;
    case 2:
      return Kind::kByte;
    case 3:
      return Kind::kSByte;
    case 4:
      return Kind::kChar;
    case 5:
      return Kind::kInt16;
    case 6:
      return Kind::kUInt16;
    case 7:
      return Kind::kInt32;
    case 8:
      return Kind::kUInt32;
    case 9:
      return Kind::kInt64;
    case 10:
      return Kind::kUInt64;
    case 11:
      return Kind::kSingle;
    case 12:
      return Kind::kDouble;
    case 13:
      return Kind::kDecimal;
    case 14:
      return Kind::kDateTime;
    case 15:
      return Kind::kTimeSpan;
    case 16:
      return Kind::kString;
    case 17:
      return Kind::kClass;
    case 18:
      return Kind::kArray;
    // A weak reference reports the kind of its target while that lives and turns into null
    // afterwards, so the kind of an unchanged Value can differ between two calls.
    case 19:
      return std::get<19>(m_V).expired() ? Kind::kNull : Kind::kClass;
    case 20:
      return std::get<20>(m_V).expired() ? Kind::kNull : Kind::kArray;
  }
  return Kind::kNull;
}

// Relies on the two weak alternatives coming last in the variant. It stays true after the target
// is gone, when GetKind already says null.
bool Value::IsWeak() const noexcept { return m_V.index() >= 19; }

// Strings, nulls, classes and arrays have no primitive type here and give nullopt.
std::optional<PrimitiveType> Value::Primitive() const noexcept {
  switch (GetKind()) {
    case Kind::kBoolean:
      return PrimitiveType::Boolean;
    case Kind::kByte:
      return PrimitiveType::Byte;
    case Kind::kSByte:
      return PrimitiveType::SByte;
    case Kind::kChar:
      return PrimitiveType::Char;
    case Kind::kInt16:
      return PrimitiveType::Int16;
    case Kind::kUInt16:
      return PrimitiveType::UInt16;
    case Kind::kInt32:
      return PrimitiveType::Int32;
    case Kind::kUInt32:
      return PrimitiveType::UInt32;
    case Kind::kInt64:
      return PrimitiveType::Int64;
    case Kind::kUInt64:
      return PrimitiveType::UInt64;
    case Kind::kSingle:
      return PrimitiveType::Single;
    case Kind::kDouble:
      return PrimitiveType::Double;
    case Kind::kDecimal:
      return PrimitiveType::Decimal;
    case Kind::kDateTime:
      return PrimitiveType::DateTime;
    case Kind::kTimeSpan:
      return PrimitiveType::TimeSpan;
    default:
      return std::nullopt;
  }
}

// Locking a weak reference gives the caller a share in ownership, so the object cannot vanish
// while the result is held. An expired reference gives nullptr.
std::shared_ptr<ClassObject> Value::AsClass() const noexcept {
  if (auto p = std::get_if<std::shared_ptr<ClassObject>>(&m_V)) return *p;
  if (auto w = std::get_if<std::weak_ptr<ClassObject>>(&m_V)) return w->lock();
  return nullptr;
}

// Strong and weak references to one object give the same address, which lets a graph walk
// recognise an object it has met. Strings compare by shared storage, not by text: two Values built
// separately from "Ann" have different identities. The address keeps nothing alive, so it is
// meaningful only while an owner exists.
const void* Value::Identity() const noexcept {
  switch (m_V.index()) {
    case 16:
      return std::get<16>(m_V).get();
    case 17:
      return std::get<17>(m_V).get();
    case 18:
      return std::get<18>(m_V).get();
    case 19:
      return std::get<19>(m_V).lock().get();
    case 20:
      return std::get<20>(m_V).lock().get();
    default:
      return nullptr;
  }
}

std::shared_ptr<ArrayObject> Value::AsArray() const noexcept {
  if (auto p = std::get_if<std::shared_ptr<ArrayObject>>(&m_V)) return *p;
  if (auto w = std::get_if<std::weak_ptr<ArrayObject>>(&m_V)) return w->lock();
  return nullptr;
}

void Value::FailKind() { Fail("The value does not hold the type asked for"); }

size_t ClassObject::Checked(size_t i) const {
  // Layouts shared by several instances always hold one name and one type per value.
  if (i >= m_Values.size() || i >= m_Layout->memberNames.size() ||
      i >= m_Layout->memberTypes.size()) {
    Fail("A class member index is beyond the instance's members");
  }
  return i;
}

// --- Releasing graphs ---------------------------------------------------------------------------

namespace {

// While a graph is being freed on this thread, the objects whose last owner dies are parked
// here and freed by the outermost destructor in a loop, one level at a time.
thread_local std::vector<Value>* t_Releasing = nullptr;

// A nested call, made by a destructor running inside the loop below, only moves its children to
// the outer call's list and returns. For a chain A to B to C, freeing A parks B, freeing B parks
// C, and the call depth stays constant instead of growing with the chain.
void Release(std::vector<Value>& values) noexcept {
  auto park = [](std::vector<Value>& from, std::vector<Value>& to) {
    for (Value& v : from) {
      const Value::Kind k = v.GetKind();
      // Only strong class and array references can trigger another destructor of this kind.
      // Everything else is left to be destroyed with the vector it sits in.
      if ((k == Value::Kind::kClass || k == Value::Kind::kArray) && !v.IsWeak()) {
        to.push_back(std::move(v));
      }
    }
  };
  if (t_Releasing) {
    park(values, *t_Releasing);
    return;
  }
  std::vector<Value> parked;
  t_Releasing = &parked;
  park(values, parked);
  while (!parked.empty()) {
    // The Value is moved out and its slot popped before it dies, because its destructor may push
    // onto the same vector and reallocate it.
    Value last = std::move(parked.back());
    parked.pop_back();
    // `last` dies here; if it owned its object, that object's children are parked in turn.
  }
  // Cleared only once the list is empty, so the next destructor on this thread starts a list of
  // its own instead of using a dangling pointer.
  t_Releasing = nullptr;
}

}  // namespace

// --- ClassObject --------------------------------------------------------------------------------

ClassObject::~ClassObject() { Release(m_Values); }

ClassObject::ClassObject(std::u16string className, std::u16string library) {
  auto layout = std::make_shared<ClassLayout>();
  layout->className = std::move(className);
  layout->library = std::move(library);
  m_Layout = std::move(layout);
}

// The layout must not be null. The value count is read through the member because the parameter
// has already been moved from; each member starts as null.
ClassObject::ClassObject(std::shared_ptr<const ClassLayout> layout)
    : m_Layout(std::move(layout)), m_Values(m_Layout->memberNames.size()) {}

// A linear search in member order, so the first of two members with the same name wins. The
// pointer refers into the value vector and does not survive a later Add.
const Value* ClassObject::Find(std::u16string_view name) const noexcept {
  for (size_t i = 0; i < m_Values.size(); ++i) {
    if (m_Layout->memberNames[i] == name) return &m_Values[i];
  }
  return nullptr;
}

namespace {

// Whether UTF-16 `a` and UTF-8 `b` are the same text, compared code point by code point without
// converting either. An unpaired surrogate, which UTF-8 cannot hold, and a byte that is not
// UTF-8 equal nothing.
bool SameText(std::u16string_view a, std::string_view b) noexcept {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t units = 0;
    const char32_t ca = utf8::NextUnit(a, i, units);
    // NextUnit reports an unpaired surrogate as the replacement character. Checking the source
    // unit tells that apart from a genuine U+FFFD in the name, which may still match.
    if (ca == utf8::kReplacement && a[i] != utf8::kReplacement) return false;
    char32_t cb = 0;
    const size_t len = utf8::Decode(b, j, cb);
    if (len == 0 || ca != cb) return false;
    // The two positions advance at different rates: U+00E9 takes one UTF-16 unit but two UTF-8
    // bytes, and U+1F600 takes two units and four bytes.
    i += units;
    j += len;
  }
  // Both texts must be used up, otherwise "Name" would match "Names".
  return i == a.size() && j == b.size();
}

}  // namespace

const Value* ClassObject::FindUtf8(std::string_view name) const noexcept {
  for (size_t i = 0; i < m_Values.size(); ++i) {
    if (SameText(m_Layout->memberNames[i], name)) return &m_Values[i];
  }
  return nullptr;
}

Value* ClassObject::Find(std::u16string_view name) noexcept {
  return const_cast<Value*>(static_cast<const ClassObject*>(this)->Find(name));
}

ClassObject& ClassObject::Add(std::u16string name, Value value, std::optional<TypeSpec> type) {
  // Instances read from one stream share their layout; the first change gives this one its own.
  auto layout = std::make_shared<ClassLayout>(*m_Layout);
  layout->memberNames.push_back(std::move(name));
  layout->memberTypes.push_back(std::move(type));
  m_Values.push_back(std::move(value));
  // The new layout is installed last, after the steps that can throw, so a failed allocation
  // leaves names, types and values in step. Each call copies the whole layout, so adding many
  // members costs more with every one.
  m_Layout = std::move(layout);
  return *this;
}

// --- ElementList --------------------------------------------------------------------------------

const Value& ElementList::NullValue() noexcept {
  static const Value kNull;
  return kNull;
}

// Each run stores its first index, its length and the nulls in earlier runs. With values at 0 and
// 1, nulls at 2 to 4 and a value at 5, the one run is {2, 3, 0}: index 3 falls inside it, while
// index 5 maps to 5 - 0 - 3 = 2 in the value vector.
ElementList::Where ElementList::Find(size_t i) const {
  if (i >= m_Size) Fail("An array element index is beyond the array's elements");
  // The last run that starts at or before i.
  auto it = std::upper_bound(m_Runs.begin(), m_Runs.end(), i,
                             [](size_t x, const NullRun& r) { return x < r.at; });
  if (it == m_Runs.begin()) return {nullptr, i};
  const NullRun& r = *std::prev(it);
  if (i < r.at + r.count) return {&r, 0};
  return {nullptr, i - r.nullsBefore - r.count};
}

const Value& ElementList::operator[](size_t i) const {
  const Where w = Find(i);
  return w.run ? NullValue() : m_Values[w.value];
}

// Even reading a null through this overload gives it a stored Value, since the caller may assign
// through the reference. That insertion can invalidate references to other elements.
Value& ElementList::operator[](size_t i) {
  const Where w = Find(i);
  if (!w.run) return m_Values[w.value];
  // Element i leaves its run: a Value takes its place, and the run keeps what lies either side.
  const size_t k = static_cast<size_t>(w.run - m_Runs.data());
  // Copied because the erase below invalidates the pointer into the run vector.
  const NullRun r = *w.run;
  // Every null in a run shares one insertion point, the number of values stored before the run.
  // Touching index 3 of the run {2, 3, 0} inserts at 2 and leaves {2, 1, 0} and {4, 1, 1}; index 5
  // then maps to 5 - 1 - 1 = 3.
  const size_t at = r.at - r.nullsBefore;
  m_Values.insert(m_Values.begin() + static_cast<std::ptrdiff_t>(at), Value());
  std::vector<NullRun> parts;
  if (i > r.at) parts.push_back({r.at, i - r.at, r.nullsBefore});
  if (i + 1 < r.at + r.count)
    parts.push_back({i + 1, r.at + r.count - i - 1, r.nullsBefore + i - r.at});
  // Later runs now have one null fewer before them, which balances the value just inserted ahead
  // of theirs.
  for (size_t j = k + 1; j < m_Runs.size(); ++j) --m_Runs[j].nullsBefore;
  m_Runs.erase(m_Runs.begin() + static_cast<std::ptrdiff_t>(k));
  m_Runs.insert(m_Runs.begin() + static_cast<std::ptrdiff_t>(k), parts.begin(), parts.end());
  return m_Values[at];
}

// A null Value passed here is stored like any other and does not extend a run.
void ElementList::push_back(Value v) {
  m_Values.push_back(std::move(v));
  ++m_Size;
}

void ElementList::AppendNulls(size_t count) {
  if (count == 0) return;
  // Extends the last run when it reaches the end of the list, so repeated calls do not pile up
  // adjacent runs.
  if (!m_Runs.empty() && m_Runs.back().at + m_Runs.back().count == m_Size) {
    m_Runs.back().count += count;
  } else {
    const size_t before = m_Runs.empty() ? 0 : m_Runs.back().nullsBefore + m_Runs.back().count;
    m_Runs.push_back({m_Size, count, before});
  }
  m_Size += count;
}

void ElementList::clear() noexcept {
  m_Values.clear();
  m_Runs.clear();
  m_Size = 0;
}

// --- ArrayObject --------------------------------------------------------------------------------

PackedElements PackedZeros(PrimitiveType type, size_t count) {
  // The tag argument carries only a type, so each case can select the vector alternative to build,
  // with its elements value-initialized.
  auto make = [count]<class T>(std::in_place_type_t<T>) {
    return PackedElements(std::in_place_type<std::vector<T>>, count);
  };
  switch (type) {
    case PrimitiveType::Boolean:
      return make(std::in_place_type<bool>);
    case PrimitiveType::Byte:
      return make(std::in_place_type<uint8_t>);
    case PrimitiveType::SByte:
      return make(std::in_place_type<int8_t>);
    case PrimitiveType::Char:
      return make(std::in_place_type<char16_t>);
    case PrimitiveType::Int16:
      return make(std::in_place_type<int16_t>);
    case PrimitiveType::UInt16:
      return make(std::in_place_type<uint16_t>);
    case PrimitiveType::Int32:
      return make(std::in_place_type<int32_t>);
    case PrimitiveType::UInt32:
      return make(std::in_place_type<uint32_t>);
    case PrimitiveType::Int64:
      return make(std::in_place_type<int64_t>);
    case PrimitiveType::UInt64:
      return make(std::in_place_type<uint64_t>);
    case PrimitiveType::Single:
      return make(std::in_place_type<float>);
    case PrimitiveType::Double:
      return make(std::in_place_type<double>);
    case PrimitiveType::Decimal:
      return make(std::in_place_type<Decimal>);
    case PrimitiveType::DateTime:
      return make(std::in_place_type<DateTime>);
    case PrimitiveType::TimeSpan:
      return make(std::in_place_type<TimeSpan>);
  }
  Misuse("An array's element type is not a primitive type of the format");
}

namespace {

void CheckCount(size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    Misuse("An array holds at most 2^31 - 1 elements");
  }
}

size_t PackedSize(const PackedElements& p) noexcept {
  return std::visit([](const auto& v) { return v.size(); }, p);
}

}  // namespace

// Packed primitives own no objects, so only a list needs the queued release.
ArrayObject::~ArrayObject() {
  if (auto* list = std::get_if<ElementList>(&m_Elements)) Release(list->m_Values);
}

ArrayObject::ArrayObject(TypeSpec element, std::vector<Value> elements)
    : m_Element(std::move(element)), m_Lengths{static_cast<int32_t>(elements.size())} {
  CheckCount(elements.size());
  if (m_Element.type != BinaryType::Primitive) {
    m_Elements = ElementList(std::move(elements));
    return;
  }
  // An empty vector of the right type selects the variant alternative, and the visit then fills it
  // with T known at compile time. A single element of another type rejects the whole array.
  PackedElements packed = PackedZeros(m_Element.primitive, 0);
  std::visit(
      [&]<class T>(std::vector<T>& out) {
        out.reserve(elements.size());
        for (const Value& v : elements) {
          const T* p = v.If<T>();
          if (!p) {
            const std::string name(PrimitiveTypeName(m_Element.primitive));
            Misuse("An element of a " + name + " array is not a " + name);
          }
          out.push_back(*p);
        }
      },
      packed);
  m_Elements = std::move(packed);
}

ArrayObject::ArrayObject(PackedElements elements)
    : m_Element(TypeSpec::Of(std::visit(
          []<class T>(const std::vector<T>&) { return PrimitiveTypeOf<T>(); }, elements))),
      m_Lengths{static_cast<int32_t>(PackedSize(elements))},
      m_Elements(std::move(elements)) {
  // Counts the stored elements because the parameter has been moved from. A count too large for
  // the narrowed length above is rejected here, before the object exists.
  CheckCount(PackedSize(*Packed()));
}

ArrayObject::ArrayObject(TypeSpec element, std::vector<int32_t> lengths,
                         std::vector<int32_t> lowerBounds)
    : m_Element(std::move(element)),
      m_Lengths(std::move(lengths)),
      m_LowerBounds(std::move(lowerBounds)) {
  if (m_Lengths.empty()) Misuse("An array has at least one dimension");
  if (!m_LowerBounds.empty() && m_LowerBounds.size() != m_Lengths.size()) {
    Misuse("An array needs one lower bound per dimension");
  }
  // Checking after every factor keeps the 64-bit product from overflowing, since both operands are
  // below 2^31. Lengths {2, 3} give 6 elements.
  int64_t count = 1;
  for (int32_t n : m_Lengths) {
    if (n < 0) Misuse("An array length is negative");
    count *= n;
    if (count > std::numeric_limits<int32_t>::max()) {
      Misuse("An array holds at most 2^31 - 1 elements");
    }
  }
  if (m_Element.type == BinaryType::Primitive) {
    m_Elements = PackedZeros(m_Element.primitive, static_cast<size_t>(count));
  } else {
    // A single run stands for all the nulls, so a large empty array costs no storage per element
    // until elements are touched.
    ElementList nulls;
    nulls.AppendNulls(static_cast<size_t>(count));
    m_Elements = std::move(nulls);
  }
}

size_t ArrayObject::ElementCount() const noexcept {
  if (const PackedElements* p = Packed()) return PackedSize(*p);
  return std::get<ElementList>(m_Elements).size();
}

Value ArrayObject::Element(size_t i) const {
  if (i >= ElementCount()) Fail("An array element index is beyond the array's elements");
  if (const PackedElements* p = Packed()) {
    // The cast produces a plain T, so the Value takes its kind from the element type, also for
    // vector<bool>, which does not hand out references to real bools.
    return std::visit([i]<class T>(const std::vector<T>& v) { return Value(static_cast<T>(v[i])); },
                      *p);
  }
  return std::get<ElementList>(m_Elements)[i];
}

namespace {
[[noreturn]] void FailNoValues(PrimitiveType type) {
  Fail("The array's elements are packed " + std::string(PrimitiveTypeName(type)) +
       " values, not Values: reach them with Element(i), If<T>() or Primitives<T>()");
}
}  // namespace

const ElementList& ArrayObject::Elements() const {
  if (const auto* list = std::get_if<ElementList>(&m_Elements)) return *list;
  FailNoValues(m_Element.primitive);
}

ElementList& ArrayObject::Elements() {
  if (auto* list = std::get_if<ElementList>(&m_Elements)) return *list;
  FailNoValues(m_Element.primitive);
}

void ArrayObject::FailPacked(PrimitiveType asked) const {
  const std::string wanted(PrimitiveTypeName(asked));
  if (IsPacked()) {
    Fail("The array's elements are " + std::string(PrimitiveTypeName(m_Element.primitive)) +
         ", not " + wanted);
  }
  Fail("The array's elements are " + TypeText(m_Element) + " Values, not packed " + wanted);
}

// Bounds that are present but all zero count as none.
bool ArrayObject::HasLowerBounds() const noexcept {
  for (int32_t b : m_LowerBounds) {
    if (b != 0) return true;
  }
  return false;
}

bool ArrayObject::IsJagged() const noexcept {
  switch (m_Element.type) {
    case BinaryType::ObjectArray:
    case BinaryType::StringArray:
    case BinaryType::PrimitiveArray:
      return true;
    case BinaryType::SystemClass:
    case BinaryType::Class:
      // Class arrays are recognised by name, so "Peer.Person[]" qualifies. The length test must
      // come first: on a shorter name the subtraction would wrap and compare would throw out of a
      // noexcept function.
      return m_Element.className.size() >= 2 &&
             m_Element.className.compare(m_Element.className.size() - 2, 2, u"[]") == 0;
    default:
      return false;
  }
}

}  // namespace QuorvelCSC::nrbf
