// The account screens in a real window: every page opened through the
// nested navigator builds without a QML warning (binding, type or reference
// errors) in the four languages and shows no untranslated key; the settings
// dialogs behave; screenshots of the listed states go to
// BRIMO_SCREENSHOT_DIR. Run under Xvfb by the home screens' runner.
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTextOption>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/account/AccountScreens.h"
#include "app/modules/account/SettingsController.h"
#include "app/modules/account/UserinfoController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"
#include "app/utils/cache/Cache.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

// One line each, cut with an ellipsis: the user name (to the room its gear
// leaves), the expiry line and the redeem centre's subtitle.
const QStringList kCutByDesign = {"userName", "expiryText", "redeemSubtitle"};

// The message handler is a plain function with no object to write to, so the list it fills has to
// be reachable from anywhere. As a local static it is built on first use and is shared by all
// tests of the process, which is why they clear it.
QStringList& qmlWarnings() {
  static QStringList w;
  return w;
}

// Takes the place of the earlier handler and passes nothing on: while it is installed, a warning
// reaches the output only if a test prints the list. Debug and info messages are dropped; warnings
// and anything graver are kept.
void recordWarnings(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  // Qt's own notes about the platform are not the pages' business.
  if (msg.contains("propagateSizeHints") || msg.contains("XDG_RUNTIME_DIR") || msg.contains("QFont::"))
    return;
  qmlWarnings() << msg;
}

// Qt allows one application object per process, so an existing one is reused. QGuiApplication
// keeps references to argc and argv for its whole life; they are static for that reason. The
// application and its translator are not deleted here and live until the process ends.
void ensureGuiApp() {
  static int argc = 1;
  static char name[] = "account_screens_test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  new QGuiApplication(argc, argv);
  QCoreApplication::installTranslator(new TableTranslator);
}

