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
// The process gets settings of its own before anything runs: a krb5.conf whose only KDC is a
// closed loopback port (no lookups, nothing leaves the machine), an empty ticket cache and an
// NTLM user file for the current logon.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/security.h"

namespace {

using quorvel_fuzz::Check;
using namespace QuorvelCSC::platform;

constexpr int kMaxTokens = 3;

struct Route {
  std::u16string_view package;
  bool explicitCredentials;
};
constexpr Route kRoutes[] = {{u"NTLM", true}, {u"NTLM", false}, {u"", true}};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  Check(static_cast<bool>(out));
}

// A status the contract allows: success, continue, or an SSPI failure code.
bool SspiStatus(uint32_t status) {
  return status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
         (status & 0xFFFF0000u) == 0x80090000u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Every acquisition for the current logon leaks a little inside the package (see the
  // suppressions at the end): the leak check is left to the end of the process, as in
  // connect_fuzz, unless asked for.
  static std::vector<char*> args;
  bool leaksGiven = false;
  for (int i = 0; i < *argc; ++i) {
    leaksGiven = leaksGiven || std::string_view((*argv)[i]).starts_with("-detect_leaks=");
  }
  if (!leaksGiven) {
    static char noLeakCheckPerInput[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(noLeakCheckPerInput);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
  }

  char dir[] = "/tmp/ntlm_token_fuzz.XXXXXX";
  Check(::mkdtemp(dir) != nullptr);
  const std::string base(dir);
  WriteFile(base + "/krb5.conf",
            "[libdefaults]\n  default_realm = QUORVEL.INVALID\n  dns_lookup_kdc = false\n"
            "  dns_lookup_realm = false\n  dns_canonicalize_hostname = false\n  rdns = false\n"
            "[realms]\n  QUORVEL.INVALID = {\n    kdc = 127.0.0.1:1\n  }\n");
  WriteFile(base + "/ntlm-users", "QDOM:bob: bob pw 2 \n");
  ::setenv("KRB5_CONFIG", (base + "/krb5.conf").c_str(), 1);
  ::setenv("KRB5CCNAME", ("FILE:" + base + "/no-tickets").c_str(), 1);
  ::setenv("KRB5_KTNAME", ("FILE:" + base + "/no-keytab").c_str(), 1);
  ::setenv("KRB5RCACHETYPE", "none", 1);
  ::setenv("NTLM_USER_FILE", (base + "/ntlm-users").c_str(), 1);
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

// The NTLMSSP plug-in never frees the OpenSSL objects it fetches for every NT hash it computes
// (the test suite's realm fixture suppresses the same); stacks through OpenSSL end there, so it is
// named as well. A handle this library failed to release would still show, allocated by GSS-API's
// mechanism glue.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\nleak:libcrypto.so\nleak:legacy.so\n";
}
