/*
 * Wipes through explicit_bzero, which a null `p` of zero length never reaches.
 */
#include <string.h>

#include "platform/secret.h"

namespace QuorvelCSC::platform {

void WipeMemory(void* p, size_t n) noexcept {
  if (n != 0) ::explicit_bzero(p, n);
}

}  // namespace QuorvelCSC::platform
