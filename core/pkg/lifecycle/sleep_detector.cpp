/*
 * Reports a suspend when the boot-time clock shows more than the threshold between two ticks.
 */
#include "pkg/lifecycle/sleep_detector.h"

#include <time.h>

namespace utils {

std::chrono::nanoseconds BootTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// clock_ is declared before lastTick_, so it is already constructed when the initializer calls it.
SleepDetector::SleepDetector(BootClock clock) : clock_(std::move(clock)), lastTick_(clock_()) {}

void SleepDetector::Reset() {
  std::lock_guard lk(mu_);
  lastTick_ = clock_();
}

bool SleepDetector::Detect(std::chrono::nanoseconds threshold) {
  std::lock_guard lk(mu_);
  auto now = clock_();
  auto gap = now - lastTick_;
  lastTick_ = now;
  return gap > threshold;
}

}  // namespace utils
