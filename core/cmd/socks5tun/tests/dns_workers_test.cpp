// The DNS answering threads: a fixed number, a bounded queue, late answers
// for queries that waited too long, and an owner that may go from a job
// or a timer, whose thread is joined all the same.
#include "cmd/socks5tun/dns_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "cmd/socks5tun/tests/manual_clock.h"
#include "pkg/lifecycle/join_later.h"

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

// On a clock of the test's: the order is that of the delays, however long
// the calls to After take, and nothing runs before its time.
TEST(DNSWorkers, TimerRunsInOrder) {
  auto clock = std::make_shared<s5test::ManualClock>();
  DNSWorkers w(2, 8, DNSWorkers::kStale, s5test::ClockOf(clock));
  std::promise<std::string> order;
  auto seen = std::make_shared<std::string>();
  w.After(40ms, [seen] { *seen += "b"; });
  w.After(10ms, [seen] { *seen += "a"; });
  w.After(80ms, [seen, &order] { order.set_value(*seen + "c"); });
  auto f = order.get_future();
  auto at = clock->Advance(39ms);
  // Two turns of the timer at 39 ms; what it ran before them is seen here
  // through the clock's lock.
  ASSERT_TRUE(clock->AwaitReads(at, 2));
  EXPECT_EQ(*seen, "a");
  clock->Advance(41ms);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "abc");
}

// A job or a timer holds the last reference: the workers go on one of
// their own threads, which must neither join itself nor touch what is gone,
// and is still joined once it has returned (by the process's joiner).
TEST(DNSWorkers, TheOwnerMayGoFromItsOwnThreadWhichIsJoinedAfterwards) {
  for (bool fromTimer : {false, true}) {
    SCOPED_TRACE(fromTimer ? "timer" : "job");
    auto before = utils::JoinedLater();
    auto w = std::make_shared<DNSWorkers>(2, 8);
    std::promise<void> go, done;
    std::shared_future<void> gate = go.get_future().share();
    auto fut = done.get_future();
    auto last = [w2 = w, gate, &done] {
      gate.wait();  // until the test has let go of its reference
      done.set_value();
    };
    if (fromTimer)
      w->After(1ms, std::move(last));
    else
      ASSERT_TRUE(w->Post(std::move(last)));
    w.reset();
    go.set_value();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto until = std::chrono::steady_clock::now() + 10s;
    auto now = utils::JoinedLater();
    while ((now.handed == before.handed || now.joined < now.handed) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      now = utils::JoinedLater();
    }
    EXPECT_EQ(now.handed, before.handed + 1);  // the thread that ended its pool, and no other
    EXPECT_EQ(now.joined, now.handed);
  }
}

}  // namespace