// Gives each test fresh controllers, an engine and a window holding the nested navigator, with
// time fixed at kNow. A test then signs in or sets the configuration, opens a route, waits with
// settle() and looks items up by objectName.
class Screens : public ctltest::Fixture {
 protected:
  // Order matters: the manual clock is in place before the controllers are created, and these
  // exist before the QML context is exposed and the window loads pages that use them. If an
  // assertion fails here the test body is skipped, but TearDown still runs.
  void SetUp() override {
    ensureGuiApp();
    async::Clock::setInstance(&clock);
    Fixture::SetUp();
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>(), true);
    Get::put(std::make_unique<UserController>(), true);
    Get::put(std::make_unique<VpnController>(), true);
    run(VpnController::to()->_bootstrap());
    // Fixes "now" in seconds at the same moment the manual clock gives in milliseconds, so that
    // days left worked out from expdate do not depend on the day the test runs.
    UserController::to()->nowSec = [] { return kNow; };
    AccountScreens::expose();
    engine = std::make_unique<QQmlEngine>();
    UiShell::exposeContext(*engine);
    QString error;
    window = screenchecks::pageWindow(*engine, screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight,
                                      screenchecks::kNavigatorPage, {}, &error);
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Recording starts once the window is up, with an empty list: leftovers of an earlier test and
    // messages from building the navigator do not count against the test body.
    qmlWarnings().clear();
    previous = qInstallMessageHandler(recordWarnings);
  }
  // Undoes SetUp from the outside in. The old handler goes back first, so messages from the
  // dismantling are not recorded; the window goes before the engine its items depend on, and both
  // before the controllers their bindings read. The clock pointer is reset because it points at a
  // member of this fixture. If SetUp stopped early, previous is still null, which gives Qt its
  // default handler back.
  void TearDown() override {
    qInstallMessageHandler(previous);
    Navigation::nested()->clear();
    window.reset();
    engine.reset();
    ServiceLocator::instance().reset();
    async::Clock::setInstance(nullptr);
    Fixture::TearDown();
  }
  // The wait lets queued work run; what moves on screen is waited out.
  void settle(int ms = 350) {
    QTest::qWait(ms);
    if (window) screenchecks::waitStill(window.get());
  }
  QList<QQuickItem*> items() { return screenchecks::allItems(window.get()); }
  // Returns the first match that is visible, and an item under a hidden parent counts as hidden
  // too. A null result therefore means "absent or not shown", and tests use it in both senses.
  QQuickItem* find(const QString& name) {
    for (QQuickItem* i : items())
      if (i->objectName() == name && i->isVisible()) return i;
    return nullptr;
  }
  // Also searches the QObject children of the items, so it reaches objects that are not items
  // themselves, such as popups. Visibility is not looked at: a dialog that is closed but still
  // exists is found as well.
  QObject* findObject(const QString& name) {
    for (QQuickItem* i : items())
      for (QObject* o : i->findChildren<QObject*>(name)) return o;
    return nullptr;
  }
  // A null item is reported as a failure and ends only this helper; the calling test carries on.
  // That lets callers pass the result of find() or value(0) without checking it first.
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    screenchecks::clickMiddle(window.get(), item);
    settle(200);
  }
  // Finds texts that look like translation keys: lower-case words joined by underscores.
  // "about_tg: @brimo_help" is split into "about_tg", which is reported, and "@brimo_help", which
  // is not because of its @ sign. Test data shown on a page must avoid that shape, since a user
  // name like "ann_lee" would be reported too.
  QStringList keysOnScreen() {
    static const QRegularExpression key(QStringLiteral("^[a-z]+(_[a-z0-9]+)+$"));
    QStringList out;
    for (QQuickItem* i : items()) {
      if (!i->isVisible()) continue;
      const QVariant t = i->property("text");
      // Items without a text property return an invalid variant and are passed over here.
      if (t.typeId() == QMetaType::QString) {
        for (const QString& part : t.toString().split(QRegularExpression("[:()\\s]+"), Qt::SkipEmptyParts))
          if (key.match(part).hasMatch()) out << part;
      }
    }
    return out;
  }
  // Sorted by vertical position, so that an index means a place on the screen and not a place in
  // the item tree; the dialog tests pick their options by index.
  QList<QQuickItem*> rows(const char* name) {
    QList<QQuickItem*> out;
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name) && i->isVisible()) out << i;
    return screenchecks::byY(out);
  }
  // Replaces the whole navigation stack, so the opened route is its only entry and nothing from an
  // earlier page lies beneath it.
  void open(const QString& route) {
    Navigation::nested()->offAllNamed(route);
    settle(250);
  }
  // Checks the layout as well as saving the picture, so each listed state is also tested for
  // layout faults at the current size. Locale and window size are part of the file name, which
  // keeps the pictures of different languages and sizes from overwriting each other.
  void shoot(const QString& name) {
    const QString dir =
        qEnvironmentVariable("BRIMO_SCREENSHOT_DIR", QDir::tempPath() + "/brimo-account-screens");
    QDir().mkpath(dir);
    const QStringList faults = screenchecks::layoutFaults(window.get(), kCutByDesign);
    const QString size = QString::number(window->width()) + "x" + QString::number(window->height());
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << " " << Tr::locale().toStdString() << " "
                                  << size.toStdString() << ": " << faults.join(" | ").toStdString();
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    EXPECT_TRUE(shot.save(dir + "/account_" + name + "_" + Tr::locale() + "_" + size + ".png"));
  }
  void resize(const screenchecks::PageSize& size) {
    window->resize(size.width, size.height);
    settle(150);
  }
  void signIn(const Json& user) { run(UserController::to()->setUser(user)); }

 public:
  // In seconds, and public because kMember below uses it from outside the class.
  static constexpr qint64 kNow = 1900000000;

 protected:
  // The clock takes milliseconds: 1900000000 * 1000 = 1900000000000, which needs the 64-bit type
  // of kNow.
  async::ManualClock clock{kNow * 1000};
  // Declared before the window so that the window is destroyed first, even when the members are
  // released by the destructor.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QtMessageHandler previous = nullptr;
};

