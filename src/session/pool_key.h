// The pool key of a session: which idle connections it may take and under which it files its
// own. A connection carries the identity it authenticated with (the server may still know the
// connection as that user after the reset exchange), so a session takes only a connection of
// a session with the same identity settings.
//
// The key reads "Server:Port" as the application wrote them, and for every mode but None a
// suffix that names the mode and the settings that choose the identity:
//   localhost:4711                                             AUTHENTICATION=None
//   localhost:4711/Anonymous#<digest>
//   localhost:4711/External#<digest>                           credentials: the digest only
//   localhost:4711/Windows;DOMAIN=QDOM;USER=carol;PASSWORD#<digest>
// The digest, 16 hexadecimal digits, is the process-keyed SipHash of everything that makes the
// identity: the server, the port, the mode and each identity setting (present or not, and its
// exact value), PASSWORD and the External credentials text included. Those two appear in the
// key through the digest alone, so the key holds no secret and nobody without the process's
// random key can tell from a digest what went into it. Two keys are equal only when their
// digests are, so the readable part serves people, and no server name, however strange, makes
// one session's key equal to another's.
//
// Thread safety: a pure function (the process key is drawn once, safely).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pool/sock_pool.h"
#include "quorvel/client.h"

namespace QuorvelCSC {

// `settings` is the parsed `conStr`; `mode` the authentication mode Connect chose from it.
std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr);
// The same, and in `parts` what events and statistics may show of it: the server, the port, and
// for the identity an opaque number derived from the digest (0 for None), never the settings.
std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr,
                              PoolKeyParts& parts);

}  // namespace QuorvelCSC
