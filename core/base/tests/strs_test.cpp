// Trimming with both blank sets the core's readers use, and ASCII case.
#include "base/strs.h"

#include <gtest/gtest.h>

namespace {

TEST(StrsTest, TrimAndCase) {
  struct Case {
    std::string_view in;
    std::string_view set;
    const char* want;
  };
  const Case cases[] = {
      {"  a b \t\r\n", strs::kSpace, "a b"},
      {"\v\fx\f\v", strs::kSpace, "x"},
      {"\v x \f", strs::kSpaceTabCrLf, "\v x \f"},  // settings and command output keep \v, \f
      {" \r\n", strs::kSpace, ""},
      {"", strs::kSpace, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(strs::Trim(cases[i].in, cases[i].set), cases[i].want) << i;
  EXPECT_EQ(strs::Trim(std::string_view("\0a\0", 3)).size(), 3u);  // NUL is no blank
  EXPECT_EQ(strs::TrimView("  x  ").data()[0], 'x');
  EXPECT_EQ(strs::Lower("MiXeD-123_\xC4"), "mixed-123_\xC4");  // bytes past ASCII stay
  EXPECT_EQ(strs::Upper("tap0901{abc}"), "TAP0901{ABC}");
}

}  // namespace
