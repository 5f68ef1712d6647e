/*
 * Runs queued jobs on a growing set of worker threads, and delayed functions on one timer thread
 * started by the first After. Post and After put work into the shared State under its mutex; Work
 * and Time take it out and run it with the mutex released, so a running job may itself post or set
 * a timer. Each thread holds its own reference to State, which therefore outlives the DNSWorkers
 * object if a thread ends later.
 */
#include "cmd/socks5tun/dns_workers.h"

#include <pthread.h>

#include <algorithm>

#include "pkg/lifecycle/join_later.h"
#include "pkg/lifecycle/panic_handler.h"

namespace socks5tun {

using SteadyClock = std::chrono::steady_clock;

// Shared with the threads, so that one left to end on its own still finds it.
struct DNSWorkers::State {
  std::mutex mu;
  std::condition_variable cv, timerCv;
  bool stop = false;
  size_t maxThreads, maxQueue;
  std::chrono::milliseconds stale;
  Clock clock;  // empty: the steady clock
  // Counts the workers inside the wait in Work; Post compares it with the queue length under mu.
  size_t idle = 0;
  struct Job {
    std::function<void()> run, late;
    SteadyClock::time_point posted;
  };
  std::deque<Job> jobs;
  // Ordered by due time, so begin() is the next to fire; equal times keep the order they were
  // added in.
  std::multimap<SteadyClock::time_point, std::function<void()>> timers;
  std::vector<std::thread> threads;
  std::thread timer;
  SteadyClock::time_point Now() const { return clock ? clock() : SteadyClock::now(); }
};

DNSWorkers::DNSWorkers(size_t threads, size_t queue, std::chrono::milliseconds stale, Clock clock)
    : s_(std::make_shared<State>()) {
  s_->maxThreads = threads ? threads : 1;
  s_->maxQueue = queue;
  s_->stale = stale;
  s_->clock = std::move(clock);
}

DNSWorkers::~DNSWorkers() {
  // Threads are moved out and joined after the lock is released, because a waiting worker must
  // take mu again before it can see stop and return.
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(s_->mu);
    s_->stop = true;
    s_->jobs.clear();
    s_->timers.clear();
    ts = std::move(s_->threads);
    if (s_->timer.joinable()) ts.push_back(std::move(s_->timer));
  }
  s_->cv.notify_all();
  s_->timerCv.notify_all();
  for (auto& t : ts) {
    if (t.get_id() == std::this_thread::get_id())
      utils::JoinLater(std::move(t));  // it holds the state and ends once this job returns
    else
      t.join();
  }
}

bool DNSWorkers::Post(std::function<void()> job, std::function<void()> late) {
  std::unique_lock lk(s_->mu);
  if (s_->stop || s_->jobs.size() >= s_->maxQueue) return false;
  s_->jobs.push_back({std::move(job), std::move(late), s_->Now()});
  // A new thread starts only when waiting jobs outnumber idle workers: with two idle and a third
  // job queued, 2 < 3 starts one.
  if (s_->idle < s_->jobs.size() && s_->threads.size() < s_->maxThreads) {
    try {
      s_->threads.emplace_back([s = s_] { Work(s); });
    } catch (const std::system_error&) {
      // No thread to be had now: the ones running take the job.
      if (s_->threads.empty()) {
        // The lock has been held since the push, so the last entry is still this job.
        s_->jobs.pop_back();
        return false;
      }
    }
  }
  lk.unlock();
  s_->cv.notify_one();
  return true;
}

void DNSWorkers::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lk(s_->mu);
  if (s_->stop) return;
  s_->timers.emplace(s_->Now() + delay, std::move(fn));
  if (!s_->timer.joinable()) s_->timer = std::thread([s = s_] { Time(s); });
  // Wakes the timer even while it sleeps towards a later time, so a new earliest entry is not
  // missed.
  s_->timerCv.notify_all();
}

size_t DNSWorkers::Threads() {
  std::lock_guard lk(s_->mu);
  return s_->threads.size() + (s_->timer.joinable() ? 1 : 0);
}

void DNSWorkers::Work(const std::shared_ptr<State>& s) {
  pthread_setname_np(pthread_self(), "dns-worker");
  std::unique_lock lk(s->mu);
  for (;;) {
    ++s->idle;
    s->cv.wait(lk, [&] { return s->stop || !s->jobs.empty(); });
    --s->idle;
    // Checked before the queue is read, since the destructor empties it when it sets stop.
    if (s->stop) return;
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lk.unlock();
    // Measured when the job is taken, not when it ends; a wait of exactly the limit still runs.
    bool late = s->Now() - job.posted > s->stale;
    utils::RunGuarded([&] {
      if (!late)
        job.run();
      else if (job.late)
        job.late();
    });
    job = {};  // its references go before the lock is taken again
    lk.lock();
  }
}

void DNSWorkers::Time(const std::shared_ptr<State>& s) {
  pthread_setname_np(pthread_self(), "dns-timer");
  std::unique_lock lk(s->mu);
  while (!s->stop) {
    if (s->timers.empty()) {
      s->timerCv.wait(lk);
      continue;
    }
    auto at = s->timers.begin()->first;
    if (auto now = s->Now(); now < at) {
      if (s->clock)
        s->timerCv.wait_for(lk, std::min<SteadyClock::duration>(at - now, kInjectedClockTick));
      else
        s->timerCv.wait_until(lk, at);
      // Loops back rather than firing, as the wait may have ended early or an earlier timer may
      // have come in.
      continue;
    }
    auto fn = std::move(s->timers.begin()->second);
    s->timers.erase(s->timers.begin());
    lk.unlock();
    utils::RunGuarded([&] { fn(); });
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace socks5tun
