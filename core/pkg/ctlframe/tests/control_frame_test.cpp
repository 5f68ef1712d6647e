#include "pkg/ctlframe/control_frame.h"

#include <gtest/gtest.h>

namespace {

const char kPass[] = "730648192qwtvnpzrxmly";

TEST(ControlFrame, RoundTripAndBrokenFrames) {
  std::string json = R"({"event":"ping","data":1765700000000})";
  std::string frame = utils::Ase256EncodeWith(json, kPass);
  EXPECT_EQ(utils::Ase256DecodeWith(frame, kPass), json);
  // The same key and IV every time: the same text gives the same frame.
  EXPECT_EQ(utils::Ase256EncodeWith(json, kPass), frame);
  struct Case {
    std::string frame;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"!!!!" + frame, std::string()},                    // bad first character: nothing
      {frame + "!", json},                                // trailing junk after whole groups
      {frame.substr(0, frame.size() - 1), std::nullopt},  // incomplete group drops a block part
      {"QUJD", std::nullopt},                             // 3 bytes: not whole blocks
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Ase256DecodeWith(c.frame, kPass), c.want) << c.frame;
  EXPECT_NE(utils::Ase256DecodeWith(frame, "another phrase"), json);
}

}  // namespace
