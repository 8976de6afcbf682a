#include "nrbf/render.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "quorvel/text.h"

namespace QuorvelCSC::nrbf {
namespace {

// The object's address serves as its identity. Nulls, strings and primitives give nullptr, so they
// are never counted or given an id and are written out in full each time.
const void* Key(const Value& v) {
  if (auto c = v.AsClass()) return c.get();
  if (auto a = v.AsArray()) return a.get();
  return nullptr;
}

// How often each object is reached; those reached more than once need an id.
std::unordered_map<const void*, int> CountReferences(const Value& root) {
  std::unordered_map<const void*, int> count;
  std::vector<Value> work;
  auto visit = [&](const Value& v) {
    const void* k = Key(v);
    // An object is queued at its first visit alone, which is what ends the walk on a cycle. An
    // array that holds itself is counted once as the root and once as its own element, but is
    // expanded once.
    if (k && ++count[k] == 1) work.push_back(v);
  };
  visit(root);
  while (!work.empty()) {
    // The value is moved out before its members are visited, because visit pushes to the same
    // vector and may reallocate it.
    Value v = std::move(work.back());
    work.pop_back();
    if (auto c = v.AsClass()) {
      for (size_t i = 0; i < c->MemberCount(); ++i) visit(c->Member(i));
    } else if (auto a = v.AsArray(); a && !a->IsPacked()) {
      // Packed elements are primitives, which are never shared.
      for (const Value& e : a->Elements().Values()) visit(e);
    }
  }
  return count;
}

// Characters shown as \uXXXX even inside a quoted string: besides the C0 controls, those a
// terminal or an editor may take for a line break or a control sequence (DEL, the C1 controls,
// U+2028 and U+2029), and the invisible ones that reorder or hide text (bidirectional and
// zero-width format characters), so that no text from the input can pass for other output.
bool NeedsEscape(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

void AppendEscape(std::string& out, char16_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  out += buf;
}

// A string literal with the escapes above. An unpaired surrogate is its own escape in text, so
// that the code unit shows; JSON readers refuse that escape (the text would not be Unicode), so
// in JSON it is U+FFFD, as everywhere else the library converts text.
std::string Quote(std::u16string_view text, bool json) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == u'\n') {
      out += "\\n";
    } else if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\t') {
      out += "\\t";
    } else if (NeedsEscape(c)) {
      AppendEscape(out, c);
    } else if ((utf8::IsHighSurrogate(c) || utf8::IsLowSurrogate(c)) &&
               !(utf8::IsHighSurrogate(c) && i + 1 < text.size() &&
                 utf8::IsLowSurrogate(text[i + 1]))) {
      AppendEscape(out, json ? char16_t{0xFFFD} : c);
    } else {
      size_t units = 0;
      char buf[4];
      out.append(buf, utf8::Encode(utf8::NextUnit(text, i, units), buf));
      i += units - 1;
    }
  }
  return out + "\"";
}

// A class, library, member or type name from the stream. JSON quotes it always; text shows it
// bare while it holds nothing but visible characters that the rendering does not use for its
// own structure, and quoted otherwise, so that a name can never pass for more of the graph or
// for another line of output.
std::string Name(std::u16string_view name, bool json) {
  bool plain = !json && !name.empty();
  for (const char16_t c : name) {
    if (!plain) break;
    plain = c > 0x20 && !NeedsEscape(c) && !utf8::IsHighSurrogate(c) && !utf8::IsLowSurrogate(c) &&
            std::u16string_view(u"\"\\{}=,@#:").find(c) == std::u16string_view::npos;
  }
  return plain ? Utf16ToUtf8(name) : Quote(name, json);
}

// An array's element type: a class type's name as Name() gives it, the built-in ones as
// TypeText() spells them.
std::string ElementTypeName(const TypeSpec& t, bool json) {
  if (t.type == BinaryType::Class || t.type == BinaryType::SystemClass) {
    return Name(t.className, json);
  }
  return json ? "\"" + TypeText(t) + "\"" : TypeText(t);
}

std::string Number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  // Seventeen significant digits are enough to read back the same double, at the price of longer
  // text: 0.1 gives 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

std::string Float(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  // Nine digits do the same for a float, and widening to double is exact. 0.1f gives 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  return buf;
}

