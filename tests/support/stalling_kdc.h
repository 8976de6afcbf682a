// A Kerberos realm whose KDC never answers: a loopback port, UDP and TCP alike, that takes every
// request (datagrams are read, connections accepted and read) and sends nothing back, so that
// getting an initial ticket with a password for the realm (krb5_get_init_creds_password, which
// a Connect with explicit Kerberos credentials makes) waits until the Kerberos library gives up
// on its own schedule. It stands in for a KDC that is down behind a firewall that drops packets.
//
// The Kerberos library of Debian 12 (MIT krb5 1.20) waits on a fixed schedule that its
// configuration cannot shorten (kdc_timeout and max_retries are another implementation's
// settings and are ignored): one second for a UDP reply, ten for a TCP connection that was
// accepted, then UDP retries with growing waits, about 27 seconds in all for one KDC address.
// kStallSeconds is that figure.
//
// The realm's krb5.conf (ConfigPath()) names only this realm, as the default one, with no DNS;
// StallingKdcEnvironment points the process at it (KRB5_CONFIG) before any test thread runs.
//
// Thread safety: the accessors from any thread; the KDC's own thread runs from construction to
// destruction.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quorvel_test {

class StallingKdc {
 public:
  static constexpr const char* kRealm = "STALLING.TEST";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "never checked";
  // How long the Kerberos library waits for this KDC before it fails (measured, see above).
  static constexpr int kStallSeconds = 27;

  // Binds UDP and TCP on one loopback port, writes the realm's krb5.conf into a temp directory
  // and starts serving. Throws std::runtime_error when a port or the directory cannot be had.
  StallingKdc();
  // Stops serving, closes every socket and removes the directory.
  ~StallingKdc();
  StallingKdc(const StallingKdc&) = delete;
  StallingKdc& operator=(const StallingKdc&) = delete;

  uint16_t Port() const { return m_Port; }
  const std::string& ConfigPath() const { return m_Config; }
  // A connection string whose explicit credentials make a Kerberos attempt in this realm.
  static std::string ConnectionString() {
    return std::string("[;];DOMAIN=") + kRealm + ";USER=" + kUser + ";PASSWORD=" + kPassword +
           ";SECURITYPACKAGE=Kerberos";
  }

  // What reached the KDC so far: datagrams, TCP connections accepted, and TCP bytes read.
  int Datagrams() const { return m_Datagrams.load(); }
  int Connections() const { return m_Connections.load(); }
  int64_t StreamBytes() const { return m_StreamBytes.load(); }

 private:
  void Serve();

  std::string m_Dir;
  std::string m_Config;
  int m_Udp = -1;
  int m_Tcp = -1;
  int m_Wake[2] = {-1, -1};
  uint16_t m_Port = 0;
  std::vector<int> m_Accepted;  // the KDC thread's alone
  std::atomic<int> m_Datagrams{0};
  std::atomic<int> m_Connections{0};
  std::atomic<int64_t> m_StreamBytes{0};
  std::thread m_Thread;
};

// The stalling realm for a whole test binary: made before the first test, while the process has
// no other thread, with KRB5_CONFIG pointed at its configuration (and KRB5CCNAME at a memory
// cache, so no ticket cache on disk is read or written); removed after the last.
class StallingKdcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static StallingKdc& Kdc();
};

}  // namespace quorvel_test
