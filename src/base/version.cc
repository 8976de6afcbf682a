#include "quorvel/version.h"

namespace QuorvelCSC {

// Compiled into the library, so it reports the library's own version, not that of the headers
// the caller was built with.
VersionInfo LibraryVersion() noexcept {
  return {QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH, QUORVEL_VERSION};
}

}  // namespace QuorvelCSC
