/*
 * Checks the program name against this test's own binary and the date against the clock.
 */
#include "pkg/hostutils/host_utils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace {

TEST(HostUtils, AppNameIsTheProgramFileName) { EXPECT_EQ(utils::GetAppName(), "host_utils_test"); }

TEST(HostUtils, DateIsTodayLocal) {
  auto today = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  // The date is taken on both sides of the call, so a run across midnight still passes.
  std::string before = today();
  std::string got = utils::GetTimeNowDate();
  std::string after = today();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << got;
  EXPECT_TRUE(got == before || got == after) << got;
}

}  // namespace
