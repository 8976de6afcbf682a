#include "session/pool_key.h"

#include <span>

#include "base/siphash.h"
#include "quorvel/text.h"
#include "session/connection_string.h"

namespace QuorvelCSC {
namespace {

// The Windows mode's identity settings, in the order the key names them. PASSWORD is none of
// them: it proves the identity, it does not choose it.
constexpr std::u16string_view kWindowsNamed[] = {u"DOMAIN", u"USER", u"SECURITYPACKAGE"};

void AppendDecimal(std::u16string& out, uint64_t n) {
  const std::string digits = std::to_string(n);
  out.append(digits.begin(), digits.end());
}

}  // namespace

std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr) {
  PoolKeyParts parts;
  return SessionPoolKey(server, port, mode, settings, conStr, parts);
}

std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view /*conStr*/,
                              PoolKeyParts& parts) {
  parts.server.assign(server);
  parts.port = port;
  parts.identity = 0;
  std::u16string key(server);
  key.push_back(u':');
  key.append(Utf8ToUtf16(std::to_string(port)));
  if (mode == AuthType::None) return key;

  const size_t identityBegins = key.size();
  switch (mode) {
    case AuthType::Windows:
      key.append(u"/Windows");
      for (const std::u16string_view name : kWindowsNamed) {
        const std::u16string* value = FindSetting(settings, name);
        if (value == nullptr) continue;
        key.push_back(u';');
        key.append(name);
        key.push_back(u'[');
        AppendDecimal(key, value->size());
        key.append(u"]=");
        key.append(*value);
      }
      break;
    case AuthType::External:
      key.append(u"/External");
      break;
    case AuthType::Anonymous:
      key.append(u"/Anonymous");
      break;
    case AuthType::None:
      break;
  }
  // What events and statistics show: the identity part hashed under the process's random key,
  // so the number names no user outside this process and means nothing there.
  const std::u16string_view identity = std::u16string_view(key).substr(identityBegins);
  SipHasher h(ProcessSipKey());
  h.Update(std::span(reinterpret_cast<const uint8_t*>(identity.data()), 2 * identity.size()));
  parts.identity = h.Final();
  // 0 stays the mark of a session without authentication.
  if (parts.identity == 0) parts.identity = 1;

  key.push_back(u'#');
  AppendDecimal(key, server.size());
  return key;
}

}  // namespace QuorvelCSC
