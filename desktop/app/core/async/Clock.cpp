#include "app/core/async/Clock.h"

#include <QDateTime>
#include <QTimer>
#include <chrono>

#include <qcoro/qcorotimer.h>

namespace async {

namespace {
Clock* g_clock = nullptr;
}

Clock& Clock::instance() {
  static SystemClock system;
  return g_clock ? *g_clock : system;
}

void Clock::setInstance(Clock* clock) { g_clock = clock; }

qint64 SystemClock::nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QCoro::Task<void> SystemClock::sleep(qint64 ms) {
  if (ms > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

void SystemClock::later(qint64 ms, QObject* context, std::function<void()> work) {
  const int delay = int(std::max<qint64>(0, ms));
  if (context)
    QTimer::singleShot(delay, context, std::move(work));
  else
    QTimer::singleShot(delay, std::move(work));
}

struct ManualClock::Sleeper {
  ManualClock* clock;
  qint64 deadline;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { clock->due_.emplace(deadline, Due{h, false, {}, {}}); }
  void await_resume() const noexcept {}
};

QCoro::Task<void> ManualClock::sleep(qint64 ms) {
  if (onSleep) onSleep(ms);
  if (ms <= 0) co_return;
  if (autoAdvance) {
    now_ += ms;
    co_return;
  }
  co_await Sleeper{this, now_ + ms};
}

void ManualClock::later(qint64 ms, QObject* context, std::function<void()> work) {
  Due d;
  d.hasContext = context != nullptr;
  d.context = context;
  d.work = std::move(work);
  due_.emplace(now_ + std::max<qint64>(0, ms), std::move(d));
}

void ManualClock::advance(qint64 ms) {
  const qint64 target = now_ + std::max<qint64>(0, ms);
  while (!due_.empty() && due_.begin()->first <= target) {
    auto it = due_.begin();
    now_ = std::max(now_, it->first);
    Due d = std::move(it->second);
    due_.erase(it);
    if (d.waiter)
      d.waiter.resume();
    else if (!d.hasContext || d.context)
      d.work();
  }
  now_ = target;
}

}  // namespace async
