// Time and timers of the control link, behind a small interface so tests can
// run the heartbeat's 5/25/30 s rules on a clock they move themselves.
#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

// A running timer; destroying it cancels it.
class LinkTimer {
 public:
  virtual ~LinkTimer() = default;
};

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual qint64 nowMs() = 0;  // epoch milliseconds
  // fn runs on the UI thread after ms (every ms when repeat) until the handle goes.
  virtual std::unique_ptr<LinkTimer> start(int ms, bool repeat, std::function<void()> fn) = 0;

  // Wall clock and QTimer.
  static LinkClock& system();
};

// A clock that moves only when told: advance() fires due timers in time
// order; sleep() jumps as a suspended machine does, each due timer firing
// once at wake-up.
class ManualLinkClock : public LinkClock {
 public:
  explicit ManualLinkClock(qint64 startMs = 1'700'000'000'000LL);
  ~ManualLinkClock() override;
  qint64 nowMs() override { return now_; }
  std::unique_ptr<LinkTimer> start(int ms, bool repeat, std::function<void()> fn) override;
  void advance(qint64 ms);
  void sleep(qint64 ms);
  int pending() const;

  struct Entry;

 private:
  qint64 now_;
  qint64 seq_ = 0;
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> timers_;
};
