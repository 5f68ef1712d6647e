// Seed colours and the stored-colour test of custom nodes.
#include <gtest/gtest.h>

#include "app/utils/nodes/NodeColors.h"

using namespace nodes;

namespace {

// The expected hash, index and colour of a seed are fixed numbers, so a change to the hash or to
// the palette order shows up here. The numbers agree with each other: 102006619 divided by 12
// leaves 7, the index expected for "abc".
TEST(NodeColors, SeedHashAndIndex) {
  EXPECT_EQ(seedHash("abc"), 102006619u);
  EXPECT_EQ(seedIndex("abc"), 7);
  EXPECT_EQ(colorText(customNodeColorFromSeed("abc")), "#7a4a3b");
  EXPECT_EQ(seedHash(""), 0u);
  EXPECT_EQ(colorText(customNodeColorFromSeed("")), "#3e2723");
  EXPECT_EQ(customNodeRgbFromSeed("abc"), (Json{{"c1", 0x7A}, {"c2", 0x4A}, {"c3", 0x3B}}));
}

TEST(NodeColors, StoredColourAcceptedOrRefused) {
  struct Case {
    Json record;
    bool stored;    // _storedRgbColor gives a colour
    bool friendly;  // and it passes the HSV test
  };
  const Case cases[] = {
      {{{"c1", 0}, {"c2", 128}, {"c3", 255}}, true, false},    // hue 210: blue
      {{{"c1", 250}, {"c2", 250}, {"c3", 250}}, true, false},  // value above 0.82
      {{{"c1", 158}, {"c2", 80}, {"c3", 80}}, true, true},
      {{{"c1", 230}, {"c2", 20}, {"c3", 20}}, true, false},    // saturated and bright
      {{{"c1", 40}, {"c2", 120}, {"c3", 40}}, true, false},    // green
      {{{"c1", "12"}, {"c2", 80}, {"c3", 80}}, false, false},  // text
      {{{"c1", 300}, {"c2", 80}, {"c3", 80}}, false, false},
      {{{"c1", 12.5}, {"c2", 80}, {"c3", 80}}, false, false},
      {{{"c1", 12}, {"c2", 80}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    // A refused record gives no colour, so its friendly flag is not compared. The grey 250 record
    // is stored, yet its value of 250/255, about 0.98, fails the HSV test.
    const auto color = _storedRgbColor(c.record);
    ASSERT_EQ(color.has_value(), c.stored);
    if (color) {
      EXPECT_EQ(_isFriendlyCustomNodeColor(*color), c.friendly);
    }
  }
  // Seeds "0", "1", "2" and so on are tried until one lands on index i. The inner loop ends only
  // on a hit, so each index from 0 to 11 must be reachable.
  for (int i = 0; i < 12; ++i) {
    // Every palette colour passes.
    for (int s = 0;; ++s)
      if (seedIndex(QString::number(s)) == i) {
        EXPECT_TRUE(_isFriendlyCustomNodeColor(customNodeColorFromSeed(QString::number(s)))) << i;
        break;
      }
  }
}

}  // namespace
