// AsyncClient's calls over scripted loopback servers, with an io_context run by four threads:
// replies and an error frame that leaves the session usable; a deadline against a trickling
// server, a time-out, a cut connection and cancellation, which leave it broken. Portable: runs
// under Wine too.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/async_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace async_test;
using quorvel_test::FrameBytes;
using quorvel_test::Script;
using quorvel_test::TestServer;
using QuorvelCSC::AsyncClient;

void CallsReplyAndAnErrorFrameLeavesTheSessionUsable(Serial serial);
void FailedCallsLeaveTheSessionBroken(Serial serial);

// Replies, an error frame that leaves the session usable, and the three kinds of completion
// token (coroutine, callback, future), with each way of running the client's handlers.
TEST(AsyncClient, CallsReplyAndAnErrorFrameLeavesTheSessionUsable) {
  for (const Serial serial : kSerials) {
    SCOPED_TRACE(static_cast<int>(serial));
    CallsReplyAndAnErrorFrameLeavesTheSessionUsable(serial);
  }
}

void CallsReplyAndAnErrorFrameLeavesTheSessionUsable(Serial serial) {
  Script script;
  script.ReadFrame().Reply(5, kInfo);
  script.ReadFrame().Reply(kEcho, Text(u"one").GetBytes());
  script.ReadFrame().ReplyError(u"no such thing");
  script.ReadFrame().Reply(kEcho, Text(u"two").GetBytes());
  script.ReadFrame().Reply(kEcho, Text(u"three").GetBytes());
  TestServer server(std::move(script));
  SerialLoop loop(serial);
  AsyncClient client = loop.Client();
  const ArchiveX request = Text(u"hello");
  loop.Run([&]() -> asio::awaitable<void> {
    co_await client.AsyncConnect("127.0.0.1", server.Port(), kNone, asio::use_awaitable);
    EXPECT_EQ(client.Version(), 5);
    std::optional<ArchiveX> reply = co_await client.AsyncCall(request, kEcho, asio::use_awaitable);
    EXPECT_EQ(reply->GetString(), u"one");
    try {
      co_await client.AsyncCall(request, kEcho, asio::use_awaitable);
      ADD_FAILURE() << "the error frame was not raised";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.Message(), u"no such thing");
    }
    EXPECT_TRUE(client.IsConnected());
  });
  std::promise<std::optional<ArchiveX>> got;
  client.AsyncCall(request, kEcho, [&](std::exception_ptr e, std::optional<ArchiveX> r) {
    EXPECT_EQ(e, nullptr);
    got.set_value(std::move(r));
  });
  EXPECT_EQ(got.get_future().get()->GetString(), u"two");
  EXPECT_EQ(client.AsyncCall(request, kEcho, asio::use_future).get()->GetString(), u"three");
  client.Close();
  DrainPool(server.Port());
}

// Writes `frame` one byte at a time, 200 ms apart.
Script& Trickle(Script& script, const Bytes& frame) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < frame.size(); ++i) cuts.push_back(i);
  return script.WritePieces(frame, cuts, 200ms);
}

// A deadline against a trickling server, a time-out, a cut connection and a cancel through the
// cancellation slot each end the call with their code and leave the session broken: the next
// call is refused untouched, and Close never pools the connection. With each way of running the
// client's handlers, since the deadline's timer and the cancel race the receive.
TEST(AsyncClient, FailedCallsLeaveTheSessionBroken) {
  for (const Serial serial : kSerials) {
    SCOPED_TRACE(static_cast<int>(serial));
    FailedCallsLeaveTheSessionBroken(serial);
  }
}

void FailedCallsLeaveTheSessionBroken(Serial serial) {
  enum class How { Deadline, Timeout, Cut, Cancel };
  struct Case {
    How how;
    ErrorCode code;
  } cases[] = {{How::Deadline, ErrorCode::DeadlineExceeded},
               {How::Timeout, ErrorCode::Timeout},
               {How::Cut, ErrorCode::ConnectionLost},
               {How::Cancel, ErrorCode::Cancelled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    Script script;
    script.ReadFrame().Reply(5, kInfo).ReadFrame();
    if (c.how == How::Cut) {
      script.Close();
    } else if (c.how == How::Deadline) {
      Trickle(script, FrameBytes(kEcho, Text(u"slow").GetBytes()));
    } else {
      script.Stall();
    }
    TestServer server(std::move(script));
    SerialLoop loop(serial);
    AsyncClient client = loop.Client();
    if (c.how == How::Deadline) client.SetCallDeadline(1s);
    const ArchiveX request = Text(u"hello");
    std::optional<ErrorCode> code;
    Clock::duration took{};
    loop.Run([&]() -> asio::awaitable<void> {
      co_await client.AsyncConnect(
          "127.0.0.1", server.Port(),
          c.how == How::Timeout ? u"[;];AUTHENTICATION=None;TIMEOUT=1;TIMEINPOOL=30" : kNone,
          asio::use_awaitable);
      const auto start = Clock::now();
      try {
        if (c.how == How::Cancel) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
          auto which = co_await (client.AsyncCall(request, kEcho, asio::use_awaitable) ||
                                 timer.async_wait(asio::use_awaitable));
          EXPECT_EQ(which.index(), 1u);
          // The call ended as the timer won; its session is broken as by Cancel.
          code = ErrorCode::Cancelled;
        } else {
          co_await client.AsyncCall(request, kEcho, asio::use_awaitable);
        }
      } catch (const ClientError& e) {
        code = e.Code();
      }
      took = Clock::now() - start;
      try {
        co_await client.AsyncCall(request, kEcho, asio::use_awaitable);
        ADD_FAILURE() << "a broken session took a call";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.Code(), ErrorCode::ConnectionBroken);
      }
    });
    EXPECT_EQ(code, c.code);
    if (c.how == How::Deadline) {
      EXPECT_LT(took, 2s);
    }
    EXPECT_FALSE(client.IsConnected());
    client.Close();
    EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 0u);
  }
}

