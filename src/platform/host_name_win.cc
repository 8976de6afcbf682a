#include "platform/host_name.h"

#include <windows.h>
// windows.h maps the name onto its wide or narrow function; here it is the contract's own.
#undef GetComputerName

#include <vector>

namespace QuorvelCSC::platform {

std::u16string GetComputerName(size_t capacity) {
  if (capacity == 0 || capacity >= MAXDWORD) return {};
  // Zero-filled, so that a failed call leaves the empty text rather than whatever was there.
  std::vector<wchar_t> buffer(capacity + 1, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::GetComputerNameW(buffer.data(), &size)) return {};
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::u16string out;
  for (size_t i = 0; i < capacity && buffer[i] != L'\0'; ++i) {
    out.push_back(static_cast<char16_t>(buffer[i]));
  }
  return out;
}

}  // namespace QuorvelCSC::platform
