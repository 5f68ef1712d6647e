/*
 * Checks that Join puts a blank between neighbours only when neither is a text: 1 and 2 give "1
 * 2", but "count" and 5 give "count5".
 */
#include <gtest/gtest.h>

#include "pkg/elog/elog.h"

namespace {

TEST(ElogOperands, BlankOnlyBetweenNonTexts) {
  struct Case {
    std::string got, want;
  };
  errs::Error err("boom");
  const Case cases[] = {
      {elog::detail::Join("decode json fail,", err), "decode json fail,boom"},
      {elog::detail::Join("count", 5), "count5"},
      {elog::detail::Join(1, 2, "x", 3), "1 2x3"},
      {elog::detail::Join(true, 2.5), "true 2.5"},
      {elog::detail::Join(std::string("a"), std::string_view("b")), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
