/*
 * Provides the link's time and timers twice: on the system clock with QTimer, and on a counter
 * that moves only through advance() and sleep(). In both, destroying the returned handle stops
 * further calls. The manual clock owns its entries and a handle holds only a weak pointer, so a
 * handle may outlive the clock.
 */
#include "app/global/manager/LinkClock.h"

#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace {

// The QTimer goes with deleteLater: a handle may be dropped from inside its own timeout.
class QtLinkTimer : public LinkTimer {
 public:
  QtLinkTimer(int ms, bool repeat, std::function<void()> fn) : timer_(new QTimer) {
    timer_->setSingleShot(!repeat);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fn));
    timer_->start(ms);
  }
  ~QtLinkTimer() override {
    timer_->stop();
    timer_->disconnect();
    timer_->deleteLater();
  }

 private:
  QTimer* timer_;
};

class SystemLinkClock : public LinkClock {
 public:
  qint64 nowMs() override { return QDateTime::currentMSecsSinceEpoch(); }
  std::unique_ptr<LinkTimer> start(int ms, bool repeat, std::function<void()> fn) override {
    return std::make_unique<QtLinkTimer>(ms, repeat, std::move(fn));
  }
};

}  // namespace

LinkClock& LinkClock::system() {
  static SystemLinkClock clock;
  return clock;
}

struct ManualLinkClock::Entry {
  qint64 due = 0;
  qint64 seq = 0;
  int period = 0;
  bool repeat = false;
  bool live = true;
  std::function<void()> fn;
};

namespace {
class ManualTimer : public LinkTimer {
 public:
  explicit ManualTimer(std::weak_ptr<ManualLinkClock::Entry> e) : e_(std::move(e)) {}
  ~ManualTimer() override {
    if (auto e = e_.lock()) e->live = false;
  }

 private:
  std::weak_ptr<ManualLinkClock::Entry> e_;
};
}  // namespace

ManualLinkClock::ManualLinkClock(qint64 startMs)
    : now_(startMs), timers_(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}

ManualLinkClock::~ManualLinkClock() = default;

std::unique_ptr<LinkTimer> ManualLinkClock::start(int ms, bool repeat, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->due = now_ + std::max(ms, 0);
  e->seq = seq_++;
  // At least 1 ms, because a repeating timer with period 0 would stay due and advance() would
  // never end.
  e->period = std::max(ms, 1);
  e->repeat = repeat;
  e->fn = std::move(fn);
  timers_->push_back(e);
  return std::make_unique<ManualTimer>(e);
}

int ManualLinkClock::pending() const {
  return int(std::count_if(timers_->begin(), timers_->end(), [](auto& e) { return e->live; }));
}

void ManualLinkClock::advance(qint64 ms) {
  const qint64 end = now_ + ms;
  for (;;) {
    // Callbacks may start or cancel timers, so the list is cleaned and searched anew on each pass,
    // with no iterator held across a call.
    std::erase_if(*timers_, [](auto& e) { return !e->live; });
    std::shared_ptr<Entry> next;
    for (auto& e : *timers_) {
      if (e->due <= end && (!next || e->due < next->due || (e->due == next->due && e->seq < next->seq)))
        next = e;
    }
    if (!next) break;
    now_ = std::max(now_, next->due);
    if (next->repeat) {
      // Counts from the due time: with a 5000 ms period, advance(12000) fires at 5000 and 10000
      // and leaves 15000 as the next.
      next->due += next->period;
    } else {
      next->live = false;
    }
    auto fn = next->fn;  // the timer may be cancelled from inside
    fn();
  }
  now_ = end;
}

void ManualLinkClock::sleep(qint64 ms) {
  now_ += ms;
  // Collected first, since a callback may add timers to the list; those wait for a later move.
  std::vector<std::shared_ptr<Entry>> due;
  for (auto& e : *timers_) {
    if (e->live && e->due <= now_) due.push_back(e);
  }
  std::sort(due.begin(), due.end(), [](auto& a, auto& b) { return a->seq < b->seq; });
  for (auto& e : due) {
    if (!e->live) continue;
    if (e->repeat) {
      // Counts from the wake-up: with a 5000 ms period, sleep(12000) fires once and the next is
      // due at 17000.
      e->due = now_ + e->period;
    } else {
      e->live = false;
    }
    auto fn = e->fn;
    fn();
  }
}
