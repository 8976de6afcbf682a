// The throwaway Kerberos realm (with its NTLM users) as a GoogleTest environment: started before
// the first test, while the process has no other thread, and stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include "kerberos_realm.h"

namespace quorvel_test {

using quorvel_ref::Krb5Realm;

class Krb5Environment : public ::testing::Environment {
 public:
  void SetUp() override { Krb5Realm::Get().Start(); }
  void TearDown() override { Krb5Realm::Get().Stop(); }
};

}  // namespace quorvel_test