// The value of a primitive without its type, as text that JSON can carry where it is a number.
std::string Scalar(const Value& v, bool json) {
  char buf[48];
  switch (v.GetKind()) {
    case Value::Kind::kBoolean:
      return v.As<bool>() ? "true" : "false";
    case Value::Kind::kByte:
      return std::to_string(v.As<uint8_t>());
    case Value::Kind::kSByte:
      return std::to_string(v.As<int8_t>());
    case Value::Kind::kChar: {
      const char16_t c = v.As<char16_t>();
      if (json) return Quote(std::u16string_view(&c, 1), true);
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      if (c >= 0x20 && c != u'\'' && c != u'\\' && !NeedsEscape(c) && !utf8::IsHighSurrogate(c) &&
          !utf8::IsLowSurrogate(c)) {
        return "'" + Utf16ToUtf8(std::u16string_view(&c, 1)) + "' (" + buf + ")";
      }
      return buf;
    }
    case Value::Kind::kInt16:
      return std::to_string(v.As<int16_t>());
    case Value::Kind::kUInt16:
      return std::to_string(v.As<uint16_t>());
    case Value::Kind::kInt32:
      return std::to_string(v.As<int32_t>());
    case Value::Kind::kUInt32:
      return std::to_string(v.As<uint32_t>());
    // 64-bit integers go into JSON as strings: a JSON reader takes numbers as doubles, which
    // round them beyond 2^53.
    case Value::Kind::kInt64: {
      const std::string s = std::to_string(v.As<int64_t>());
      return json ? "\"" + s + "\"" : s;
    }
    case Value::Kind::kUInt64: {
      const std::string s = std::to_string(v.As<uint64_t>());
      return json ? "\"" + s + "\"" : s;
    }
    case Value::Kind::kSingle: {
      const std::string s = Float(v.As<float>());
      return json && !std::isfinite(v.As<float>()) ? "\"" + s + "\"" : s;
    }
    case Value::Kind::kDouble: {
      const std::string s = Number(v.As<double>());
      return json && !std::isfinite(v.As<double>()) ? "\"" + s + "\"" : s;
    }
    case Value::Kind::kDecimal: {
      const std::string s = v.As<Decimal>().ToString();
      return json ? "\"" + s + "\"" : s;
    }
    case Value::Kind::kDateTime: {
      const std::string s = DateTimeText(v.As<DateTime>());
      return json ? "\"" + s + "\"" : s;
    }
    case Value::Kind::kTimeSpan: {
      const std::string s = std::to_string(v.As<TimeSpan>().ticks);
      return json ? "\"" + s + "\"" : s + " ticks";
    }
    default:
      return "?";
  }
}

std::string ShapeText(const ArrayObject& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.Rank(); ++i) {
    if (i) out += ",";
    const int32_t lb = a.LowerBounds().empty() ? 0 : a.LowerBounds()[i];
    if (lb != 0) {
      // A dimension with a nonzero lower bound is shown as an inclusive range: bound 1 and length
      // 3 give 1..3, while length 0 at bound 5 gives 5..4. The sum is done in 64 bits so that it
      // cannot overflow int32_t.
      out += std::to_string(lb) + ".." + std::to_string(int64_t{lb} + a.Lengths()[i] - 1);
    } else {
      out += std::to_string(a.Lengths()[i]);
    }
  }
  return out + "]";
}

// The walk shared by both renderings: an explicit stack of the objects being written.
class Renderer {
 public:
  // References are counted before anything is written, because an id has to appear where an object
  // is first opened. Run must get the same root, or its objects would be missing from the counts.
  Renderer(const Value& root, bool json) : m_Json(json), m_Refs(CountReferences(root)) {}

  std::string Run(const Value& root) {
    Emit(root);
    while (!m_Stack.empty()) {
      Frame& f = m_Stack.back();
      const size_t size = f.cls               ? f.cls->MemberCount()
                          : f.arr->IsPacked() ? f.arr->ElementCount()
                                              : f.runs.size();
      if (f.next == size) {
        m_Out += m_Json ? "]}" : "}";
        if (f.closeMember) m_Out += "}";
        m_Stack.pop_back();
        continue;
      }
      const size_t i = f.next++;
      if (i) m_Out += ", ";
      if (f.cls) {
        if (m_Json) {
          m_Out += "{\"name\": " + Quote(f.cls->MemberName(i), true) + ", \"value\": ";
        } else {
          m_Out += Name(f.cls->MemberName(i), false) + "=";
        }
        // The member's closing brace follows its value; an object value is complete only when
        // its frame closes, so that frame writes the member's brace too.
        const Value& m = f.cls->Member(i);
        if (m_Json) {
          const bool opens = Emit(m);
          if (opens) {
            m_Stack.back().closeMember = true;
          } else {
            m_Out += "}";
          }
        } else {
          Emit(m);
        }
      } else if (f.arr->IsPacked()) {
        Emit(f.arr->Element(i));
      } else if (f.runs[i].second == 1) {
        Emit(*f.runs[i].first);
      } else {
        EmitNulls(f.runs[i].second);
      }
    }
    return std::move(m_Out);
  }

