// Text crosses the wire as UTF-16 code units; applications often hold UTF-8. These conversions
// are lossless for well-formed input. Ill-formed input (a lone surrogate, a bad UTF-8 sequence)
// becomes U+FFFD rather than failing, so a conversion never raises.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "quorvel/export.h"

namespace QuorvelCSC {

// UTF-8 to UTF-16, and back.
QUORVEL_EXPORT std::u16string Utf8ToUtf16(std::string_view text);
QUORVEL_EXPORT std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace QuorvelCSC
