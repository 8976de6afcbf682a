// The timer's schedule against a plain model: many entries under states of every kind (compared by
// identity, by a hashed value, by a value without a hash, and none), with removals in between,
// must fire in due-time order, equal due times in the order of adding, and each Remove must
// cancel the earliest entry of its state. Plus the edge cases of state equality that the index
// depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvel/single_timer.h"

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::CSingleTimer;
using QuorvelCSC::CSingleTimerState;

struct Token {};

// Equal by value, but without a std::hash: the timer cannot index it by hash.
struct Unhashed {
  int v = 0;
  bool operator==(const Unhashed&) const = default;
};

class FiredLog {
 public:
  void Push(int label) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Labels.push_back(label);
    m_Cond.notify_all();
  }
  std::vector<int> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Cond.wait_for(lock, 20s, [&] { return m_Labels.size() >= n; });
    return m_Labels;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::vector<int> m_Labels;
};

TEST(TimerSchedule, MatchesAModelOfDueOrderAndEarliestRemoval) {
  constexpr int kStates = 40;  // per kind
  constexpr int kOps = 3000;
  std::vector<std::shared_ptr<Token>> tokens;
  for (int i = 0; i < kStates; ++i) tokens.push_back(std::make_shared<Token>());
  // A fresh object equal to the state of `kind` and `i` (the same object for tokens).
  const auto makeState = [&](int kind, int i) -> CSingleTimerState {
    switch (kind) {
      case 0:
        return tokens[i];
      case 1:
        return std::make_shared<std::string>("state " + std::to_string(i));
      case 2:
        return std::make_shared<Unhashed>(Unhashed{i});
      default:
        return nullptr;
    }
  };

  FiredLog log;
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  CSingleTimer timer;
  // Hold the timer thread in a callback while the schedule is built, so that nothing else fires
  // before the end; every entry is due in the past and fires as soon as the gate opens.
  timer.Add(
      [&](const CSingleTimerState&) {
        started.set_value();
        open.wait();
      },
      std::make_shared<Token>(), CSingleTimer::Clock::now() - 1h);
  started.get_future().wait();

  struct ModelEntry {
    CSingleTimer::TimePoint due;
    int seq;
    int kind;
    int index;
  };
  std::vector<ModelEntry> model;
  const auto base = CSingleTimer::Clock::now() - 10min;
  std::minstd_rand rng(7);
  int seq = 0;
  for (int op = 0; op < kOps; ++op) {
    const int kind = static_cast<int>(rng() % 4);
    const int index = kind == 3 ? 0 : static_cast<int>(rng() % kStates);
    if (rng() % 3 != 0) {
      // Few distinct due times, so that many entries share one.
      const auto due = base + std::chrono::milliseconds(rng() % 64);
      const int label = seq++;
      timer.Add([&log, label](const CSingleTimerState&) { log.Push(label); },
                makeState(kind, index), due);
      model.push_back({due, label, kind, index});
    } else {
      timer.Remove(makeState(kind, index));
      auto earliest = model.end();
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->kind != kind || it->index != index) continue;
        if (earliest == model.end() ||
            std::tie(it->due, it->seq) < std::tie(earliest->due, earliest->seq)) {
          earliest = it;
        }
      }
      if (earliest != model.end()) model.erase(earliest);
    }
  }
  EXPECT_EQ(timer.Count(), model.size());

  std::sort(model.begin(), model.end(), [](const ModelEntry& a, const ModelEntry& b) {
    return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
  });
  std::vector<int> expected;
  for (const auto& e : model) expected.push_back(e.seq);
  gate.set_value();
  EXPECT_EQ(log.WaitFor(expected.size()), expected);
  EXPECT_EQ(timer.Count(), 0u);
}

TEST(TimerSchedule, EntriesDueTogetherFireInTheOrderAdded) {
  FiredLog log;
  CSingleTimer timer;
  const auto due = CSingleTimer::Clock::now() + 50ms;
  for (int i = 0; i < 6; ++i) {
    timer.Add([&log, i](const CSingleTimerState&) { log.Push(i); }, std::make_shared<Token>(), due);
  }
  EXPECT_EQ(log.WaitFor(6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Removing the head does not wake the thread, which then wakes at the removed head's time and
// waits again; a later Add must still fire at its own time.
TEST(TimerSchedule, AHeadAddedAfterTheHeadWasRemovedFiresAtItsOwnTime) {
  FiredLog log;
  CSingleTimer timer;
  const auto now = [] { return CSingleTimer::Clock::now(); };
  const auto push = [&log](int label) {
    return [&log, label](const CSingleTimerState&) { log.Push(label); };
  };
  const auto far = std::make_shared<Token>();
  timer.Add(push(0), far, now() + 1h);
  std::this_thread::sleep_for(20ms);  // the thread now waits for the hour
  timer.Remove(far);
  timer.Add(push(1), std::make_shared<Token>(), now() + 30ms);  // before the removed head
  EXPECT_EQ(log.WaitFor(1), std::vector<int>{1});

  const auto soon = std::make_shared<Token>();
  timer.Add(nullptr, std::make_shared<Token>(), now() + 1h);
  timer.Add(push(2), soon, now() + 50ms);
  std::this_thread::sleep_for(10ms);
  timer.Remove(soon);
  timer.Add(push(3), std::make_shared<Token>(), now() + 150ms);  // after the removed head
  EXPECT_EQ(log.WaitFor(2), (std::vector<int>{1, 3}));
}

TEST(TimerStateEquality, NoneOfAnyTypeAndSharedAddresses) {
  const auto text = std::make_shared<std::string>("a");
  const CSingleTimerState nullText = std::shared_ptr<std::string>();
  // A member at the start of its object shares the object's address but is another object.
  struct Outer {
    std::string inner;
  };
  const auto outer = std::make_shared<Outer>();
  const std::shared_ptr<std::string> inner(outer, &outer->inner);
  ASSERT_EQ(static_cast<const void*>(inner.get()), static_cast<const void*>(outer.get()));

  const struct {
    CSingleTimerState a, b;
    bool equal;
  } cases[] = {
      {nullText, text, false},
      {text, nullText, false},
      {nullText, CSingleTimerState(), true},
      {outer, inner, false},
      {inner, std::make_shared<std::string>(""), true},
      {std::make_shared<Unhashed>(Unhashed{1}), std::make_shared<Unhashed>(Unhashed{1}), true},
      {std::make_shared<Unhashed>(Unhashed{1}), std::make_shared<Unhashed>(Unhashed{2}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }

  // Remove goes by the same equality.
  CSingleTimer timer;
  timer.Add(nullptr, text, CSingleTimer::Clock::now() + 1h);
  timer.Add(nullptr, inner, CSingleTimer::Clock::now() + 1h);
  timer.Remove(nullText);
  timer.Remove(outer);
  EXPECT_EQ(timer.Count(), 2u);
  timer.Remove(std::make_shared<std::string>(""));
  timer.Remove(std::make_shared<std::string>("a"));
  EXPECT_EQ(timer.Count(), 0u);
}

}  // namespace
