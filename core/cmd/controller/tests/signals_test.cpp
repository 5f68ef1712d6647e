/*
 * Runs WatchSignals on a thread of its own against scripted callbacks and checks the exit codes it
 * reports. Actions supplies three callbacks over one World: one hands out the next scripted
 * signal, one marks shutdown as started and blocks until it is released, one records an exit code.
 * Test body and callbacks meet only through World's mutex and condition variable, so a World must
 * outlive every callback that refers to it.
 */
#include "cmd/controller/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct World {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> signals;
  bool shutdown_started = false;
  bool release_shutdown = false;
  std::vector<int> exits;
};

controller::SignalActions Actions(World& w) {
  return {[&w] {
            std::unique_lock lk(w.mu);
            if (!w.cv.wait_for(lk, 20s, [&] { return !w.signals.empty(); })) return -1;
            int s = w.signals.front();
            w.signals.pop_front();
            return s;
          },
          [&w] {
            std::unique_lock lk(w.mu);
            w.shutdown_started = true;
            w.cv.notify_all();
            // The result is ignored: after 20 s shutdown returns even if never released, so a
            // failed test does not hang here.
            w.cv.wait_for(lk, 20s, [&] { return w.release_shutdown; });
          },
          [&w](int code) {
            std::lock_guard lk(w.mu);
            w.exits.push_back(code);
            w.cv.notify_all();
          }};
}

TEST(SignalWatcher, HangupIgnoredSecondSignalCutsShutdownShort) {
  struct Case {
    std::vector<int> signals;
    int first_exit;
  };
  const Case cases[] = {
      {{SIGHUP, SIGINT, SIGTERM}, 1},  // teardown hangs: the second signal wins
      {{SIGQUIT, SIGHUP}, 1},          // a hang-up counts as the second one
  };
  for (const auto& c : cases) {
    World w;
    w.signals.assign(c.signals.begin(), c.signals.end());
    std::thread t([&] { controller::WatchSignals(Actions(w)); });
    {
      std::unique_lock lk(w.mu);
      // In the first case SIGHUP is passed over, SIGINT starts the shutdown that blocks, and
      // SIGTERM must then give exit 1 while it is still blocked.
      ASSERT_TRUE(w.cv.wait_for(lk, 20s, [&] { return !w.exits.empty() && w.shutdown_started; }));
      EXPECT_EQ(w.exits.front(), c.first_exit);
      w.release_shutdown = true;
      w.cv.notify_all();
    }
    t.join();
    std::unique_lock lk(w.mu);
    // The released shutdown adds the second exit code, which may come after WatchSignals has
    // returned; w dies with this iteration, so wait for it.
    ASSERT_TRUE(w.cv.wait_for(lk, 20s, [&] { return w.exits.size() == 2; }));
  }
}

TEST(SignalWatcher, FirstSignalShutsDownAndExitsZero) {
  World w;
  w.signals = {SIGTERM};
  w.release_shutdown = true;
  std::thread t([&] { controller::WatchSignals(Actions(w)); });
  {
    std::unique_lock lk(w.mu);
    ASSERT_TRUE(w.cv.wait_for(lk, 20s, [&] { return !w.exits.empty(); }));
    EXPECT_EQ(w.exits, std::vector<int>{0});
    w.signals.push_back(-1);  // end the watcher
    w.cv.notify_all();
  }
  t.join();
  EXPECT_STREQ(controller::SignalName(SIGTERM), "terminated");
}

}  // namespace
