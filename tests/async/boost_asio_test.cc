// The asynchronous client compiled against Boost.Asio instead of standalone Asio, as a Boost user
// builds it (QUORVEL_BOOST_ASIO defined before the include): the same library build serves both,
// so a connect, calls by coroutine, callback and future, an error frame, and a cancel through
// the awaitable operators all have to work through boost::asio's types.
#define QUORVEL_BOOST_ASIO 1

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/asio.h"
#include "quorvel/pool.h"
#include "support/test_server.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using quorvel_test::Script;
using quorvel_test::TestServer;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::AsyncClient;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;

constexpr int8_t kEcho = 42;

using quorvel_test::Text;

TEST(BoostAsio, TheAsyncClientWorksThroughBoostAsio) {
  Script script;
  script.ReadFrame().Reply(5, quorvel_test::kVersion5Info);
  script.ReadFrame().Reply(kEcho, Text(u"one").GetBytes());
  script.ReadFrame().ReplyError(u"no such thing");
  script.ReadFrame().Reply(kEcho, Text(u"two").GetBytes());
  script.ReadFrame().Reply(kEcho, Text(u"three").GetBytes());
  script.ReadFrame().Stall();
  TestServer server(std::move(script));

  net::io_context io;
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  AsyncClient client(io.get_executor(), "QuorvelCSC");
  const ArchiveX request = Text(u"hello");
  std::future<void> first = net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await client.AsyncConnect("127.0.0.1", server.Port(),
                                     u"[;];AUTHENTICATION=None;TIMEOUT=5", net::use_awaitable);
        EXPECT_EQ(client.Version(), 5);
        std::optional<ArchiveX> reply =
            co_await client.AsyncCall(request, kEcho, net::use_awaitable);
        EXPECT_EQ(reply->GetString(), u"one");
        try {
          co_await client.AsyncCall(request, kEcho, net::use_awaitable);
          ADD_FAILURE() << "the error frame was not raised";
        } catch (const ClientError& e) {
          EXPECT_EQ(e.Code(), ErrorCode::ServerError);
          EXPECT_EQ(e.Message(), u"no such thing");
        }
      },
      net::use_future);
  first.get();

  std::promise<std::optional<ArchiveX>> got;
  client.AsyncCall(request, kEcho, [&](std::exception_ptr e, std::optional<ArchiveX> r) {
    EXPECT_EQ(e, nullptr);
    got.set_value(std::move(r));
  });
  EXPECT_EQ(got.get_future().get()->GetString(), u"two");
  EXPECT_EQ(client.AsyncCall(request, kEcho, net::use_future).get()->GetString(), u"three");

  // The server never answers this one: the timer wins, and the call is cancelled, which leaves
  // the session broken, as Cancel() does.
  std::future<void> cancelled = net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor, 100ms);
        std::variant<std::optional<ArchiveX>, std::monostate> which =
            co_await (client.AsyncCall(request, kEcho, net::use_awaitable) ||
                      timer.async_wait(net::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        try {
          co_await client.AsyncCall(request, kEcho, net::use_awaitable);
          ADD_FAILURE() << "a broken session took a call";
        } catch (const ClientError& e) {
          EXPECT_EQ(e.Code(), ErrorCode::ConnectionBroken);
        }
      },
      net::use_future);
  cancelled.get();
  EXPECT_FALSE(client.IsConnected());

  client.Close();
  work.reset();
  for (auto& t : threads) t.join();
  QuorvelCSC::ConnectionPool::Clear(u"127.0.0.1", server.Port());
}

}  // namespace
