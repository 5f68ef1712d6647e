// Application and user controllers: configuration merge and switches,
// language codes, the user merge and the rights predicates, labels, and
// which addresses are opened.
#include <QDateTime>
#include <QSignalSpy>
#include <chrono>

#include <qcoro/qcorotimer.h>

#include "app/core/locator/ServiceLocator.h"
#include "app/core/storage/SessionStore.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/OfficialContact.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "platform/urlopen/UrlOpener.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

class AppCtl : public ctltest::Fixture {};
class UserCtl : public ctltest::Fixture {};

// The script tag outranks the region: "zh_TW_hans" gives "cn" although TW alone means "tw", and
// bare "zh" falls to "cn". Case and surrounding blanks are ignored. The language part must match
// whole, so "ru-RU" gives "ru" but "rus" drops to the default "us", as do English, Portuguese and
// empty input.
TEST(LanguageCode, NormalisationTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-Hant", "tw"},    {"zh_Hans_CN", "cn"}, {"zh", "cn"},   {"en-GB", "us"},
      {"pt_BR", "us"},      {"", "us"},           {"RU", "ru"},   {"ru-RU", "ru"},
      {"zh_TW_hans", "cn"}, {"zh_HK", "tw"},      {" tw ", "tw"}, {"zh_SG", "cn"},
      {"zh-Hant-HK", "tw"}, {"cn", "cn"},         {"us", "us"},   {"rus", "us"}};
  for (auto [in, out] : cases) EXPECT_EQ(AppController::normalizeLanguageCode(QString(in)), out) << in;
  // A JSON value is accepted as well, and null takes the same default as empty text.
  EXPECT_EQ(AppController::normalizeLanguageCode(Json()), "us");
  EXPECT_EQ(AppController::localeForLanguage("zh-Hant"), "zh_TW");
  EXPECT_EQ(AppController::localeForLanguage("fr"), "en_US");
}

// A switch is on when its value comes to 1. Numbers count by their whole part, so 1.7 is on and 2
// is off; the text " 1 " is trimmed first. JSON true and the words "true" and "yes" do not count
// as on.
TEST_F(AppCtl, ConfSwitchTable) {
  AppController app;
  const std::pair<Json, bool> cases[] = {{1, true},      {1.0, true},      {"1", true},   {" 1 ", true},
                                         {0, false},     {2, false},       {true, false}, {"true", false},
                                         {"yes", false}, {nullptr, false}, {1.7, true}};
  // One controller serves all rows, because each setConf overwrites the same key and nothing from
  // the previous row can show through.
  for (const auto& [v, on] : cases) {
    run(app.setConf(Json{{"private_node_entry", v}}));
    EXPECT_EQ(app.privateNodeEntryEnabled(), on) << v.dump();
  }
  EXPECT_FALSE(app.privateNodeNetworkEntryEnabled());  // absent
}

TEST_F(AppCtl, ConfMergesIntoTheStoredMapAndStartsEmptyEachRun) {
  // Stands for what an earlier run left on disk, so it has to be written before the controller is
  // built.
  Cache::P.saveDataNow(keyPrefix + "DD_CONF", R"({"a":1,"b":"old"})");
  AppController app;
  EXPECT_EQ(app.getConf("a").toString(), "") << "empty until the first sync of a run";
  QSignalSpy changed(&app, &AppController::confChanged);
  // Merges three cases at once: "a" exists in the store alone, "b" is overwritten, and "c" arrives
  // as null.
  run(app.setConf(Json{{"b", "new"}, {"c", nullptr}}));
  EXPECT_EQ(changed.count(), 1);
  // The key "a" comes back from the stored map, not from memory, which was empty until now. The
  // null is kept as a value in the map and on disk, yet getConf below reads it as empty text.
  EXPECT_EQ(app.conf(), (Json{{"a", 1}, {"b", "new"}, {"c", nullptr}}));
  EXPECT_EQ(Json::parse(Cache::P.getDataNow(keyPrefix + "DD_CONF")->toStdString()), app.conf());
  EXPECT_EQ(app.getConf("c").toString(), "");
  EXPECT_EQ(app.getDevice("timeLeft").toInt(), 0);

  // A stored array parses but cannot take keys. setConf must then throw before it touches
  // anything, leaving both the map in memory and the stored text as they were.
  Cache::P.saveDataNow(keyPrefix + "DD_CONF", "[1,2]");
  EXPECT_THROW(run(app.setConf(Json{{"d", 1}})), std::exception);
  EXPECT_FALSE(app.conf().contains("d"));
  EXPECT_EQ(*Cache::P.getDataNow(keyPrefix + "DD_CONF"), "[1,2]");
}

