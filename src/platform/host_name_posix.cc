/*
 * Asks gethostname for the name and converts it from UTF-8 to UTF-16 before cutting it to
 * `capacity`.
 */
#include "platform/host_name.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "quorvel/text.h"

namespace QuorvelCSC::platform {

std::u16string GetComputerName(size_t capacity) {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a truncated name still ends.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::u16string out = Utf8ToUtf16(std::string_view(name, ::strnlen(name, sizeof name)));
  if (out.size() > capacity) out.resize(capacity);
  return out;
}

}  // namespace QuorvelCSC::platform
