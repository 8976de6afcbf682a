// quorvel-dump: shows what an archive (or a bare MS-NRBF object stream) holds, as text or JSON,
// and writes what it read back out through this library's own writers. `--help` says it all;
// quorvel-dump.1 beside this file is the same in the manual's form.

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/little_endian.h"
#include "hex_text.h"
#include "nrbf/render.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"
#include "session/trace_format.h"

namespace {

using namespace QuorvelCSC;

// Turns raw or hex input into a rendering of the archive, object stream or frame trace it holds,
// and can write the decoded values out again. main parses the options, reads the whole input into
// memory, decodes hex if asked, and hands the bytes to DumpTrace, DumpStream or DumpArchive.
// DumpArchive goes item by item, sending what it reads both to a Printer and to a second archive
// whose bytes become the rewrite; DumpTrace reuses it for frame payloads. Failures travel as
// exceptions, Corrupt for bad input and Trouble for files, which main turns into exit statuses 1
// and 2.
constexpr const char* kHelp =
    R"(usage: quorvel-dump [options] [FILE]
       quorvel-dump --trace FILE

Shows what an archive of the Quorvel protocol holds: its header, then one line per item with its
index, offset, tag and value; object items are decoded into their object graph. Reads FILE, or
standard input when FILE is absent or "-".

Input:
  --hex            the input is hex text, not raw bytes: plain digits (blanks, line breaks,
                   commas, 0x prefixes and a C array's braces allowed, as xxd -p and xxd -i
                   print), or the dump of xxd or hexdump -C (offsets are checked, "*" lines
                   expanded, the character column ignored); "#" starts a comment
  --nrbf           the input is a bare MS-NRBF object stream instead of an archive
  --trace          the input is a frame trace written by the library's TraceFileWriter:
                   one block per frame (number, time in UTC, direction, type, length, and for
                   a reply the time since its request), then the payload's archive item by
                   item; withheld payloads (security tokens, the external and anonymous
                   request) say so. Text only; no other option goes with it

Output, on standard output:
  (default)        text: "archive size S, count C, version V", then "I @OFFSET TAG VALUE" lines
  --json           one JSON document, printed once the whole input has been read
  --json-lines     one JSON object per line: the archive's header, then one per item, each
                   printed as soon as it is read (for pipelines, and for captures that break
                   part-way: the items before the break still come out)
  --rewrite OUT    also write what was read back out through this library's writers, to the
                   file OUT, or to standard output for "-" (the rendering is then left out);
                   as hex text with --hex. The quickest check that a capture survives the codec
  -h, --help       this text

JSON shapes:
  archive          {"kind": "archive", "size": S, "count": C, "version": V, "items": [ITEM...]}
                   with --json-lines: the same without "items", then one ITEM per line
  ITEM             {"index": I, "offset": O, "tag": "XInt32", "value": VALUE}
  stream (--nrbf)  {"kind": "nrbf", "bytes": N, "root": GRAPH}, with either option
  VALUE            XString: a string or null; XInt16, XInt32, XInt64, XByte, XVersion: a
                   number; XChar: its UTF-16 code unit as a number; XBool: true or false;
                   XDouble: a number, or a string ("inf", "nan") where JSON has none;
                   XDecimal, XGuid: a string;
                   XDateTime: {"ticks": T, "text": "2000-01-01T00:00:00.0000000"};
                   XByteArray: its bytes as a hex string, or null; XObject: a GRAPH
  GRAPH            a string, null, true or false; {"Int32": 7} and the like for other
                   primitives; {"class": NAME, "library": NAME, "members": [{"name": N,
                   "value": GRAPH}...]}; {"array": TYPE, "lengths": [N...], "elements":
                   [GRAPH...]}; an object reached more than once has an "id" where it first
                   appears and is {"ref": ID} after that

Exit status:
  0                the input was read whole
  1                the input is corrupt, or is hex text given without --hex: a message on
                   standard error says where and why
  2                a usage error, or a file that cannot be read or written
)";

// Text doubles as the mark that no JSON option was given: Parse relies on that to find --json and
// --json-lines used together, and to refuse either with --trace.
enum class Format { Text, Json, JsonLines };

struct Options {
  bool hex = false;
  bool nrbf = false;
  bool trace = false;
  Format format = Format::Text;
  // Unset means no rewrite. Parse lets no empty name through, and "-" also silences the Printer.
  std::optional<std::string> rewrite;
  std::string input = "-";
};

