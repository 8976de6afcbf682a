// The single timer on real time. Due times are tens of milliseconds apart; assertions are about
// order and about what fired or did not, with generous upper bounds, never about how late.
#include "quorvel/single_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::CSingleTimer;
using QuorvelCSC::CSingleTimerFunc;
using QuorvelCSC::CSingleTimerState;

CSingleTimer::TimePoint In(std::chrono::milliseconds d) { return CSingleTimer::Clock::now() + d; }

// Collects the labels of the callbacks that ran, in the order they ran. Declare it before the
// timer whose callbacks use it, so that it outlives the timer thread.
class Recorder {
 public:
  CSingleTimerFunc Func(int label) {
    return [this, label](const CSingleTimerState&) { Push(label); };
  }

  void Push(int label) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Fired.push_back(label);
    m_Cond.notify_all();
  }

  // True once at least `n` callbacks have run.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Cond.wait_for(lock, limit, [&] { return m_Fired.size() >= n; });
  }

  std::vector<int> Fired() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Fired;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::vector<int> m_Fired;
};

// A state without an equality of its own: equal only to itself.
struct Token {};
std::shared_ptr<Token> NewState() { return std::make_shared<Token>(); }

TEST(SingleTimer, FiresInDueTimeOrderWhateverTheOrderOfAdding) {
  Recorder rec;
  CSingleTimer timer;
  // Labels are the due offsets in milliseconds; equal due times may fire in either order.
  const std::vector<int> offsets = {80, 20, 60, 20, 40, 0, 60};
  for (int ms : offsets) timer.Add(rec.Func(ms), NewState(), In(std::chrono::milliseconds(ms)));
  ASSERT_TRUE(rec.WaitFor(offsets.size()));
  std::vector<int> expected = offsets;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rec.Fired(), expected);
  EXPECT_EQ(timer.Count(), 0u);
}

TEST(SingleTimer, NewHeadEndsTheWaitForTheOldOne) {
  Recorder rec;
  CSingleTimer timer;
  timer.Add(rec.Func(1), NewState(), In(1h));
  std::this_thread::sleep_for(20ms);  // let the thread settle into its hour-long wait
  timer.Add(rec.Func(2), NewState(), In(20ms));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Fired(), std::vector<int>{2});
  EXPECT_EQ(timer.Count(), 1u);
}

TEST(SingleTimer, PastAndFarDueTimes) {
  Recorder rec;
  CSingleTimer timer;
  // Entries already due fire as soon as the thread sees them, possibly before the next Add: they
  // are added in due order, so that the order they fire in is the same however the two threads
  // interleave.
  timer.Add(rec.Func(0), NewState(), CSingleTimer::TimePoint::min());
  timer.Add(rec.Func(1), NewState(), In(-1h));
  timer.Add(rec.Func(4), NewState(), CSingleTimer::TimePoint::max());
  timer.Add(rec.Func(3), NewState(), In(24h * 30));  // beyond a 32-bit millisecond wait
  timer.Add(rec.Func(2), NewState(), In(50ms));
  ASSERT_TRUE(rec.WaitFor(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Fired(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(timer.Count(), 2u);
}

TEST(SingleTimer, RemoveCancelsTheEarliestEntryOfTheState) {
  Recorder rec;
  CSingleTimer timer;
  const auto head = NewState();
  const auto twice = NewState();
  timer.Add(rec.Func(1), head, In(30ms));
  timer.Add(rec.Func(2), twice, In(40ms));
  timer.Add(rec.Func(3), twice, In(500ms));
  timer.Add(rec.Func(4), NewState(), In(600ms));
  timer.Remove(head);
  timer.Remove(twice);  // the 40 ms entry; the 500 ms one stays
  EXPECT_EQ(timer.Count(), 2u);
  // Nothing may fire before the 500 ms entry, however the thread's waits fall.
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(rec.Fired().empty());
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Fired(), (std::vector<int>{3, 4}));
}

TEST(SingleTimer, AStateInSeveralEntriesFiresForEachOfThem) {
  Recorder rec;
  CSingleTimer timer;
  const auto s = NewState();
  timer.Add(rec.Func(1), s, In(10ms));
  timer.Add(rec.Func(2), s, In(30ms));
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Fired(), (std::vector<int>{1, 2}));
}

TEST(SingleTimer, RemoveOfAFiredOrUnknownStateChangesNothing) {
  Recorder rec;
  CSingleTimer timer;
  const auto fired = NewState();
  const auto pending = NewState();
  timer.Add(rec.Func(1), fired, In(10ms));
  timer.Add(rec.Func(2), pending, In(1h));
  ASSERT_TRUE(rec.WaitFor(1));
  timer.Remove(fired);
  timer.Remove(NewState());
  timer.Remove(nullptr);
  EXPECT_EQ(timer.Count(), 1u);
  timer.Remove(pending);
  EXPECT_EQ(timer.Count(), 0u);
}

TEST(SingleTimer, CallbacksMayAddAndRemove) {
  Recorder rec;
  CSingleTimer timer;
  const auto cancelled = NewState();
  timer.Add(rec.Func(3), cancelled, In(1s));
  timer.Add(
      [&](const CSingleTimerState&) {
        rec.Push(1);
        timer.Remove(cancelled);
        timer.Add(rec.Func(2), NewState(), In(10ms));
      },
      NewState(), In(10ms));
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Fired(), (std::vector<int>{1, 2}));
  EXPECT_EQ(timer.Count(), 0u);  // the 1 s entry is gone and cannot fire
}

