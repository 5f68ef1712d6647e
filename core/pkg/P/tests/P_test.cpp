/*
 * Checks the printed line as a whole, from captured standard output, and the fallback for an
 * unknown source position.
 */
#include "pkg/P/P.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(P, LineShapes) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[] { P::Info("addr %s changed %d", std::string("10.0.0.2"), 3); }, "addr 10.0.0.2 changed 3"},
      {[] { P::Info("100% plain"); }, "100% plain"},
      {[] { P::Info(42); }, "42"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    c.call();
    std::string out = testing::internal::GetCapturedStdout();
    std::regex re(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[^\]]*P_test\.cpp:\d+\] (.*)\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, re)) << out;
    EXPECT_EQ(m[1], c.message);
  }
  // Skips the time stamp: two brackets, 23 characters of time and one space make 26.
  EXPECT_EQ(P::Line(std::source_location(), "m").substr(26), "[unknown:0] m\n");
}

}  // namespace
