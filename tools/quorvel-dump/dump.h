// What quorvel-dump shows, apart from its command line and files: the renderings of an archive,
// of a bare MS-NRBF stream and of a trace file, as text, one JSON document or JSON lines, written
// piece by piece to a sink. The tool's main() drives these with standard output as the sink;
// the tests and the fuzz target drive them with a string.
//
// Everything taken from the input (strings, class, member, library and type names, error texts)
// is escaped, so no input can make the text show more lines or items than it holds, and every
// JSON text written is valid JSON whatever the input. 64-bit integers go into JSON as strings
// of decimal digits, so that readers which hold numbers as doubles keep them exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_dump {

enum class Format { Text, Json, JsonLines };

// The input is corrupt: the tool's exit status 1. What was written before it stands (text and
// JSON lines); a JSON document is written only once it is whole, so it is then left out.
struct Corrupt {
  std::string message;
};

// Receives the output piece by piece, each piece whole lines. It may throw to stop the dump.
using Sink = std::function<void(std::string_view)>;

// Shows the archive in `bytes` and returns what this library's writers make of its items. An
// archive cut short shows every item before the cut and then raises Corrupt.
std::vector<uint8_t> DumpArchive(std::vector<uint8_t> bytes, Format format, const Sink& out);

// Shows a bare MS-NRBF stream and returns what this library's serializer makes of its graph.
std::vector<uint8_t> DumpStream(const std::vector<uint8_t>& bytes, Format format, const Sink& out);

// Shows a trace file (session/trace_format.h): one block (text) or one object (JSON) per
// record. A record cut short raises Corrupt after every whole record before it.
void DumpTrace(std::span<const uint8_t> bytes, Format format, const Sink& out);

// UTF-8 text that may hold pieces of the input (a failure's message) made safe for one line:
// line breaks, controls and the like as escapes, as inside a quoted string.
std::string Escape(std::string_view text);

// Bytes as lowercase hex digits, `sep` between them.
std::string ToHex(std::span<const uint8_t> bytes, const char* sep = "");

}  // namespace quorvel_dump
