#include "session/pool_key.h"

#include <span>

#include "base/little_endian.h"
#include "base/siphash.h"
#include "quorvel/text.h"
#include "session/connection_string.h"

namespace QuorvelCSC {
namespace {

// The Windows mode's identity settings, in the order the key names them. PASSWORD goes in the
// digest only.
constexpr std::u16string_view kWindowsNamed[] = {u"DOMAIN", u"USER", u"SECURITYPACKAGE"};
constexpr std::u16string_view kPassword = u"PASSWORD";

void FeedNumber(SipHasher& h, uint64_t n) {
  uint8_t bytes[8];
  EncodeFixed64(bytes, n);
  h.Update(bytes);
}

// Length first, so that no two sequences of texts feed the same bytes. The code units go in
// as they lie in memory: digests are compared only inside this process.
void FeedText(SipHasher& h, std::u16string_view text) {
  FeedNumber(h, text.size());
  h.Update(std::span(reinterpret_cast<const uint8_t*>(text.data()), 2 * text.size()));
}

// A setting that may be absent: a presence mark, then the value.
void FeedSetting(SipHasher& h, const std::u16string* value) {
  FeedNumber(h, value != nullptr ? 1 : 0);
  if (value != nullptr) FeedText(h, *value);
}

void AppendHex(std::u16string& out, uint64_t v) {
  constexpr char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

}  // namespace

std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr) {
  PoolKeyParts parts;
  return SessionPoolKey(server, port, mode, settings, conStr, parts);
}

std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr,
                              PoolKeyParts& parts) {
  parts.server.assign(server);
  parts.port = port;
  parts.identity = 0;
  std::u16string key(server);
  key.push_back(u':');
  key.append(Utf8ToUtf16(std::to_string(port)));
  if (mode == AuthType::None) return key;

  SipHasher h(ProcessSipKey());
  FeedText(h, server);
  FeedNumber(h, static_cast<uint32_t>(port));
  FeedNumber(h, static_cast<uint32_t>(mode));
  switch (mode) {
    case AuthType::Windows:
      key.append(u"/Windows");
      for (const std::u16string_view name : kWindowsNamed) {
        const std::u16string* value = FindSetting(settings, name);
        FeedSetting(h, value);
        if (value == nullptr) continue;
        key.push_back(u';');
        key.append(name);
        key.push_back(u'=');
        key.append(*value);
      }
      if (const std::u16string* password = FindSetting(settings, kPassword)) {
        key.push_back(u';');
        key.append(kPassword);
        FeedSetting(h, password);
      } else {
        FeedSetting(h, nullptr);
      }
      break;
    case AuthType::External:
      key.append(u"/External");
      FeedText(h, conStr);
      break;
    case AuthType::Anonymous:
      key.append(u"/Anonymous");
      break;
    case AuthType::None:
      break;
  }
  const uint64_t digest = h.Final();
  key.push_back(u'#');
  AppendHex(key, digest);
  // Hashed once more, under a tag of its own, so the number shown is not the key's digest.
  SipHasher shown(ProcessSipKey());
  FeedText(shown, u"identity");
  FeedNumber(shown, digest);
  parts.identity = shown.Final();
  // 0 stays the mark of a session without authentication.
  if (parts.identity == 0) parts.identity = 1;
  return key;
}

}  // namespace QuorvelCSC
