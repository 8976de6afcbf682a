// The toolchain check for the asynchronous parts: standalone Asio as the build finds it, with
// C++20 coroutines, the awaitable operators and parallel groups, on an io_context run by several
// threads over loopback TCP. It runs on Linux and, cross-built, under Wine (Asio's completion
// ports there), so a platform that cannot carry the asynchronous client fails here first.
#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Echoes what one connection sends until it closes.
awaitable<void> Echo(tcp::socket sock) {
  std::array<char, 256> buffer{};
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buffer),
                                                 asio::experimental::as_tuple(use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(sock, asio::buffer(buffer.data(), n), use_awaitable);
  }
}

awaitable<void> Serve(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Echo(std::move(sock)), asio::detached);
  }
}

// One request and its echo on a connection of its own.
awaitable<std::string> RoundTrip(tcp::endpoint server, std::string text) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(server, use_awaitable);
  co_await asio::async_write(sock, asio::buffer(text), use_awaitable);
  std::string reply(text.size(), '\0');
  co_await asio::async_read(sock, asio::buffer(reply), use_awaitable);
  co_return reply;
}

// Fans out to three connections at once and waits for all (a parallel group; Asio 1.22 has
// only the variadic form, the ranged one came later), then to two more (the && operator), then
// races a read that never completes against a short timer (the || operator): the read must be
// cancelled.
awaitable<void> Client(tcp::endpoint server, std::vector<std::string>& replies,
                       bool& readCancelled) {
  const auto ex = co_await asio::this_coro::executor;
  const auto op = [&](const char* text) {
    return asio::co_spawn(ex, RoundTrip(server, text), asio::experimental::deferred);
  };
  auto [order, e0, r0, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(op("zero"), op("one"), op("two"))
          .async_wait(asio::experimental::wait_for_all(), use_awaitable);
  for (const std::exception_ptr& e : {e0, e1, e2}) {
    if (e) std::rethrow_exception(e);
  }
  auto [r3, r4] = co_await (RoundTrip(server, "three") && RoundTrip(server, "four"));
  replies = {r0, r1, r2, r3, r4};

  tcp::socket idle(ex);
  co_await idle.async_connect(server, use_awaitable);
  std::array<char, 1> byte{};
  asio::steady_timer timer(ex, 50ms);
  // The echo server sends nothing unasked: only the timer can end this.
  std::variant<size_t, std::monostate> winner = co_await (
      asio::async_read(idle, asio::buffer(byte), use_awaitable) || timer.async_wait(use_awaitable));
  readCancelled = winner.index() == 1;
}

TEST(AsioCheck, CoroutinesFanOutAndCancellationOverLoopback) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint server = acceptor.local_endpoint();
  asio::co_spawn(io, Serve(acceptor), asio::detached);

  std::vector<std::string> replies;
  bool readCancelled = false;
  std::exception_ptr failure;
  asio::co_spawn(io, Client(server, replies, readCancelled), [&](std::exception_ptr e) {
    failure = e;
    // The pending accept and echoes are dropped with the context.
    io.stop();
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"zero", "one", "two", "three", "four"}));
  EXPECT_TRUE(readCancelled);
}

}  // namespace
