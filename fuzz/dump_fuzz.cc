// Drives quorvel-dump's own readers and renderings with the input as the tool's input file: a
// trace file when it starts with the trace magic, otherwise an archive and a bare MS-NRBF
// stream, both as raw bytes and, when the input reads as hex text, as the bytes it spells. Each
// is rendered as text, as JSON lines and as one JSON document. Input may be refused (Corrupt,
// HexTextError), nothing else may escape, and what comes out must hold:
//  - every JSON text is valid JSON (a strict reader: UTF-8, no NaN, no unpaired surrogate);
//    a JSON document comes out only for an input read whole;
//  - text shows exactly the lines its items make: the header, then one line "I @OFFSET ..." per
//    item, as many as the JSON lines show (a name or string from the input never adds a line);
//    a trace shows one "#N" line per record, and its other lines indented;
//  - a bare stream is its size line and one line of graph.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "dump.h"
#include "fuzz_check.h"
#include "hex_text.h"
#include "session/trace_format.h"

namespace {

using quorvel_dump::Format;
using quorvel_fuzz::Check;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// A JSON string at s[i] ('"'), strictly: no raw control characters, only the escapes JSON
// has, surrogates only in pairs. Moves i behind it.
bool JsonString(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i == s.size()) return false;
    const char e = s[i++];
    if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') continue;
    if (e != 'u') return false;
    auto unit = [&](unsigned& v) {
      if (s.size() - i < 4) return false;
      for (size_t k = 0; k < 4; ++k)
        if (!IsHex(s[i + k])) return false;
      v = HexValue(s.substr(i, 4));
      i += 4;
      return true;
    };
    unsigned v = 0;
    if (!unit(v)) return false;
    if (QuorvelCSC::utf8::IsLowSurrogate(v)) return false;
    if (QuorvelCSC::utf8::IsHighSurrogate(v)) {
      if (s.substr(i, 2) != "\\u") return false;
      i += 2;
      unsigned low = 0;
      if (!unit(low) || !QuorvelCSC::utf8::IsLowSurrogate(low)) return false;
    }
  }
  return false;
}

bool JsonNumber(std::string_view s, size_t& i) {
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return true;
}

// One JSON text, by the grammar of RFC 8259, without recursion (graphs nest deeply).
bool ValidJson(std::string_view s) {
  if (QuorvelCSC::utf8::FindInvalid(s) != std::string_view::npos) return false;
  std::vector<char> open;  // the '{' and '[' around the cursor
  size_t i = 0;
  auto blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  enum { kValue, kFirstValue, kKey, kFirstKey, kAfter } want = kValue;
  for (;;) {
    blank();
    if (want == kFirstValue || want == kFirstKey) {
      if (at(want == kFirstValue ? ']' : '}')) {
        ++i;
        open.pop_back();
        want = kAfter;
        continue;
      }
      want = want == kFirstValue ? kValue : kKey;
    }
    if (want == kKey) {
      if (!at('"') || !JsonString(s, i)) return false;
      blank();
      if (!at(':')) return false;
      ++i;
      want = kValue;
    } else if (want == kValue) {
      if (at('{') || at('[')) {
        open.push_back(s[i]);
        want = s[i++] == '{' ? kFirstKey : kFirstValue;
        continue;
      }
      if (at('"')) {
        if (!JsonString(s, i)) return false;
      } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        i += 5;
      } else if (!JsonNumber(s, i)) {
        return false;
      }
      want = kAfter;
    } else {
      if (open.empty()) return i == s.size();
      if (at(',')) {
        ++i;
        want = open.back() == '{' ? kKey : kValue;
      } else if (at(open.back() == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else {
        return false;
      }
    }
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    Check(end != std::string_view::npos);  // every piece of output is whole lines
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A rendering's output, and whether the input was read whole.
struct Run {
  std::string out;
  bool whole = false;
};

template <typename Dump>
Run Render(Dump dump) {
  Run r;
  const quorvel_dump::Sink sink = [&r](std::string_view s) { r.out += s; };
  try {
    dump(sink);
    r.whole = true;
  } catch (const quorvel_dump::Corrupt&) {
  }
  return r;
}

void CheckJson(const Run& lines, const Run& document) {
  Check(lines.whole == document.whole);
  for (std::string_view line : Lines(lines.out)) Check(ValidJson(line));
  if (document.whole) {
    Check(ValidJson(document.out));
  } else {
    Check(document.out.empty());
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void Archive(const std::vector<uint8_t>& bytes) {
  const auto as = [&bytes](Format f) {
    return Render([&](const quorvel_dump::Sink& out) { quorvel_dump::DumpArchive(bytes, f, out); });
  };
  const Run text = as(Format::Text);
  const Run lines = as(Format::JsonLines);
  CheckJson(lines, as(Format::Json));
  Check(text.whole == lines.whole);
  const auto shown = Lines(text.out);
  Check(shown.size() == Lines(lines.out).size());
  if (!shown.empty()) Check(StartsWith(shown[0], "archive size "));
  for (size_t i = 1; i < shown.size(); ++i) {
    Check(StartsWith(shown[i], std::to_string(i - 1) + " @"));
  }
}

void Stream(const std::vector<uint8_t>& bytes) {
  const auto as = [&bytes](Format f) {
    return Render([&](const quorvel_dump::Sink& out) { quorvel_dump::DumpStream(bytes, f, out); });
  };
  const Run text = as(Format::Text);
  CheckJson(as(Format::JsonLines), as(Format::Json));
  Check(Lines(text.out).size() == (text.out.empty() ? 0u : 2u));
}

void Trace(std::span<const uint8_t> bytes) {
  const auto as = [&bytes](Format f) {
    return Render([&](const quorvel_dump::Sink& out) { quorvel_dump::DumpTrace(bytes, f, out); });
  };
  const Run text = as(Format::Text);
  const Run lines = as(Format::JsonLines);
  CheckJson(lines, as(Format::Json));
  const auto shown = Lines(text.out);
  const auto records = Lines(lines.out);
  size_t heads = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (StartsWith(shown[i], "#")) {
      Check(StartsWith(shown[i], "#" + std::to_string(heads++) + " "));
    } else if (!(text.whole && i + 1 == shown.size())) {
      Check(StartsWith(shown[i], "  "));
    }
  }
  Check(heads + (records.empty() ? 0 : 1) == records.size());
  if (text.whole) Check(shown.back() == std::to_string(heads) + " frames");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tf = QuorvelCSC::trace_format;
  const std::span<const uint8_t> input(data, size);
  if (size >= tf::kMagicSize && std::memcmp(data, tf::kMagic, tf::kMagicSize) == 0) {
    Trace(input);
    return 0;
  }
  const std::vector<uint8_t> raw(data, data + size);
  Archive(raw);
  Stream(raw);
  try {
    const std::vector<uint8_t> spelt =
        quorvel_dump::ParseHexText(std::string_view(reinterpret_cast<const char*>(data), size));
    Archive(spelt);
    Stream(spelt);
  } catch (const quorvel_dump::HexTextError&) {
  }
  return 0;
}
