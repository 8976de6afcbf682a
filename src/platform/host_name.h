// This machine's name, as the session reports it to the server and compares it with the
// server's own name.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

namespace QuorvelCSC::platform {

// At most `capacity` UTF-16 code units of the machine's name; the empty text when the platform
// cannot say.
std::u16string GetComputerName(size_t capacity);

}  // namespace QuorvelCSC::platform
