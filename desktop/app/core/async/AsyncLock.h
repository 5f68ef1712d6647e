// A lock for coroutines on one thread: lock() is awaited, unlock() hands the
// lock to the oldest waiter, so holders run one after another in order.
#pragma once

#include <coroutine>
#include <deque>

namespace async {

class AsyncLock {
 public:
  struct Awaiter {
    AsyncLock* lock;
    bool await_ready() noexcept {
      if (lock->busy_) return false;
      lock->busy_ = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) { lock->waiters_.push_back(h); }
    void await_resume() const noexcept {}
  };

  Awaiter lock() { return Awaiter{this}; }
  void unlock() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    std::coroutine_handle<> next = waiters_.front();
    waiters_.pop_front();
    next.resume();  // still busy: the lock passes to it
  }
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
  std::deque<std::coroutine_handle<>> waiters_;
};

// Coroutines waiting for something to end; all resumed by wake().
class WaitList {
 public:
  struct Awaiter {
    WaitList* list;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { list->waiters_.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }
  void wake() {
    std::deque<std::coroutine_handle<>> ready;
    ready.swap(waiters_);
    for (auto h : ready) h.resume();
  }

 private:
  std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace async
