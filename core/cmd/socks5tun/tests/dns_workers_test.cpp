// The DNS answering threads: a fixed number, a bounded queue, late answers
// for queries that waited too long, and an owner that may go from a job.
#include "cmd/socks5tun/dns_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;
using socks5tun::DNSWorkers;

namespace {

TEST(DNSWorkers, BoundedQueueAndLateAnswers) {
  std::promise<void> release, started;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0}, late{0};
  DNSWorkers w(1, 4, 50ms);  // last: its threads end before what they use
  ASSERT_TRUE(w.Post([&] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();  // the one thread is busy from here on
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Post([&] { ran++; }, [&] { late++; })) << i;
  EXPECT_FALSE(w.Post([&] { ran++; }, [&] { late++; }));  // the queue is full
  EXPECT_EQ(w.Threads(), 1u);
  std::this_thread::sleep_for(100ms);  // past the stale limit
  release.set_value();
  for (int i = 0; i < 2000 && late.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(late.load(), 4);
  EXPECT_EQ(ran.load(), 0);
}

TEST(DNSWorkers, ThreadsGrowToTheBoundOnly) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0};
  DNSWorkers w(3, 100);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(w.Post([&] {
      running++;
      gate.wait();
    }));
  for (int i = 0; i < 1000 && running.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(w.Threads(), 3u);
  release.set_value();
}

TEST(DNSWorkers, TimerRunsInOrderAndTheOwnerMayGoFromAJob) {
  auto w = std::make_shared<DNSWorkers>(2, 8);
  std::promise<std::string> order;
  auto seen = std::make_shared<std::string>();
  w->After(40ms, [seen] { *seen += "b"; });
  w->After(10ms, [seen] { *seen += "a"; });
  w->After(80ms, [seen, &order] { order.set_value(*seen + "c"); });
  auto f = order.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "abc");
  // The job holds the last reference: the workers go on one of their own
  // threads, which must neither join itself nor touch what is gone.
  std::promise<void> done;
  auto fut = done.get_future();
  ASSERT_TRUE(w->Post([w2 = w, &done] { done.set_value(); }));
  w.reset();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
}

}  // namespace
