// Limits on what untrusted input may make the library do, in one place. Each subsystem keeps its
// own section; every check against hostile bytes names one of these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QuorvelCSC::limits {

// --- Frames -------------------------------------------------------------------------------------

// --- Archive ------------------------------------------------------------------------------------

// The largest capacity an archive's buffer grows to, and the longest byte array an archive is
// built over: sizes, offsets and lengths in the format are signed 32-bit. Nothing an archive
// reads allocates more than the bytes it was given.
inline constexpr int64_t kMaxArchiveCapacity = INT32_MAX;

// --- MS-NRBF object streams ---------------------------------------------------------------------

}  // namespace QuorvelCSC::limits
