// Plays a hostile server's tokens to the security layer: an NTLM attempt of the POSIX backend
// makes its first token, then takes each token of the input as the server's answer, through the
// check that guards the NTLM package and on into GSS-API, SPNEGO and the real gss-ntlmssp. The
// package is the crash oracle: a token that takes it to a fault it is known to have must be
// refused before it is handed over. Every step must end with an SSPI-style status, and a failed
// step with no token to send.
//
// Input layout: byte 0 picks the route to NTLM (explicit credentials, the current logon, or
// unrestricted Negotiate, which reaches NTLM here because no KDC answers); the rest is up to
// kMaxTokens server tokens, each but the last preceded by its length (two bytes, little-endian).
//
// The process gets Kerberos and NTLM settings of its own before anything runs (security_env.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "platform/security.h"
#include "security_env.h"

namespace {

using quorvel_fuzz::Check;
using namespace QuorvelCSC::platform;

constexpr int kMaxTokens = 3;

struct Route {
  std::u16string_view package;
  bool explicitCredentials;
};
constexpr Route kRoutes[] = {{u"NTLM", true}, {u"NTLM", false}, {u"", true}};

// A status the contract allows: success, continue, or an SSPI failure code.
bool SspiStatus(uint32_t status) {
  return status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
         (status & 0xFFFF0000u) == 0x80090000u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel_fuzz::LeakCheckAtExit(argc, argv);
  quorvel_fuzz::UseOwnSecuritySettings("ntlm_token_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  std::span<const uint8_t> rest(data + 1, size - 1);

  SecurityContext context;
  const SecurityIdentity identity{route.package, route.explicitCredentials, u"bob", u"QDOM",
                                  u" bob pw 2 "};
  Check(context.AcquireCredentials(identity) == SEC_E_OK);
  SecurityToken token;
  uint32_t status = context.InitializeContext(std::nullopt, u"localhost", {}, token);
  Check(status == SEC_I_CONTINUE_NEEDED && !token.empty());

  for (int i = 0; i < kMaxTokens && status == SEC_I_CONTINUE_NEEDED; ++i) {
    std::span<const uint8_t> server = rest;
    if (i + 1 < kMaxTokens && rest.size() >= 2) {
      const size_t length = std::min<size_t>(rest[0] | rest[1] << 8, rest.size() - 2);
      server = rest.subspan(2, length);
      rest = rest.subspan(2 + length);
    } else {
      rest = {};
    }
    status = context.InitializeContext(std::nullopt, u"localhost", server, token);
    Check(SspiStatus(status));
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      Check(token.empty());
      Check(!context.LastErrorDetail().empty());
    }
    if (rest.empty()) break;
  }
  return 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return quorvel_fuzz::kSecurityLeakSuppressions;
}
