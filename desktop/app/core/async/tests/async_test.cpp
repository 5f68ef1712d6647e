// The manual clock steps sleepers and timers in deadline order; detach()
// keeps a dropped task's failure in the log.
#include <QCoreApplication>
#include <QObject>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"

namespace {

QCoro::Task<void> sleeper(async::Clock& c, qint64 ms, std::vector<std::string>& log, std::string name) {
  co_await c.sleep(ms);
  log.push_back(name + "@" + std::to_string(c.nowMs()));
}

TEST(ManualClock, RunsSleepersAndTimersByDeadline) {
  async::ManualClock clock(0);
  std::vector<std::string> log;
  auto a = sleeper(clock, 300, log, "sleep300");
  auto b = sleeper(clock, 100, log, "sleep100");
  clock.later(200, nullptr, [&] { log.push_back("later200@" + std::to_string(clock.nowMs())); });
  auto gone = std::make_unique<QObject>();
  clock.later(150, gone.get(), [&] { log.push_back("dropped"); });
  gone.reset();  // its timer must not fire
  EXPECT_EQ(clock.pending(), 4);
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
  EXPECT_EQ(log, std::vector<std::string>{"s@3000"});
  EXPECT_EQ(seen, std::vector<qint64>{2000});
}

TEST(Detach, AFailureOfADroppedTaskDoesNotEscape) {
  bool ran = false;
  async::detach(
      [](bool& ran) -> QCoro::Task<int> {
        ran = true;
        throw std::runtime_error("boom");
        co_return 1;
      }(ran),
      "test task");
  EXPECT_TRUE(ran);
}

}  // namespace
