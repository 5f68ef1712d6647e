#include "pkg/lifecycle/sleep_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::atomic<int64_t> ns{1'000'000'000};
  utils::BootClock fn() {
    return [this] { return std::chrono::nanoseconds(ns.load()); };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

TEST(SleepDetector, GapsAgainstTheThreshold) {
  struct Step {
    std::chrono::nanoseconds advance;
    bool reset;  // Reset instead of Detect
    bool want;
  };
  const std::vector<Step> steps = {
      {3s, false, false},        // a normal tick
      {12s, false, true},        // the machine slept
      {0s, false, false},        // the next call right after: the gap was consumed
      {10s, false, false},       // exactly the threshold is not enough
      {10s + 1ns, false, true},  // just past it
      {20s, true, false},        // Reset after a long gap...
      {3s, false, false},        // ...so the next tick is normal
  };
  FakeClock clock;
  utils::SleepDetector d(clock.fn());
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].advance);
    if (steps[i].reset) {
      d.Reset();
    } else {
      EXPECT_EQ(d.Detect(10s), steps[i].want) << "step " << i;
    }
  }
}

TEST(SleepDetector, StartsAtConstruction) {
  FakeClock clock;
  clock.advance(1h);  // time before the detector exists does not count
  utils::SleepDetector d(clock.fn());
  clock.advance(3s);
  EXPECT_FALSE(d.Detect(10s));
}

TEST(SleepDetector, OneLongGapIsSeenOnceAcrossThreads) {
  FakeClock clock;
  utils::SleepDetector d(clock.fn());
  clock.advance(60s);
  std::atomic<int> seen{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k)
        if (d.Detect(10s)) ++seen;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.load(), 1);
}

TEST(SleepDetector, BootClockMovesForward) {
  auto a = utils::BootTimeNow();
  auto b = utils::BootTimeNow();
  EXPECT_GT(a.count(), 0);
  EXPECT_GE(b, a);
}

}  // namespace