// A burst of entries due together fires in order of adding, with the schedule read afresh
// between callbacks (so a callback's Remove still cancels a later entry of the burst), and stops
// at the first entry not yet due.
TEST(SingleTimer, ABurstOfDueEntriesFiresInOrderAndStopsAtTheFirstNotDue) {
  constexpr int kBurst = 1000;
  Recorder rec;
  CSingleTimer timer;
  const auto at = In(30ms);
  const auto cancelled = NewState();
  timer.Add(
      [&](const CSingleTimerState&) {
        rec.Push(-1);
        timer.Remove(cancelled);
      },
      NewState(), at);
  for (int i = 0; i < kBurst; ++i) timer.Add(rec.Func(i), NewState(), at);
  timer.Add(rec.Func(-2), cancelled, at);
  const auto later = at + 200ms;
  std::atomic<CSingleTimer::Clock::rep> laterFiredAt{0};
  timer.Add(
      [&](const CSingleTimerState&) {
        laterFiredAt = CSingleTimer::Clock::now().time_since_epoch().count();
        rec.Push(kBurst);
      },
      NewState(), later);

  ASSERT_TRUE(rec.WaitFor(kBurst + 2));
  std::vector<int> expected{-1};
  for (int i = 0; i <= kBurst; ++i) expected.push_back(i);
  EXPECT_EQ(rec.Fired(), expected);
  EXPECT_GE(laterFiredAt.load(), later.time_since_epoch().count());
  EXPECT_EQ(timer.Count(), 0u);
}

TEST(SingleTimer, EmptyAndThrowingCallbacksDoNotStopTheTimer) {
  Recorder rec;
  CSingleTimer timer;
  timer.Add(CSingleTimerFunc(), NewState(), In(10ms));
  timer.Add([](const CSingleTimerState&) { throw std::runtime_error("callback failed"); },
            NewState(), In(20ms));
  timer.Add([](const CSingleTimerState&) { throw 42; }, NewState(), In(30ms));
  timer.Add(rec.Func(1), NewState(), In(40ms));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(timer.Count(), 0u);
  timer.Add(rec.Func(2), NewState(), In(10ms));
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Fired(), (std::vector<int>{1, 2}));
}

TEST(SingleTimer, CallbackReceivesTheScheduledObject) {
  struct Record {
    int v = 0;
  };
  CSingleTimer timer;
  const auto record = std::make_shared<Record>();
  std::promise<const void*> got;
  timer.Add([&](const CSingleTimerState& s) { got.set_value(s.Get<Record>().get()); }, record,
            In(10ms));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), record.get());
}

TEST(SingleTimerState, EqualityIsTheObjectsOwnOrElseIdentity) {
  struct NoEquality {
    int v = 1;
  };
  const auto text = std::make_shared<std::string>("a");
  const auto record = std::make_shared<NoEquality>();
  const struct {
    CSingleTimerState a, b;
    bool equal;
  } cases[] = {
      {text, text, true},
      {text, std::make_shared<std::string>("a"), true},
      {text, std::make_shared<std::string>("b"), false},
      {std::make_shared<int>(1), std::make_shared<long>(1), false},
      {record, record, true},
      {record, std::make_shared<NoEquality>(), false},
      {record, nullptr, false},
      {nullptr, CSingleTimerState(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal);

  // Remove goes by the same equality.
  CSingleTimer timer;
  timer.Add(nullptr, text, In(1h));
  timer.Add(nullptr, record, In(1h));
  timer.Remove(std::make_shared<NoEquality>());
  EXPECT_EQ(timer.Count(), 2u);
  timer.Remove(std::make_shared<std::string>("a"));
  timer.Remove(record);
  EXPECT_EQ(timer.Count(), 0u);
}

TEST(SingleTimerState, GetGivesTheObjectOnlyAsItsOwnType) {
  const auto v = std::make_shared<int>(7);
  const CSingleTimerState s(v);
  EXPECT_EQ(s.Get<int>(), v);
  EXPECT_EQ(s.Get<const int>(), v);
  EXPECT_EQ(s.Get<long>(), nullptr);
  EXPECT_EQ(CSingleTimerState().Get<int>(), nullptr);
}

TEST(SingleTimer, DestructionDropsPendingEntries) {
  std::atomic<int> calls{0};
  const auto state = NewState();
  {
    CSingleTimer timer;
    timer.Add([&](const CSingleTimerState&) { ++calls; }, state, In(50ms));
    timer.Add([&](const CSingleTimerState&) { ++calls; }, state, In(1h));
  }
  EXPECT_EQ(state.use_count(), 1);  // the timer kept no reference
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(SingleTimer, ACallbackMayDestroyItsOwnTimer) {
  auto timer = std::make_unique<CSingleTimer>();
  CSingleTimer* raw = timer.get();
  std::promise<void> done;
  raw->Add(
      [&timer, &done](const CSingleTimerState&) {
        timer.reset();
        done.set_value();
      },
      NewState(), In(10ms));
  raw->Add(nullptr, NewState(), In(1h));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(timer, nullptr);
}

TEST(SingleTimer, ConcurrentAddAndRemove) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<int> fired{0};
  std::atomic<int> cancelledFired{0};
  CSingleTimer timer;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        timer.Add([&](const CSingleTimerState&) { ++fired; }, NewState(),
                  In(std::chrono::milliseconds((i * 7 + t) % 50)));
        // Entries due far off are cancelled long before they could fire.
        const auto far = NewState();
        timer.Add([&](const CSingleTimerState&) { ++cancelledFired; }, far, In(1h));
        timer.Remove(far);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (timer.Count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(timer.Count(), 0u);
  // The count reaches 0 when the last entry is taken out, just before its callback runs.
  while (fired.load() != kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fired.load(), kThreads * kPerThread);
  EXPECT_EQ(cancelledFired.load(), 0);
}

}  // namespace
