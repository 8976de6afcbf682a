// Async demo: starts the reference server on loopback and runs 100 sessions on one io_context
// run by two threads, each a coroutine that connects and calls; then one call raced against a
// timer, fanned out over all sessions at once. Prints what each step came to.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/asio.h"
#include "quorvel/text.h"
#include "ref_server.h"

namespace {

using namespace asio::experimental::awaitable_operators;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::AsyncClient;
using QuorvelCSC::ClientError;

// The frame type of this demo's requests; the reference server echoes it.
constexpr int32_t kEchoRequest = 42;
constexpr int kSessions = 100;

ArchiveX Request(int i) {
  ArchiveX ar;
  ar.AddInt32(i);
  ar.AddString(std::u16string_view(u"ping"));
  ar.Update();
  return ar;
}

// One session: connect, ten calls whose replies are checked, and one call that a timer may
// beat (it never does against the reference server).
asio::awaitable<bool> Session(AsyncClient& client, uint16_t port, int i) {
  const ArchiveX request = Request(i);
  try {
    co_await client.AsyncConnect("127.0.0.1", port, u"[;];AUTHENTICATION=Anonymous;TIMEOUT=10",
                                 asio::use_awaitable);
    for (int k = 0; k < 10; ++k) {
      std::optional<ArchiveX> reply =
          co_await client.AsyncCall(request, kEchoRequest, asio::use_awaitable);
      if (!reply || reply->GetInt32() != i) co_return false;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto first = co_await (client.AsyncCall(request, kEchoRequest, asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    client.Close();
    co_return first.index() == 0;
  } catch (const ClientError& e) {
    std::printf("session %d failed: %s\n", i, e.what());
    co_return false;
  }
}

}  // namespace

int main() {
  quorvel_ref::RefServer server;
  std::printf("reference server on 127.0.0.1:%u\n", server.Port());
  asio::io_context io;
  std::vector<std::unique_ptr<AsyncClient>> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<AsyncClient>(io.get_executor(), "QuorvelCSC"));
  }
  std::atomic<int> good{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSessions; ++i) {
    asio::co_spawn(io, Session(*clients[static_cast<size_t>(i)], server.Port(), i),
                   [&good](std::exception_ptr, bool ok) { good += ok ? 1 : 0; });
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d of %d sessions connected, called 11 times and closed in %.1f ms on 2 threads\n",
              good.load(), kSessions, ms);
  return good.load() == kSessions ? 0 : 1;
}
