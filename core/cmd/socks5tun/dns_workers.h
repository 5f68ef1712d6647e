// The threads that answer the host's DNS queries in the SOCKS5 mode: a
// fixed number of them behind a bounded queue, and one timer thread that
// ends the port-53 flows. Every query the host sends costs a queue entry,
// never a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace socks5tun {

class DNSWorkers {
 public:
  static constexpr size_t kThreads = 16;
  static constexpr size_t kQueue = 512;

  // A query that waited longer than this is past its asker's own limit:
  // it gets its late answer instead of a run.
  static constexpr std::chrono::milliseconds kStale{5000};

  // Time as the timer and the stale rule see it; empty: the steady clock.
  // Tests hand in one they move themselves.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How often the timer looks at an injected clock: it cannot sleep until a
  // time of that clock.
  static constexpr std::chrono::milliseconds kInjectedClockTick{2};

  explicit DNSWorkers(size_t threads = kThreads, size_t queue = kQueue,
                      std::chrono::milliseconds stale = kStale, Clock clock = nullptr);
  // Stops and joins every thread; queued jobs and timers are dropped. A
  // thread that runs this itself (its job held the last reference to the
  // owner) goes to the process's joiner (utils::JoinLater), which joins it
  // once that job has returned.
  ~DNSWorkers();
  DNSWorkers(const DNSWorkers&) = delete;
  DNSWorkers& operator=(const DNSWorkers&) = delete;

  // Queues a job for the next free thread; false when the queue is full.
  // Threads are started as the queue needs them, up to the bound. A job
  // that waited past the stale limit runs late in its place (when given).
  bool Post(std::function<void()> job, std::function<void()> late = nullptr);
  // Runs fn on the timer thread once delay has passed on the clock.
  void After(std::chrono::milliseconds delay, std::function<void()> fn);
  size_t Threads();

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& s);
  static void Time(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace socks5tun
