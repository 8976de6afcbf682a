/*
 * Turns a hex dump typed or pasted as text into the bytes it stands for. The first line that is
 * neither blank nor a comment fixes the form for the whole input: offset dumps go line by line to
 * one reader, loose digits and C arrays to the other. Each reader gathers bytes across lines, and
 * its finishing call must come last, since only there does an unfinished repeat, brace or digit
 * pair show. Malformed input is thrown as an error, in nearly all cases with its line number. The
 * yes-or-no test for hex text runs the same parser and drops the bytes.
 */
#include "hex_text.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace quorvel_dump {
namespace {

enum class Form { Plain, Xxd, HexdumpC };

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Carriage return counts as blank, so lines ending in CR LF trim clean after the split at the line
// feed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

size_t HexRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && DigitValue(s[n]) >= 0) ++n;
  return n;
}

[[noreturn]] void Fail(size_t line, const std::string& why) {
  throw HexTextError("line " + std::to_string(line) + ": " + why);
}

std::string Shown(char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  // The cast keeps a negative char from being widened with its sign: 0x80 prints as 0x80, not as
  // ffffff80 cut to fit the buffer.
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned char>(c));
  return buf;
}

// "00000000: a501 0000" as xxd writes it: an offset and a colon.
bool IsXxdLine(std::string_view s) {
  const size_t n = HexRun(s);
  return n > 0 && n < s.size() && s[n] == ':' && (n + 1 == s.size() || IsBlank(s[n + 1]));
}

// "00000000  a5 01 00 00 ...  |....|" as hexdump -C writes it: an offset of at least 7 digits,
// two blanks, and the character column between bars.
bool IsHexdumpCLine(std::string_view s) {
  const size_t n = HexRun(s);
  return n >= 7 && s.substr(n, 2) == "  " && s.find('|') != std::string_view::npos;
}

// "0000000 01a5 0000" as hexdump writes it without -C: 16-bit words in the host's byte order,
// which read as digits would come out with every pair of bytes swapped.
bool IsHexdumpWordsLine(std::string_view s) {
  const size_t n = HexRun(s);
  if (n != 7 || n == s.size() || s[n] != ' ') return false;
  const std::string_view rest = s.substr(n + 1);
  const size_t word = HexRun(rest);
  return word == 4 && (rest.size() == 4 || rest[4] == ' ');
}

// Fifteen digits make at most 60 bits, so the shifts lose nothing and adding a byte count to the
// offset does not wrap.
uint64_t Offset(std::string_view digits, size_t line) {
  if (digits.size() > 15) Fail(line, "the offset " + std::string(digits) + " is too large");
  uint64_t v = 0;
  for (char c : digits) v = v << 4 | static_cast<uint64_t>(DigitValue(c));
  return v;
}

// The lines of a dump: each an offset and its bytes, in order.
class DumpReader {
 public:
  explicit DumpReader(Form form) : m_Form(form) {}

