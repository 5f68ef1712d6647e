// The redeem models' coercions and defaults.
#include <gtest/gtest.h>

#include "app/modules/redeem/models/RedeemModels.h"

using namespace redeem;

namespace {

// Each row feeds one JSON value to all four readers, so a coercion rule can be compared across
// types. Text counts as an integer only if all of it parses as one: "3" gives 3, but "2.9" gives
// 0, while the number 2.9 is cut to 2. A boolean never turns into a number, and only JSON true
// sets a flag; 1 and "true" do not.
TEST(RedeemModels, CoercionTable) {
  struct Case {
    Json v;
    qint64 asInt;
    double asReal;
    bool asFlag;
    const char* asText;
  };
  const Case cases[] = {
      {Json("3"), 3, 3.0, false, "3"},
      {Json(2.9), 2, 2.9, false, "2.9"},
      {Json("2.9"), 0, 2.9, false, "2.9"},
      {Json(true), 0, 0.0, true, "true"},
      {Json(1), 1, 1.0, false, "1"},
      {Json("true"), 0, 0.0, false, "true"},
      {Json("12.5"), 0, 12.5, false, "12.5"},
      {Json(nullptr), 0, 0.0, false, "(default)"},
      {Json(int64_t(1) << 40), int64_t(1) << 40, double(int64_t(1) << 40), false, "1099511627776"},
      {Json::array({1}), 0, 0.0, false, "[1]"},
  };
  for (const Case& c : cases) {
    // A list holding one pair whose first element is a string builds the object {"k": value}, not
    // an array.
    const Json m = {{"k", c.v}};
    EXPECT_EQ(_int(m, "k"), c.asInt) << c.v.dump();
    EXPECT_DOUBLE_EQ(_real(m, "k"), c.asReal) << c.v.dump();
    EXPECT_EQ(_flag(m, "k"), c.asFlag) << c.v.dump();
    // Null gives the caller's default, not the word "null", whereas an array is returned as its
    // JSON text.
    EXPECT_EQ(_text(m, "k", "(default)"), QString::fromUtf8(c.asText)) << c.v.dump();
  }
  EXPECT_EQ(_int(Json::object(), "k"), 0);
  EXPECT_EQ(_text(Json::object(), "k", "x"), "x") << "absent gives the default";
  // Anything but an object is read as an empty object, so nested lookups need no type check of
  // their own.
  EXPECT_TRUE(_map(Json::array()).empty());
  EXPECT_TRUE(_map(Json(5)).is_object());
}

TEST(RedeemModels, DefaultsWhereMembersAreMissingOrMistyped) {
  const RedeemPreview p = RedeemPreview::fromJson(Json::object());
  EXPECT_EQ(p.type, "card");
  EXPECT_EQ(p.reward.days + p.reward.hours + p.reward.minutes, 0);
  EXPECT_EQ(p.reward.money, 0.0);
  EXPECT_EQ(p.reward.groupName, "");
  EXPECT_EQ(RedeemHistoryItem::fromJson(Json::object()).type, "") << "history: the empty type";
  EXPECT_EQ(OwnedRedeemCode::fromJson(Json::object()).type, "card");
  EXPECT_EQ(OwnedRedeemCode::fromJson(Json::object()).status, "available");

  // Every member here has an unexpected type, and parsing must still finish: the array given for
  // owner_reward leaves a zero reward with sharing off.
  const OwnedRedeemCode c = OwnedRedeemCode::fromJson({{"used_count", "3"},
                                                       {"max_uses", 2.9},
                                                       {"can_redeem", 1},
                                                       {"can_share", "true"},
                                                       {"owner_reward", Json::array()},
                                                       {"reward", {{"money", "12.5"}, {"group_name", 7}}},
                                                       {"id", "5001"}});
  EXPECT_EQ(c.usedCount, 3);
  EXPECT_EQ(c.maxUses, 2);
  EXPECT_FALSE(c.canRedeem);
  EXPECT_FALSE(c.canShare);
  EXPECT_EQ(c.ownerReward.days, 0);
  EXPECT_FALSE(c.ownerReward.shareRewardEnabled);
  EXPECT_DOUBLE_EQ(c.reward.money, 12.5);
  EXPECT_EQ(c.reward.groupName, "7");
  EXPECT_EQ(c.id, 5001);
  EXPECT_EQ(OwnedRedeemCode::fromJson({{"owner_reward", 5}}).ownerReward.days, 0);

  struct Mode {
    Json m;
    const char* mode;
  };
  // A present use_mode wins even when it is empty; null counts as absent. Only then does
  // share_only decide, and it must be JSON true, so 1 gives "universal".
  const Mode modes[] = {
      {{{"share_only", true}}, "share_only"},
      {Json::object(), "universal"},
      {{{"share_only", 1}}, "universal"},
      {{{"use_mode", ""}, {"share_only", true}}, ""},
      {{{"use_mode", nullptr}, {"share_only", true}}, "share_only"},
      {{{"use_mode", "designated"}}, "designated"},
  };
  for (const Mode& m : modes) EXPECT_EQ(OwnedRedeemCode::fromJson(m.m).useMode, m.mode) << m.m.dump();

  EXPECT_TRUE(OwnedCodeUsePage::fromJson({{"list", Json::object()}}).items.empty());
  // Entries that are not objects are dropped: of the three given, 3 and "x" go and one item stays.
  const OwnedCodeUsePage page =
      OwnedCodeUsePage::fromJson({{"list", Json::array({Json{{"sequence", 2}, {"is_self", true}}, 3, "x"})},
                                  {"has_more", 1},
                                  {"page", "2"}});
  // Must stop the test on failure, since items[0] is read next.
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].sequence, 2);
  EXPECT_TRUE(page.items[0].isSelf);
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.page, 2);
  const OwnerRewardResult r = OwnerRewardResult::fromJson(
      {{"seconds", "86400"}, {"share_reward_eligible", true}, {"related_activation", "true"}});
  EXPECT_EQ(r.seconds, 86400);
  EXPECT_TRUE(r.shareRewardEligible);
  EXPECT_FALSE(r.relatedActivation);
}

}  // namespace