// A failure of the input: exit status 1.
struct Corrupt {
  std::string message;
};

// A file that cannot be read or written: exit status 2, as for a usage error, since the input
// was never judged.
struct Trouble {
  std::string message;
};

// Exits instead of throwing because main calls Parse outside its try block, where an exception
// would end the program without a message.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "quorvel-dump: %s\n(see quorvel-dump --help)\n", why.c_str());
  std::exit(2);
}

// The error number is a parameter so that a caller can pass one kept from before a cleanup call
// such as fclose.
std::string Why(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Empty input gives an empty vector, not an error; whether that is acceptable is left to the
// decoder. Standard input is not closed here.
std::vector<uint8_t> ReadAll(const std::string& path) {
  const bool standardInput = path == "-";
  FILE* f = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw Trouble{Why("cannot open " + path, errno)};
  std::vector<uint8_t> bytes;
  uint8_t chunk[64 * 1024];
  size_t n;
  // fread returns 0 both at the end and on an error, so ferror has to tell them apart afterwards.
  // A file of 100000 bytes arrives as 65536, then 34464, then 0.
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  // Taken before fclose, which may change errno.
  const int error = std::ferror(f) ? errno : 0;
  if (!standardInput) std::fclose(f);
  if (error != 0)
    throw Trouble{Why("cannot read " + (standardInput ? "standard input" : path), error)};
  return bytes;
}

// Success only means that stdio took the bytes; they may still be in its buffer, which is why main
// checks a final fflush. An empty write is skipped because its data pointer may be null.
void WriteAll(FILE* f, const void* data, size_t n, const std::string& name) {
  if (n != 0 && std::fwrite(data, 1, n, f) != n) throw Trouble{Why("cannot write " + name, errno)};
}

// Where the rendering goes. Text and JSON lines leave as they are made, so a capture broken
// part-way still shows everything before the break; one JSON document is held back until it is
// whole, so that a reader never gets half of one. With "--rewrite -" the rendering goes nowhere:
// standard output carries the rewritten bytes alone.
class Printer {
 public:
  // `indent` goes before every line of text.
  Printer(Format format, bool silent, std::string indent = {})
      : m_Format(format), m_Silent(silent), m_Indent(std::move(indent)) {}

  bool Json() const { return m_Format != Format::Text; }

  // Has to come before the first ArchiveItem: for a single JSON document it starts m_Document and
  // sets the item count that decides where commas go.
  void ArchiveHeader(int32_t size, int32_t count, int version) {
    if (!Json()) {
      Put(m_Indent + "archive size " + std::to_string(size) + ", count " + std::to_string(count) +
          ", version " + std::to_string(version) + "\n");
      return;
    }
    // The closing brace is left off because JSON lines end the object here while the single
    // document goes on with its "items".
    std::string head = "{\"kind\": \"archive\", \"size\": " + std::to_string(size) +
                       ", \"count\": " + std::to_string(count) +
                       ", \"version\": " + std::to_string(version);
    if (m_Format == Format::JsonLines) {
      Put(head + "}\n");
    } else {
      m_Document = head + ", \"items\": [";
      m_Items = 0;
    }
  }

  // `value` goes in as it stands, so it must already be rendered, quoted and escaped for this
  // printer's format; Item is told through Json() which one that is. As text, index 1 at offset 20
  // with tag XInt32 and value 7 gives "1 @20 XInt32 7".
  void ArchiveItem(int32_t index, int32_t offset, const char* tag, const std::string& value) {
    if (!Json()) {
      Put(m_Indent + std::to_string(index) + " @" + std::to_string(offset) + " " + tag + " " +
          value + "\n");
      return;
    }
    const std::string item = "{\"index\": " + std::to_string(index) +
                             ", \"offset\": " + std::to_string(offset) + ", \"tag\": \"" + tag +
                             "\", \"value\": " + value + "}";
    if (m_Format == Format::JsonLines) {
      Put(item + "\n");
    } else {
      // The separator goes before an item, never after it, so the last one needs no special case:
      // the first gets a line break, later ones a comma and a line break.
      m_Document += (m_Items++ == 0 ? "\n  " : ",\n  ") + item;
    }
  }

  // DumpArchive calls this after its last check, so a broken archive never gets its JSON document
  // printed. Without items the list closes on the same line, as "[]".
  void ArchiveEnd() {
    if (m_Format == Format::Json) Put(m_Document + (m_Items == 0 ? "]}\n" : "\n]}\n"));
  }

  void Stream(size_t bytes, const nrbf::Value& root) {
    if (Json()) {
      Put("{\"kind\": \"nrbf\", \"bytes\": " + std::to_string(bytes) +
          ", \"root\": " + nrbf::RenderJson(root) + "}\n");
    } else {
      Put("MS-NRBF stream, " + std::to_string(bytes) + " bytes\n" + nrbf::RenderText(root) + "\n");
    }
  }

 private:
  // Every rendering method writes through here, so this one test keeps the rendering out of the
  // bytes that "--rewrite -" sends to standard output.
  void Put(const std::string& text) {
    if (!m_Silent) WriteAll(stdout, text.data(), text.size(), "standard output");
  }

  const Format m_Format;
  const bool m_Silent;
  const std::string m_Indent;
  std::string m_Document;
  size_t m_Items = 0;
};

// High digit first, with `sep` between bytes but not after the last: a5 and 01 with a blank give
// "a5 01".
std::string ToHex(const std::vector<uint8_t>& bytes, const char* sep = "") {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += sep;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Item uses the result in JSON as well as in text, so both outputs depend on how RenderText quotes
// and escapes a string.
std::string Quote(const std::u16string& s) {
  // The renderer's quoting, through a one-string graph.
  return nrbf::RenderText(nrbf::Value(s));
}

// The tag is the index into the table, so the names must stay in the order of the XTypes values.
// The tag is signed: a byte of 0xff arrives as -1, and the lower bound keeps it from indexing
// before the table. A null result means an unknown tag.
const char* TagName(int8_t tag) {
  static const char* const kNames[] = {"XString", "XInt64",     "XInt32",   "XInt16",  "XDateTime",
                                       "XBool",   "XDouble",    "XDecimal", "XObject", "XChar",
                                       "XByte",   "XByteArray", "XVersion", "XGuid"};
  return tag >= 0 && tag <= 13 ? kNames[tag] : nullptr;
}

// Seventeen significant digits are enough to read the same double back, at the price of longer
// text: 0.1 prints as 0.10000000000000001.
std::string DoubleText(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Reads one item at the cursor of `in`, prints it and appends it to `out`.
std::string Item(ArchiveX& in, ArchiveX& out, int8_t tag, bool json) {
  // Adds quotes but escapes nothing, so it fits only text without quotes or backslashes: here
  // decimals, GUIDs and doubles that are not finite.
  auto str = [json](const std::string& text) { return json ? "\"" + text + "\"" : text; };
  // Each case adds the value to `out` with the method that matches the getter, so the rewrite
  // holds what was decoded, not copied input bytes. A new tag needs a case here and a name in
  // TagName.
  switch (static_cast<XTypes>(tag)) {
    case XTypes::XString: {
      auto v = in.GetString();
      out.AddString(v);
      // A null string stays distinct from an empty one: null is a bare word, while an empty string
      // comes out as a pair of quotes.
      return v ? Quote(*v) : (json ? "null" : "none");
    }
    case XTypes::XInt64: {
      const int64_t v = in.GetInt64();
      out.AddInt64(v);
      return std::to_string(v);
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
      if (json) return "{\"ticks\": " + std::to_string(v.Ticks()) + ", \"text\": \"" + iso + "\"}";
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
      // A single UTF-16 unit may be half of a surrogate pair, which is no character by itself, so
      // JSON gets the number: the letter A is 65 here and U+0041 in text.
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
      // Null and empty differ in text too: "none" against a length of [0]. Two bytes a5 and 01
      // read "[2] a5 01".
      if (!v) return json ? "null" : "none";
      if (json) return "\"" + ToHex(*v) + "\"";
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

// Returns the archive written anew from the decoded values. Items are printed as they are read, so
// when this throws Corrupt, text and JSON lines already show what came before the fault.
std::vector<uint8_t> DumpArchive(std::vector<uint8_t> bytes, Printer& print) {
  // An optional lets the constructor run inside the try block while the archive itself lives on
  // after it.
  std::optional<ArchiveX> maybe;
  try {
    maybe.emplace(std::move(bytes));
  } catch (const ClientError& e) {
    throw Corrupt{std::string("not an archive: ") + e.what()};
  }
  ArchiveX& in = *maybe;
  const int64_t length = static_cast<int64_t>(in.Buffer().size());
  // Printed before the size is checked, so the header's figures are seen even when the next step
  // refuses them.
  print.ArchiveHeader(in.Size(), in.Count(), int{in.Version()});
  // The size may be smaller than the input but not larger: of 100 bytes, a size of 90 passes and
  // the last 10 are not read, while 120 is refused. The lower bound makes room for the header
  // itself.
  if (in.Size() > length || in.Size() < in.StartIndex() + ArchiveX::kHeaderSize) {
    throw Corrupt{"the header's size (" + std::to_string(in.Size()) + ") does not fit the " +
                  std::to_string(length) + " bytes given"};
  }
  ArchiveX out;
  // Added before anything else so that the version keeps its first position in the rewrite.
  if (in.Version() != 0) out.AddVersion(in.Version());
  int32_t index = 0;
  if (in.Version() != 0) {
    // Construction consumed the version item in first position; show it like the others.
    print.ArchiveItem(0, in.StartIndex() + ArchiveX::kHeaderSize, "XVersion",
                      std::to_string(int{in.Version()}));
    index = 1;
  }
  while (in.Position() < in.Size()) {
    const int32_t offset = in.Position();
    // Looks at the tag without moving the cursor, since Item must start on the tag itself.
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
      // Adds the item's name and offset, which the codec's own message need not contain.
      throw Corrupt{std::string(name) + " item at offset " + std::to_string(offset) + ": " +
                    e.what()};
    }
    // The buffer can be longer than the archive's size, so an item may decode in full and still
    // end outside the archive. Testing before the print keeps such an item out of the rendering.
    if (in.Position() > in.Size()) {
      throw Corrupt{std::string(name) + " item at offset " + std::to_string(offset) +
                    " reaches beyond the archive's size"};
    }
    print.ArchiveItem(index, offset, name, value);
    ++index;
  }
  // The version item counts as well, which is why `index` started at 1 when there was one.
  if (index != in.Count()) {
    throw Corrupt{"the header counts " + std::to_string(in.Count()) + " items but " +
                  std::to_string(index) + " are there"};
  }
  print.ArchiveEnd();
  out.Update();
  return out.GetBytes();
}

// The graph is decoded whole before anything is printed, so a broken stream shows nothing, unlike
// an archive broken part-way.
std::vector<uint8_t> DumpStream(const std::vector<uint8_t>& bytes, Printer& print) {
  nrbf::Value v;
  try {
    v = nrbf::Deserialize(bytes);
  } catch (const ClientError& e) {
    throw Corrupt{std::string("not a readable MS-NRBF stream: ") + e.what()};
  }
  print.Stream(bytes.size(), v);
  // Runs whether or not a rewrite was asked for, so a graph that reads but cannot be serialized
  // ends in exit status 1 after its rendering.
  try {
    return nrbf::Serialize(v);
  } catch (const ClientError& e) {
    throw Corrupt{std::string("the graph cannot be written back: ") + e.what()};
  }
}

// The leading blank lets the caller append the name straight after the number; a type without a
// name adds nothing.
const char* FrameTypeName(int8_t type) {
  switch (type) {
    case 0:
      return " (error)";
    case 1:
      return " (security token)";
    case 2:
      return " (external authentication)";
    case 5:
      return " (information)";
    case 7:
      return " (reset)";
    default:
      return "";
  }
}

// "2026-12-24T17:20:01.123456789Z"
std::string UtcTime(int64_t ns) {
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction that is moved
  // into the second before. For -1 ns, 0 and -1 become -1 and 999999999, shown as
  // 1969-12-31T23:59:59.999999999Z.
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

std::string Millis(int64_t ns) {
  char out[64];
  std::snprintf(out, sizeof out, "%.3f ms", static_cast<double>(ns) / 1e6);
  return out;
}

// Reads little-endian UTF-16 up to the first zero unit or the end of the payload; an odd last byte
// is ignored. The bytes 4e 00 6f 00 00 00 give "No" in quotes.
std::string ErrorFrameText(const std::vector<uint8_t>& payload) {
  std::u16string text;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    const auto unit = static_cast<char16_t>(payload[i] | (payload[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Quote(text);
}

// A trace file (session/trace_format.h, docs/trace.md): one block per record. A record cut short
// ends the rendering with exit status 1, after every whole record before it.
void DumpTrace(const std::vector<uint8_t>& bytes) {
  namespace tf = QuorvelCSC::trace_format;
  // The length is tested first so that memcmp never reads past a short file.
  if (bytes.size() < tf::kMagicSize || std::memcmp(bytes.data(), tf::kMagic, tf::kMagicSize) != 0) {
    throw Corrupt{"not a trace file (no \"" + std::string(tf::kMagic) + "\" at its start)"};
  }
  const auto put = [](const std::string& line) {
    WriteAll(stdout, line.data(), line.size(), "standard output");
  };
  size_t at = tf::kMagicSize;
  int64_t index = 0;
  std::optional<std::pair<int64_t, int64_t>> lastSent;  // its number and time
  while (at < bytes.size()) {
    // `at` never passes the end of the file, so this subtraction cannot wrap; comparing what is
    // left also avoids a sum that could overflow.
    if (bytes.size() - at < tf::kRecordHeaderSize) {
      throw Corrupt{"record #" + std::to_string(index) + " at offset " + std::to_string(at) +
                    " is cut short in its header"};
    }
    const uint8_t* h = bytes.data() + at;
    const bool received = h[0] != 0;
    const bool redacted = (h[1] & tf::kRedacted) != 0;
    const auto type = static_cast<int8_t>(h[2]);
    const uint32_t length = DecodeFixed32(h + 4);
    const auto time = static_cast<int64_t>(DecodeFixed64(h + 8));
    const uint32_t stored = DecodeFixed32(h + 16);
    // `received` took any nonzero byte as true; refusing values above 1 makes it exact before it
    // is used.
    if (h[0] > 1) {
      throw Corrupt{"record #" + std::to_string(index) + " has direction " + std::to_string(h[0])};
    }
    // A withheld payload stores nothing but keeps its real length, which is still printed; any
    // other record must store all of it. A length of 40 thus goes with 0 stored bytes when
    // redacted and with 40 otherwise.
    if (stored != (redacted ? 0 : length)) {
      throw Corrupt{"record #" + std::to_string(index) + " stores " + std::to_string(stored) +
                    " bytes of a " + std::to_string(length) + "-byte payload"};
    }
    at += tf::kRecordHeaderSize;
    // Must come before the copy below, whose end iterator would otherwise lie beyond the file.
    if (bytes.size() - at < stored) {
      throw Corrupt{"record #" + std::to_string(index) + " is cut short in its payload"};
    }
    const std::vector<uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + stored));
    at += stored;

    std::string line = "#" + std::to_string(index) + " " + UtcTime(time) +
                       (received ? " received" : " sent") + " type " + std::to_string(type) +
                       FrameTypeName(type) + ", " + std::to_string(length) + " bytes";
    // The time is measured from the latest sent frame and used once: after #4 sent, #5 received
    // says "after #4", and #6 received says nothing until another frame is sent.
    if (received && lastSent) {
      line += ", " + Millis(time - lastSent->second) + " after #" + std::to_string(lastSent->first);
      lastSent.reset();
    }
    if (!received) lastSent.emplace(index, time);
    if (redacted) line += ", payload withheld";
    put(line + "\n");
    if (!redacted && length != 0) {
      if (received && type == 0) {
        put("  error text " + ErrorFrameText(payload) + "\n");
      } else {
        // Text format lets items out one by one, so those before a fault stand above the "not an
        // archive" line. The rewritten bytes that DumpArchive returns are dropped.
        Printer items(Format::Text, false, "  ");
        try {
          // Only Corrupt is caught around this call; a failed write to standard output raises
          // Trouble and ends the whole run.
          DumpArchive(payload, items);
        } catch (const Corrupt& c) {
          // A raw payload, or an archive the server got wrong: said, and the trace goes on.
          put("  not an archive (" + c.message + "): " +
              ToHex(std::vector<uint8_t>(
                  payload.begin(),
                  payload.begin() + std::min<std::ptrdiff_t>(64, std::ssize(payload)))) +
              (payload.size() > 64 ? "..." : "") + "\n");
        }
      }
    }
    ++index;
  }
  // Comes out only when no record was broken, so its absence marks an incomplete rendering.
  put(std::to_string(index) + " frames\n");
}

// Hex output ends in a line break and is built in `text`, which has to outlive the writes because
// `data` points into it.
void Rewrite(const std::string& path, const std::vector<uint8_t>& bytes, bool hex) {
  const std::string text = hex ? ToHex(bytes) + "\n" : std::string();
  const void* data = hex ? static_cast<const void*>(text.data()) : bytes.data();
  const size_t size = hex ? text.size() : bytes.size();
  if (path == "-") {
    WriteAll(stdout, data, size, "standard output");
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw Trouble{Why("cannot write " + path, errno)};
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  // Kept before fclose can change it. fclose is checked even after a good fwrite, because buffered
  // bytes may reach the file only then.
  const int error = errno;
  if (std::fclose(f) != 0 || !written)
    throw Trouble{Why("cannot write " + path, written ? errno : error)};
}

// Returns only for a usable command line; errors and --help end the process here. Options and the
// input may come in any order, and a repeated --rewrite takes the last name.
Options Parse(int argc, char** argv) {
  Options opt;
  bool haveInput = false;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The length test lets a lone "-" through as an input name, and after "--" even names that
    // begin with a dash are inputs.
    if (!optionsEnd && a.size() > 1 && a[0] == '-') {
      // "--rewrite=OUT" as well as "--rewrite OUT".
      std::optional<std::string> attached;
      // Splits at the first "=" only, so "--rewrite=a=b" names the file "a=b".
      if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        attached = a.substr(eq + 1);
        a.resize(eq);
      }
      if (attached && a != "--rewrite") Usage(a + " takes no value");
      if (a == "--") {
        optionsEnd = true;
      } else if (a == "--hex") {
        opt.hex = true;
      } else if (a == "--trace") {
        opt.trace = true;
      } else if (a == "--nrbf") {
        opt.nrbf = true;
      } else if (a == "--json" || a == "--json-lines") {
        const Format f = a == "--json" ? Format::Json : Format::JsonLines;
        if (opt.format != Format::Text && opt.format != f) {
          Usage("--json and --json-lines exclude each other");
        }
        opt.format = f;
      } else if (a == "--rewrite") {
        // Takes the next argument whatever it looks like, which is what makes "--rewrite -" work.
        // The index moves only when no value was attached.
        if (!attached && ++i == argc) Usage("--rewrite needs a file name (\"-\": standard output)");
        opt.rewrite = attached ? *attached : std::string(argv[i]);
        if (opt.rewrite->empty()) Usage("--rewrite needs a file name (\"-\": standard output)");
      } else if (a == "-h" || a == "--help") {
        if (std::fputs(kHelp, stdout) < 0 || std::fflush(stdout) != 0) std::exit(2);
        std::exit(0);
      } else {
        Usage("unknown option " + a);
      }
      continue;
    }
    // A separate flag is needed because the default "-" is also a name the user may give.
    if (haveInput) Usage("one input at most, not both " + opt.input + " and " + a);
    opt.input = a;
    haveInput = true;
  }
  if (opt.trace && (opt.hex || opt.nrbf || opt.format != Format::Text || opt.rewrite)) {
    Usage("--trace takes no other option");
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  try {
    std::vector<uint8_t> bytes = ReadAll(opt.input);
    if (opt.trace) {
      DumpTrace(bytes);
      if (std::fflush(stdout) != 0) throw Trouble{Why("cannot write standard output", errno)};
      return 0;
    }
    if (opt.hex) {
      try {
        // The view points into `bytes`, which is safe to assign to because the parser has returned
        // its own vector by then.
        bytes = quorvel_dump::ParseHexText(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } catch (const quorvel_dump::HexTextError& e) {
        throw Corrupt{std::string("hex text, ") + e.what()};
      }
    } else if (quorvel_dump::IsHexText(bytes)) {
      std::fprintf(stderr, "quorvel-dump: the input is hex text, not %s; read it with --hex\n",
                   opt.nrbf ? "an MS-NRBF stream" : "an archive");
      return 1;
    }
    Printer print(opt.format, opt.rewrite == "-");
    // `bytes` may be moved from here and is not used again. Decoding ends before Rewrite opens its
    // file, so corrupt input never creates or truncates OUT.
    const std::vector<uint8_t> again =
        opt.nrbf ? DumpStream(bytes, print) : DumpArchive(std::move(bytes), print);
    if (opt.rewrite) Rewrite(*opt.rewrite, again, opt.hex);
    // Buffered output can fail as late as this, and without the check a full disk would still give
    // exit status 0.
    if (std::fflush(stdout) != 0) throw Trouble{Why("cannot write standard output", errno)};
  } catch (const Corrupt& c) {
    // Flushing first keeps the rendered part ahead of the message when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-dump: corrupt input: %s\n", c.message.c_str());
    return 1;
  } catch (const Trouble& t) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-dump: %s\n", t.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
