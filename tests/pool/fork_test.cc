// The pool, the timers and sessions across fork(). Each test forks children that run the library's
// own calls and report a number back through a pipe; a child that overruns its time limit is
// killed and counts as a failure, so a deadlock in a child shows as a failure, not a hang. The
// children never return into GoogleTest: they leave with _exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "pool/sock_pool.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/single_timer.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "session/connector.h"
#include "support/loopback.h"

#if defined(__SANITIZE_THREAD__)
// The children start threads (the pool's timer); ThreadSanitizer would otherwise end a child of
// a process with threads as soon as it starts one.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

// AddressSanitizer's allocator does not take its own locks around a fork, so in the child of a
// process whose threads allocate, a newly started thread can block for ever in its first
// allocation. Under it the children cannot rely on a thread of their own running.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChildThreadsRun = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kChildThreadsRun = false;
#else
constexpr bool kChildThreadsRun = true;
#endif
#else
constexpr bool kChildThreadsRun = true;
#endif

using namespace std::chrono_literals;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::CSingleTimer;
using QuorvelCSC::CSingleTimerState;
using QuorvelCSC::CSockPool;
using QuorvelCSC::CSockPoolItem;
using Clock = std::chrono::steady_clock;

// A forked child that runs `body` and reports its result. Construct it on the thread that is to
// fork.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    m_Pid = ::fork();
    if (m_Pid < 0) throw std::runtime_error("fork failed");
    if (m_Pid == 0) {
      ::close(fds[0]);
      int result = -1;
      try {
        result = body();
      } catch (...) {
      }
      const ssize_t written = ::write(fds[1], &result, sizeof result);
      ::_exit(written == sizeof result ? 0 : 1);
    }
    ::close(fds[1]);
    m_Pipe = fds[0];
  }
  ~Child() {
    if (m_Pid > 0) Kill();
    if (m_Pipe >= 0) ::close(m_Pipe);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's result; kCrashed when it ended without one; none when it overran `limit` (then
  // it is killed).
  static constexpr int kCrashed = -1000;
  std::optional<int> Wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(m_Pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        Kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
    }
    m_Pid = 0;
    int result = kCrashed;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        ::read(m_Pipe, &result, sizeof result) != sizeof result) {
      return kCrashed;
    }
    return result;
  }

 private:
  void Kill() {
    ::kill(m_Pid, SIGKILL);
    ::waitpid(m_Pid, nullptr, 0);
    m_Pid = 0;
  }

  pid_t m_Pid = 0;
  int m_Pipe = -1;
};

std::string ConStr(int timeInPool) {
  // No authentication, so the pool files the connections under the plain "Server:Port" key.
  return "[;];AUTHENTICATION=None;TIMEOUT=3;TIMEINPOOL=" + std::to_string(timeInPool);
}

std::u16string Key(uint16_t port) {
  const std::string p = std::to_string(port);
  return u"127.0.0.1:" + std::u16string(p.begin(), p.end());
}

// Makes `calls` pooled sessions in turn, each with one echoed call carrying a text of its own;
// the number of calls that failed or came back with another text.
int EchoSessions(uint16_t port, const std::u16string& tag, int calls) {
  int wrong = 0;
  for (int i = 0; i < calls; ++i) {
    const std::u16string text = tag + u"-" + QuorvelCSC::Utf8ToUtf16(std::to_string(i));
    try {
      Client client(std::u16string(u"QuorvelCSC"));
      client.Connect("127.0.0.1", port, ConStr(60));
      ArchiveX request;
      request.AddString(text);
      request.Update();
      std::optional<ArchiveX> reply = client.Call(request, 42);
      if (!reply || reply->GetString() != text) ++wrong;
      client.Close();
    } catch (const ClientError&) {
      ++wrong;
    }
  }
  return wrong;
}

// The parent's idle connection must not become the child's: each side's 300 sessions see only
// their own replies, and each side keeps using one connection of its own (the parent the one it
// pooled before the fork, untouched by the child).
TEST(Fork, ParentAndChildEachGetOnlyTheirOwnReplies) {
  constexpr int kCalls = 300;
  quorvel_ref::RefServer server;
  ASSERT_EQ(EchoSessions(server.Port(), u"before", 1), 0);
  ASSERT_EQ(CSockPool::IdleCount(Key(server.Port())), 1u);

  Child child([&] { return EchoSessions(server.Port(), u"child", kCalls); });
  EXPECT_EQ(EchoSessions(server.Port(), u"parent", kCalls), 0);
  EXPECT_EQ(child.Wait(60s), std::optional<int>(0));
  // The parent's connection and the one the child opened for itself.
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(CSockPool::IdleCount(Key(server.Port())), 1u);
}