  void Line(std::string_view s, size_t line) {
    s = Trim(s);
    // A "*" line may carry a comment like any other; its "*" is never part of a comment.
    if (!s.empty() && s[0] == '*' && (Trim(s.substr(1)).empty() || Trim(s.substr(1))[0] == '#')) {
      // The last line's length is the divisor when the repeat is expanded, so an empty one, as
      // after a line with only an offset, must be refused here.
      if (m_Last.empty()) Fail(line, "a \"*\" line with no line of bytes before it");
      m_Repeat = true;
      return;
    }
    const size_t n = HexRun(s);
    if (n == 0) Fail(line, "expected an offset, found " + Shown(s.empty() ? '\n' : s[0]));
    const uint64_t offset = Offset(s.substr(0, n), line);
    std::string_view hex = s.substr(n);
    if (m_Form == Form::Xxd) {
      if (hex.empty() || hex[0] != ':') Fail(line, "expected \":\" after the offset");
      hex.remove_prefix(1);
      // The character column begins after two blanks; inside the hex, groups are one apart.
      hex = TrimLeft(hex);
      // The blanks after the colon have to be gone by now, or two of them would end the hex before
      // it starts. "a501 0000  ...." becomes "a501 0000"; with no double blank the whole rest is
      // kept.
      hex = hex.substr(0, hex.find("  "));
    } else {
      hex = hex.substr(0, hex.find('|'));
    }
    hex = hex.substr(0, hex.find('#'));
    // Must run before the last line is cleared, because a pending "*" is expanded from the line
    // before this one.
    Catch(offset, line);
    m_Last.clear();
    size_t i = 0;
    while (i < hex.size()) {
      if (IsBlank(hex[i])) {
        ++i;
        continue;
      }
      const size_t digits = HexRun(hex.substr(i));
      if (digits == 0) Fail(line, Shown(hex[i]) + " is not a hex digit");
      const size_t end = i + digits;
      if (end < hex.size() && !IsBlank(hex[end]))
        Fail(line, Shown(hex[end]) + " is not a hex digit");
      // An xxd group may hold several bytes, so "a501" gives a5 and 01, while hexdump -C allows
      // exactly two digits to a group.
      if (digits % 2 != 0 || (m_Form == Form::HexdumpC && digits != 2)) {
        Fail(line, "the group " + std::string(hex.substr(i, digits)) + " is not whole bytes");
      }
      for (size_t k = i; k < end; k += 2) {
        m_Last.push_back(static_cast<uint8_t>(DigitValue(hex[k]) << 4 | DigitValue(hex[k + 1])));
      }
      i = end;
    }
    m_Bytes.insert(m_Bytes.end(), m_Last.begin(), m_Last.end());
  }

  std::vector<uint8_t> Finish(size_t line) {
    // A closing line with just an offset settles a pending repeat: it fills the gap and adds no
    // bytes of its own.
    if (m_Repeat) Fail(line, "the dump ends in a \"*\" line without the offset it repeats to");
    return std::move(m_Bytes);
  }

 private:
  // Brings the bytes up to `offset`: after a "*" line by repeating the last line, otherwise
  // they must be there already. The first offset is where the dump starts (xxd -s).
  void Catch(uint64_t offset, size_t line) {
    if (!m_Base) m_Base = offset;
    const uint64_t at = *m_Base + m_Bytes.size();
    if (m_Repeat) {
      m_Repeat = false;
      // With a base of 0, 16 bytes read and a next offset of 0x40, the gap is 48, which is three
      // copies of a 16-byte line. An offset behind the current end gets a gap of 0 to avoid
      // unsigned wrap, and is refused below.
      const uint64_t gap = offset >= at ? offset - at : 0;
      if (offset < at || gap % m_Last.size() != 0) {
        Fail(line, "the offset after \"*\" is not a whole number of repeated lines on");
      }
      // Checked before anything is inserted, since a short text can ask for a huge gap. The total
      // covers all "*" lines of the dump and never passes the limit, so the subtraction cannot
      // wrap.
      if (gap > kMaxRepeatedBytes - m_Repeated) {
        Fail(line,
             "the \"*\" lines stand for more than " + std::to_string(kMaxRepeatedBytes) + " bytes");
      }
      m_Repeated += static_cast<size_t>(gap);
      for (uint64_t k = 0; k < gap; k += m_Last.size()) {
        m_Bytes.insert(m_Bytes.end(), m_Last.begin(), m_Last.end());
      }
      return;
    }
    if (offset != at) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "the offset %llx does not follow the bytes before it (%llx)",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(at));
      Fail(line, buf);
    }
  }

  const Form m_Form;
  std::optional<uint64_t> m_Base;
  std::vector<uint8_t> m_Bytes;
  // Bytes of the latest offset line, the unit that a "*" repeats.
  std::vector<uint8_t> m_Last;
  bool m_Repeat = false;
  size_t m_Repeated = 0;
};

