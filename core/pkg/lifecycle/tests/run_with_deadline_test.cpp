// A step run with a limit: its result, a throw turned into an error, and a
// step past the limit left running under its owner.
#include "pkg/lifecycle/run_with_deadline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(RunWithDeadlineTest, ResultThrowAndLimit) {
  utils::WaitGroup owner;
  auto ok = utils::RunWithDeadline<errs::Result<int>>([] { return errs::Result<int>(7); }, 5s, owner);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, 7);

  auto failed = utils::RunWithDeadline<errs::Error>([] { return errs::Error("close fail"); }, 5s, owner);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Text(), "close fail");

  // A throw is the step's error; the process goes on.
  auto threw = utils::RunWithDeadline<errs::Error>(
      []() -> errs::Error { throw std::runtime_error("driver gone"); }, 5s, owner);
  ASSERT_TRUE(threw.has_value());
  EXPECT_EQ(threw->Text(), "panic: driver gone");
  auto odd = utils::RunWithDeadline<errs::Result<int>>([]() -> errs::Result<int> { throw 3; }, 5s, owner);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->error().Text(), "panic");

  // Past the limit the caller goes on; the step is still the owner's.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, ended = false;
  auto stuck = utils::RunWithDeadline<errs::Error>(
      [&] {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
        ended = true;
        return errs::Error();
      },
      10ms, owner);
  EXPECT_FALSE(stuck.has_value());
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(ended);
    release = true;
  }
  cv.notify_all();
  owner.Wait();
  std::lock_guard l(mu);
  EXPECT_TRUE(ended);
}

}  // namespace