TEST_F(AppCtl, LanguageThemeAndTray) {
  AppController app;
  // Replaces the system lookup, so the result does not depend on the machine running the test.
  app.platformLocale = [] { return QString("ru_RU"); };
  EXPECT_EQ(app.getLanguage(), "ru_RU");
  // A stored choice wins over the platform locale. getLanguage turns it into a locale (zh_TW),
  // while language() gives the short code (tw).
  Cache::P.saveDataNow(keyPrefix + "APP_LANGUAGE", "zh-Hant");
  EXPECT_EQ(app.getLanguage(), "zh_TW");
  EXPECT_EQ(app.language(), "tw");
  Cache::P.saveDataNow(keyPrefix + "APP_THEME", "light");
  // Reading the theme also writes: the stored "light" is answered with "dark", and the next line
  // shows the store itself was changed.
  EXPECT_EQ(app.getTheme(), "dark");
  EXPECT_EQ(*Cache::P.getDataNow(keyPrefix + "APP_THEME"), "dark");

  std::vector<bool> tray;
  // The hook captures a local vector by reference and sits in a singleton, so it is cleared again
  // before the vector goes out of scope.
  AppShellHooks::instance().traySetConnected = [&](bool c) { tray.push_back(c); };
  for (int s : {1, 2, 3, 4, 0}) app.vpnStatus(s);
  AppShellHooks::instance().traySetConnected = {};
  // Status 2 alone counts as connected. The tray is told on every status change, also when the
  // flag stays false, hence five entries for five calls.
  EXPECT_EQ(tray, (std::vector<bool>{false, true, false, false, false}));
}

// ---- user

Json signedIn(Json extra = Json::object()) {
  // A base account that passes as a member: a grade, time left, and an expiry in epoch seconds far
  // in the future. Rows of the tables below change one aspect of it.
  Json u{{"username", "demo"}, {"grade", 1}, {"timeLeft", 100}, {"expdate", 4102444800LL}};
  // Replaces whole top-level keys. A given "group" is not merged into an existing one.
  for (auto it = extra.begin(); it != extra.end(); ++it) u[it.key()] = it.value();
  return u;
}

TEST_F(UserCtl, MergeTable) {
  UserController user;
  // First sign-in: identity fields without "username" replace the map, then the full record replaces it
  // again.
  run(user.setUser(Json{{"id", 7}, {"account", "demo"}, {"vip", 1}, {"password", "x"}}));
  // The password is dropped before the map is kept.
  EXPECT_EQ(user.user(), (Json{{"id", 7}, {"account", "demo"}, {"vip", 1}}));
  run(user.setUser(
      Json{{"username", "demo"}, {"grade", 1}, {"traffic_quota", {{"remaining_gb", 3}}}, {"iid", "I1"}}));
  // The stored map had no "username", so this call still counts as a first sign-in and nothing of
  // the earlier map survives. No default for "custom_node" is added on that path either.
  EXPECT_FALSE(user.user().contains("id")) << "replaced whole";
  EXPECT_FALSE(user.user().contains("custom_node"));

  // Later merges.
  run(user.setUser(Json{{"username", "demo"}, {"grade", 2}, {"extra", 1}, {"custom_node", nullptr}}));
  const Json& u = user.user();
  // From here the stored map has a "username", so setUser updates selected keys in place instead
  // of replacing the map.
  EXPECT_EQ(u["grade"], 2);
  EXPECT_EQ(u["traffic_quota"], (Json{{"remaining_gb", 3}})) << "kept when the new map lacks it";
  EXPECT_FALSE(u.contains("extra")) << "other keys of the given map are not taken";
  EXPECT_FALSE(u.contains("permission_rules")) << "never a key the service did not send";
  // A null that was sent is stored as null, which differs from the missing key tested next.
  EXPECT_TRUE(u.contains("custom_node"));
  EXPECT_TRUE(u["custom_node"].is_null());
  // A map without the other keys shows the two rules side by side: "custom_node" falls back to 0
  // when it is not sent, while "grade" keeps its stored 2.
  run(user.setUser(Json{{"username", "demo"}}));
  EXPECT_EQ(user.user()["custom_node"], 0);
  EXPECT_EQ(user.user()["grade"], 2) << "a null or missing value keeps the stored one";
  // Once sent, the rules outlive a later map that lacks them. Without this a partial update would
  // take away rights that were granted.
  run(user.setUser(Json{{"username", "demo"}, {"permission_rules", {{"forwardall", 2}}}}));
  run(user.setUser(Json{{"username", "demo"}}));
  EXPECT_EQ(user.user()["permission_rules"], (Json{{"forwardall", 2}}));
  EXPECT_FALSE(Json::parse(Cache::P.getDataNow(keyPrefix + "USER_INFO")->toStdString()).contains("password"));

  // setUser reads the stored text back before merging, so broken text makes it throw. The user in
  // memory must be the same as before the call.
  Cache::P.saveDataNow(keyPrefix + "USER_INFO", "not json");
  const Json before = user.user();
  EXPECT_THROW(run(user.setUser(Json{{"username", "x"}})), std::exception);
  EXPECT_EQ(user.user(), before);
}

