// The nested navigator's route table: page, binding, transition and
// parameters by route name.
#include <gtest/gtest.h>

#include "app/routes/NestedRoutes.h"

namespace {

TEST(NestedRoutes, NamesResolveToTheirRows) {
  // settings is the name the route reports back, kept as it was asked for, query included, unless
  // it was empty. In these rows a true entry goes with duration 0 and a false one with 300.
  struct Case {
    const char* name;
    const char* settings;
    const char* page;
    const char* binding;
    bool entry;
    int duration;
  };
  const Case cases[] = {
      {"/country", "/country", "CountryView", "CountryBinding", true, 0},
      {"country", "country", "CountryView", "CountryBinding", true, 0},
      {"", "/country", "CountryView", "CountryBinding", true, 0},  // no name: "/country"
      {"/", "/", "CountryView", "CountryBinding", false, 300},     // the empty name takes the fallback
      {"/Country", "/Country", "CountryView", "CountryBinding", false, 300},  // compared with case
      {"/nowhere", "/nowhere", "CountryView", "CountryBinding", false, 300},
      {"/notify_center", "/notify_center", "NotifyCenterView", "", true, 0},
      {"/redeem?tab=codes", "/redeem?tab=codes", "RedeemView", "RedeemBinding", true, 0},
      {"/web", "/web", "WebView", "WebBinding", false, 300},
      {"/account", "/account", "AccountView", "AccountBinding", false, 300},
      {"/updatepass", "/updatepass", "UpdatepassView", "UpdatepassBinding", false, 300},
      {"/addnode", "/addnode", "AddnodeView", "AddnodeBinding", false, 300},
      {"/login", "/login", "LoginView", "LoginBinding", true, 0},
      {"/userinfo", "/userinfo", "UserinfoView", "UserinfoBinding", true, 0},
  };
  // "country" finds the row of "/country" but keeps its own spelling as settingsName. "/nowhere"
  // falls back to CountryView with a duration of 300, where "/country" itself has 0.
  for (const Case& c : cases) {
    const NestedRoute r = NestedRoutes::onGenerateRoute(c.name);
    EXPECT_EQ(r.settingsName, c.settings) << c.name;
    EXPECT_EQ(r.page, c.page) << c.name;
    EXPECT_EQ(r.binding, c.binding) << c.name;
    EXPECT_EQ(r.entryAnimation, c.entry) << c.name;
    EXPECT_EQ(r.durationMs, c.duration) << c.name;
  }
}

// Checks that the query is cut off before the row is looked up and lands in params, and that
// arguments are handed to the binding only for some routes.
TEST(NestedRoutes, QueryAndArguments) {
  struct Case {
    const char* name;
    const char* tab;
  };
  for (const Case& c :
       {Case{"/redeem?tab=codes", "codes"}, Case{"/redeem?tab=history", "history"}, Case{"/redeem", ""}}) {
    const NestedRoute r = NestedRoutes::onGenerateRoute(c.name);
    EXPECT_EQ(r.row, "/redeem") << c.name;
    // With no query the key is missing, and the invalid QVariant reads as an empty string.
    EXPECT_EQ(r.params.value("tab").toString(), c.tab) << c.name;
  }
  const QVariantMap node{{"data", QVariantMap{{"ip", "1.2.3.4"}}}};
  NestedRoute with = NestedRoutes::onGenerateRoute("/addnode", node);
  EXPECT_TRUE(with.argsToBinding);
  EXPECT_EQ(with.arguments, node);
  EXPECT_TRUE(NestedRoutes::onGenerateRoute("/addnode").arguments.isEmpty());
  // The same map as for "/addnode", so the difference comes from the route's row and not from the
  // arguments.
  EXPECT_FALSE(NestedRoutes::onGenerateRoute("/settings", node).argsToBinding);
  // _durationFor() is called with names that have no leading slash.
  EXPECT_EQ(NestedRoutes::_durationFor("order_history"), 0);
  EXPECT_EQ(NestedRoutes::_durationFor("adddns"), 300);
}

}  // namespace
