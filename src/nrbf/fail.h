// The codec's failures: a ClientError whose source is the codec's own name, so a caller can tell
// a malformed object stream from a failure of the library around it.
#pragma once

#include <string_view>

namespace QuorvelCSC::nrbf {

// A stream, or a graph read from one, that does not hold what was read from it.
[[noreturn]] void Fail(std::string_view message);
// A graph or value of the caller's that the format cannot carry.
[[noreturn]] void Misuse(std::string_view message);

}  // namespace QuorvelCSC::nrbf