// Builds a token list of n entries; 0 gives an empty array. Entry 0 is "dev0" with did 4100 on
// android, entry 1 is "dev1" with did 4101 on macos. The platforms repeat after six, so devices(6)
// shows each of them once.
Json devices(int n) {
  const char* platforms[] = {"android", "macos", "ios", "linux", "windows", "tvos"};
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back(
        {{"deviceid", "dev" + std::to_string(i)},
         {"device",
          {{"did", 4100 + i}, {"deviceid", "dev" + std::to_string(i)}, {"platform", platforms[i % 6]}}}});
  return list;
}

// timeLeft and expdate have to agree: 30 days after kNow is 1900000000 + 2592000 = 1902592000.
// Tests that need another name or a quota change a copy.
const Json kMember = {{"username", "ann.lee@brimo.test"},
                      {"iid", "BR7Q2K"},
                      {"group", {{"code", "gold"}}},
                      {"grade", 2},
                      {"timeLeft", 30},
                      {"expdate", Screens::kNow + 30 * 86400}};

// One case per language: each is a process of its own in the suite (gtest
// shards), so no single one carries all four through every page.
struct PageLanguage {
  // The two fields name the same language for different receivers: locale goes to Tr::setLocale
  // and into the picture names, code goes to AppController::setLanguage. English is "en_US" in one
  // and "us" in the other.
  const char* locale;
  const char* code;
};
class PageScreens : public Screens, public ::testing::WithParamInterface<PageLanguage> {};

