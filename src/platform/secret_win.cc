// The platform's own zeroing call behind the base's WipeMemory (base/secret.h).
#include <windows.h>

#include "base/secret.h"

namespace QuorvelCSC {

void WipeMemory(void* p, size_t n) noexcept {
  if (n != 0) ::SecureZeroMemory(p, n);
}

}  // namespace QuorvelCSC
