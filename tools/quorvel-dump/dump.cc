#include "dump.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/little_endian.h"
#include "nrbf/render.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"
#include "session/trace_format.h"

namespace quorvel_dump {
namespace {

using namespace QuorvelCSC;

// Text from the input as a quoted, escaped string: the renderer's quoting, through a one-string
// graph.
std::string Quote(std::u16string s, bool json) {
  const nrbf::Value v(std::move(s));
  return json ? nrbf::RenderJson(v) : nrbf::RenderText(v);
}

// A JSON string of text the tool made itself (tag names, numbers, ISO times): never anything
// that needs escaping.
std::string Str(const std::string& text) { return "\"" + text + "\""; }

// Where an archive's rendering goes. Text and JSON lines leave as they are made, so a capture
// broken part-way still shows everything before the break; one JSON document is held back until
// it is whole, so that a reader never gets half of one.
class Printer {
 public:
  // `indent` goes before every line of text. A compact JSON document stays on one line, to be
  // nested in a line of its own.
  Printer(Format format, const Sink& out, std::string indent = {}, bool compact = false)
      : m_Format(format), m_Out(out), m_Indent(std::move(indent)), m_Compact(compact) {}

  bool Json() const { return m_Format != Format::Text; }

  void ArchiveHeader(int32_t size, int32_t count, int version) {
    if (!Json()) {
      m_Out(m_Indent + "archive size " + std::to_string(size) + ", count " + std::to_string(count) +
            ", version " + std::to_string(version) + "\n");
      return;
    }
    std::string head = "{\"kind\": \"archive\", \"size\": " + std::to_string(size) +
                       ", \"count\": " + std::to_string(count) +
                       ", \"version\": " + std::to_string(version);
    if (m_Format == Format::JsonLines) {
      m_Out(head + "}\n");
    } else {
      m_Document = head + ", \"items\": [";
      m_Items = 0;
    }
  }

  void ArchiveItem(int32_t index, int32_t offset, const char* tag, const std::string& value) {
    if (!Json()) {
      m_Out(m_Indent + std::to_string(index) + " @" + std::to_string(offset) + " " + tag + " " +
            value + "\n");
      return;
    }
    const std::string item = "{\"index\": " + std::to_string(index) +
                             ", \"offset\": " + std::to_string(offset) + ", \"tag\": \"" + tag +
                             "\", \"value\": " + value + "}";
    if (m_Format == Format::JsonLines) {
      m_Out(item + "\n");
    } else {
      m_Document += (m_Items++ == 0 ? "" : ",") + std::string(m_Compact ? "" : "\n  ") + item;
    }
  }

  void ArchiveEnd() {
    if (m_Format == Format::Json) {
      m_Out(m_Document + (m_Items == 0 || m_Compact ? "]}\n" : "\n]}\n"));
    }
  }

  void Stream(size_t bytes, const nrbf::Value& root) {
    if (Json()) {
      m_Out("{\"kind\": \"nrbf\", \"bytes\": " + std::to_string(bytes) +
            ", \"root\": " + nrbf::RenderJson(root) + "}\n");
    } else {
      m_Out("MS-NRBF stream, " + std::to_string(bytes) + " bytes\n" + nrbf::RenderText(root) +
            "\n");
    }
  }

