/*
 * Checks the root route table, the root navigator that replaces its whole stack, and the nested
 * navigator that pushes by name. PageRegistrar objects tie a navigator id and route to a QML file,
 * and signal spies record which page each navigation asked for.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/core/locator/Registry.h"
#include "app/routes/AppPages.h"

namespace {

TEST(Routes, RootTableNamesChildrenUnderTheirParents) {
  QStringList names;
  for (const RouteEntry& e : AppPages::routes()) names << e.name;
  EXPECT_EQ(names, QStringList({"/home", "/network", "/network/addnode", "/network/addrule",
                                "/network/adddns", "/market", "/web", "/userinfo", "/account",
                                "/account/updatepass", "/redeem", "/order_history", "/splash"}));
  // A child route is found only under its joined name, never by its own segment.
  EXPECT_EQ(AppPages::find("/addnode"), nullptr);
  ASSERT_NE(AppPages::find("/network/addnode"), nullptr);
  EXPECT_EQ(AppPages::find("/network/addnode")->binding, "AddnodeBinding");
  // The slash ending the parent and the one starting the child collapse into one.
  EXPECT_EQ(AppPages::joinRoute("/account/", "/updatepass"), "/account/updatepass");
}

TEST(Routes, RootReplacesTheWholeStack) {
  Navigator root(0);
  QStringList bound;
  PageRegistrar splash(0, "/splash", QUrl("qrc:/t/Splash.qml"),
                       [&](const QVariantMap&) { bound << "splash"; });
  QSignalSpy replaced(&root, &Navigator::replacedAll);
  EXPECT_TRUE(root.offAllNamed("/splash"));
  EXPECT_TRUE(root.offAllNamed("/home"));  // not registered yet: the placeholder page
  // A name outside the table is refused and changes nothing: the stack still holds "/home" and
  // only two replacements were signalled.
  EXPECT_FALSE(root.offAllNamed("/nowhere"));
  EXPECT_EQ(root.stack(), QStringList({"/home"}));
  ASSERT_EQ(replaced.size(), 2);
  EXPECT_EQ(replaced[0][0].toUrl(), QUrl("qrc:/t/Splash.qml"));
  EXPECT_EQ(replaced[1][0].toUrl(), Navigator::placeholderPage());
  EXPECT_EQ(bound, QStringList({"splash"}));
}

TEST(Routes, NestedPushByName) {
  Navigator nested(1);
  PageRegistrar country(1, "/country", QUrl("qrc:/t/Country.qml"));
  // Static storage lets the lambda write it without a capture.
  static QVariantMap redeemArgs;
  PageRegistrar redeem(1, "/redeem", QUrl("qrc:/t/Redeem.qml"), [](const QVariantMap& a) { redeemArgs = a; });
  QSignalSpy pushed(&nested, &Navigator::pushed);

  struct Case {
    const char* name;
    bool pushes;
    const char* route;
  };
  // The order matters: all cases run on one navigator, so each starts from the route the one
  // before left. That is why a repeated name does not push.
  const Case cases[] = {
      {"", true, "/country"},
      {"/country", false, "/country"},  // the current route: nothing happens
      {"/redeem?tab=codes", true, "/redeem?tab=codes"},
      {"/redeem?tab=codes", false, "/redeem?tab=codes"},
      {"/unknown", true, "/unknown"},  // unknown names show the node list under their own name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nested.toNamed(c.name), c.pushes) << c.name;
    EXPECT_EQ(nested.currentRoute(), c.route) << c.name;
  }
  EXPECT_TRUE(redeemArgs.isEmpty()) << "the redeem binding takes no arguments";
  // Three of the five cases push, so index 1 is the redeem page and index 2 the unknown name.
  ASSERT_EQ(pushed.size(), 3);
  EXPECT_EQ(pushed[1][0].toUrl(), QUrl("qrc:/t/Redeem.qml"));
  EXPECT_EQ(pushed[1][3].toMap().value("params").toMap().value("tab").toString(), "codes");
  EXPECT_EQ(pushed[2][0].toUrl(), QUrl("qrc:/t/Country.qml"));
  EXPECT_EQ(pushed[2][3].toMap().value("durationMs").toInt(), 300);
  // Going back uncovers the redeem entry, whose route name still includes its query.
  EXPECT_TRUE(nested.back());
  EXPECT_EQ(nested.currentRoute(), "/redeem?tab=codes");
  EXPECT_EQ(Navigation::nested()->id(), 1);
  EXPECT_EQ(Navigation::root()->id(), 0);
}

}  // namespace