// Walks through all states at each window size in one language. Each state is reset, opened,
// changed by apply, checked for warnings and keys, and photographed; its dialogs are then closed.
// One window serves the whole run, so whatever a state leaves behind must be undone before the
// next.
TEST_P(PageScreens, EveryPageWithoutQmlWarningsOrKeys) {
  AppController& app = *AppController::to();
  UserController& u = *UserController::to();
  struct State {
    QString name;
    QString route;
    // Runs after the page is open, so what it changes has to reach a page already built, through
    // its bindings. An assertion failing inside ends only this function; the checks of the state
    // still follow.
    std::function<void()> apply;
  };
  // The quota figures add up: 42.5 GB remaining and 57.5 GB used make the total of 100.
  const Json metered = {{"username", "meter"},
                        {"iid", "M1"},
                        {"group", {{"code", "metered"}}},
                        {"grade", 2},
                        {"timeLeft", 9},
                        {"is_metered", true},
                        {"expdate", kNow + 9 * 86400},
                        {"traffic_quota", {{"total_gb", 100}, {"remaining_gb", 42.5}, {"used_gb", 57.5}}}};
  Json withPackage = kMember;
  withPackage["traffic_quota"] = {{"active_count", 1}, {"active_remaining_gb", 20}, {"active_total_gb", 50}};
  const std::vector<State> states = {
      {"login", "/login", [] {}},
      {"register", "/register", [] {}},
      {"settings", "/settings",
       [&] {
         signIn(kMember);
         run(app.setConf(
             {{"website", "https://brimo.example.test"}, {"tgservice", "https://t.me/brimo_support"}}));
       }},
      {"settings_links_shown", "/settings",
       [&] {
         // Sets the configuration while the settings page is already showing; the text read next
         // proves that the row follows the change without the page being reopened.
         run(app.setConf({{"website", "https://brimo.example.test"}, {"tgservice", "@brimo_help"}}));
         QQuickItem* m = find("messengerText");
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->property("text").toString(), Tr::t("about_tg") + ": @brimo_help")
             << "follows the configuration";
       }},
      {"settings_no_links", "/settings",
       [&] {
         // The variable belongs to the process and would leak into later states; the reset at the
         // top of the loop removes it before the next one.
         qputenv("BRIMO_DEFAULT_WEBSITE", " ");
         run(app.setConf({{"website", ""}, {"tgservice", ""}}));
       }},
      {"theme_dialog", "/settings", [&] { QMetaObject::invokeMethod(find("settingsView"), "themeDIA"); }},
      {"language_dialog", "/settings",
       [&] { QMetaObject::invokeMethod(find("settingsView"), "languageDIA"); }},
      {"terms_dialog", "/settings", [&] { QMetaObject::invokeMethod(find("settingsView"), "tts"); }},
      {"update_dialog", "/settings",
       [&] {
         // Emits the signal directly, so the dialog can be shown without any check for updates
         // taking place. The version offered is fixed, while the current one comes from the
         // controller.
         auto* s = qobject_cast<SettingsController*>(AccountScreens::instance().settings());
         emit s->updateOffered("1.4.0 (build 7)", SettingsController::currentText(), {{"ver", "1.4.0"}});
       }},
      {"userinfo_0_devices", "/userinfo", [&] { signIn(kMember); }},
      {"userinfo_2_devices", "/userinfo",
       [&] {
         signIn(withPackage);
         run(u.setTokenList(devices(2)));
       }},
      {"userinfo_6_devices_metered", "/userinfo",
       [&] {
         signIn(metered);
         run(u.setTokenList(devices(6)));
       }},
      {"removal_dialog", "/userinfo",
       [&] {
         signIn(kMember);
         run(u.setTokenList(devices(2)));
         // The new device rows must be laid out before contentHeight is read below, or the scroll
         // position would be worked out from the old, shorter page.
         settle(200);
         // The devices lie below the fold of a low page.
         if (QQuickItem* page = find("userinfoView")) {
           auto* flick = page->property("flick").value<QQuickItem*>();
           ASSERT_NE(flick, nullptr);
           // Scrolls to the very end: with content 900 high in a view of 600, contentY becomes
           // 300. When the content fits, the difference is negative and max keeps the page at 0.
           flick->setProperty(
               "contentY", std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height()));
           settle(100);
         }
         // value(0) yields null for an empty list, which click() reports as a failure; indexing an
         // empty list would be an error in itself.
         click(rows("removeDevice").value(0));
       }},
      {"account", "/account", [&] { signIn(kMember); }},
      {"password", "/updatepass", [&] { signIn(kMember); }},
      {"store", "/market", [] {}},
      {"web_error", "/web", [] {}},
  };
  const char* locale = GetParam().locale;
  for (const screenchecks::PageSize& size : screenchecks::kPageSizes) {
    resize(size);
    Tr::setLocale(locale);
    // Bindings that were evaluated under the earlier locale keep their text until the engine is
    // told to evaluate the translations again.
    engine->retranslate();
    run(app.setLanguage(GetParam().code));
    for (const State& s : states) {
      // Brings the shared controllers back to a common start: signed out, no devices, no links, no
      // website variable, no busy display. A state that needs more sets it in apply, so states do
      // not depend on their order in the list.
      run(u.clearLogin());
      run(u.setTokenList(Json::array()));
      run(app.setConf({{"website", ""}, {"tgservice", ""}}));
      qunsetenv("BRIMO_DEFAULT_WEBSITE");
      UiFeedback::instance().closeBusy();
      open(s.route);
      s.apply();
      settle(220);
      const QString tag = s.name + " " + locale + " " + size.name;
      EXPECT_TRUE(qmlWarnings().isEmpty())
          << tag.toStdString() << ": " << qmlWarnings().join("\n").toStdString();
      // Cleared once reported, so that a warning is not blamed on the states that follow as well.
      qmlWarnings().clear();
      EXPECT_TRUE(keysOnScreen().isEmpty())
          << tag.toStdString() << ": " << keysOnScreen().join(", ").toStdString();
      shoot(s.name);
      // A dialog left open would lie over the next page and spoil its checks. Names for which no
      // object exists are skipped.
      for (const char* d : {"themeDialog", "languageDialog", "legalDialog", "updateDialog", "removalDialog"})
        if (QObject* o = findObject(d)) QMetaObject::invokeMethod(o, "close");
    }
  }
  // The web page's error display stands in for the page; its text is fixed, whatever the language.
  for (const char* code : {"tw", "us"}) {
    run(app.setLanguage(code));
    open("/web");
    QQuickItem* shown = find("pageErrorText");
    ASSERT_NE(shown, nullptr) << code;
    EXPECT_EQ(shown->property("text").toString(),
              QString::fromUtf8("頁面暫時無法顯示，請切換頁面或重新打開軟件。"))
        << code;
  }
  // The locale is shared by the whole process, so it is put back for tests that run after this
  // one.
  Tr::setLocale("en_US");
}
// The name function ends each case in its locale, such as ".../en_US". gtest accepts only letters,
// digits and underscores there, so a locale written with a hyphen would be refused.
INSTANTIATE_TEST_SUITE_P(Languages, PageScreens,
                         ::testing::Values(PageLanguage{"en_US", "us"}, PageLanguage{"zh_TW", "tw"},
                                           PageLanguage{"zh_CN", "cn"}, PageLanguage{"ru_RU", "ru"}),
                         [](const ::testing::TestParamInfo<PageLanguage>& i) {
                           return std::string(i.param.locale);
                         });

