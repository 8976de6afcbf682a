// Bytes from hexadecimal text in the forms people paste captures in:
//  - plain digits, blanks and line breaks anywhere between them ("a5 01 00 00", xxd -p);
//    commas and 0x prefixes as in a C array (xxd -i), whose braces bound the bytes when
//    present; a 0x token is one byte;
//  - xxd's dump ("00000000: a501 0000  ..") and hexdump -C's ("00000000  a5 01 |..|"):
//    the offsets are checked against the bytes before them, so a line lost in pasting is
//    found, "*" lines (repeats of the line before, up to the next offset) are expanded, and the
//    character column is ignored.
// "#" starts a comment to the end of its line. The form is taken from the first line that
// holds anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvel_dump {

// Why hex text could not be read, with the line it happened on.
class HexTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most bytes that "*" lines may stand for in all, so that a three-line dump cannot ask for
// unbounded memory. A real capture with this much repetition is not one anybody pastes.
inline constexpr size_t kMaxRepeatedBytes = size_t{64} << 20;

// REQUIRES: nothing; every malformed text raises HexTextError.
std::vector<uint8_t> ParseHexText(std::string_view text);

// True when `bytes` are printable text that ParseHexText reads: hex text given as raw bytes.
// Such bytes are never a readable archive or stream (item tags and a stream's first record are
// control bytes), so saying so never turns a good input away.
bool IsHexText(std::span<const uint8_t> bytes);

}  // namespace quorvel_dump
