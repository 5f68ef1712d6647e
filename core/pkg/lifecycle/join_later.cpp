#include "pkg/lifecycle/join_later.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace utils {

namespace {

struct Joiner {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::thread> todo;
  JoinLaterCounts counts;
  std::thread loop;  // a member of a joiner that is never destroyed

  void Run() {
    pthread_setname_np(pthread_self(), "thread-joiner");
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !todo.empty(); });
      std::thread t = std::move(todo.front());
      todo.pop_front();
      lk.unlock();
      t.join();
      lk.lock();
      counts.joined++;
    }
  }
};

Joiner& TheJoiner() {
  // Never destroyed: a handed thread may still be ending when the statics go.
  static auto* j = new Joiner;
  return *j;
}

}  // namespace

void JoinLater(std::thread t) {
  if (!t.joinable()) return;
  auto& j = TheJoiner();
  std::lock_guard lk(j.mu);
  j.todo.push_back(std::move(t));
  j.counts.handed++;
  if (!j.loop.joinable()) {
    try {
      j.loop = std::thread([&j] { j.Run(); });
    } catch (const std::system_error&) {
      // No thread now: the handed ones wait, held, for the next hand-over.
    }
  }
  j.cv.notify_one();
}

JoinLaterCounts JoinedLater() {
  auto& j = TheJoiner();
  std::lock_guard lk(j.mu);
  return j.counts;
}

}  // namespace utils
