// quorvel-dump: shows what an archive (or a bare MS-NRBF object stream) holds, as text or JSON,
// and writes what it read back out through this library's own writers. `--help` says it all;
// quorvel-dump.1 beside this file is the same in the manual's form.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump.h"
#include "hex_text.h"

namespace {

using quorvel_dump::Corrupt;
using quorvel_dump::Format;

constexpr const char* kHelp =
    R"(usage: quorvel-dump [options] [FILE]
       quorvel-dump --trace [--json | --json-lines] FILE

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
                   request) say so. A delay too long for 64 bits says "a delay out of range",
                   a time before 1970 "time out of range", a time before the record's before
                   it "time goes back". Goes with --json or --json-lines, no other option

Output, on standard output:
  (default)        text: "archive size S, count C, version V", then "I @OFFSET TAG VALUE" lines
  --json           one JSON document, printed once the whole input has been read
  --json-lines     one JSON object per line: the archive's header, then one per item (with
                   --trace: one for the trace, then one per record), each printed as soon as
                   it is read (for pipelines, and for captures that break part-way: the items
                   before the break still come out, then the failure)
  --rewrite OUT    also write what was read back out through this library's writers, to the
                   file OUT, or to standard output for "-" (the rendering is then left out);
                   as hex text with --hex. The quickest check that a capture survives the codec
  -h, --help       this text

JSON shapes:
  archive          {"kind": "archive", "size": S, "count": C, "version": V, "items": [ITEM...]}
                   with --json-lines: the same without "items", then one ITEM per line
  ITEM             {"index": I, "offset": O, "tag": "XInt32", "value": VALUE}
  stream (--nrbf)  {"kind": "nrbf", "bytes": N, "root": GRAPH}, with either option
  VALUE            XString: a string or null; XInt16, XInt32, XByte, XVersion: a number;
                   XInt64: a string of its digits ("-1"); XChar: its UTF-16 code unit as a
                   number; XBool: true or false; XDouble: a number, or a string ("inf",
                   "nan") where JSON has none; XDecimal, XGuid: a string;
                   XDateTime: {"ticks": "630822816000000000",
                   "text": "2000-01-01T00:00:00.0000000"};
                   XByteArray: its bytes as a hex string, or null; XObject: a GRAPH
  GRAPH            a string, null, true or false; {"Int32": 7} and the like for other
                   primitives ({"Int64": "7"}: see below); {"class": NAME, "library": NAME,
                   "members": [{"name": N, "value": GRAPH}...]}; {"array": TYPE, "lengths":
                   [N...], "elements": [GRAPH...]}; an object reached more than once has an
                   "id" where it first appears and is {"ref": ID} after that
  trace (--trace)  {"kind": "trace", "records": [RECORD...]}; with --json-lines:
                   {"kind": "trace"}, then one RECORD per line
  RECORD           {"index": I, "time": NS, "utc": "2026-12-24T17:20:01.123456789Z",
                   "direction": "sent" or "received", "type": T, "typeName": "information"
                   or null, "length": L, "withheld": true or false, "replyTo": I and
                   "delayNs": NS or null (a reply only; null: out of range),
                   "timeOutOfRange": true or false, "timeGoesBackNs": NS or null,
                   "payload": null (withheld or empty), an archive as above, {"kind":
                   "error", "text": S} or {"kind": "raw", "problem": S, "hex": H}}
  64-bit integers  XInt64, ticks, Int64, UInt64 and TimeSpan values, and a trace's times and
                   delays (NS), are strings of decimal digits: JSON readers that keep numbers
                   as doubles (JavaScript, jq) would round them beyond 2^53. Every other
                   number is an integer below 2^53, or an XDouble, Single or Double
  names            strings and every name from the input are escaped: control characters,
                   line and paragraph separators, bidirectional and zero-width characters as
                   \uXXXX. Text shows a class, library, member or type name bare while it
                   holds only visible characters that the rendering does not use itself, and
                   quoted otherwise, so no input prints more lines or items than it holds.
                   An unpaired surrogate is \uDXXX in text and U+FFFD in JSON, which cannot
                   carry one

Exit status:
  0                the input was read whole
  1                the input is corrupt, or is hex text given without --hex: a message on
                   standard error says where and why
  2                a usage error, or a file that cannot be read or written
)";

struct Options {
  bool hex = false;
  bool nrbf = false;
  bool trace = false;
  Format format = Format::Text;
  // Unset means no rewrite. Parse lets no empty name through, and "-" also silences the Printer.
  std::optional<std::string> rewrite;
  std::string input = "-";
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

void Rewrite(const std::string& path, const std::vector<uint8_t>& bytes, bool hex) {
  const std::string text = hex ? quorvel_dump::ToHex(bytes) + "\n" : std::string();
  const void* data = hex ? static_cast<const void*>(text.data()) : bytes.data();
  const size_t size = hex ? text.size() : bytes.size();
  if (path == "-") {
    WriteAll(stdout, data, size, "standard output");
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw Trouble{Why("cannot write " + path, errno)};
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  const int error = errno;
  if (std::fclose(f) != 0 || !written)
    throw Trouble{Why("cannot write " + path, written ? errno : error)};
}

Options Parse(int argc, char** argv) {
  Options opt;
  bool haveInput = false;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnd && a.size() > 1 && a[0] == '-') {
      // "--rewrite=OUT" as well as "--rewrite OUT".
      std::optional<std::string> attached;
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
    if (haveInput) Usage("one input at most, not both " + opt.input + " and " + a);
    opt.input = a;
    haveInput = true;
  }
  if (opt.trace && (opt.hex || opt.nrbf || opt.rewrite)) {
    Usage("--trace takes no other option than --json or --json-lines");
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  try {
    std::vector<uint8_t> bytes = ReadAll(opt.input);
    // Standard output, or nowhere with "--rewrite -": it then carries the rewritten bytes alone.
    const quorvel_dump::Sink out = [silent = opt.rewrite == "-"](std::string_view text) {
      if (!silent) WriteAll(stdout, text.data(), text.size(), "standard output");
    };
    if (opt.trace) {
      quorvel_dump::DumpTrace(bytes, opt.format, out);
      if (std::fflush(stdout) != 0) throw Trouble{Why("cannot write standard output", errno)};
      return 0;
    }
    if (opt.hex) {
      try {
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
    const std::vector<uint8_t> again =
        opt.nrbf ? quorvel_dump::DumpStream(bytes, opt.format, out)
                 : quorvel_dump::DumpArchive(std::move(bytes), opt.format, out);
    if (opt.rewrite) Rewrite(*opt.rewrite, again, opt.hex);
    if (std::fflush(stdout) != 0) throw Trouble{Why("cannot write standard output", errno)};
  } catch (const Corrupt& c) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-dump: corrupt input: %s\n",
                 quorvel_dump::Escape(c.message).c_str());
    return 1;
  } catch (const Trouble& t) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-dump: %s\n", t.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-dump: %s\n", quorvel_dump::Escape(e.what()).c_str());
    return 1;
  }
  return 0;
}
