// A check of the server's tokens before the GSS-API backend hands them to the NTLM mechanism.
//
// gss-ntlmssp 1.2.0 (the package Debian 12 ships) writes through a null pointer while it decodes
// a CHALLENGE message whose TargetName field has length 0: any server the client connects to
// could end the application with a segmentation fault, before it has proved anything. The fault
// is in the package's target-name decoding and was mended upstream after that release; this
// check can go once the platforms we build on ship a mended package.
//
// The check finds the NTLM message a token carries, either bare or as the mechanism token of a
// SPNEGO negotiation token (optionally in its GSS-API framing), with a bounds-checked DER walk,
// and refuses a CHALLENGE whose security-buffer fields do not lie inside the message or whose
// TargetName is empty, and any other NTLM message, which no server sends. Tokens that carry no
// NTLM message (Kerberos replies, SPNEGO tokens without a mechanism token) pass unchanged;
// a SPNEGO-shaped token whose DER does not hold together is refused, since the check cannot tell
// what the mechanism would be given.
//
// Thread safety: a pure function of its input.
#pragma once

#include <cstdint>
#include <span>

namespace QuorvelCSC::platform {

enum class NtlmTokenCheck {
  kNoNtlmMessage,  // nothing in the token reaches the NTLM mechanism's message decoder
  kChallenge,      // a CHALLENGE whose fields all lie inside it, with a TargetName
  kRefused,        // to be failed with SEC_E_INVALID_TOKEN without calling GSS-API
};

NtlmTokenCheck CheckServerTokenForNtlm(std::span<const uint8_t> token) noexcept;

}  // namespace QuorvelCSC::platform
