/*
 * Converts between byte vectors and hexadecimal text. Hex takes digits of either case, and what
 * ToHex writes reads back through Hex as the same bytes.
 */
#include "support/hex.h"

#include <cstddef>
#include <stdexcept>

namespace quorvel_test {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes Hex(std::string_view text) {
  Bytes out;
  // The first digit of an unfinished pair, or -1 between pairs. For "0B" it holds 0 until B
  // arrives, and 0 * 16 + 11 gives 11; a value left at the end means an odd digit count.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    const int d = HexDigit(c);
    if (d < 0) throw std::invalid_argument("Hex: not a hexadecimal digit");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("Hex: odd number of digits");
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace quorvel_test