// Digits with blanks, commas and 0x prefixes; a C array's braces bound them when present.
class PlainReader {
 public:
  void Line(std::string_view s, size_t line) {
    // Comments go first, so a brace inside one neither opens nor closes the array.
    s = s.substr(0, s.find('#'));
    if (!m_InBraces && !m_AfterBraces) {
      if (const size_t open = s.find('{'); open != std::string_view::npos) {
        // Whatever stands before the brace on its line is the array's declaration; digits on
        // lines before it would be bytes outside the array.
        if (!m_Bytes.empty() || m_High >= 0) Fail(line, "hex digits before the array's \"{\"");
        m_InBraces = true;
        s.remove_prefix(open + 1);
      }
    }
    // Everything after the closing brace is ignored, on this line and on later ones, so only the
    // first array is read.
    if (m_AfterBraces) return;
    if (m_InBraces) {
      // Sought after the opening brace has been cut off, so an array on a single line works. The
      // flags change already, but the bytes before the brace are still read below.
      if (const size_t close = s.find('}'); close != std::string_view::npos) {
        s = s.substr(0, close);
        m_InBraces = false;
        m_AfterBraces = true;
      }
    }
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (IsBlank(c) || c == ',') {
        ++i;
        continue;
      }
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        const size_t digits = HexRun(s.substr(i + 2));
        // A prefixed number is a byte by itself, so "0x5" gives 05, where a bare "5" is only half
        // of one.
        if (digits == 0 || digits > 2) {
          Fail(line, "a 0x number holds one byte, not \"" +
                         std::string(s.substr(i, 2 + std::max<size_t>(digits, 1))) + "\"");
        }
        if (m_High >= 0) Fail(line, "the hex input has an odd number of digits before 0x");
        const std::string_view d = s.substr(i + 2, digits);
        m_Bytes.push_back(static_cast<uint8_t>(
            digits == 1 ? DigitValue(d[0]) : DigitValue(d[0]) << 4 | DigitValue(d[1])));
        i += 2 + digits;
        continue;
      }
      const int v = DigitValue(c);
      if (v < 0) Fail(line, Shown(c) + " is not a hex digit");
      if (m_High < 0) {
        m_High = v;
      } else {
        m_Bytes.push_back(static_cast<uint8_t>(m_High << 4 | v));
        m_High = -1;
      }
      ++i;
    }
  }

  std::vector<uint8_t> Finish(size_t line) {
    if (m_InBraces) Fail(line, "the array's \"{\" is never closed");
    if (m_High >= 0) throw HexTextError("the hex input has an odd number of digits");
    return std::move(m_Bytes);
  }

 private:
  std::vector<uint8_t> m_Bytes;
  // The first digit of a pair still waiting for its second, or -1. It outlives blanks and line
  // ends, so "a 5" reads as a5.
  int m_High = -1;
  bool m_InBraces = false;
  bool m_AfterBraces = false;
};

}  // namespace

std::vector<uint8_t> ParseHexText(std::string_view text) {
  std::optional<Form> form;
  std::optional<DumpReader> dump;
  PlainReader plain;
  size_t line = 0;
  while (!text.empty()) {
    ++line;
    const size_t end = text.find('\n');
    const std::string_view s = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view content = Trim(s);
    if (content.empty() || content[0] == '#') continue;
    if (!form) {
      // Tested before the form is chosen, because such a line would otherwise pass as plain
      // digits, its offset included.
      if (IsHexdumpWordsLine(content)) {
        Fail(line,
             "this is hexdump's default output, 16-bit words with their bytes swapped; give the "
             "output of hexdump -C or xxd instead");
      }
      form = IsXxdLine(content)        ? Form::Xxd
             : IsHexdumpCLine(content) ? Form::HexdumpC
                                       : Form::Plain;
      if (*form != Form::Plain) dump.emplace(*form);
    }
    if (dump) {
      dump->Line(content, line);
    } else {
      plain.Line(s, line);
    }
  }
  // Text with no content lines never picks a form and ends here as an empty result, not an error.
  return dump ? dump->Finish(line) : plain.Finish(line);
}

bool IsHexText(std::span<const uint8_t> bytes) {
  bool digit = false;
  for (const uint8_t b : bytes) {
    if ((b < 0x20 || b >= 0x7F) && b != '\n' && b != '\t' && b != '\r') return false;
    digit = digit || DigitValue(static_cast<char>(b)) >= 0;
  }
  // Blank or comment-only text parses without error to no bytes, so at least one digit is asked
  // for, though one within a comment counts too.
  if (!digit) return false;
  try {
    ParseHexText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  } catch (const HexTextError&) {
    return false;
  }
}

}  // namespace quorvel_dump
