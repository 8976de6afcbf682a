// A throwaway Kerberos realm for tests, with the NTLM users beside it. Start() makes a temp
// directory with the realm's own krb5.conf and kdc.conf (the KDC on 127.0.0.1 and a free port,
// no DNS and no reverse DNS), creates the database, a user principal with a password and the
// service principal QuorvelServer2003/Quorvellocalhost with a random key exported to a keytab,
// writes an NTLM_USER_FILE, points this process's environment at all of it and runs krb5kdc as a
// child process. Stop() ends the KDC by its pid and removes the directory.
//
// Start() sets environment variables, so it runs before any thread of the process (tests register
// a global test environment for it). It never raises; a KDC that cannot be had (the
// MIT programs missing) shows in KdcError(), which every Kerberos test reports as its failure.
// NTLM needs no KDC, only the NTLMSSP mechanism plug-in (NtlmError()).
//
// Thread safety: Start and Stop on the main thread; the accessors from any thread in between.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel_ref {

class Krb5Realm {
 public:
  static constexpr const char* kRealm = "QUORVEL.TEST";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = " Alice pw, 1 ";
  // The principal the client names for the server it reaches as "localhost".
  static constexpr const char* kService = "QuorvelServer2003/Quorvellocalhost";
  // The NTLM users, in NTLM_USER_FILE order; the first is the current logon's identity.
  static constexpr const char* kNtlmDomain = "QDOM";
  static constexpr const char* kNtlmUser = "bob";
  static constexpr const char* kNtlmPassword = " bob pw 2 ";
  static constexpr const char* kNtlmOtherUser = "carol";
  static constexpr const char* kNtlmOtherPassword = "carol-pw-3";
  // The Kerberos user known to NTLM too, in the realm's name but with a password of its own: the
  // same credentials fail for Kerberos and pass for NTLM.
  static constexpr const char* kNtlmOnlyPassword = "alice-ntlm-4";

  // The one realm of this process.
  static Krb5Realm& Get();

  void Start();
  void Stop();

  // Empty when the KDC runs; otherwise why not, and what to install.
  const std::string& KdcError() const { return m_KdcError; }
  // Empty when the NTLMSSP mechanism is registered with GSS-API.
  const std::string& NtlmError() const { return m_NtlmError; }

  const std::string& Dir() const { return m_Dir; }
  std::string Keytab() const { return m_Dir + "/service.keytab"; }
  uint16_t Port() const { return m_Port; }

  // Gets a ticket-granting ticket for `user` into the process's ticket cache with kinit. Empty on
  // success, else kinit's output.
  std::string Kinit(const std::string& user, const std::string& password);
  // Empties the ticket cache.
  void Kdestroy();

 private:
  // Runs `argv` (PATH, then the sbin directories) with `input` on its standard input; output goes
  // to the realm's log. Returns the exit status, or -1 when the program is missing.
  int Run(const std::vector<std::string>& argv, const std::string& input = {});
  std::string StartKdc();
  std::string Log() const;

  std::string m_Dir;
  uint16_t m_Port = 0;
  pid_t m_Kdc = -1;
  std::string m_KdcError;
  std::string m_NtlmError;
};

}  // namespace quorvel_ref
