// The blocking Client's operations over its session (session/session.h), each the core's step
// (session/steps.h) driven with blocking waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "quorvel/archive.h"
#include "session/session.h"

namespace QuorvelCSC {

class Operation;

// Connect (see Client::Connect) on the session `held` holds, ended also by a stop requested on
// `stop` (none: never). When it ends while a security-package call it could not interrupt is
// still under way, that call keeps the session, and `held` then holds a fresh, closed one with
// the same settings (session/off_thread.h).
std::optional<ArchiveX> BlockingConnect(std::unique_ptr<detail::Session>& held,
                                        std::u16string_view server, int32_t port,
                                        std::u16string_view constr, const std::stop_token* stop);
// Call (see Client::Call), ended also by a stop requested on `stop` (none: never).
std::optional<ArchiveX> BlockingCall(detail::Session& s, const ArchiveX& ar, int32_t hdr,
                                     const std::stop_token* stop);
// One call on the open session inside the operation `op` (none: the socket's own limits), the
// request withheld from the trace when `redact`; refuses a session that is not callable.
std::optional<ArchiveX> CallFrame(detail::Session& s, const ArchiveX& ar, int32_t hdr, bool redact,
                                  const Operation* op);

}  // namespace QuorvelCSC
