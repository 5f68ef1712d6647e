#include "pkg/lifecycle/self_exit.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/elog/elog.h"
#include "pkg/lifecycle/panic_handler.h"
#include "pkg/lifecycle/wait_group.h"

namespace utils {
namespace {

std::atomic<bool> g_scheduled{false};

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

bool SelfExitScheduled() { return g_scheduled.load(); }

void ScheduleSelfExitWithCleanup(std::chrono::milliseconds delay, std::function<void()> cleanup) {
  bool expected = false;
  if (!g_scheduled.compare_exchange_strong(expected, true)) return;
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  GoUntilExit([delay, cleanup = std::move(cleanup)]() mutable {
    RunGuarded([&] {
      std::this_thread::sleep_for(delay);
      if (cleanup) {
        // Shared with the cleanup thread, which may outlive this wait.
        auto d = std::make_shared<Done>();
        GoUntilExit([d, cleanup = std::move(cleanup)] {
          RunGuarded(cleanup);
          std::lock_guard lk(d->mu);
          d->done = true;
          d->cv.notify_all();
        });
        std::unique_lock lk(d->mu);
        if (!d->cv.wait_for(lk, std::chrono::seconds(8), [&] { return d->done; })) {
          lk.unlock();
          elog::Warn("self exit cleanup timeout");
        }
      }
    });
    // The last lines (the WARN above among them) must reach the file.
    elog::Flush();
    // No static destructors while other threads (maybe the cleanup) still run.
    _exit(0);
  });
}

}  // namespace utils
