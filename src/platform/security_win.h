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

// Builds the record exactly as AcquireCredentials does for `identity` and reads it back.
IdentityRecordFields InspectIdentityRecord(const SecurityIdentity& identity);

}  // namespace QuorvelCSC::platform
