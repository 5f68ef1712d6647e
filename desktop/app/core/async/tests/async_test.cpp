// The manual clock steps sleepers and timers in deadline order; a stopped
// clock ends the flows sleeping on it; detach() keeps a dropped task's
// failure in the log.
#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"

namespace {

// Starts at the call and is already asleep when the caller gets the task. The frame holds
// references, so clock and log must outlive it.
QCoro::Task<void> sleeper(async::Clock& c, qint64 ms, std::vector<std::string>& log, std::string name) {
  co_await c.sleep(ms);
  log.push_back(name + "@" + std::to_string(c.nowMs()));
}

TEST(ManualClock, RunsSleepersAndTimersByDeadline) {
  async::ManualClock clock(0);
  std::vector<std::string> log;
  // The longer sleep starts first, so the order checked below comes from the deadlines, not from
  // the order of the calls.
  auto a = sleeper(clock, 300, log, "sleep300");
  auto b = sleeper(clock, 100, log, "sleep100");
  clock.later(200, nullptr, [&] { log.push_back("later200@" + std::to_string(clock.nowMs())); });
  auto gone = std::make_unique<QObject>();
  clock.later(150, gone.get(), [&] { log.push_back("dropped"); });
  gone.reset();  // its timer must not fire
  // Two sleepers and two timers: the timer of the deleted object still counts until its deadline
  // passes.
  EXPECT_EQ(clock.pending(), 4);
  // 99 is one short of the first deadline. The next step of 201 lands exactly on 300, so a
  // deadline equal to the new time counts as due.
  clock.advance(99);
  EXPECT_TRUE(log.empty());
  clock.advance(201);
  EXPECT_EQ(log, (std::vector<std::string>{"sleep100@100", "later200@200", "sleep300@300"}));
  EXPECT_EQ(clock.nowMs(), 300);
  EXPECT_EQ(clock.pending(), 0);
}

TEST(ManualClock, AutoAdvanceCompletesSleepsAtOnce) {
  async::ManualClock clock(1000);
  clock.autoAdvance = true;
  std::vector<qint64> seen;
  clock.onSleep = [&](qint64 ms) { seen.push_back(ms); };
  async::ScopedClock use(clock);
  std::vector<std::string> log;
  auto t = sleeper(async::Clock::instance(), 2000, log, "s");
  // 1000 + 2000 = 3000, and the entry is there when the call returns, without any advance().
  EXPECT_EQ(log, std::vector<std::string>{"s@3000"});
  EXPECT_EQ(seen, std::vector<qint64>{2000});
}

QCoro::Task<void> cancellable(async::Clock& c, qint64 ms, std::vector<std::string>& log, std::string name) {
  try {
    co_await c.sleep(ms);
    log.push_back(name + " woke");
  } catch (const async::Cancelled&) {
    log.push_back(name + " cancelled");
  }
}

// What quit does to flows still waiting: each sleep ends with Cancelled (the
// frames end instead of staying suspended), timers not yet run never run,
// and a sleep begun afterwards ends at once.
TEST(ClockStop, EndsSleepingFlowsAndDropsTimers) {
  // Static because QCoreApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "async_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  async::SystemClock system;
  async::ManualClock manual(0);
  std::vector<std::string> woke;
  QCoro::waitFor(cancellable(system, 1, woke, "quick"));
  EXPECT_EQ(woke, std::vector<std::string>{"quick woke"});
  EXPECT_EQ(system.sleeping(), 0);
  for (async::Clock* c : {static_cast<async::Clock*>(&system), static_cast<async::Clock*>(&manual)}) {
    std::vector<std::string> log;
    auto a = cancellable(*c, 60'000, log, "a");
    auto b = cancellable(*c, 30'000, log, "b");
    bool ran = false;
    c->later(0, nullptr, [&] { ran = true; });
    EXPECT_TRUE(log.empty());
    c->stop();
    // Sorted so that the check does not depend on the order in which a clock cancels its sleepers;
    // SystemClock holds them in a set of pointers.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"a cancelled", "b cancelled"}));
    EXPECT_TRUE(a.isReady() && b.isReady());
    // Gives the event loop a turn, in which a 0 ms timer that survived the stop would run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    log.clear();
    auto late = cancellable(*c, 10, log, "late");
    EXPECT_EQ(log, std::vector<std::string>{"late cancelled"});
    c->later(0, nullptr, [&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(system.sleeping(), 0);
  EXPECT_EQ(manual.pending(), 0);
}

TEST(Detach, AFailureOfADroppedTaskDoesNotEscape) {
  bool ran = false;
  async::detach(
      [](bool& ran) -> QCoro::Task<int> {
        ran = true;
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine, so the exception is stored in the
        // task instead of leaving the call.
        co_return 1;
      }(ran),
      "test task");
  EXPECT_TRUE(ran);
}

}  // namespace
