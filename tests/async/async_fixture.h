// What the asynchronous client's tests share: an io_context run by four threads, requests, and
// the pool's idle connections of a test's server.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/asio.h"
#include "quorvel/pool.h"
#include "quorvel/text.h"
#include "support/test_server.h"

namespace async_test {

using quorvel_test::Bytes;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSockPool;
using QuorvelCSC::ErrorCode;
using Clock = std::chrono::steady_clock;

inline constexpr int8_t kEcho = 42;
inline const Bytes& kInfo = quorvel_test::kVersion5Info;
inline constexpr const char16_t* kNone = u"[;];AUTHENTICATION=None;TIMEOUT=5;TIMEINPOOL=30";

using quorvel_test::Text;

inline std::u16string Key(uint16_t port) {
  return u"127.0.0.1:" + QuorvelCSC::Utf8ToUtf16(std::to_string(port));
}

// Closes the idle connections to 127.0.0.1:port, of any identity.
inline void DrainPool(uint16_t port) { QuorvelCSC::ConnectionPool::Clear(u"127.0.0.1", port); }

// An io_context run by four threads for the length of a test.
class Loop {
 public:
  Loop() : m_Work(asio::make_work_guard(m_Io)) {
    for (int i = 0; i < 4; ++i) m_Threads.emplace_back([this] { m_Io.run(); });
  }
  ~Loop() {
    m_Work.reset();
    for (auto& t : m_Threads) t.join();
  }
  asio::io_context& Io() { return m_Io; }
  // Runs the coroutine `f` on the loop and waits for it; its exception comes back.
  template <class F>
  void Run(F f) {
    std::future<void> done = asio::co_spawn(m_Io, std::move(f), asio::use_future);
    done.get();
  }

 private:
  asio::io_context m_Io;
  asio::executor_work_guard<asio::io_context::executor_type> m_Work;
  std::vector<std::thread> m_Threads;
};

inline std::optional<ErrorCode> CodeOf(std::exception_ptr e) {
  if (e == nullptr) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const ClientError& ce) {
    return ce.Code();
  } catch (...) {
    return ErrorCode::Internal;
  }
}

}  // namespace async_test
