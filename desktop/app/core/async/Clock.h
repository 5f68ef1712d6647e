// The one source of time and timers of the client: every class that waits,
// schedules or reads the time for a rule (validity, pauses, recycling) goes
// through Clock::instance(), so that tests install a ManualClock and step
// time instead of sleeping. Socket I/O deadlines stay with the socket layer.
#pragma once

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

namespace async {

// What a sleep throws once its clock has stopped (the program quits, a test
// case ends): the flow waiting on it unwinds and ends instead of staying
// suspended for good.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled: the clock stopped") {}
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, milliseconds since the epoch.
  virtual qint64 nowMs() = 0;
  qint64 nowSec() { return nowMs() / 1000; }
  // Completes after ms milliseconds (at once for ms <= 0). Throws Cancelled
  // when the clock stops first, or has stopped.
  virtual QCoro::Task<void> sleep(qint64 ms) = 0;
  // Runs work once after ms milliseconds on this thread, unless context is
  // gone by then (no context: always runs).
  virtual void later(qint64 ms, QObject* context, std::function<void()> work) = 0;
  // Ends every sleep under way with Cancelled and drops the timers not yet
  // run; later sleeps throw at once and later timers never run.
  virtual void stop() = 0;
  bool stopped() const { return stopped_; }

  // The system clock unless a test installed another (nullptr restores it).
  static Clock& instance();
  static void setInstance(Clock* clock);

 protected:
  bool stopped_ = false;
};

class SystemClock : public Clock {
 public:
  qint64 nowMs() override;
  QCoro::Task<void> sleep(qint64 ms) override;
  void later(qint64 ms, QObject* context, std::function<void()> work) override;
  void stop() override;
  // Sleeps under way.
  int sleeping() const { return int(sleepers_.size()); }

 private:
  struct Sleeper;
  std::set<Sleeper*> sleepers_;
  std::shared_ptr<bool> stoppedFlag_ = std::make_shared<bool>(false);  // read by pending timers
};

// Tests: time moves only when advance() is called. With autoAdvance a sleep
// moves time itself and completes at once (loops run without waiting).
class ManualClock : public Clock {
 public:
  explicit ManualClock(qint64 startMs = 1'700'000'000'000LL) : now_(startMs) {}
  qint64 nowMs() override { return now_; }
  QCoro::Task<void> sleep(qint64 ms) override;
  void later(qint64 ms, QObject* context, std::function<void()> work) override;
  void stop() override;

  void set(qint64 nowMs) { now_ = nowMs; }
  // Moves time forward and runs what fell due, oldest deadline first.
  void advance(qint64 ms);
  // Deadlines not yet due (sleepers and timers).
  int pending() const { return int(due_.size()); }

  bool autoAdvance = false;
  std::function<void(qint64 ms)> onSleep;  // every sleep, with its length

 private:
  struct Due {
    std::coroutine_handle<> waiter;
    bool* cancelled = nullptr;  // the sleeper's, set when stop() resumes it
    bool hasContext = false;
    QPointer<QObject> context;
    std::function<void()> work;
  };
  struct Sleeper;
  qint64 now_;
  std::multimap<qint64, Due> due_;
};

// Installs a clock for one scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { Clock::setInstance(&clock); }
  ~ScopedClock() { Clock::setInstance(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace async
