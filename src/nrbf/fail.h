// The codec's failures: a ClientError whose source is the codec's own name, so a caller can tell
// a malformed object stream from a failure of the library around it.
#pragma once

#include <string_view>

namespace QuorvelCSC::nrbf {

[[noreturn]] void Fail(std::string_view message);

}  // namespace QuorvelCSC::nrbf