 private:
  const Format m_Format;
  const Sink& m_Out;
  const std::string m_Indent;
  const bool m_Compact;
  std::string m_Document;
  size_t m_Items = 0;
};

const char* TagName(int8_t tag) {
  static const char* const kNames[] = {"XString", "XInt64",     "XInt32",   "XInt16",  "XDateTime",
                                       "XBool",   "XDouble",    "XDecimal", "XObject", "XChar",
                                       "XByte",   "XByteArray", "XVersion", "XGuid"};
  return tag >= 0 && tag <= 13 ? kNames[tag] : nullptr;
}

std::string DoubleText(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Reads one item at the cursor of `in`, appends it to `out` and returns its value as shown.
std::string Item(ArchiveX& in, ArchiveX& out, int8_t tag, bool json) {
  auto str = [json](const std::string& text) { return json ? Str(text) : text; };
  switch (static_cast<XTypes>(tag)) {
    case XTypes::XString: {
      auto v = in.GetString();
      out.AddString(v);
      return v ? Quote(*v, json) : (json ? "null" : "none");
    }
    case XTypes::XInt64: {
      const int64_t v = in.GetInt64();
      out.AddInt64(v);
      return str(std::to_string(v));
    }
    case XTypes::XInt32: {
      const int32_t v = in.GetInt32();
      out.AddInt32(v);
      return std::to_string(v);
    }
    case XTypes::XInt16: {
      const int16_t v = in.GetInt16();
      out.AddInt16(v);
      return std::to_string(v);
    }
    case XTypes::XDateTime: {
      const DateTime v = in.GetDateTime();
      out.AddDateTime(v);
      const std::string iso = nrbf::DateTimeText(nrbf::DateTime{v.Ticks(), 0});
      if (json)
        return "{\"ticks\": " + Str(std::to_string(v.Ticks())) + ", \"text\": " + Str(iso) + "}";
      return iso + " (" + std::to_string(v.Ticks()) + " ticks)";
    }
    case XTypes::XBool: {
      const bool v = in.GetBool();
      out.AddBool(v);
      return v ? "true" : "false";
    }
    case XTypes::XDouble: {
      const double v = in.GetDouble();
      out.AddDouble(v);
      const std::string s = DoubleText(v);
      return json && !std::isfinite(v) ? str(s) : s;
    }
    case XTypes::XDecimal: {
      const Decimal v = in.GetDecimal();
      out.AddDecimal(v);
      return str(v.ToString());
    }
    case XTypes::XObject: {
      const nrbf::Value v = in.GetObjectW();
      out.AddObject(v);
      return json ? nrbf::RenderJson(v) : nrbf::RenderText(v);
    }
    case XTypes::XChar: {
      const char16_t v = in.GetChar();
      out.AddChar(v);
      if (json) return std::to_string(v);
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(v));
      return buf;
    }
    case XTypes::XByte: {
      const uint8_t v = in.GetByte();
      out.AddByte(v);
      return std::to_string(v);
    }
    case XTypes::XByteArray: {
      auto v = in.GetByteArray();
      out.AddByteArray(v);
      if (!v) return json ? "null" : "none";
      if (json) return Str(ToHex(*v));
      return "[" + std::to_string(v->size()) + "] " + ToHex(*v, " ");
    }
    case XTypes::XVersion: {
      const int8_t v = in.GetVersion();
      out.AddVersion(v);
      return std::to_string(v);
    }
    case XTypes::XGuid: {
      const Guid v = in.GetGuid();
      out.AddGuid(v);
      return str(v.ToString());
    }
  }
  throw Corrupt{"unknown tag"};
}

std::vector<uint8_t> Archive(std::vector<uint8_t> bytes, Printer& print) {
  std::optional<ArchiveX> maybe;
  try {
    maybe.emplace(std::move(bytes));
  } catch (const ClientError& e) {
    throw Corrupt{std::string("not an archive: ") + e.what()};
  }
  ArchiveX& in = *maybe;
  const int64_t length = static_cast<int64_t>(in.Buffer().size());
  print.ArchiveHeader(in.Size(), in.Count(), int{in.Version()});
  if (in.Size() < in.StartIndex() + ArchiveX::kHeaderSize) {
    throw Corrupt{"the header's size (" + std::to_string(in.Size()) +
                  ") is smaller than the header"};
  }
  // An archive cut short (a capture that broke off) shows the items that are whole before the
  // cut, then fails.
  const bool cut = in.Size() > length;
  const std::string cutShort = "the header's size (" + std::to_string(in.Size()) +
                               ") does not fit the " + std::to_string(length) + " bytes given";
  const int64_t end = cut ? length : in.Size();
  ArchiveX out;
  if (in.Version() != 0) out.AddVersion(in.Version());
  int32_t index = 0;
  if (in.Version() != 0) {
    // Construction consumed the version item in first position; show it like the others.
    print.ArchiveItem(0, in.StartIndex() + ArchiveX::kHeaderSize, "XVersion",
                      std::to_string(int{in.Version()}));
    index = 1;
  }
  while (in.Position() < end) {
    const int32_t offset = in.Position();
    const auto tag = static_cast<int8_t>(in.Buffer()[static_cast<size_t>(offset)]);
    const char* name = TagName(tag);
    if (!name) {
      throw Corrupt{"unknown item tag " + std::to_string(tag) + " at offset " +
                    std::to_string(offset)};
    }
    std::string value;
    try {
      value = Item(in, out, tag, print.Json());
    } catch (const ClientError& e) {
      if (cut)
        throw Corrupt{cutShort + "; item " + std::to_string(index) + " at offset " +
                      std::to_string(offset) + " is cut short"};
      throw Corrupt{std::string(name) + " item at offset " + std::to_string(offset) + ": " +
                    e.what()};
    }
    if (in.Position() > in.Size()) {
      throw Corrupt{std::string(name) + " item at offset " + std::to_string(offset) +
                    " reaches beyond the archive's size"};
    }
    print.ArchiveItem(index, offset, name, value);
    ++index;
  }
  if (cut) throw Corrupt{cutShort + "; cut short after " + std::to_string(index) + " items"};
  if (index != in.Count()) {
    throw Corrupt{"the header counts " + std::to_string(in.Count()) + " items but " +
                  std::to_string(index) + " are there"};
  }
  print.ArchiveEnd();
  out.Update();
  return out.GetBytes();
}

const char* FrameTypeName(int8_t type) {
  switch (type) {
    case 0:
      return "error";
    case 1:
      return "security token";
    case 2:
      return "external authentication";
    case 5:
      return "information";
    case 7:
      return "reset";
    default:
      return nullptr;
  }
}

// "2026-12-24T17:20:01.123456789Z"
std::string UtcTime(int64_t ns) {
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const auto t = static_cast<time_t>(secs);
  struct tm tm {};
  char text[64];
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    return std::to_string(ns) + " ns";
  }
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09" PRId64 "Z", text, frac);
  return out;
}

// Milliseconds to the microsecond; below a microsecond, nanoseconds, so that no delay shows
// as a bare zero.
template <typename Int>
std::string Millis(Int ns) {
  if (ns < Int{1000} && (std::is_unsigned_v<Int> || ns > static_cast<Int>(-1000))) {
    return std::to_string(ns) + " ns";
  }
  char out[64];
  std::snprintf(out, sizeof out, "%.3f ms", static_cast<double>(ns) / 1e6);
  return out;
}

std::u16string ErrorFrameText(std::span<const uint8_t> payload) {
  std::u16string text;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    const auto unit = static_cast<char16_t>(payload[i] | (payload[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// One record of a trace file, as read.
struct Record {
  int64_t index;
  bool received;
  bool redacted;
  int8_t type;
  uint32_t length;
  int64_t time;
  std::span<const uint8_t> payload;
  // The request a reply answers, and the time between them; no delay when the difference
  // does not fit in 64 bits (times a writer's clock cannot give).
  std::optional<int64_t> after;
  std::optional<int64_t> delay;
  // How far the record's time lies before the time of the record before it (a clock set
  // back), in ns; and whether it lies before 1970, which no trace writer's clock gives.
  std::optional<uint64_t> back;
  bool outOfRange;
};

// The difference a - b, or nothing when it does not fit.
std::optional<int64_t> Difference(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return std::nullopt;
  return d;
}

void TraceRecordText(const Record& r, const Sink& out) {
  const char* typeName = FrameTypeName(r.type);
  std::string line = "#" + std::to_string(r.index) + " " + UtcTime(r.time) +
                     (r.received ? " received" : " sent") + " type " + std::to_string(r.type) +
                     (typeName ? std::string(" (") + typeName + ")" : "") + ", " +
                     std::to_string(r.length) + " bytes";
  if (r.after) {
    line += ", " + (r.delay ? Millis(*r.delay) : std::string("a delay out of range")) + " after #" +
            std::to_string(*r.after);
  }
  if (r.outOfRange) line += ", time out of range (before 1970)";
  if (r.back) {
    line += ", time goes back " + Millis(*r.back) + " from #" + std::to_string(r.index - 1);
  }
  if (r.redacted) line += ", payload withheld";
  out(line + "\n");
  if (r.redacted || r.length == 0) return;
  if (r.received && r.type == 0) {
    out("  error text " + Quote(ErrorFrameText(r.payload), false) + "\n");
    return;
  }
  Printer items(Format::Text, out, "  ");
  try {
    Archive(std::vector<uint8_t>(r.payload.begin(), r.payload.end()), items);
  } catch (const Corrupt& c) {
    // A raw payload, or an archive the server got wrong: said, and the trace goes on.
    out("  not a whole archive (" + Escape(c.message) +
        "): " + ToHex(r.payload.first(std::min<size_t>(64, r.payload.size()))) +
        (r.payload.size() > 64 ? "..." : "") + "\n");
  }
}

std::string TraceRecordJson(const Record& r) {
  const char* typeName = FrameTypeName(r.type);
  std::string o = "{\"index\": " + std::to_string(r.index) +
                  ", \"time\": " + Str(std::to_string(r.time)) +
                  ", \"utc\": " + Str(UtcTime(r.time)) +
                  ", \"direction\": " + (r.received ? "\"received\"" : "\"sent\"") +
                  ", \"type\": " + std::to_string(r.type) +
                  ", \"typeName\": " + (typeName ? Str(typeName) : "null") +
                  ", \"length\": " + std::to_string(r.length) +
                  ", \"withheld\": " + (r.redacted ? "true" : "false");
  if (r.after) {
    o += ", \"replyTo\": " + std::to_string(*r.after) +
         ", \"delayNs\": " + (r.delay ? Str(std::to_string(*r.delay)) : "null");
  }
  o += ", \"timeOutOfRange\": " + std::string(r.outOfRange ? "true" : "false");
  o += ", \"timeGoesBackNs\": " + (r.back ? Str(std::to_string(*r.back)) : "null");
  o += ", \"payload\": ";
  if (r.redacted || r.length == 0) {
    o += "null";
  } else if (r.received && r.type == 0) {
    o += "{\"kind\": \"error\", \"text\": " + Quote(ErrorFrameText(r.payload), true) + "}";
  } else {
    std::string archive;
    const Sink keep = [&archive](std::string_view s) { archive += s; };
    Printer items(Format::Json, keep, {}, true);
    try {
      Archive(std::vector<uint8_t>(r.payload.begin(), r.payload.end()), items);
      archive.pop_back();  // the document's line break
      o += archive;
    } catch (const Corrupt& c) {
      o += "{\"kind\": \"raw\", \"problem\": " + Quote(Utf8ToUtf16(c.message), true) +
           ", \"hex\": " + Str(ToHex(r.payload)) + "}";
    }
  }
  return o + "}";
}

}  // namespace

std::string Escape(std::string_view text) {
  // Quoted as a string is, less the quotes and their escapes, which a message uses as text.
  const std::string quoted = Quote(Utf8ToUtf16(text), false);
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && quoted[i + 1] == '"') continue;
    out += quoted[i];
    if (quoted[i] == '\\') out += quoted[++i];
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes, const char* sep) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += sep;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::vector<uint8_t> DumpArchive(std::vector<uint8_t> bytes, Format format, const Sink& out) {
  Printer print(format, out);
  return Archive(std::move(bytes), print);
}

std::vector<uint8_t> DumpStream(const std::vector<uint8_t>& bytes, Format format, const Sink& out) {
  nrbf::Value v;
  try {
    v = nrbf::Deserialize(bytes);
  } catch (const ClientError& e) {
    throw Corrupt{std::string("not a readable MS-NRBF stream: ") + e.what()};
  }
  // Written back before it is shown, as an archive's items are, so that a graph our writer
  // refuses fails before any of it is printed: a JSON document comes out only for an input
  // read whole.
  std::vector<uint8_t> again;
  try {
    again = nrbf::Serialize(v);
  } catch (const ClientError& e) {
    throw Corrupt{std::string("the graph cannot be written back: ") + e.what()};
  }
  Printer(format, out).Stream(bytes.size(), v);
  return again;
}

void DumpTrace(std::span<const uint8_t> bytes, Format format, const Sink& out) {
  namespace tf = QuorvelCSC::trace_format;
  if (bytes.size() < tf::kMagicSize || std::memcmp(bytes.data(), tf::kMagic, tf::kMagicSize) != 0) {
    throw Corrupt{"not a trace file (no \"" + std::string(tf::kMagic) + "\" at its start)"};
  }
  // One JSON document is held back until it is whole, as for an archive.
  std::string document;
  if (format == Format::JsonLines) out("{\"kind\": \"trace\"}\n");
  if (format == Format::Json) document = "{\"kind\": \"trace\", \"records\": [";
  size_t at = tf::kMagicSize;
  int64_t index = 0;
  std::optional<std::pair<int64_t, int64_t>> lastSent;  // its number and time
  std::optional<int64_t> lastTime;
  while (at < bytes.size()) {
    if (bytes.size() - at < tf::kRecordHeaderSize) {
      throw Corrupt{"record #" + std::to_string(index) + " at offset " + std::to_string(at) +
                    " is cut short in its header"};
    }
    const uint8_t* h = bytes.data() + at;
    Record r{};
    r.index = index;
    r.received = h[0] != 0;
    r.redacted = (h[1] & tf::kRedacted) != 0;
    r.type = static_cast<int8_t>(h[2]);
    r.length = DecodeFixed32(h + 4);
    r.time = static_cast<int64_t>(DecodeFixed64(h + 8));
    const uint32_t stored = DecodeFixed32(h + 16);
    if (h[0] > 1) {
      throw Corrupt{"record #" + std::to_string(index) + " has direction " + std::to_string(h[0])};
    }
    if (stored != (r.redacted ? 0 : r.length)) {
      throw Corrupt{"record #" + std::to_string(index) + " stores " + std::to_string(stored) +
                    " bytes of a " + std::to_string(r.length) + "-byte payload"};
    }
    at += tf::kRecordHeaderSize;
    if (bytes.size() - at < stored) {
      throw Corrupt{"record #" + std::to_string(index) + " is cut short in its payload"};
    }
    r.payload = bytes.subspan(at, stored);
    at += stored;

    if (r.received && lastSent) {
      r.after = lastSent->first;
      r.delay = Difference(r.time, lastSent->second);
      lastSent.reset();
    }
    if (!r.received) lastSent.emplace(index, r.time);
    r.outOfRange = r.time < 0;
    if (lastTime && r.time < *lastTime) {
      // Positive and below 2^64, so exact in unsigned arithmetic.
      r.back = static_cast<uint64_t>(*lastTime) - static_cast<uint64_t>(r.time);
    }
    lastTime = r.time;

    if (format == Format::Text) {
      TraceRecordText(r, out);
    } else if (format == Format::JsonLines) {
      out(TraceRecordJson(r) + "\n");
    } else {
      document += (index == 0 ? "\n  " : ",\n  ") + TraceRecordJson(r);
    }
    ++index;
  }
  if (format == Format::Text) out(std::to_string(index) + " frames\n");
  if (format == Format::Json) out(document + (index == 0 ? "]}\n" : "\n]}\n"));
}

}  // namespace quorvel_dump
