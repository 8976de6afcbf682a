/*
 * Wipes through SecureZeroMemory, skipped for zero lengths, when `p` may be null.
 */
#include <windows.h>

#include "platform/secret.h"

namespace QuorvelCSC::platform {

void WipeMemory(void* p, size_t n) noexcept {
  if (n != 0) ::SecureZeroMemory(p, n);
}

}  // namespace QuorvelCSC::platform
