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

// An io_context run by four threads (or `threads`) for the length of a test.
class Loop {
 public:
  explicit Loop(int threads = 4) : m_Io(threads), m_Work(asio::make_work_guard(m_Io)) {
    for (int i = 0; i < threads; ++i) m_Threads.emplace_back([this] { m_Io.run(); });
  }
  ~Loop() {
    m_Work.reset();
    for (auto& t : m_Threads) t.join();
  }
  asio::io_context& Io() { return m_Io; }
  // Runs the coroutine `f` on the loop and waits for it; its exception comes back.
  template <class F>
  void Run(F f) {
    RunOn(m_Io.get_executor(), std::move(f));
  }
  // The same on the executor `ex` (of this loop).
  template <class F>
  void RunOn(const asio::any_io_executor& ex, F f) {
    std::future<void> done = asio::co_spawn(ex, std::move(f), asio::use_future);
    done.get();
  }

 private:
  asio::io_context m_Io;
  asio::executor_work_guard<asio::io_context::executor_type> m_Work;
  std::vector<std::thread> m_Threads;
};

// The ways a client runs its handlers one at a time: on a strand of its own over an io_context
// of four threads (the default), on the strand it is given as its executor, or straight on an
// io_context that one thread runs (QuorvelCSC::SerialExecutor).
enum class Serial { OwnStrand, GivenStrand, OneThread };
inline constexpr Serial kSerials[] = {Serial::OwnStrand, Serial::GivenStrand, Serial::OneThread};

// A loop for `serial`, and the executor its client and the test's coroutines use.
struct SerialLoop {
  explicit SerialLoop(Serial serial)
      : how(serial),
        loop(serial == Serial::OneThread ? 1 : 4),
        executor(serial == Serial::GivenStrand ? asio::any_io_executor(asio::make_strand(loop.Io()))
                                               : asio::any_io_executor(loop.Io().get_executor())) {}
  QuorvelCSC::AsyncClient Client() const {
    if (how == Serial::OneThread)
      return QuorvelCSC::AsyncClient(executor, "QuorvelCSC", QuorvelCSC::SerialExecutor);
    return QuorvelCSC::AsyncClient(executor, "QuorvelCSC");
  }
  template <class F>
  void Run(F f) {
    loop.RunOn(executor, std::move(f));
  }

  Serial how;
  Loop loop;
  asio::any_io_executor executor;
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
