// Sleep detection for periodic tasks: a gap between two ticks that is far
// larger than the tick means the machine was suspended in between.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace utils {

// A monotonic clock that keeps counting while the machine is suspended
// (CLOCK_BOOTTIME here; the interrupt time on Windows).
using BootClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds BootTimeNow();

class SleepDetector {
 public:
  // lastTick starts at now.
  explicit SleepDetector(BootClock clock = BootTimeNow);

  // lastTick becomes now.
  void Reset();
  // True when more than threshold (strictly) passed since the previous
  // Detect or Reset; lastTick moves to now either way.
  bool Detect(std::chrono::nanoseconds threshold);

 private:
  BootClock clock_;
  std::mutex mu_;
  std::chrono::nanoseconds lastTick_;
};

}  // namespace utils