 private:
  // An object whose closing bracket is still to be written. One of cls and arr is set, and it
  // keeps the object alive while its entries are written. next indexes members, packed elements or
  // runs, depending on the object. Emit fills the fields by position, so their order matters.
  struct Frame {
    std::shared_ptr<ClassObject> cls;
    std::shared_ptr<ArrayObject> arr;
    size_t next = 0;
    bool closeMember = false;
    // The elements of an array of Values, consecutive nulls joined into one entry with their
    // count.
    std::vector<std::pair<const Value*, size_t>> runs = {};
  };

  // Consecutive nulls: each shown when there are few, one entry with their count when there are
  // more, so that an array of a million nulls stays one line.
  void EmitNulls(size_t n) {
    // Eight nulls are written out one by one; nine become null*9 in text and {"nulls": 9} in JSON.
    // Run has already written the separator before the first.
    if (n <= kNullsShownOneByOne) {
      for (size_t k = 0; k < n; ++k) m_Out += k ? ", null" : "null";
    } else if (m_Json) {
      m_Out += "{\"nulls\": " + std::to_string(n) + "}";
    } else {
      m_Out += "null*" + std::to_string(n);
    }
  }
  static constexpr size_t kNullsShownOneByOne = 8;

  static std::vector<std::pair<const Value*, size_t>> Runs(const ArrayObject& a) {
    std::vector<std::pair<const Value*, size_t>> runs;
    a.Elements().ForEachRun([&](const Value& v, size_t n) {
      // Adjacent null runs are merged: nulls of 2 and 3 followed by a string give two entries,
      // with counts 5 and 1. The stored pointers are used after the callback returns, so they
      // depend on the array staying unchanged.
      if (v.IsNull() && !runs.empty() && runs.back().first->IsNull()) {
        runs.back().second += n;
      } else {
        runs.emplace_back(&v, n);
      }
    });
    return runs;
  }

  // Writes a value; an object is opened and its frame pushed. Returns whether it pushed one.
  bool Emit(const Value& v) {
    const void* k = Key(v);
    if (!k) {
      EmitScalar(v);
      return false;
    }
    const bool shared = m_Refs[k] > 1;
    auto seen = m_Ids.find(k);
    if (seen != m_Ids.end()) {
      m_Out += m_Json ? "{\"ref\": " + std::to_string(seen->second) + "}"
                      : "#" + std::to_string(seen->second);
      return false;
    }
    int id = 0;
    if (shared) {
      id = static_cast<int>(m_Ids.size()) + 1;
      m_Ids.emplace(k, id);
    }
    if (auto c = v.AsClass()) {
      if (m_Json) {
        m_Out += "{\"class\": " + Name(c->ClassName(), true);
        if (!c->IsSystemClass()) m_Out += ", \"library\": " + Name(c->Library(), true);
        if (id) m_Out += ", \"id\": " + std::to_string(id);
        m_Out += ", \"members\": [";
      } else {
        if (id) m_Out += "#" + std::to_string(id) + "=";
        m_Out += Name(c->ClassName(), false);
        if (!c->IsSystemClass()) {
          // The library's simple name, without its version, culture and key.
          const std::u16string_view lib = c->Library();
          m_Out += "@" + Name(lib.substr(0, lib.find(u',')), false);
        }
        m_Out += "{";
      }
      m_Stack.push_back({c, nullptr});
    } else {
      auto a = v.AsArray();
      if (m_Json) {
        m_Out += "{\"array\": " + ElementTypeName(a->ElementType(), true) + ", \"lengths\": [";
        for (size_t i = 0; i < a->Rank(); ++i) {
          m_Out += (i ? ", " : "") + std::to_string(a->Lengths()[i]);
        }
        m_Out += "]";
        if (a->HasLowerBounds()) {
          m_Out += ", \"lowerBounds\": [";
          for (size_t i = 0; i < a->Rank(); ++i) {
            m_Out += (i ? ", " : "") + std::to_string(a->LowerBounds()[i]);
          }
          m_Out += "]";
        }
        if (id) m_Out += ", \"id\": " + std::to_string(id);
        m_Out += ", \"elements\": [";
      } else {
        if (id) m_Out += "#" + std::to_string(id) + "=";
        std::string type = ElementTypeName(a->ElementType(), false);
        // A jagged array's shape goes before its elements' own brackets: Int32[2][]. Only the
        // built-in array types end in brackets; a class's name is shown as it is.
        const BinaryType bt = a->ElementType().type;
        const bool jagged = bt == BinaryType::ObjectArray || bt == BinaryType::StringArray ||
                            bt == BinaryType::PrimitiveArray;
        std::string suffix;
        while (jagged && type.size() >= 2 && type.compare(type.size() - 2, 2, "[]") == 0) {
          type.resize(type.size() - 2);
          suffix += "[]";
        }
        m_Out += type + ShapeText(*a) + suffix + "{";
      }
      m_Stack.push_back({nullptr, a, 0, false, a->IsPacked() ? decltype(Frame::runs){} : Runs(*a)});
    }
    return true;
  }

