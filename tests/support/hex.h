// Byte vectors written as hexadecimal text, the way tests pin wire formats next to their examples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_test {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal text; blanks between the digit pairs are ignored ("05 00 0B").
Bytes Hex(std::string_view text);
// The bytes in the same notation, for failure messages.
std::string ToHex(const Bytes& bytes);

}  // namespace quorvel_test
