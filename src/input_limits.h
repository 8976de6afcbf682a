// Limits on what untrusted input may make the library do, in one place. Each subsystem keeps its
// own section; every check against hostile bytes names one of these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QuorvelCSC::limits {

// --- Frames -------------------------------------------------------------------------------------

// --- Archive ------------------------------------------------------------------------------------

// --- MS-NRBF object streams ---------------------------------------------------------------------

}  // namespace QuorvelCSC::limits