// A completion handler sees `cancelled` itself when the slot is emitted by hand.
TEST(AsyncClient, CancellationSlotEndsACallWithCancelled) {
  Script script;
  script.ReadFrame().Reply(5, kInfo).ReadFrame().Stall();
  TestServer server(std::move(script));
  Loop loop;
  AsyncClient client(loop.Io().get_executor(), "QuorvelCSC");
  loop.Run([&]() -> asio::awaitable<void> {
    co_await client.AsyncConnect("127.0.0.1", server.Port(), kNone, asio::use_awaitable);
  });
  asio::cancellation_signal signal;
  std::promise<std::optional<ErrorCode>> code;
  const ArchiveX request = Text(u"hello");
  client.AsyncCall(request, kEcho,
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr e, std::optional<ArchiveX>) {
                                                  code.set_value(CodeOf(e));
                                                }));
  std::this_thread::sleep_for(100ms);
  asio::post(loop.Io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(code.get_future().get(), ErrorCode::Cancelled);
  EXPECT_FALSE(client.IsConnected());
}

// One operation at a time: a second one started while a call runs is refused, the first goes
// on. Destroying the client, or assigning another to it, cancels the operation still running,
// also one started just before (whose start may not have run yet on the client's strand), and
// its handler still runs.
TEST(AsyncClient, OneOperationAtATimeAndDestructionCancelsIt) {
  Script script;
  script.ReadFrame().Reply(5, kInfo).ReadFrame().Stall();
  TestServer server(std::move(script));
  Loop loop;
  const ArchiveX request = Text(u"hello");
  const auto connected = [&] {
    auto client = std::make_unique<AsyncClient>(loop.Io().get_executor(), "QuorvelCSC");
    loop.Run([&]() -> asio::awaitable<void> {
      co_await client->AsyncConnect("127.0.0.1", server.Port(), kNone, asio::use_awaitable);
    });
    return client;
  };
  const auto callInto = [&](AsyncClient& client, std::promise<std::optional<ErrorCode>>& to) {
    client.AsyncCall(request, kEcho, [&to](std::exception_ptr e, std::optional<ArchiveX>) {
      to.set_value(CodeOf(e));
    });
  };

  std::unique_ptr<AsyncClient> client = connected();
  std::promise<std::optional<ErrorCode>> first;
  std::promise<std::optional<ErrorCode>> second;
  callInto(*client, first);
  callInto(*client, second);
  EXPECT_EQ(second.get_future().get(), ErrorCode::InvalidArgument);
  std::future<std::optional<ErrorCode>> firstEnded = first.get_future();
  EXPECT_EQ(firstEnded.wait_for(200ms), std::future_status::timeout);
  client.reset();
  EXPECT_EQ(firstEnded.get(), ErrorCode::Cancelled);

  for (int i = 0; i < 20; ++i) {
    client = connected();
    std::promise<std::optional<ErrorCode>> ended;
    callInto(*client, ended);
    if (i % 2 == 0) {
      client.reset();
    } else {
      *client = AsyncClient(loop.Io().get_executor(), "QuorvelCSC");
    }
    EXPECT_EQ(ended.get_future().get(), ErrorCode::Cancelled);
  }
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 0u);
}

// An operation that fails at once (a call on a session never connected, a second operation
// while one runs) completes as if by post, never inside AsyncCall itself, also when it is
// started from the client's own executor, where its start runs at once: a callback that starts
// the next operation from its handler would otherwise recurse, as deep as it retries.
TEST(AsyncClient, AnOperationThatFailsAtOnceCompletesAfterItsStartReturns) {
  for (const Serial serial : kSerials) {
    SCOPED_TRACE(static_cast<int>(serial));
    SerialLoop loop(serial);
    AsyncClient client = loop.Client();
    const ArchiveX request = Text(u"hello");
    std::promise<void> done;
    // Set on a thread while it is inside AsyncCall: a handler run in there finds it set.
    static thread_local bool t_InStart = false;
    std::atomic<int> inside{0};
    int left = 1000;
    std::function<void()> next = [&] {
      t_InStart = true;
      client.AsyncCall(request, kEcho, [&](std::exception_ptr e, std::optional<ArchiveX>) {
        if (t_InStart) ++inside;
        EXPECT_EQ(CodeOf(e), ErrorCode::NotConnected);
        if (--left > 0) {
          next();
        } else {
          done.set_value();
        }
      });
      t_InStart = false;
    };
    asio::post(loop.executor, next);
    done.get_future().get();
    EXPECT_EQ(inside.load(), 0);
  }
}

}  // namespace
