// Notice texts (translated templates, the service's texts by locale) and the
// link table: which links open which page, which reach the browser, and
// which are ignored.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>

#include "app/i18n/AppTranslation.h"
#include "app/modules/notice/NotifyRender.h"
#include "app/routes/AppPages.h"
#include "platform/urlopen/UrlOpener.h"

using notice::Json;
using notice::NotificationAction;
using notice::NotifyRender;

// Lets gtest print a QString as UTF-8 text when a comparison fails. It stays outside the anonymous
// namespace because QString is a global type, and argument-dependent lookup from gtest's own
// namespace searches there.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace {

// Creates the application object once and leaves an existing one alone, so tests may call this in
// any order. argc and argv are static because QCoreApplication keeps referring to them for as long
// as it lives.
void app() {
  static int argc = 1;
  static char name[] = "notice_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Switches the process-wide locale and puts the old one back on destruction, also when an ASSERT
// leaves the test early. It has to be a named variable: a temporary would restore the locale at
// the end of its own statement.
struct LocaleScope {
  explicit LocaleScope(const QString& l) : was(Tr::locale()) { Tr::setLocale(l); }
  ~LocaleScope() { Tr::setLocale(was); }
  QString was;
};

TEST(NotifyRender, TemplatesAndTheServiceTexts) {
  LocaleScope en("en_US");
  const Json recharge{{"i18n_key", "recharge_success"},
                      {"title", "server title"},
                      {"data", {{"amount", "10"}, {"balance", "25"}}}};
  // The item also carries "server title", so equality with the translated template shows that a
  // known i18n_key wins over the sent text.
  EXPECT_EQ(NotifyRender::title(recharge), Tr::t("notification_recharge_success_title"));
  EXPECT_EQ(NotifyRender::content(recharge), "Your top-up of 10 was credited. Balance: 25.");

  // Values of other kinds as text, null as nothing; a name not in data stays.
  const Json login{{"i18n_key", "login_alert"}, {"data", {{"device", nullptr}, {"ip", 7}}}};
  // The null device leaves nothing between its two surrounding spaces, hence the double space
  // before the bracket, and the number 7 is written as "7".
  EXPECT_EQ(NotifyRender::content(login),
            "Your account was signed in on  (IP 7). If this was not you, change your password.");

  // With no template for the key, the sent title and content are used. data does hold x, so a
  // literal {x} in the results shows that nothing was substituted.
  const Json unknown{{"i18n_key", "no_such_key"},
                     {"title", "Service {x} title"},
                     {"content", "As sent {x}"},
                     {"data", {{"x", "1"}}}};
  EXPECT_EQ(NotifyRender::title(unknown), "Service {x} title")
      << "the service's own texts are not interpolated";
  EXPECT_EQ(NotifyRender::content(unknown), "As sent {x}");

  // A title may be an object keyed by locale; en_US picks "English" although zh_TW is listed
  // first.
  const Json objectTitle{{"i18n_key", "zzz"}, {"title", {{"zh_TW", "繁體"}, {"en_US", "English"}}}};
  EXPECT_EQ(NotifyRender::title(objectTitle), "English");
  EXPECT_EQ(NotifyRender::title(Json{{"content", "x"}}), "");
  EXPECT_EQ(NotifyRender::content(Json{{"content", ""}}), "");
}

TEST(NotifyRender, PickLocaleStringTable) {
  struct Case {
    const char* locale;
    Json value;
    std::optional<QString> fallback;
    const char* want;
  };
  // Rows pin the precedence. zh_CN with only zh_TW and en gives the Chinese text even when the
  // fallback is "en", while ru_RU, which has no entry of its own, follows that fallback to
  // "English". Empty strings and non-string entries are passed over: en_US holding 3 yields the
  // "en" text. A bare string is returned unchanged; a number or null gives an empty string.
  const std::vector<Case> cases = {
      {"zh_CN", {{"cn", "简体"}, {"en", "English"}}, std::nullopt, "简体"},
      {"en_US", {{"en", "English"}, {"zh_TW", "繁體"}}, std::nullopt, "English"},
      {"ru_RU", {{"zh_TW", "繁體"}, {"en", "English"}}, std::nullopt, "繁體"},
      {"ru_RU", {{"zh_TW", "繁體"}, {"en", "English"}}, QString("en"), "English"},
      {"zh_CN", {{"zh", "中文"}, {"zh_TW", "繁體"}}, std::nullopt, "中文"},
      {"zh_CN", {{"zh_TW", "繁體"}, {"en", "English"}}, QString("en"), "繁體"},
      {"ru_RU", {{"en", ""}, {"de", 5}, {"fr", "Français"}}, std::nullopt, "Français"},
      {"en_US", {{"en_US", ""}, {"ru", ""}}, std::nullopt, ""},
      {"en_US", {{"en_US", 3}, {"en", "text"}}, std::nullopt, "text"},
      {"en_US", "plain", std::nullopt, "plain"},
      {"en_US", "", std::nullopt, ""},
      {"en_US", 42, std::nullopt, ""},
      {"en_US", nullptr, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each row starts from the restored locale.
    LocaleScope l(c.locale);
    EXPECT_EQ(NotifyRender::_pickLocaleString(c.value, c.fallback), QString::fromUtf8(c.want))
        << c.locale << " " << c.value.dump();
  }
}

TEST(NotificationAction, LinkTable) {
  struct Case {
    const char* link;
    bool internal;
    const char* label;
    const char* route;
  };
  const std::vector<Case> cases = {
      {"  APP://Redeem?tab=Codes  ", true, "notify_action_view", "/redeem?tab=codes"},
      {"app://redeem", true, "notify_action_view", "/redeem"},
      {"app://redeem?tab=", true, "notify_action_view", "/redeem"},
      {"app://redeem?tab=a%26b", true, "notify_action_view", "/redeem?tab=a%26b"},
      {"app://home", true, "notify_action_view", "/country"},
      {"app://NODES", true, "notify_action_view", "/country"},
      {"app://membership", true, "notify_action_view", "/userinfo"},
      {"app://purchase", true, "notify_action_view", "/market"},
      {"app://orders", true, "notify_action_view", "/order_history"},
      {"app://notifications", true, "notify_action_view", "/notify_center"},
      {"app://account/x?y=1", true, "notify_action_view", "/account"},
      {"app://settings", true, "notify_action_view", ""},
      {"https://brimo.example/x", false, "notify_action_open", ""},
      {"ftp://files.example/x", false, "notify_action_open", ""},
      {"", false, "notify_action_open", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotificationAction::isInternal(c.link), c.internal) << c.link;
    EXPECT_EQ(NotificationAction::actionLabelKey(c.link), c.label) << c.link;
    EXPECT_EQ(NotificationAction::internalRoute(c.link), c.route) << c.link;
  }
}

TEST(NotificationAction, OpenOnlyPagesAndWebAddresses) {
  app();
  QList<QUrl> opened;
  // Stands in for the system opener: it records each address and reports failure for hosts
  // containing "refuse". It captures opened by reference, so it must be replaced before this test
  // returns.
  platform::setUrlOpener([&](const QUrl& u) {
    opened << u;
    return !u.host().contains("refuse");
  });
  Navigator* nav = Navigation::nested();
  ASSERT_NE(nav, nullptr);
  // Starts from a known stack with one page, which the route and depth checks below build on.
  nav->clear();
  nav->toNamed("/country");

  struct Case {
    const char* link;
    bool handled;
    const char* route;   // current nested route after
    const char* opened;  // what reached the system opener
  };
  const std::vector<Case> cases = {
      {"app://orders", true, "/order_history", ""},
      {"app://settings", false, "/order_history", ""},
      {"app://notifications", true, "/notify_center", ""},
      {"app://notifications", true, "/notify_center", ""},  // already shown: nothing more
      {" https://brimo.example/help ", true, "/notify_center", "https://brimo.example/help"},
      {"http://refuse.example/", false, "/notify_center", "http://refuse.example/"},
      {"ftp://files.example/x", false, "/notify_center", ""},
      {"mailto:a@b.example", false, "/notify_center", ""},
      {"javascript:alert(1)", false, "/notify_center", ""},
      {"file:///etc/passwd", false, "/notify_center", ""},
      {"https:///nohost", false, "/notify_center", ""},
      {"   ", false, "/notify_center", ""},
  };
  int depth = 0;
  for (const Case& c : cases) {
    opened.clear();
    // Summing the change per row leaves out the starting page: orders adds 1, the first
    // notifications link adds 1, its repeat adds 0, which makes 2.
    const int before = nav->depth();
    EXPECT_EQ(NotificationAction::open(c.link), c.handled) << c.link;
    EXPECT_EQ(nav->currentRoute(), c.route) << c.link;
    // Tells a refused address from an ignored one: refuse.example reaches the opener and still
    // returns false, whereas ftp, mailto, javascript, file and host-less links never get that far.
    EXPECT_EQ(opened.isEmpty() ? QString() : opened.first().toString(), c.opened) << c.link;
    depth += nav->depth() - before;
  }
  EXPECT_EQ(depth, 2) << "two pages pushed, the repeated one skipped";
  platform::setUrlOpener({});
  nav->clear();
}

// An id counts as an integer when it is a whole number or a string that parses as one. Everything
// else is nullopt rather than 0, so a missing id cannot be mistaken for a real one.
TEST(NotificationAction, IntegerIds) {
  EXPECT_EQ(notice::integerId(Json{{"id", 5}}), 5);
  EXPECT_EQ(notice::integerId(Json{{"id", "6"}}), 6);
  EXPECT_EQ(notice::integerId(Json{{"id", "x6"}}), std::nullopt);
  EXPECT_EQ(notice::integerId(Json{{"id", 6.5}}), std::nullopt);
  EXPECT_EQ(notice::integerId(Json{{"id", 6.0}}), 6) << "as numbers come back from QML";
  EXPECT_EQ(notice::integerId(Json{{"id", nullptr}}), std::nullopt);
  EXPECT_EQ(notice::integerId(Json::object()), std::nullopt);
}

}  // namespace