// In the child the parent's idle connections are gone, and its own pooled connection expires
// on a timer thread of the child's, closing its descriptor there.
TEST(Fork, AChildsPooledConnectionExpires) {
  quorvel_ref::RefServer server;
  ASSERT_EQ(EchoSessions(server.Port(), u"before", 1), 0);
  const std::u16string key = Key(server.Port());

  Child child([&] {
    if (CSockPool::IdleCount(key) != 0) return 1;
    const int descriptors = quorvel_test::OpenDescriptorCount();
    {
      Client client(std::u16string(u"QuorvelCSC"));
      client.Connect("127.0.0.1", server.Port(), ConStr(1));
    }
    if (CSockPool::IdleCount(key) != 1) return 2;
    if (quorvel_test::OpenDescriptorCount() != descriptors + 1) return 3;
    const auto deadline = Clock::now() + 10s;
    while (CSockPool::IdleCount(key) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (CSockPool::IdleCount(key) != 0 || CSockPool::ScheduledCount() != 0) return 4;
    if (quorvel_test::OpenDescriptorCount() != descriptors) return 5;
    return 0;
  });
  EXPECT_EQ(child.Wait(30s), std::optional<int>(0));
  // The parent's own idle connection is still there and still works.
  EXPECT_EQ(CSockPool::IdleCount(key), 1u);
  EXPECT_EQ(EchoSessions(server.Port(), u"after", 1), 0);
  EXPECT_EQ(server.Accepted(), 2);
}

// A session the parent opened: in the child it refuses to be used and closes without a word;
// the parent's session goes on over the same connection.
TEST(Fork, ASessionOpenedBeforeTheForkFailsInTheChild) {
  quorvel_ref::RefServer server;
  Client client(std::u16string(u"QuorvelCSC"));
  client.Connect("127.0.0.1", server.Port(), ConStr(60));
  ArchiveX request;
  request.AddString(u"parent");
  request.Update();

  Child child([&] {
    ArchiveX mine;
    mine.AddString(u"child");
    mine.Update();
    try {
      client.Call(mine, 42);
      return 1;
    } catch (const ClientError& e) {
      if (e.Message().find(u"another process") == std::u16string::npos) return 2;
    }
    client.Close();
    // Neither pooled in the child nor left open there.
    if (CSockPool::IdleCount(Key(server.Port())) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(child.Wait(30s), std::optional<int>(0));
  std::optional<ArchiveX> reply = client.Call(request, 42);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetString(), u"parent");
  client.Close();
  EXPECT_EQ(server.Accepted(), 1);
}

// Forks, again and again, while 4 threads keep taking and releasing pooled connections and
// scheduling and cancelling entries on a timer of their own, so that the pool lock and both
// schedule locks are often held at the moment of a fork. Every child must get through the pool
// and that timer, and see an entry of its own fire, within its time limit.
TEST(Fork, ForkWhileThreadsChurnThePoolNeverDeadlocksAChild) {
  constexpr int kThreads = 4;
  constexpr int kForks = 200;
  quorvel_test::Listener listener(64);
  const std::u16string key = Key(listener.Port());
  CSingleTimer timer;
  std::atomic<bool> stop{false};
  std::vector<int> peers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const QuorvelCSC::SocketHandle sock = QuorvelCSC::InternalConnect(
        std::u16string(u"QuorvelCSC"), u"127.0.0.1", listener.Port(), 0);
    peers.push_back(listener.Accept());
    threads.emplace_back([&, sock] {
      auto item = std::make_shared<CSockPoolItem>(sock, key, 3600);
      const auto state = std::make_shared<int>(0);
      while (!stop.load()) {
        CSockPool::Release(item);
        // Under a shared key another thread's record may come back; any record will do.
        item = CSockPool::GetItem(key);
        while (item == nullptr) item = CSockPool::GetItem(key);
        timer.Add(nullptr, state, Clock::now() + 1h);
        timer.Remove(state);
      }
      QuorvelCSC::platform::closesocket(item->m_Sock);
    });
  }

  int stuck = 0;
  std::vector<int> failures;
  for (int i = 0; i < kForks; ++i) {
    Child child([&] {
      // The parent's records are not the child's; one of its own goes in and comes back.
      if (CSockPool::GetItem(key) != nullptr) return 1;
      const int fd = ::dup(listener.Fd());
      CSockPool::Release(std::make_shared<CSockPoolItem>(static_cast<uint32_t>(fd), key, 60));
      if (CSockPool::GetItem(key) == nullptr) return 2;
      ::close(fd);
      std::atomic<bool> fired{false};
      timer.Add([&](const CSingleTimerState&) { fired = true; }, std::make_shared<int>(1),
                Clock::now());
      if (!kChildThreadsRun) return 0;
      const auto deadline = Clock::now() + 5s;
      while (!fired.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      return fired.load() ? 0 : 3;
    });
    const std::optional<int> result = child.Wait(10s);
    if (!result) {
      ++stuck;
    } else if (*result != 0) {
      failures.push_back(*result);
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (int fd : peers) quorvel_test::CloseFd(fd);
  EXPECT_EQ(stuck, 0) << "children that overran their time limit, of " << kForks;
  EXPECT_EQ(failures, std::vector<int>{});
}

}  // namespace
