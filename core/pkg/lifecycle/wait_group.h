// A count of running threads that an owner can wait on, as Go's
// sync.WaitGroup. The one place the core detaches a thread: every other
// thread is a joined member or counted here (or, for the user-space stack's
// small-stack threads, by netstack::SpawnSmall's own count, the same way),
// except the threads that end the process (GoUntilExit below). Objects that
// start detached threads reaching `this` keep one and wait on it before they
// go, so no thread outlives what it uses:
//
//   threads_.Go([this] { loop(); });   // counted, guarded, detached
//   ...
//   ~Owner() { stop(); threads_.Wait(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/lifecycle/panic_handler.h"

namespace utils {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  // Returns once every Add has had its Done.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= 0; });
  }
  // As Wait, for at most limit; false when threads still run then.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ <= 0; });
  }
  // Runs f under the failure guard on a detached thread counted here. What f
  // holds is released before the count drops. An object that holds itself
  // in f (shared_from_this) must not keep this WaitGroup as a member.
  // Throws std::system_error when no thread can be started (nothing counted).
  template <class F>
  void Go(F&& f) {
    Add();
    try {
      std::thread([this, f = std::forward<F>(f)]() mutable {
        {
          auto body = std::move(f);
          RunGuarded(body);
        }
        Done();
      }).detach();
    } catch (...) {
      Done();
      throw;
    }
  }

  // As Go, for a thread that may end up with the last reference to the
  // object holding wg: the thread keeps wg itself until its Done.
  template <class F>
  static void Go(std::shared_ptr<WaitGroup> wg, F&& f) {
    wg->Add();
    try {
      std::thread([wg, f = std::forward<F>(f)]() mutable {
        {
          auto body = std::move(f);
          RunGuarded(body);
        }
        wg->Done();
      }).detach();
    } catch (...) {
      wg->Done();
      throw;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs f on a thread that ends the process or lives as long as it does (the
// exit paths, the signal watcher): nothing outlives it to join it. f runs
// as given, unguarded, so a throw still ends the process as a thread's would.
// Throws std::system_error when no thread can be started.
template <class F>
void GoUntilExit(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

}  // namespace utils
