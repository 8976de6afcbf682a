// The identity record that the Windows security backend hands "Negotiate", read back field by
// field. Filling the record is the part of the backend that needs no security package to run,
// so it can be checked on its own, on any Windows and under emulators whose packages cannot
// take the record. Declared without the platform's headers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/security.h"

namespace QuorvelCSC::platform {

struct IdentityRecordFields {
  // One text of the record as it is pointed at: `present` is false for a null pointer;
  // otherwise `text` holds the `length` code units the record counts and `terminated` says
  // whether a NUL code unit follows them.
  struct Text {
    bool present = false;
    std::u16string text;
    uint32_t length = 0;
    bool terminated = false;
  };

  uint32_t version = 0;
  uint32_t length = 0;
  Text user;
  Text domain;
  Text password;
  uint32_t flags = 0;
  Text packageList;
};

// Builds the record exactly as AcquireCredentials passes it on Windows and reads it back.
IdentityRecordFields InspectIdentityRecord(const SecurityIdentity& identity);

// For tests under Wine only. Wine 8's SSPI cannot take two things this backend passes Windows:
// its AcquireCredentialsHandleW reads SEC_WINNT_AUTH_IDENTITY_EXW as the plain record and
// crashes, and its NTLM InitializeSecurityContextW fails a first step that has an input
// descriptor without buffers (SEC_E_INVALID_TOKEN). With `on`, contexts whose credentials are
// acquired afterwards pass the plain SEC_WINNT_AUTH_IDENTITY_W record (the same texts, no
// package list) and no input descriptor on their first step. Returns whether the switch is
// now on: outside Wine it never is, so on Windows the backend always makes the calls above.
bool UseWineSspiCallsForTesting(bool on);

}  // namespace QuorvelCSC::platform
