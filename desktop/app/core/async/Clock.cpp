/*
 * Lets coroutines sleep and callers schedule work on either of two clocks: one runs on Qt timers,
 * the other on a map ordered by deadline that is driven by hand. A suspended sleep leaves its
 * handle in the clock's pending set, and whoever resumes it takes it out first, so it is resumed
 * once. Stopping a clock wakes the pending sleeps with Cancelled and drops scheduled work without
 * running it.
 */
#include "app/core/async/Clock.h"

#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>

namespace async {

namespace {
Clock* g_clock = nullptr;
}

Clock& Clock::instance() {
  static SystemClock system;
  return g_clock ? *g_clock : system;
}

// The clock is not owned and must outlive its use here; nullptr brings the system clock back.
void Clock::setInstance(Clock* clock) { g_clock = clock; }

qint64 SystemClock::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// One sleep: its timer is deleted by whoever ends it first (the timer itself
// or stop()), never from inside its own signal.
struct SystemClock::Sleeper {
  SystemClock* clock;
  qint64 ms;
  QTimer* timer = nullptr;
  std::coroutine_handle<> waiter;
  bool cancelled = false;
  bool await_ready() const noexcept { return clock->stopped_; }
  void await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this] {
      // Taken out before the resume, so a stop() called by the resumed flow does not find this
      // sleeper and resume it again.
      clock->sleepers_.erase(this);
      timer->deleteLater();
      timer = nullptr;
      waiter.resume();  // may end the frame that holds this sleeper
    });
    clock->sleepers_.insert(this);
    // The timer is started with an int, so a sleep is cut to 2147483647 ms, about 24.8 days.
    timer->start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
  }
  void await_resume() const {
    if (cancelled || clock->stopped_) throw Cancelled();
  }
};

QCoro::Task<void> SystemClock::sleep(qint64 ms) {
  if (stopped_) throw Cancelled();
  // Zero or a negative time returns without suspending, so it gives the event loop no turn.
  if (ms > 0) co_await Sleeper{this, ms, nullptr, {}, false};
}

void SystemClock::later(qint64 ms, QObject* context, std::function<void()> work) {
  if (stopped_) return;
  const int delay = int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max()));
  // A timer still pending when the clock stops never runs its work.
  auto run = [stopped = stoppedFlag_, work = std::move(work)] {
    if (!*stopped) work();
  };
  if (context)
    QTimer::singleShot(delay, context, std::move(run));
  else
    QTimer::singleShot(delay, std::move(run));
}

void SystemClock::stop() {
  // Set before any flow is resumed: one that sleeps again while unwinding gets Cancelled instead
  // of adding a sleeper to the loop below.
  stopped_ = true;
  *stoppedFlag_ = true;
  while (!sleepers_.empty()) {
    Sleeper* s = *sleepers_.begin();
    sleepers_.erase(sleepers_.begin());
    delete s->timer;
    s->timer = nullptr;
    s->cancelled = true;
    s->waiter.resume();  // the flow unwinds from its sleep; s may be gone after
  }
}

struct ManualClock::Sleeper {
  ManualClock* clock;
  qint64 deadline;
  bool cancelled = false;
  bool await_ready() const noexcept { return clock->stopped_; }
  void await_suspend(std::coroutine_handle<> h) {
    // The entry points at this sleeper's own flag, which lives in the suspended coroutine; stop()
    // writes it just before resuming.
    clock->due_.emplace(deadline, Due{h, &cancelled, false, {}, {}});
  }
  void await_resume() const {
    if (cancelled || clock->stopped_) throw Cancelled();
  }
};

QCoro::Task<void> ManualClock::sleep(qint64 ms) {
  if (onSleep) onSleep(ms);
  if (stopped_) throw Cancelled();
  if (ms <= 0) co_return;
  // Time jumps without running entries that fall due; they wait for advance(). With an entry at
  // 50, sleep(100) from 0 moves to 100, and advance(0) then runs it with the time still 100.
  if (autoAdvance) {
    now_ += ms;
    co_return;
  }
  co_await Sleeper{this, now_ + ms, false};
}

void ManualClock::later(qint64 ms, QObject* context, std::function<void()> work) {
  if (stopped_) return;
  Due d;
  // Kept beside the pointer so advance() can tell work given no context, which runs, from work
  // whose context has become null, which is dropped.
  d.hasContext = context != nullptr;
  d.context = context;
  d.work = std::move(work);
  due_.emplace(now_ + std::max<qint64>(0, ms), std::move(d));
}

void ManualClock::advance(qint64 ms) {
  const qint64 target = now_ + std::max<qint64>(0, ms);
  // Entries added by the work run in the same call if they fall due in time. From 100, advance(50)
  // runs an entry at 120; if that sleeps 20 more, it wakes at 140, while one at 170 stays.
  while (!due_.empty() && due_.begin()->first <= target) {
    auto it = due_.begin();
    now_ = std::max(now_, it->first);
    // Moved out and erased before it runs, because the work may change the map.
    Due d = std::move(it->second);
    due_.erase(it);
    if (d.waiter)
      d.waiter.resume();
    else if (!d.hasContext || d.context)
      d.work();
  }
  now_ = target;
}

void ManualClock::stop() {
  stopped_ = true;
  // Oldest deadline first, as advance() would have run them.
  while (!due_.empty()) {
    Due d = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    if (!d.waiter) continue;
    *d.cancelled = true;
    d.waiter.resume();
  }
}

}  // namespace async