  void EmitScalar(const Value& v) {
    switch (v.GetKind()) {
      case Value::Kind::kNull:
        m_Out += "null";
        return;
      case Value::Kind::kString:
        m_Out += Quote(v.As<std::u16string>(), m_Json);
        return;
      case Value::Kind::kBoolean:
        m_Out += Scalar(v, m_Json);
        return;
      case Value::Kind::kInt32:
        if (!m_Json) {
          m_Out += Scalar(v, false);
          return;
        }
        break;
      default:
        break;
    }
    const std::string type(PrimitiveTypeName(*v.Primitive()));
    if (m_Json) {
      m_Out += "{\"" + type + "\": " + Scalar(v, true) + "}";
    } else {
      m_Out += type + ":" + Scalar(v, false);
    }
  }

  bool m_Json;
  std::unordered_map<const void*, int> m_Refs;
  // Objects already opened that are reached more than once, with their ids; its size gives the
  // next id.
  std::unordered_map<const void*, int> m_Ids;
  std::vector<Frame> m_Stack;
  std::string m_Out;
};

}  // namespace

// Emit depends on array types ending in "[]" here to place the shape of a jagged array.
std::string TypeText(const TypeSpec& t) {
  switch (t.type) {
    case BinaryType::Primitive:
      return std::string(PrimitiveTypeName(t.primitive));
    case BinaryType::String:
      return "String";
    case BinaryType::Object:
      return "Object";
    case BinaryType::SystemClass:
    case BinaryType::Class:
      return Utf16ToUtf8(t.className);
    case BinaryType::ObjectArray:
      return "Object[]";
    case BinaryType::StringArray:
      return "String[]";
    case BinaryType::PrimitiveArray:
      return std::string(PrimitiveTypeName(t.primitive)) + "[]";
  }
  return "?";
}

std::string DateTimeText(const DateTime& t) {
  // Days since 0001-01-01 to a civil date (proleptic Gregorian), by eras of 400 years.
  constexpr int64_t kTicksPerDay = 864'000'000'000;
  // Ticks are units of 100 nanoseconds counted from 0001-01-01, so day 0 is that date. Division
  // truncates toward zero, so the steps below expect ticks of zero or more.
  const int64_t days = t.ticks / kTicksPerDay;
  const int64_t rest = t.ticks % kTicksPerDay;
  int64_t z = days + 306;  // shift the year to start on March 1st of year 0
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 1460 of an era gives (1460 - 1) / 365 = 3,
  // so it is still the last day of year 3, a 29 February.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of the five months March to July. Day 0 of
  // the calendar has doy 306, which gives mp 10 and d 1, so January 1st.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf,
                "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64
                ".%07" PRId64,
                y, m, d, rest / 36'000'000'000, rest / 600'000'000 % 60, rest / 10'000'000 % 60,
                rest % 10'000'000);
  std::string out = buf;
  if (t.kind == 1) out += "Z";
  // Kinds 2 and 3 look the same here, and kind 0 gets no suffix.
  if (t.kind >= 2) out += "+local";
  return out;
}

std::string RenderText(const Value& v) { return Renderer(v, false).Run(v); }

std::string RenderJson(const Value& v) { return Renderer(v, true).Run(v); }

}  // namespace QuorvelCSC::nrbf
