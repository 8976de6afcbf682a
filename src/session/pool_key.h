// The pool key of a session: which idle connections it may take and under which it files its
// own. A connection carries the identity it authenticated with (the server may still know the
// connection as that user after the reset exchange), so a session takes only a connection of
// a session with the same authentication mode and identity settings.
//
// The key reads "Server:Port" as the application wrote them, and for every mode but None a
// suffix that names the mode and the settings that choose the identity, each value with its
// length in code units, and the server's length at the end:
//   localhost:4711                                             AUTHENTICATION=None
//   localhost:4711/Anonymous#9
//   localhost:4711/External#9
//   localhost:4711/Windows;DOMAIN[4]=QDOM;USER[5]=carol#9
// The lengths make the text a faithful record: no server name or value, however strange,
// makes one session's key equal to another's (a None key ends in the port's digits behind its
// last colon, every other key in "#" and digits), so keys are compared as text.
//
// No secret goes into the key, not even as a digest: PASSWORD and External mode's credentials
// text stay out, so the key (which lives as long as the idle connection, in the pool's memory)
// is no verifier of either. Nothing is lost: every mode that authenticates authenticates again
// after the reset exchange on each reuse, and a pooled connection whose new authentication
// fails is closed, never used or pooled again.
//
// Thread safety: a pure function (the process's hash key is drawn once, safely).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pool/sock_pool.h"
#include "quorvel/client.h"
#include "session/connection_string.h"

namespace QuorvelCSC {

// `settings` is the parsed connection string; `mode` the authentication mode Connect chose from
// it. `conStr` is not read: the credentials text it holds in External mode is a secret.
std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr);
// The same, and in `parts` what events and statistics may show of it: the server, the port, and
// for the identity an opaque number (0 for None): the process-keyed hash of the mode and the
// identity settings, never the settings themselves.
std::u16string SessionPoolKey(std::u16string_view server, int32_t port, AuthType mode,
                              const ConStrTable& settings, std::u16string_view conStr,
                              PoolKeyParts& parts);

}  // namespace QuorvelCSC