// A language switch redraws every account page at once: each reads as the
// same page built afresh in the new language, for every ordered pair of the
// four languages.
TEST_F(Screens, LanguageSwitchLeavesNoTextOfTheEarlierLanguage) {
  AppController& app = *AppController::to();
  UserController& u = *UserController::to();
  const Json metered = {{"username", "meter"},
                        {"iid", "M1"},
                        {"group", {{"code", "metered"}}},
                        {"grade", 2},
                        {"timeLeft", 9},
                        {"is_metered", true},
                        {"expdate", kNow + 9 * 86400},
                        {"traffic_quota", {{"total_gb", 100}, {"remaining_gb", 42.5}, {"used_gb", 57.5}}}};
  Json withPackage = kMember;
  withPackage["traffic_quota"] = {{"active_count", 1}, {"active_remaining_gb", 20}, {"active_total_gb", 50}};
  struct Screen {
    QString route;
    Json user;
    int devices;
  };
  // A null user means the page is shown signed out. The user info page is listed twice, because an
  // account with a package and a metered one carry different quota data.
  const std::vector<Screen> screens = {
      {"/login", Json(), 0},         {"/register", Json(), 0},  {"/settings", kMember, 0},
      {"/userinfo", withPackage, 2}, {"/userinfo", metered, 5}, {"/account", kMember, 0},
      {"/updatepass", kMember, 0},   {"/market", Json(), 0},    {"/web", Json(), 0}};
  for (const Screen& s : screens) {
    // Builds the page afresh in the given language as the reference. The old page and window go
    // first, so the language changes while no page exists. The window belongs to the fixture: the
    // returned pointer is valid only until the next build. EXPECT is used because gtest's ASSERT
    // macros cannot stand in a function that returns a value.
    auto build = [&](const QString& code) -> QQuickWindow* {
      Navigation::nested()->clear();
      window.reset();
      run(app.setLanguage(code));
      if (s.user.is_null())
        run(u.clearLogin());
      else
        signIn(s.user);
      run(u.setTokenList(devices(s.devices)));
      QString error;
      window = screenchecks::pageWindow(*engine, screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight,
                                        screenchecks::kNavigatorPage, {}, &error);
      EXPECT_TRUE(window) << error.toStdString();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      open(s.route);
      settle(300);
      return window.get();
    };
    // Changes the language under the open page and does not reopen it, so only the page's own
    // bindings can bring the new texts.
    auto switchTo = [&](const QString& code) {
      run(app.setLanguage(code));
      settle(250);
    };
    const QStringList faults = screenchecks::languageSwitchFaults(build, switchTo);
    EXPECT_TRUE(faults.isEmpty()) << s.route.toStdString() << ":\n" << faults.join("\n").toStdString();
  }
  // This test compares texts only; messages gathered while the windows were rebuilt are dropped.
  qmlWarnings().clear();
}

