// The count of running threads: Wait returns once every one has ended, and
// a thread that ends up with the last reference to its owner still counts
// down on a live count.
#include "pkg/lifecycle/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Holds the count its threads are in; the test drops it while they run.
struct Owner {
  std::shared_ptr<utils::WaitGroup> wg = std::make_shared<utils::WaitGroup>();
  std::atomic<int>* gone;
  explicit Owner(std::atomic<int>* g) : gone(g) {}
  ~Owner() { ++*gone; }
};

TEST(WaitGroupTest, WaitsForEveryThreadAndOutlivesTheOwnerItsThreadsHold) {
  utils::WaitGroup wg;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) wg.Go([&] { ++ran; });
  wg.Go([] { throw 1; });  // guarded: counted down all the same
  wg.Wait();
  EXPECT_EQ(ran.load(), 8);

  // The owner goes on the last of its threads; the count it held lives
  // on until that thread's Done (ASan sees a count freed under it).
  std::atomic<int> gone{0};
  std::mutex mu;
  std::unique_lock hold(mu);
  auto owner = std::make_shared<Owner>(&gone);
  std::weak_ptr<utils::WaitGroup> count = owner->wg;
  for (int i = 0; i < 4; ++i) utils::WaitGroup::Go(owner->wg, [owner, &mu] { std::lock_guard l(mu); });
  owner.reset();  // the threads now hold the last references
  EXPECT_EQ(gone.load(), 0);
  hold.unlock();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!count.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(count.expired());
  EXPECT_EQ(gone.load(), 1);
}

}  // namespace