TEST_F(UserCtl, PredicateTable) {
  UserController user;
  struct Case {
    const char* name;
    Json map;
    bool vip, metered, exhausted;
  };
  // Membership needs a username, a grade and time left. The text "0" counts as a grade but the
  // number 0 does not, and a timeLeft of "0.5" counts as none. is_metered must be a real boolean,
  // whereas billing_mode 2 works as text or number, at the top level or inside "group". In the
  // null row active_remaining_bytes is present, so it decides and the 5 GB in remaining_gb is not
  // consulted: the quota counts as used up. A metered account without any quota data is not
  // exhausted.
  const Case cases[] = {
      {"grade text 0 counts as a grade", signedIn({{"grade", "0"}}), true, false, false},
      {"grade number 0", signedIn({{"grade", 0}}), false, false, false},
      {"timeLeft 0.5", signedIn({{"timeLeft", "0.5"}}), false, false, false},
      {"empty grade", signedIn({{"grade", ""}}), false, false, false},
      {"no username", Json{{"grade", 1}, {"timeLeft", 100}}, false, false, false},
      {"group billing_mode text 2", signedIn({{"group", {{"billing_mode", "2"}}}}), true, true, false},
      {"is_metered text true", signedIn({{"is_metered", "true"}}), true, false, false},
      {"is_metered true", signedIn({{"is_metered", true}}), true, true, false},
      {"top-level billing_mode", signedIn({{"billing_mode", 2}}), true, true, false},
      {"present null key wins",
       signedIn({{"group", {{"code", "metered"}}},
                 {"traffic_quota", {{"active_remaining_bytes", nullptr}, {"remaining_gb", 5}}}}),
       true, true, true},
      {"traffic left", signedIn({{"is_metered", true}, {"traffic_quota", {{"remaining_gb", "1.5"}}}}), true,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setUser merges into a signed-in user, so without the reset a grade or quota from the
    // previous row would leak into this one.
    run(user.clearLogin());
    run(user.setUser(c.map));
    EXPECT_EQ(user.isVip(), c.vip);
    EXPECT_EQ(user.isMetered(), c.metered);
    EXPECT_EQ(user.isTrafficQuotaExhausted(), c.exhausted);
  }
}

TEST_F(UserCtl, GrantTable) {
  UserController user;
  struct Case {
    const char* name;
    Json map;
    const char* feature;
    bool granted;
  };
  // A right is granted by the value 2, whether sent as 2, 2.0 or "2"; the number 1 denies. The
  // rules come from permission_rules, or from group.rules when that key is absent. Missing or null
  // rules deny even a member, while a signed-in user without membership is granted what the rules
  // say. "customnode" is refused without a username although its rule is 2.
  const Case cases[] = {
      {"text 2 grants", signedIn({{"permission_rules", {{"forwardall", "2"}}}}), "forwardall", true},
      {"number 1 denies", signedIn({{"permission_rules", {{"forwardall", 1}}}}), "forwardall", false},
      {"number 2.0 grants", signedIn({{"permission_rules", {{"forwardall", 2.0}}}}), "forwardall", true},
      {"visitor", Json::object(), "forwardall", false},
      {"null rules deny", signedIn({{"permission_rules", nullptr}}), "forwardall", false},
      {"group rules when no permission_rules", signedIn({{"group", {{"rules", {{"customrules", 2}}}}}}),
       "customrules", true},
      {"member without any rules", signedIn(), "forwardall", false},
      {"customnode needs a login", Json{{"permission_rules", {{"customnode", 2}}}}, "customnode", false},
      {"customnode granted", signedIn({{"permission_rules", {{"customnode", 2}}}}), "customnode", true},
      {"non-member with rules", Json{{"username", "u"}, {"permission_rules", {{"swnode", 2}}}}, "swnode",
       true},
      {"non-member without rules", Json{{"username", "u"}}, "swnode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(user.clearLogin());
    run(user.setUser(c.map));
    EXPECT_EQ(user.connAsd(c.feature), c.granted);
  }
  // The whole text must be a lower-case "pn-", digits, a dash and digits. Nothing is trimmed or
  // folded, so a leading blank, capitals or a trailing letter all fail.
  for (auto [code, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"pn-12-3", true}, {"pn-12", false}, {"PN-1-2", false}, {"pn-1-2x", false}, {" pn-1-2", false}})
    EXPECT_EQ(UserController::isPrivateNodeCode(Json(code)), ok) << code;
  EXPECT_FALSE(UserController::isPrivateNodeCode(Json()));
}

TEST_F(UserCtl, LabelsAndTimeTexts) {
  UserController user;
  // A fixed clock makes the day counts below exact; with the real one a row could slip over a day
  // boundary.
  constexpr qint64 now = 1'800'000'000;
  user.nowSec = [] { return now; };
  // Before any sign-in the labels have defaults instead of being empty.
  EXPECT_EQ(user.getVip(), "Free");
  EXPECT_EQ(user.getDay0(), "0");
  struct Case {
    qint64 expiresIn;
    const char* days;
  };
  // Days left are whole days rounded down and never negative: 36 hours is 1.5 days and gives "1",
  // 23 hours gives "0", and an expiry one hour ago gives "0" too.
  for (const Case c :
       {Case{23 * 3600, "0"}, Case{36 * 3600, "1"}, Case{-3600, "0"}, Case{10 * 86400 + 5, "10"}}) {
    run(user.clearLogin());
    run(user.setUser(signedIn({{"expdate", now + c.expiresIn}})));
    EXPECT_EQ(user.getDay0(), c.days) << c.expiresIn;
  }
  // Built in local time and converted to epoch seconds, so the expected text holds in any time
  // zone.
  const QDateTime at = QDateTime(QDate(2026, 3, 7), QTime(9, 5));
  run(user.clearLogin());
  run(user.setUser(signedIn({{"expdate", at.toSecsSinceEpoch()}, {"group", {{"code", "gold"}}}})));
  // The day of the month is not padded ("7") while month, hour and minute are. The check looks at
  // the end of the text because a label precedes the date.
  EXPECT_TRUE(user.getDay().endsWith(":2026-03-7 09:05")) << user.getDay().toStdString();
  EXPECT_EQ(user.getVip(), "Gold");
  // No membership (a free account, or an expiry of 0, which means none): no date.
  for (const Json& extra :
       {Json{{"grade", 0}, {"expdate", 0}}, Json{{"grade", 0}, {"expdate", at.toSecsSinceEpoch()}},
        Json{{"grade", "0"}}, Json{{"expdate", 0}}, Json{{"expdate", -60}}}) {
    run(user.clearLogin());
    run(user.setUser(signedIn(extra)));
    EXPECT_EQ(user.getDay(), "Non-member") << extra.dump();
  }
  // The same expiry of 0 read "Non-member" above with 100 left; a negative timeLeft turns it into
  // "Expired".
  run(user.clearLogin());
  run(user.setUser(signedIn({{"expdate", 0}, {"timeLeft", -1}})));
  EXPECT_EQ(user.getDay(), "Expired");
  // No clearLogin here: the update lands on the expired account, and the traffic text must win
  // over its old expiry state. 12.5 is shown with two decimals, and a missing used amount reads as
  // zero.
  run(user.setUser(
      Json{{"username", "demo"}, {"is_metered", true}, {"traffic_quota", {{"active_remaining_gb", 12.5}}}}));
  EXPECT_EQ(user.getDay(), "Remaining traffic: 12.50 GB") << "never a date for a metered account";
  EXPECT_EQ(user.getTrafficUsedValueText(), "0.00 GB");
}

TEST_F(UserCtl, RestoreNeedsTheUserSession) {
  Cache::P.saveDataNow(keyPrefix + "USER_INFO", R"({"username":"demo","password":"p","grade":1})");
  // The stored user alone must not sign anyone in, so the session is removed while USER_INFO
  // stays.
  storage::UserSessionStore::clear();
  {
    UserController user;
    // nullopt marks a stored user that could not be restored; with nothing stored at all the
    // answer is false, as the last check of this block shows.
    EXPECT_EQ(run(user.infoAuth()), std::nullopt) << "stored user without a session";
    // Gives the event loop a turn, so that a sign-out still running after infoAuth returned can
    // finish before the store is read.
    run(QCoro::sleepFor(std::chrono::milliseconds(1)));
    EXPECT_FALSE(Cache::P.getDataNow(keyPrefix + "USER_INFO")) << "signed out";
    EXPECT_EQ(run(user.infoAuth()), std::optional<bool>(false));
  }
  Cache::P.saveDataNow(keyPrefix + "USER_INFO", R"({"username":"demo","password":"p","grade":1})");
  // With a session id present the same stored record is accepted, and its password does not reach
  // the user map.
  storage::UserSessionStore::saveUserSid("u_session");
  UserController user;
  EXPECT_EQ(run(user.infoAuth()), std::optional<bool>(true));
  EXPECT_EQ(user.user(), (Json{{"username", "demo"}, {"grade", 1}}));
  // The session store is shared by the process, so it is emptied for the tests that follow.
  storage::UserSessionStore::clear();
}

TEST_F(UserCtl, MemberPageNeedsASignedInUser) {
  UserController user;
  std::vector<QUrl> opened;
  // Records addresses instead of starting a browser. The lambda refers to the local vector, so the
  // opener is reset at the end of the test.
  platform::setUrlOpener([&](const QUrl& u) {
    opened.push_back(u);
    return true;
  });
  QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
  run(user.openMemberPage());  // the API is not configured here: a request would fail loudly
  ASSERT_EQ(toast.count(), 1);
  // The first argument of the toast signal is its kind. A visitor gets a hint and no address is
  // opened.
  EXPECT_EQ(toast[0][0].toString(), "info");
  EXPECT_TRUE(opened.empty());
  platform::setUrlOpener({});
}

TEST_F(AppCtl, OnlyWebAddressesAreOpened) {
  AppController* app = new AppController;
  // The locator takes ownership and the raw pointer stays usable until the remove at the end. The
  // OfficialContact functions are static and find the configuration through the registered
  // controller.
  Get::put(std::unique_ptr<AppController>(app), true);
  // A blank value counts as not set: the three spaces in "tgservice" let "official_tg" be used,
  // and the blank "website" leads to the built-in address.
  run(app->setConf(Json{{"tgservice", "   "}, {"official_tg", "@brimo_help"}, {"website", " "}}));
  std::vector<QString> opened;
  platform::setUrlOpener([&](const QUrl& u) {
    opened.push_back(u.toString());
    return true;
  });
  EXPECT_EQ(OfficialContact::telegram(), "@brimo_help");
  // The name is taken from a "domain" query before the path, so the first link gives "@name" and
  // not "@x", and a trailing message number is ignored. Text that cannot be a name is shown
  // unchanged.
  const std::pair<const char*, const char*> display[] = {{"@name", "@name"},
                                                         {"https://t.me/s/x?domain=name", "@name"},
                                                         {"https://t.me/name/12", "@name"},
                                                         {"name", "@name"},
                                                         {"t.me/name", "@name"},
                                                         {"two words", "two words"},
                                                         {"", ""}};
  for (auto [in, out] : display) EXPECT_EQ(OfficialContact::telegramDisplay(in), out) << in;
  EXPECT_EQ(OfficialContact::website(), "https://www.brimovpn.com");
  // An address without a scheme is completed with https.
  EXPECT_EQ(OfficialContact::websiteUri("brimo.example.test")->toString(), "https://brimo.example.test");

  // A handle is turned into a t.me link, while a tg: link is passed on as it is.
  EXPECT_TRUE(OfficialContact::openTelegram("@brimo_help"));
  EXPECT_TRUE(OfficialContact::openTelegram("tg://resolve?domain=brimo_help"));
  EXPECT_FALSE(OfficialContact::openTelegram("two words"));
  EXPECT_TRUE(OfficialContact::openWebAddress("https://pay.example.test/renew?t=1"));
  EXPECT_TRUE(OfficialContact::openWebAddress("http://pay.example.test"));
  // Just http and https pass here. The tg: link that openTelegram accepted above is refused,
  // because this function is for web addresses.
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "tg://resolve?domain=x",
                          "ms-settings:", "", "no scheme"})
    EXPECT_FALSE(OfficialContact::openWebAddress(bad)) << bad;
  EXPECT_FALSE(OfficialContact::openWebsite("file:///etc/passwd"));
  // The recorder holds the four accepted addresses in order, which shows that the refused ones
  // never reached the opener, not merely that false was returned.
  EXPECT_EQ(opened, (std::vector<QString>{"https://t.me/brimo_help", "tg://resolve?domain=brimo_help",
                                          "https://pay.example.test/renew?t=1", "http://pay.example.test"}));
  platform::setUrlOpener({});
  // Removes the controller so the next test does not find it in the locator.
  ServiceLocator::instance().remove<AppController>(true);
}

}  // namespace