// In the narrowest window each settings row's title and its trailing part
// (labels, buttons, switches) lie apart and inside the row, in every language.
TEST_F(Screens, SettingsRowTitlesAndTrailingPartsDoNotOverlap) {
  window->setWidth(screenchecks::kNarrowestPageAreaWidth);
  signIn(kMember);
  run(AppController::to()->setConf(
      {{"website", "https://brimo.example.test"}, {"tgservice", "@brimo_help"}}));
  const std::pair<const char*, const char*> languages[] = {
      {"en_US", "us"}, {"zh_TW", "tw"}, {"zh_CN", "cn"}, {"ru_RU", "ru"}};
  for (const auto& [locale, code] : languages) {
    Tr::setLocale(locale);
    engine->retranslate();
    run(AppController::to()->setLanguage(code));
    open("/settings");
    int checked = 0;
    for (QQuickItem* trailing : items()) {
      const QString name = trailing->objectName();
      // The object names tie the parts of a row together. Chopping the 8 letters of "Trailing"
      // from "fooRowTrailing" gives "fooRow", the row itself, and adding "Title" gives
      // "fooRowTitle". A new settings row has to follow this pattern to be checked.
      if (!name.endsWith("RowTrailing") || !trailing->isVisible()) continue;
      QQuickItem* title = find(name.chopped(8) + "Title");
      QQuickItem* row = find(name.chopped(8));
      ASSERT_NE(title, nullptr) << name.toStdString();
      ASSERT_NE(row, nullptr) << name.toStdString();
      // Text can run past its item, so the larger of item size and content size is used; the
      // item's width alone would hide a title painted over the buttons.
      const QRectF t = title->mapRectToScene(
          QRectF(0, 0, std::max(title->width(), title->property("contentWidth").toReal()),
                 std::max(title->height(), title->property("contentHeight").toReal())));
      const QRectF a = trailing->mapRectToScene(QRectF(0, 0, trailing->width(), trailing->height()));
      // One pixel is added on each side so that fractional positions are not taken for an
      // overflow.
      const QRectF r = row->mapRectToScene(QRectF(0, 0, row->width(), row->height())).adjusted(-1, -1, 1, 1);
      const std::string tag = name.toStdString() + " " + locale;
      EXPECT_FALSE(t.intersects(a)) << tag;
      EXPECT_TRUE(r.contains(t)) << tag;
      EXPECT_TRUE(r.contains(a)) << tag;
      // The labels and buttons are children of the trailing item's first child, so that child must
      // exist. They are checked one by one because a child may stick out of its parent while the
      // parent's own rectangle still fits the row.
      for (QQuickItem* part : trailing->childItems().value(0)->childItems()) {
        if (!part->isVisible()) continue;
        EXPECT_TRUE(r.contains(part->mapRectToScene(QRectF(0, 0, part->width(), part->height())))) << tag;
      }
      ++checked;
    }
    // Guards against a hollow pass: if the object names changed, the loop above would find nothing
    // and check nothing.
    EXPECT_GE(checked, 7) << locale;
    const QStringList faults = screenchecks::textFaults(window.get());
    EXPECT_TRUE(faults.isEmpty()) << locale << ": " << faults.join(" | ").toStdString();
  }
}

