// What the status panel and rail show: remaining time, expiry text, member
// header cases, badge texts, the private-node switch, and the recolouring of
// the connecting animation.
#include <QFile>

#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/modules/home/StatusTexts.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

// Needs only the app and user controllers, with no window. The functions under test take the
// current time as a parameter or through nowSec, so the results don't depend on the real clock.
class Texts : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
  }
  void TearDown() override {
    ServiceLocator::instance().reset();
    Fixture::TearDown();
  }
};

TEST_F(Texts, RemainingTimeAndExpiry) {
  const qint64 now = 1'700'000'000;
  struct Case {
    qint64 left;
    const char* number;
    const char* unit;
  };
  // Values are cut down, not rounded: 3 h 59 s gives 3 hours and 59 min 59 s gives 59 minutes.
  // Anything under a minute, even a time already past, gives 1 minute; exactly 86400 s is the
  // first full day, and 5000 days are capped at 999.
  const Case cases[] = {
      {3 * 3600 + 59, "3", "h"},   {20, "1", "min"},     {-500, "1", "min"},
      {59 * 60 + 59, "59", "min"}, {86400, "1", "days"}, {5000LL * 86400, "999", "days"},
  };
  for (const Case& c : cases) {
    const home::Remaining r = home::_remaining(now + c.left, now);
    EXPECT_EQ(r.number, c.number) << c.left;
    EXPECT_EQ(r.unit, c.unit) << c.left;
  }
  // The expiry text is in local time, so the zone is fixed first. 1,704,074,700 is 7500 seconds
  // after midnight UTC on 1 January 2024, hence 02:05.
  qputenv("TZ", "UTC");
  EXPECT_EQ(home::_expiryText(1'704'074'700), "Valid until: 2024-01-01 02:05");
  // Zero and negative counts give no badge; 99 is the last number spelled out.
  for (auto [n, badge] : {std::pair{0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {-3, ""}})
    EXPECT_EQ(home::badgeText(n), badge) << n;
}

TEST_F(Texts, MemberHeaderTakesTheFirstMatchingCase) {
  UserController& u = *UserController::to();
  const qint64 now = 1'700'000'000;
  u.nowSec = [now] { return now; };
  struct Case {
    Json user;
    const char* kase;
    const char* value;
    const char* unit;
  };
  // The second user is signed in but past the expiry date. The third has its expiry as a string,
  // and a timeLeft of 1 that must not win over the 3 hours worked out from that date. The fourth
  // would also pass as a member, so it shows that the metered case comes first.
  const Case cases[] = {
      {Json::object(), "open", "", ""},
      {{{"username", "ann"}, {"expdate", now - 100}, {"grade", ""}}, "expired", "", ""},
      {{{"username", "ann"}, {"expdate", std::to_string(now + 3 * 3600)}, {"grade", 2}, {"timeLeft", 1}},
       "member",
       "3",
       "h"},
      {{{"username", "ann"},
        {"grade", 2},
        {"expdate", now + 86400 * 40},
        {"timeLeft", 40},
        {"is_metered", true},
        {"traffic_quota", {{"enabled", true}, {"total_gb", 100}, {"remaining_gb", 42.5}, {"used_gb", 57.5}}}},
       "metered",
       "",
       ""},
  };
  for (const Case& c : cases) {
    // Signing out first keeps fields of the previous user from leaking in, and leaves the empty
    // case signed out.
    run(u.clearLogin());
    if (!c.user.empty()) run(u.setUser(c.user));
    const QVariantMap h = home::memberHeader(now);
    EXPECT_EQ(h.value("case").toString(), c.kase) << c.user.dump();
    // Only the member case is held to a value and unit; the empty strings in the other rows are
    // not compared.
    if (QString(c.kase) == "member") {
      EXPECT_EQ(h.value("value").toString(), c.value);
      EXPECT_EQ(h.value("unit").toString(), c.unit);
    }
    if (QString(c.kase) == "metered") {
      // value(0) on an empty list gives an empty string, so missing details fail the check and
      // don't crash the test.
      EXPECT_TRUE(h.value("details").toStringList().value(0).startsWith("Used "));
    }
  }
}

TEST_F(Texts, PrivateNodeSwitchAndUserLines) {
  AppController& a = *AppController::to();
  struct Case {
    Json value;
    bool on;
  };
  // Only 1 turns the switch on, as a number or as text with spaces around it. The null case must
  // stay last: it replaces the controller that the reference above the loop points to.
  const Case cases[] = {{1, true}, {"1", true}, {" 1 ", true}, {"0", false}, {2, false}, {Json(), false}};
  for (const Case& c : cases) {
    Json conf = Json::object();
    if (!c.value.is_null())
      conf["private_node_entry"] = c.value;
    else
      conf["other"] = 1;
    run(a.setConf(conf));
    if (c.value.is_null()) {
      // absent: a fresh controller has never seen the key
      ServiceLocator::instance().remove<AppController>(true);
      Get::put(std::make_unique<AppController>());
    }
    // Looks the controller up again, because the null case has just registered a new one.
    EXPECT_EQ(AppController::to()->privateNodeEntryEnabled(), c.on) << c.value.dump();
  }
  EXPECT_EQ(home::userGradeLine(), "");
  EXPECT_TRUE(home::userNameLine().startsWith("Please login"));
  run(UserController::to()->setUser({{"username", "ann"}, {"group", ""}}));
  EXPECT_EQ(home::userNameLine(), "ann");
  EXPECT_EQ(home::userGradeLine(), "") << "no group, no grade";
  run(UserController::to()->setUser({{"username", "ann"}, {"group", "vip"}}));
  EXPECT_EQ(home::userGradeLine(), "(" + UserController::to()->getVip() + ")");
}

// Runs the recolouring on the real animation from the program's resources and compares it layer by
// layer: the right colours where they are due, and nothing else changed anywhere.
TEST(Recolour, OnlyTheNamedLayersChange) {
  QFile f(QStringLiteral(":/qt/qml/Brimo/Home/assets/images/connecting.json"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  Json doc = Json::parse(f.readAll().toStdString());
  // A layer of another name keeps its colours.
  Json other = doc["layers"][0];
  // A renamed copy of the first layer has the same shapes and colours, so only its name can be the
  // reason it is left alone.
  other["nm"] = "Background";
  doc["layers"].push_back(other);
  const QColor amber = QColor::fromRgba(0xFFF59E0B);
  const Json out = home::_connectingDelegates(doc, amber);

  // Collects the colour of each shape of one type, "fl" or "st", going down into groups through
  // their nested "it" lists. std::function is needed because the lambda calls itself.
  auto colours = [](const Json& layer, const char* ty) {
    std::vector<Json> found;
    std::function<void(const Json&)> walk = [&](const Json& items) {
      for (const Json& it : items) {
        if (it.value("ty", "") == ty) found.push_back(it["c"]["k"]);
        if (it.contains("it")) walk(it["it"]);
      }
    };
    walk(layer["shapes"]);
    return found;
  };
  // Colours are stored as red, green, blue and alpha between 0 and 1, so they are compared with
  // the float parts of the QColor.
  const Json want = Json::array({amber.redF(), amber.greenF(), amber.blueF(), 1.0});
  int seen = 0;
  for (size_t i = 0; i < out["layers"].size(); ++i) {
    const Json& l = out["layers"][i];
    const std::string nm = l["nm"];
    std::vector<Json> fills = colours(l, "fl"), strokes = colours(l, "st");
    if (nm == "Shape Layer 1" || nm == "Shape Layer 3" || nm == "Shape Layer 5" || nm == "Shape Layer 7") {
      for (const Json& c : fills) EXPECT_EQ(c, want) << nm;
      for (const Json& c : strokes) EXPECT_EQ(c, want) << nm;
      ++seen;
    } else if (nm == "Shape Layer 2" || nm == "Shape Layer 4" || nm == "Shape Layer 6") {
      // Index 3 is the alpha: these layers are hidden by making them fully transparent, and their
      // other three parts are left unchecked.
      for (const Json& c : fills) EXPECT_EQ(c[3], 0.0) << nm;
      for (const Json& c : strokes) EXPECT_EQ(c[3], 0.0) << nm;
      ++seen;
    } else if (nm == "dashed line Outlines") {
      // Without this an asset with no strokes here would pass, as the loop below would have
      // nothing to compare.
      ASSERT_FALSE(strokes.empty());
      for (const Json& c : strokes)
        EXPECT_EQ(c, (Json::array({amber.redF(), amber.greenF(), amber.blueF(), 0.55})));
      ++seen;
    } else {
      EXPECT_EQ(l, doc["layers"][i]) << nm << " must be untouched";
    }
    // Everything but colours stays as it was.
    Json a = l, b = doc["layers"][i];
    // Removes the colour from each fill and stroke at any depth, on both sides, so the comparison
    // that follows covers sizes, keyframes, order and whatever else the layer holds.
    std::function<void(Json&)> strip = [&](Json& j) {
      if (j.is_object()) {
        if (j.contains("ty") && (j["ty"] == "fl" || j["ty"] == "st")) j.erase("c");
        for (auto& [k, v] : j.items()) strip(v);
      } else if (j.is_array()) {
        for (Json& v : j) strip(v);
      }
    };
    strip(a);
    strip(b);
    EXPECT_EQ(a, b) << nm;
  }
  // Four coloured layers, three transparent ones and the dashed line make 8, so a renamed or
  // missing layer in the asset is noticed.
  EXPECT_EQ(seen, 8) << "the asset carries every named layer";
  // JSON that is not an animation comes back unchanged instead of raising an error.
  EXPECT_EQ(home::_connectingDelegates(Json("not an animation"), amber), Json("not an animation"));
}

}  // namespace
