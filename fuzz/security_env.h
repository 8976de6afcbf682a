// What the fuzz targets that reach the security packages share: settings of their own for the
// process, and libFuzzer's leak check moved to the end of the process.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace quorvel_fuzz {

// gss-ntlmssp leaks a little whenever it hashes a password itself (the targets suppress it by
// name), so libFuzzer's leak check after each input would find more allocations than frees
// every time and scan the whole heap each run: a few dozen inputs a second instead of hundreds.
// The check is left to the end of the process, where LeakSanitizer still reports every leak of
// ours, unless the command line asks for it. Call from LLVMFuzzerInitialize with its arguments.
inline void LeakCheckAtExit(int* argc, char*** argv) {
  static std::vector<char*> args;
  bool leaksGiven = false;
  for (int i = 0; i < *argc; ++i) {
    leaksGiven = leaksGiven || std::string_view((*argv)[i]).starts_with("-detect_leaks=");
  }
  if (leaksGiven) return;
  static char noLeakCheckPerInput[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.push_back(noLeakCheckPerInput);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

// Kerberos and NTLM settings of the process's own, in a new directory named after `name`: a
// krb5.conf whose only KDC is a closed loopback port (no lookups, nothing leaves the machine),
// an empty ticket cache and an NTLM user file for the current logon (QDOM\bob, " bob pw 2 ").
// Call before anything has read them.
inline void UseOwnSecuritySettings(const std::string& name) {
  std::string dir = "/tmp/" + name + ".XXXXXX";
  Check(::mkdtemp(dir.data()) != nullptr);
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    Check(static_cast<bool>(out));
  };
  write(dir + "/krb5.conf",
        "[libdefaults]\n  default_realm = QUORVEL.INVALID\n  dns_lookup_kdc = false\n"
        "  dns_lookup_realm = false\n  dns_canonicalize_hostname = false\n  rdns = false\n"
        "[realms]\n  QUORVEL.INVALID = {\n    kdc = 127.0.0.1:1\n  }\n");
  write(dir + "/ntlm-users", "QDOM:bob: bob pw 2 \n");
  ::setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
  ::setenv("KRB5CCNAME", ("FILE:" + dir + "/no-tickets").c_str(), 1);
  ::setenv("KRB5_KTNAME", ("FILE:" + dir + "/no-keytab").c_str(), 1);
  ::setenv("KRB5RCACHETYPE", "none", 1);
  ::setenv("NTLM_USER_FILE", (dir + "/ntlm-users").c_str(), 1);
}

// The NTLMSSP plug-in never frees the OpenSSL objects it fetches for every NT hash it computes
// (the test suite's realm fixture suppresses the same); stacks through OpenSSL end there, so it
// is named as well. A handle the library failed to release would still show, allocated by
// GSS-API's mechanism glue. Each target returns this from __lsan_default_suppressions.
inline constexpr const char* kSecurityLeakSuppressions =
    "leak:gssntlmssp.so\nleak:libcrypto.so\nleak:legacy.so\n";

}  // namespace quorvel_fuzz