// The device list's header does not claim to be loading once the devices are shown.
TEST_F(Screens, DeviceHeaderNamesTheSignedInDevices) {
  run(AppController::to()->setLanguage("us"));
  signIn(kMember);
  run(UserController::to()->setTokenList(devices(2)));
  open("/userinfo");
  QQuickItem* header = find("deviceHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->property("text").toString(), "Devices:(signed in)");
  EXPECT_EQ(rows("removeDevice").size(), 2);
}

// Rows are picked by index, so the order of options in both dialogs is part of what is tested:
// light then dark, and in the language dialog English third and Russian fourth. rows() counts
// visible items only, so an empty result means that the dialog has closed.
TEST_F(Screens, ThemeAndLanguageDialogs) {
  Tr::setLocale("en_US");
  open("/settings");
  auto* s = qobject_cast<SettingsController*>(AccountScreens::instance().settings());
  ASSERT_NE(s, nullptr);
  QMetaObject::invokeMethod(find("settingsView"), "themeDIA");
  settle();
  QList<QQuickItem*> r = rows("optionRow");
  ASSERT_EQ(r.size(), 2);
  click(r[0]);  // light: disabled
  click(r[1]);  // dark: the selected row ignores taps
  EXPECT_EQ(rows("optionRow").size(), 2) << "the dialog stays open";
  EXPECT_EQ(s->theme(), "dark");
  QMetaObject::invokeMethod(findObject("themeDialog"), "close");
  settle();

  QMetaObject::invokeMethod(find("settingsView"), "languageDIA");
  settle();
  r = rows("optionRow");
  ASSERT_EQ(r.size(), 4);
  click(r[3]);  // Русский
  settle(300);
  EXPECT_TRUE(rows("optionRow").isEmpty()) << "closed at once";
  EXPECT_EQ(AppController::to()->language(), "ru");
  QMetaObject::invokeMethod(find("settingsView"), "languageDIA");
  settle();
  // Looked up again because the dialog was closed and reopened; pointers from the first opening
  // may no longer be valid.
  r = rows("optionRow");
  ASSERT_EQ(r.size(), 4);
  click(r[3]);  // the selected row ignores taps
  EXPECT_EQ(rows("optionRow").size(), 4);
  click(r[2]);  // English
  settle(300);
  EXPECT_EQ(AppController::to()->language(), "us");
  // Reads the stored value as well as the controller's, so the choice is shown to have reached the
  // cache. A missing entry becomes an empty string and fails the comparison.
  EXPECT_EQ(Cache::P.getDataNow(keyPrefix + "APP_LANGUAGE").value_or(""), "us")
      << "English is stored as \"us\"";
  EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join("\n").toStdString();
}

// Nobody is signed in because SetUp makes new controllers and this test adds no user. The redeem
// entry puts the sign-in page on top of the user info page, so going back returns there for the
// second click.
TEST_F(Screens, SignedOutRedeemShortcutOpensSignInOrdersOpenRegardless) {
  Tr::setLocale("en_US");
  open("/userinfo");
  EXPECT_EQ(find("vipBadge"), nullptr) << "no badge while nobody is signed in";
  click(find("redeemEntry"));
  EXPECT_EQ(Navigation::nested()->stack(), (QStringList{"/userinfo", "/login"}));
  Navigation::nested()->back();
  settle(400);
  click(find("orderEntry"));
  EXPECT_EQ(Navigation::nested()->currentRoute(), "/order_history");
}

// The user info card elides the name to the room its gear leaves: the gear
// (the way to Change password and Log out) stays whole inside the card at
// both window sizes, in every language, with a short and a long e-mail.
TEST_F(Screens, UserNameElidesAndTheGearStaysInTheCard) {
  for (const auto& [locale, code] : screenchecks::fourLanguages())
    for (const screenchecks::PageSize& size : screenchecks::kPageSizes)
      for (const char* name :
           {"demo@brimo.test", "a.very.long.mailbox.name.for.testing@subdomain.brimo.test"}) {
        resize(size);
        Tr::setLocale(locale);
        engine->retranslate();
        run(AppController::to()->setLanguage(code));
        Json user = kMember;
        user["username"] = name;
        signIn(user);
        open("/userinfo");
        const std::string tag = std::string(name) + " " + locale.toStdString() + " " + size.name;
        QQuickItem* card = find("membershipCard");
        QQuickItem* gear = find("accountGear");
        QQuickItem* shown = find("userName");
        ASSERT_NE(card, nullptr) << tag;
        ASSERT_NE(gear, nullptr) << tag;
        ASSERT_NE(shown, nullptr) << tag;
        EXPECT_TRUE(screenchecks::insideOf(gear, card)) << tag;
        const QRectF n = shown->mapRectToScene(shown->boundingRect());
        // The name may reach up to the gear's left edge but not beyond it. Lying inside the card
        // would not be enough, since the gear is inside the card too.
        EXPECT_LE(n.right(), gear->mapRectToScene(gear->boundingRect()).left()) << tag;
        EXPECT_TRUE(screenchecks::insideOf(shown, card)) << tag;
        const QStringList faults = screenchecks::layoutFaults(window.get(), kCutByDesign);
        EXPECT_TRUE(faults.isEmpty()) << tag << ": " << faults.join(" | ").toStdString();
        // The gear still opens the account page.
        click(gear);
        // This leaves the account page showing; the next round's open() replaces the stack, so no
        // way back is needed.
        settle(200);
        EXPECT_EQ(Navigation::nested()->currentRoute(), "/account") << tag;
      }
}

// The sign-in and registration notes: the agreement text and the link to
// the other page lie apart and inside the box, the note first; the link
// goes under the note when both do not fit, and no word is split.
TEST_F(Screens, AuthNotesAndLinksLieApartWithWholeWords) {
  for (const auto& [locale, code] : screenchecks::fourLanguages())
    for (const screenchecks::PageSize& size : screenchecks::kPageSizes)
      for (const auto& [route, link] :
           {std::pair{"/login", "toRegister"}, std::pair{"/register", "toLogin"}}) {
        resize(size);
        Tr::setLocale(locale);
        engine->retranslate();
        run(AppController::to()->setLanguage(code));
        open(route);
        const std::string tag = std::string(route) + " " + locale.toStdString() + " " + size.name;
        QQuickItem* note = find("authNote");
        QQuickItem* linkText = find(link);
        QQuickItem* row = find("authNoteRow");
        ASSERT_NE(note, nullptr) << tag;
        ASSERT_NE(linkText, nullptr) << tag;
        ASSERT_NE(row, nullptr) << tag;
        const QRectF n = screenchecks::glyphRect(note), l = screenchecks::glyphRect(linkText);
        // Both rectangles are shrunk by one pixel per side, so edges that merely touch do not
        // count as overlapping.
        EXPECT_FALSE(n.adjusted(1, 1, -1, -1).intersects(l.adjusted(1, 1, -1, -1))) << tag;
        // The link has to start below the note or to the right of it, with one pixel of slack: for
        // a note ending at 300, a link starting at 299 still passes.
        EXPECT_TRUE(l.top() >= n.bottom() - 1 || l.left() >= n.right() - 1)
            << tag << ": the note comes first";
        const QRectF r = row->mapRectToScene(row->boundingRect()).adjusted(-1, -1, 1, 1);
        EXPECT_TRUE(r.contains(n)) << tag;
        EXPECT_TRUE(r.contains(l)) << tag;
        // Whole words: a note that has to wrap breaks only between words, and
        // is never squeezed beside the link.
        EXPECT_EQ(note->property("wrapMode").toInt(), int(QTextOption::WordWrap)) << tag;
        // A note on several lines must take at least 80 percent of the row, 320 of 400 pixels for
        // example. A narrower one would have been wrapped to make room for the link beside it.
        if (note->property("lineCount").toInt() > 1) {
          EXPECT_GE(note->width(), row->width() * 0.8) << tag << ": the link went under the note";
        }
        // No exceptions are passed here, unlike for the user info card: none of the texts on these
        // pages is meant to be cut.
        const QStringList faults = screenchecks::layoutFaults(window.get());
        EXPECT_TRUE(faults.isEmpty()) << tag << ": " << faults.join(" | ").toStdString();
      }
}

// The launch-at-log-on switch is in the accent colour while on.
TEST_F(Screens, StartupSwitchOnTakesTheAccent) {
  open("/settings");
  QQuickItem* sw = find("startupSwitch");
  ASSERT_NE(sw, nullptr);
  // Reads the colour anew at each call. Without an indicator it returns an invalid colour, which
  // fails the comparison with the accent below.
  auto track = [&] {
    auto* indicator = sw->property("indicator").value<QQuickItem*>();
    return indicator ? indicator->property("color").value<QColor>() : QColor();
  };
  // The property is set directly and not by a click, so only the colour's dependence on the state
  // is tested.
  sw->setProperty("checked", false);
  settle(100);
  const QColor off = track();
  sw->setProperty("checked", true);
  settle(100);
  EXPECT_EQ(track(), QColor("#389bff"));
  // Without this, a switch painted in the accent colour in both states would pass.
  EXPECT_NE(off, track());
}

}  // namespace
