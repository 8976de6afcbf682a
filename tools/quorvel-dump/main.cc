// quorvel-dump: shows what an archive (or a bare MS-NRBF object stream) holds.
//
//   quorvel-dump [--hex] [--nrbf] [--json] [--rewrite OUT] [FILE]
//
// Reads FILE, or standard input when FILE is absent or "-": raw bytes, or hex text with --hex
// (whitespace ignored). Prints the archive's header and then its items, one per line, with
// their offsets, tags and values; object items show their object graph. --nrbf reads a bare
// MS-NRBF stream instead. --json prints the same as JSON, one object per line. --rewrite OUT
// writes what was read back out through this library's own writers (in hex with --hex): the
// quickest check that a capture survives the codec. Corrupt input ends with a message on
// standard error and exit status 1.

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "nrbf/render.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"

namespace {

using namespace QuorvelCSC;

struct Options {
  bool hex = false;
  bool nrbf = false;
  bool json = false;
  std::optional<std::string> rewrite;
  std::string input = "-";
};

// A failure of the input, as opposed to a failure of the tool's use.
struct Corrupt {
  std::string message;
};

[[noreturn]] void Usage() {
  std::cerr << "usage: quorvel-dump [--hex] [--nrbf] [--json] [--rewrite OUT] [FILE]\n";
  std::exit(2);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::cerr << "quorvel-dump: cannot open " << path << "\n";
      std::exit(2);
    }
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return bytes;
}

std::vector<uint8_t> FromHex(const std::vector<uint8_t>& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (uint8_t c : text) {
    if (std::isspace(c)) continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      throw Corrupt{"the hex input holds a character that is not a hex digit"};
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw Corrupt{"the hex input has an odd number of digits"};
  return out;
}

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

std::string Quote(const std::u16string& s) {
  // The renderer's quoting, through a one-string graph.
  return nrbf::RenderText(nrbf::Value(s));
}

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

// Reads one item at the cursor of `in`, prints it and appends it to `out`.
std::string Item(ArchiveX& in, ArchiveX& out, int8_t tag, bool json) {
  auto str = [json](const std::string& text) { return json ? "\"" + text + "\"" : text; };
  switch (static_cast<XTypes>(tag)) {
    case XTypes::XString: {
      auto v = in.GetString();
      out.AddString(v);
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

std::vector<uint8_t> DumpArchive(std::vector<uint8_t> bytes, bool json) {
  std::optional<ArchiveX> maybe;
  try {
    maybe.emplace(std::move(bytes));
  } catch (const ClientError& e) {
    throw Corrupt{std::string("not an archive: ") + e.what()};
  }
  ArchiveX& in = *maybe;
  const int64_t length = static_cast<int64_t>(in.Buffer().size());
  if (json) {
    std::cout << "{\"size\": " << in.Size() << ", \"count\": " << in.Count()
              << ", \"version\": " << int{in.Version()} << "}\n";
  } else {
    std::cout << "archive size " << in.Size() << ", count " << in.Count() << ", version "
              << int{in.Version()} << "\n";
  }
  if (in.Size() > length || in.Size() < in.StartIndex() + ArchiveX::kHeaderSize) {
    throw Corrupt{"the header's size (" + std::to_string(in.Size()) + ") does not fit the " +
                  std::to_string(length) + " bytes given"};
  }
  ArchiveX out;
  if (in.Version() != 0) out.AddVersion(in.Version());
  int32_t index = 0;
  if (in.Version() != 0) {
    // Construction consumed the version item in first position; show it like the others.
    const int32_t offset = in.StartIndex() + ArchiveX::kHeaderSize;
    if (json) {
      std::cout << "{\"index\": 0, \"offset\": " << offset
                << ", \"tag\": \"XVersion\", \"value\": " << int{in.Version()} << "}\n";
    } else {
      std::cout << "0 @" << offset << " XVersion " << int{in.Version()} << "\n";
    }
    index = 1;
  }
  while (in.Position() < in.Size()) {
    const int32_t offset = in.Position();
    const auto tag = static_cast<int8_t>(in.Buffer()[static_cast<size_t>(offset)]);
    const char* name = TagName(tag);
    if (!name) {
      throw Corrupt{"unknown item tag " + std::to_string(tag) + " at offset " +
                    std::to_string(offset)};
    }
    std::string value;
    try {
      value = Item(in, out, tag, json);
    } catch (const ClientError& e) {
      throw Corrupt{std::string(name) + " item at offset " + std::to_string(offset) + ": " +
                    e.what()};
    }
    if (in.Position() > in.Size()) {
      throw Corrupt{std::string(name) + " item at offset " + std::to_string(offset) +
                    " reaches beyond the archive's size"};
    }
    if (json) {
      std::cout << "{\"index\": " << index << ", \"offset\": " << offset << ", \"tag\": \"" << name
                << "\", \"value\": " << value << "}\n";
    } else {
      std::cout << index << " @" << offset << " " << name << " " << value << "\n";
    }
    ++index;
  }
  if (index != in.Count()) {
    throw Corrupt{"the header counts " + std::to_string(in.Count()) + " items but " +
                  std::to_string(index) + " are there"};
  }
  out.Update();
  return out.GetBytes();
}

std::vector<uint8_t> DumpStream(const std::vector<uint8_t>& bytes, bool json) {
  nrbf::Value v;
  try {
    v = nrbf::Deserialize(bytes);
  } catch (const ClientError& e) {
    throw Corrupt{std::string("not a readable MS-NRBF stream: ") + e.what()};
  }
  if (json) {
    std::cout << "{\"bytes\": " << bytes.size() << ", \"root\": " << nrbf::RenderJson(v) << "}\n";
  } else {
    std::cout << "MS-NRBF stream, " << bytes.size() << " bytes\n" << nrbf::RenderText(v) << "\n";
  }
  try {
    return nrbf::Serialize(v);
  } catch (const ClientError& e) {
    throw Corrupt{std::string("the graph cannot be written back: ") + e.what()};
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hex") {
      opt.hex = true;
    } else if (a == "--nrbf") {
      opt.nrbf = true;
    } else if (a == "--json") {
      opt.json = true;
    } else if (a == "--rewrite") {
      if (++i == argc) Usage();
      opt.rewrite = argv[i];
    } else if (a == "-h" || a == "--help") {
      Usage();
    } else if (a.size() > 1 && a[0] == '-') {
      Usage();
    } else {
      if (haveInput) Usage();
      opt.input = a;
      haveInput = true;
    }
  }
  try {
    std::vector<uint8_t> bytes = ReadAll(opt.input);
    if (opt.hex) bytes = FromHex(bytes);
    std::vector<uint8_t> again =
        opt.nrbf ? DumpStream(bytes, opt.json) : DumpArchive(std::move(bytes), opt.json);
    if (opt.rewrite) {
      std::ofstream f(*opt.rewrite, std::ios::binary);
      const std::string text = opt.hex ? ToHex(again) + "\n" : std::string();
      if (opt.hex) {
        f << text;
      } else {
        f.write(reinterpret_cast<const char*>(again.data()),
                static_cast<std::streamsize>(again.size()));
      }
      if (!f.flush()) {
        std::cerr << "quorvel-dump: cannot write " << *opt.rewrite << "\n";
        return 2;
      }
    }
  } catch (const Corrupt& c) {
    std::cout.flush();
    std::cerr << "quorvel-dump: corrupt input: " << c.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "quorvel-dump: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
