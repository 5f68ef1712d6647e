/*
 * Checks that the guard logs what a thread body throws, with a stack, and lets the thread carry
 * on. One test runs a table of bodies, each on its own thread under a log capture; the others
 * cover no exception in flight and the stack a Panic carries.
 */
#include "pkg/lifecycle/panic_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hostutils/tests/host_utils_test_support.h"

namespace {

// Kept out of line so the throw has its own frame in the recorded stack.
[[gnu::noinline]] void raisePanic() { throw utils::Panic("deep failure"); }

TEST(PanicHandler, FailureIsLoggedAndOnlyTheThreadEnds) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;  // "" = nothing logged
  };
  // The int case stops at "type" because the name after it is implementation-defined.
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("index out of range"); },
       "Panic Exception:index out of range"},
      {"own panic with its stack", [] { raisePanic(); }, "Panic Exception:deep failure"},
      {"text thrown", [] { throw "bad state"; }, "Panic Exception:bad state"},
      {"other type", [] { throw 42; }, "Panic Exception:exception of type"},
      {"normal end", [] {}, ""},
  };
  for (const auto& c : cases) {
    hutest::LogCapture cap;
    std::atomic<bool> after{false};
    std::thread t([&] {
      utils::RunGuarded(c.body);
      after = true;  // the thread body goes on past the guard and ends normally
    });
    // Joining first means the guard has finished logging before the capture is read.
    t.join();
    std::string log = cap.Text();
    cap.Restore();
    EXPECT_TRUE(after) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(hutest::Count(log, "Panic Exception:"), 0u) << c.name << "\n" << log;
      continue;
    }
    EXPECT_EQ(hutest::Count(log, c.want), 1u) << c.name << "\n" << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << c.name;
    // The stack follows as its own line: frames carry their addresses.
    EXPECT_NE(log.find("[0x", log.find(c.want)), std::string::npos) << c.name << "\n" << log;
  }
}

TEST(PanicHandler, OutsideAFailureDoesNothing) {
  hutest::LogCapture cap;
  utils::PanicHandler();
  EXPECT_EQ(hutest::Count(cap.Text(), "Panic Exception:"), 0u);
}

TEST(PanicHandler, PanicKeepsTheStackOfWhereItWasRaised) {
  try {
    raisePanic();
  } catch (const utils::Panic& p) {
    // This shows that a stack with addresses was recorded, not which frames it holds.
    EXPECT_NE(p.Stack().find("[0x"), std::string::npos);
    EXPECT_STREQ(p.what(), "deep failure");
  }
}

}  // namespace
