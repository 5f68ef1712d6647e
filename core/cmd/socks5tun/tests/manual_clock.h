// A steady clock for the DNS workers that moves only when the test moves it.
// It counts its reads, so that a test can wait until the timer thread has
// looked at the time it set (the timer reads it once per turn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cmd/socks5tun/dns_workers.h"

namespace s5test {

class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint Now() {
    std::lock_guard lk(mu_);
    ++reads_;
    cv_.notify_all();
    return now_;
  }
  // Moves time on; the reads counted from here on see the new time.
  uint64_t Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    return reads_;
  }
  // Waits (real time, bounded) for n more reads after `since`.
  bool AwaitReads(uint64_t since, uint64_t n,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return reads_ >= since + n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  uint64_t reads_ = 0;
};

// The clock as the workers take it; it keeps the clock alive for them.
inline socks5tun::DNSWorkers::Clock ClockOf(const std::shared_ptr<ManualClock>& c) {
  return [c] { return c->Now(); };
}

}  // namespace s5test
