// Stub resolvers for the loopback-only test namespace.
//
// A resolver on 127.0.0.1:53 that answers every query "no such name" (NXDOMAIN). Used inside the
// loopback-only test namespace, whose resolv.conf points there, so lookups of unknown names fail
// the way they do against a real resolver instead of timing out.
#pragma once

#include <atomic>
#include <thread>

namespace quorvel_test {

class FakeDns {
 public:
  FakeDns();  // throws std::runtime_error when port 53 cannot be bound
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;
  int Queries() const { return m_Queries.load(); }

 private:
  int m_Fd = -1;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Queries{0};
  std::thread m_Thread;
};

// A resolver on 127.0.0.1:53 that takes every query and never answers, as one that has hung or
// whose answers are lost: a lookup through it runs until the resolver's own time-out.
class SilentDns {
 public:
  SilentDns();  // throws std::runtime_error when port 53 cannot be bound
  ~SilentDns();
  SilentDns(const SilentDns&) = delete;
  SilentDns& operator=(const SilentDns&) = delete;

 private:
  int m_Fd = -1;
};

}  // namespace quorvel_test
