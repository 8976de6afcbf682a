// A check of the server's tokens before the GSS-API backend hands them to the NTLM mechanism.
//
// gss-ntlmssp 1.2.0 (the package Debian 12 ships) writes through a null pointer while it decodes
// a CHALLENGE message whose TargetName field has length 0: any server the client connects to
// could end the application with a segmentation fault, before it has proved anything. The fault
// is in the package's target-name decoding and was mended upstream after that release; this
// check can go once the platforms we build on ship a mended package.
//
// The check accounts for the token whole, or refuses it (fail closed): a bare NTLM message, or a
// SPNEGO NegotiationToken (negTokenInit or negTokenResp, optionally in its GSS-API framing)
// walked as DER, where every element lies inside its parent and fills it, every explicitly
// tagged field holds exactly the one element of the type it names, the fields come at most once
// and in order, lengths take DER's own form and nothing trails. A decoder that reads a field by
// its stated length and one that reads the element inside it then see the same bytes, so no
// disagreement between this walk and the SPNEGO layer can carry a message past it. The NTLM
// message a token carries (the whole token, or the mechanism token) must be a CHALLENGE whose
// security-buffer fields lie inside the message and whose TargetName is not empty; any other
// NTLM message, which no server sends, and an NTLM signature anywhere else in the token are
// refused. A token that passes the walk and carries no NTLM message (Kerberos replies, SPNEGO
// tokens without a mechanism token) is let through; anything the walk cannot account for is
// refused, and the backend fails the step as a defective token.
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
