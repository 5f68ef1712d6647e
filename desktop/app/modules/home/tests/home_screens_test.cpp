// The home page in a real window: the node-list pickers (refused unless idle,
// stored in the Sys rows), and screenshots of the listed states in the four
// languages with no untranslated key on screen. Run under Xvfb by
// ui/tests/xvfb_run.py; screenshots go to BRIMO_SCREENSHOT_DIR.
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/core/async/Clock.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/global/manager/CoreRestart.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/StatusTexts.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"
#include "app/utils/sql/Rows.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

// Qt allows one application object per process, so the first fixture creates it and later ones
// return at the instance check. argc and argv are static because QGuiApplication keeps referring
// to them for as long as it lives.
void ensureGuiApp() {
  static int argc = 1;
  static char name[] = "home_screens_test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  // The title bar's restart button: this pulls in its QML type's registration.
  (void)CoreRestartFlow::defaultHooks();
  new QGuiApplication(argc, argv);
  // A translator can only be installed once the application object exists, hence the order of
  // these two lines.
  QCoreApplication::installTranslator(new TableTranslator);  // qsTr("key") as the program has it
}

// Gives each test fresh controllers, a clock that stands still and a real 960x640 window holding
// HomeView. Tests change state through the controllers, call settle() so the page catches up, then
// look up items by objectName. The helpers return raw pointers into the live page, so look an item
// up again after anything that rebuilds it.
class Screens : public ctltest::Fixture {
 protected:
  void SetUp() override {
    ensureGuiApp();
    // The manual clock goes in before the base set-up and the controllers, so whatever asks
    // async::Clock from here on gets the fixed time.
    async::Clock::setInstance(&clock);
    Fixture::SetUp();
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
    Get::put(std::make_unique<VpnController>());
    run(VpnController::to()->_bootstrap());
    // The same instant as the manual clock, in seconds, so an expiry written as kNow + n lies
    // exactly n seconds ahead.
    UserController::to()->nowSec = [] { return kNow; };
    // Work meant to follow a frame is posted with a zero timer instead, so it runs on the next
    // pass of the event loop, which settle() turns.
    NestedRouteObserver::afterFrame() = [](std::function<void()> w) { QTimer::singleShot(0, std::move(w)); };
    Navigation::root()->offAllNamed("/home");
    engine = std::make_unique<QQmlEngine>();
    // The context must be in place before the page loads, because HomeView's bindings are
    // evaluated while it is being created.
    UiShell::exposeContext(*engine);
    QString error;
    window = screenchecks::pageWindow(*engine, 960, 640, "HomeView { anchors.fill: parent }",
                                      "import Brimo.Home", &error);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a window.
    // TearDown still runs.
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
  }
  // Takes things down from the outside in: the window before the engine its QML objects belong to,
  // both before the controllers the page reads. The clock pointer is cleared last of these, before
  // the fixture's own clock member goes away.
  void TearDown() override {
    window.reset();
    engine.reset();
    Navigation::nested()->clear();
    Navigation::root()->clear();
    ServiceLocator::instance().reset();
    async::Clock::setInstance(nullptr);
    Fixture::TearDown();
  }
  // The wait lets queued work run; what moves on screen is waited out.
  void settle(int ms = 400) {
    QTest::qWait(ms);
    if (window) screenchecks::waitStill(window.get());
  }
  QList<QQuickItem*> items() { return screenchecks::allItems(window.get()); }
  // Gives the first item with this objectName, or nullptr. Visibility is not checked here, so a
  // test that cares about it must ask the item itself.
  QQuickItem* find(const char* name) {
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name)) return i;
    return nullptr;
  }
  void click(QQuickItem* item) {
    // A fatal assert leaves only this helper: the test is marked failed, but the caller carries on
    // with its next line.
    ASSERT_NE(item, nullptr);
    screenchecks::clickMiddle(window.get(), item);
    settle(150);
  }
  // Calls the page's QML function by name instead of pressing a button, then waits long enough for
  // the dialog to finish opening. The function name must match the one in the QML, since
  // invokeMethod looks it up at run time.
  void openRules() {
    QQuickItem* country = find("countryView");
    ASSERT_NE(country, nullptr);
    QMetaObject::invokeMethod(country, "ruleListDIA");
    settle(300);
  }
  // Rows of the open picker, in order.
  QList<QQuickItem*> rows() {
    QList<QQuickItem*> out;
    // isVisible() takes the parents into account, while opacity() is the row's own value. The 0.5
    // limit leaves out rows that are mostly faded. Sorting by y makes index 0 the top row, which
    // the tests rely on when they click rows()[0].
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String("choiceRow") && i->isVisible() && i->opacity() > 0.5) out << i;
    return screenchecks::byY(out);
  }
  // Visible texts that look like translation keys.
  QStringList keysOnScreen() {
    // Matches lower-case words joined by underscores: "home_v2" is caught, "Connected" and "home"
    // are not. Test data must avoid that shape, or it would be reported as a key; the user name
    // "ann.lee" passes because of its dot.
    static const QRegularExpression key(QStringLiteral("^[a-z]+(_[a-z0-9]+)+$"));
    QStringList out;
    for (QQuickItem* i : items()) {
      if (!i->isVisible()) continue;
      const QVariant t = i->property("text");
      // An item without a "text" property yields an invalid QVariant, so the type check skips it
      // along with text that is not a string.
      if (t.typeId() == QMetaType::QString && key.match(t.toString()).hasMatch()) out << t.toString();
    }
    return out;
  }

  static constexpr qint64 kNow = 1'900'000'000;
  // The clock counts milliseconds and kNow seconds, so it starts at 1,900,000,000,000.
  async::ManualClock clock{kNow * 1000};
  // Declared before the window, so that member destruction, which runs in reverse, would also drop
  // the window first.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

// Agreement 9998 is the marked second row and 9999 the first. The test clicks the marked row, then
// the other one while connected, then the other one while idle, and only the last click may change
// anything.
TEST_F(Screens, RulePickerRefusesUnlessIdleAndStoresTheChoice) {
  VpnController& v = *VpnController::to();
  QSignalSpy snack(&UiFeedback::instance(), &UiFeedback::snackbar);
  ASSERT_EQ(v.agreement(), 9998);

  openRules();
  QList<QQuickItem*> r = rows();
  ASSERT_EQ(r.size(), 2) << "no custom rules: the two built-in rows";
  click(r[1]);  // the marked row: nothing happens, the dialog stays open
  EXPECT_EQ(rows().size(), 2);
  EXPECT_EQ(snack.count(), 0);

  // The dialog opened while idle is still up, so this shows that the state is checked when a row
  // is chosen and not only when the picker opens.
  v.setConnstatus(2);
  click(rows()[0]);
  EXPECT_TRUE(rows().isEmpty()) << "the dialog closes either way";
  ASSERT_EQ(snack.count(), 1);
  EXPECT_EQ(snack[0][0].toString(), "Error");
  EXPECT_EQ(snack[0][1].toString(), "Connected, rules cannot be modified");
  EXPECT_EQ(v.agreement(), 9998);
  // A refusal must leave no trace in the database either: the Sys row does not exist until a
  // choice has been accepted.
  EXPECT_FALSE(sql::Sys::find("Agreement").has_value());

  // Back to idle, and the picker has to be opened again because the refused click closed it.
  v.setConnstatus(0);
  openRules();
  click(rows()[0]);
  EXPECT_EQ(v.agreement(), 9999);
  ASSERT_TRUE(sql::Sys::find("Agreement").has_value());
  EXPECT_EQ(ctl::jtext(sql::Sys::find("Agreement")->value), "9999");
}

// Uses connection status 2, the state in which the rule picker refuses, and expects the DNS choice
// to be stored all the same.
TEST_F(Screens, DnsPickerStoresInAnyState) {
  VpnController& v = *VpnController::to();
  // insert() returns the id of the new row, and that id, written as text, is what the selection
  // must hold afterwards. The list is loaded again before the picker opens so that "Family" is
  // there as its second row.
  const qint64 id = sql::Dns::insert({0, "Family", "", Json{{"name", "Family"}, {"ip", "1.1.1.3"}}});
  run(v.infoDnsList());
  settle();
  v.setConnstatus(2);
  QMetaObject::invokeMethod(find("countryView"), "dnsListDIA");
  settle(300);
  QList<QQuickItem*> r = rows();
  ASSERT_EQ(r.size(), 2);
  click(r[1]);
  EXPECT_EQ(v.getDnsSe(), QString::number(id));
  ASSERT_TRUE(sql::Sys::find("dnsse").has_value());
  EXPECT_EQ(ctl::jtext(sql::Sys::find("dnsse")->value), QString::number(id));
  EXPECT_EQ(v.getDnsNama(), "Family");
}

// The connect flow's dialogs: buttons of their own, one that keeps the
// dialog open (the upgrade dialog's renewal), and the bottom toast.
TEST_F(Screens, ConnectDialogsAndBottomToast) {
  std::optional<int> chosen;
  int keptOpen = 0;
  // The coroutine reaches its captures through this closure, so the lambda needs a name that
  // outlives the task; calling a temporary would leave the captures dangling at the first
  // suspension.
  auto ask = [&]() -> QCoro::Task<void> {
    const QStringList buttons{Tr::t("home_v2"), Tr::t("home_v1")};
    // Button 0 only runs the callback and leaves the dialog waiting; button 1 is not listed, so it
    // closes the dialog and its index becomes the result.
    const QList<int> keep{0};
    chosen = co_await UiFeedback::instance().dialog(Tr::t("home_v3"), Tr::t("home_v4"), buttons, keep,
                                                    [&](int) { ++keptOpen; });
  };
  // A QCoro task starts at once and runs to its first real suspension, so the dialog has been
  // requested when ask() returns. The event loop turned by settle() then brings it on screen.
  auto task = ask();
  settle(300);
  QQuickItem* renew = find("dialogButton0");
  ASSERT_NE(renew, nullptr);
  EXPECT_EQ(renew->property("text").toString(), Tr::t("home_v2"));
  click(renew);
  EXPECT_EQ(keptOpen, 1);
  EXPECT_FALSE(chosen.has_value()) << "the renewal leaves the dialog open";
  QQuickItem* cancel = find("dialogButton1");
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->isVisible());
  // Without the environment variable the pictures go to a folder under the system's temporary
  // directory. mkpath() also succeeds when the folder already exists.
  const QString dir = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR", QDir::tempPath() + "/brimo-home-screens");
  QDir().mkpath(dir);
  window->grabWindow().save(dir + "/home_upgrade_dialog_en_US.png");
  click(cancel);
  settle(300);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, 1);
  EXPECT_EQ(find("dialogButton1"), nullptr) << "the dialog is gone";
  EXPECT_TRUE(keysOnScreen().isEmpty());

  // The toast lasts 3000 ms, far longer than the 200 ms settle, so it is still up for the search
  // and the picture. It is found by its text because the search has no objectName to go by.
  UiFeedback::instance().toastBottom(Tr::t("home_v7"), 3000);
  settle(200);
  bool shown = false;
  for (QQuickItem* i : items())
    if (i->isVisible() && i->property("text").toString() == Tr::t("home_v7")) shown = true;
  EXPECT_TRUE(shown);
  window->grabWindow().save(dir + "/home_start_fail_toast_en_US.png");
}

// Runs 8 states in 4 languages at 2 window sizes, which makes 64 pictures. Each is checked for
// untranslated keys, a blank page and layout faults, and a few exact values are then checked once
// in English.
TEST_F(Screens, StatesInFourLanguages) {
  const QString dir = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR", QDir::tempPath() + "/brimo-home-screens");
  QDir().mkpath(dir);
  UserController& u = *UserController::to();
  VpnController& v = *VpnController::to();
  HomeController& h = *HomeController::to();
  NotificationController& n = NotificationController::ensureRegistered();
  // Static so that the post stub needs no capture: its coroutine can read the count however long
  // the controller keeps the stub. States set it and then call feed() to bring it on screen.
  static int unread = 0;
  n.configured = [] { return true; };
  n.post = [](const QString&, Json) -> QCoro::Task<Json> {
    co_return Json{
        {"unread_count", unread}, {"announcements", Json::array()}, {"notifications", Json::array()}};
  };

  // apply() runs on a page that has just been reset to signed out and idle, so a state sets only
  // what differs from that.
  struct State {
    const char* name;
    std::function<void()> apply;
  };
  // The expiry is 30 days and 5 hours ahead, so whole days come to 30, the same as timeLeft.
  const Json member = {{"username", "ann.lee"},
                       {"group", {{"code", "gold"}}},
                       {"grade", 2},
                       {"timeLeft", 30},
                       {"expdate", kNow + 30 * 86400 + 5 * 3600}};
  const std::vector<State> states = {
      {"signed_out_idle", [&] { run(u.clearLogin()); }},
      {"member_connecting",
       [&] {
         run(u.setUser(member));
         // Puts the connecting animation on a set frame so that the pictures are alike from run to
         // run. The reset between states sets the property back to -1.
         find("statePanel")->setProperty("animationFrame", 24);
         v.setConnstatus(1);
       }},
      {"connected_custom_node",
       [&] {
         run(u.setUser(member));
         // The node has names for "tw" and "us" only, so the cn and ru rounds also exercise the
         // fallback for a missing name.
         v.setConnvpn({{"name", {{"tw", "我的節點"}, {"us", "My node"}}}, {"type", 2}, {"code", "77"}});
         v.setConnstatus(2);
         h.setAllocated({{"ip", "10.8.0.6"}});
         h.setServerIp("127.0.0.1");
         h.setDownSpeed(3 * 1024 * 1024 + 5000);
         h.setUploadSpeed(420 * 1024);
         h.setConnentTime(1000);
         // The two times differ by 3,725,000, which in milliseconds is 1 hour, 2 minutes and 5
         // seconds, so every part of the duration is non-zero.
         h.setTimeed(1000 + 3725000);
       }},
      {"metered",
       [&] {
         run(u.setUser({{"username", "meter"},
                        {"group", {{"code", "metered"}}},
                        {"grade", 2},
                        {"timeLeft", 9},
                        {"is_metered", true},
                        {"expdate", kNow + 9 * 86400},
                        {"traffic_quota", {{"total_gb", 100}, {"remaining_gb", 42.5}, {"used_gb", 57.5}}}}));
       }},
      {"expired",
       [&] {
         run(u.setUser(
             {{"username", "late"}, {"group", {{"code", "gold"}}}, {"grade", 0}, {"expdate", kNow - 86400}}));
       }},
      {"badge_99plus",
       [&] {
         // 150 lies above the 99 the badge can spell out, so it has to read "99+".
         unread = 150;
         run(n.feed(true));
       }},
      {"hover_tab", [&] { h.upOnEnter("/network"); }},
      {"rule_picker_open", [&] { openRules(); }},
  };
  // The text table goes by locale name and AppController by its own short code. Each pair must
  // name the same language, or the page would mix two.
  const std::pair<const char*, const char*> languages[] = {
      {"en_US", "us"}, {"zh_TW", "tw"}, {"zh_CN", "cn"}, {"ru_RU", "ru"}};
  // The smallest window and the default one.
  const QSize windowSizes[] = {{850, 540}, {960, 640}};
  for (const auto& [locale, code] : languages)
    for (const QSize& size : windowSizes) {
      window->resize(size);
      Tr::setLocale(locale);
      // Re-evaluates the qsTr() bindings of the live page, which keep their old text when only the
      // locale changes.
      engine->retranslate();
      run(AppController::to()->setLanguage(code));
      for (const State& s : states) {
        // Back to a plain idle page between states.
        for (QObject* o : window->findChildren<QObject*>("ruleDialog")) QMetaObject::invokeMethod(o, "close");
        // findChildren() follows QObject ownership, not the visual tree, so a dialog owned by the
        // country view may be missed from the window and is looked for here as well.
        if (QQuickItem* country = find("countryView"))
          for (QObject* o : country->findChildren<QObject*>("ruleDialog"))
            QMetaObject::invokeMethod(o, "close");
        v.setConnstatus(0);
        v.setConnvpn(Json::object());
        run(u.clearLogin());
        // The count has to be zero before feed() runs, or the badge of an earlier state would stay
        // in the following pictures.
        unread = 0;
        run(n.feed(true));
        h.stoped();
        h.upOnExit();
        find("statePanel")->setProperty("animationFrame", -1);
        s.apply();
        // Comes after apply(), so the shared texts are worked out from the state just set and the
        // language now in force.
        home::HomeTexts::instance().refresh();
        settle(500);
        EXPECT_TRUE(keysOnScreen().isEmpty())
            << s.name << " " << locale << ": " << keysOnScreen().join(", ").toStdString();
        const QImage shot = window->grabWindow();
        // A null picture ends the whole test, since the checks below would have nothing to look
        // at.
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(screenchecks::looksDrawn(shot)) << s.name << " " << locale << " looks blank";
        const QString sizeName = QString::number(size.width()) + "x" + QString::number(size.height());
        // The rail's name line and the node list's names are cut to one line by design.
        const QStringList faults = screenchecks::layoutFaults(window.get(), {"nameLine", "entryName"});
        EXPECT_TRUE(faults.isEmpty()) << s.name << " " << locale << " " << sizeName.toStdString() << ": "
                                      << faults.join(" | ").toStdString();
        EXPECT_TRUE(shot.save(dir + "/home_" + s.name + "_" + locale + "_" + sizeName + ".png")) << s.name;
      }
    }
  // What the states must show, checked once in English above the pixels.
  Tr::setLocale("en_US");
  // The loop ends in Russian with the rule picker state applied, so the language is set back
  // before any English text is compared.
  engine->retranslate();
  run(AppController::to()->setLanguage("us"));
  v.setConnvpn({{"type", 2}, {"name", {{"us", "n"}}}});
  v.setConnstatus(2);
  h.setAllocated({{"ip", "10.8.0.6"}});
  settle();
  EXPECT_EQ(find("ipFigure")->property("caption").toString(), "10.8.0.6");
  EXPECT_EQ(find("statusText")->property("text").toString(), "Connected");
  // Empty because the reset before the last state fed a count of zero, and that state does not
  // touch it.
  EXPECT_EQ(find("notifyTab")->property("badge").toString(), "");
  unread = 150;
  run(n.feed(true));
  EXPECT_EQ(find("notifyTab")->property("badge").toString(), "99+");
}

// A language switch redraws the whole home page at once: the rail, the node
// list and the status panel read as the page built afresh in the new
// language, for every ordered pair of the four (the membership texts, the
// grade, the automatic entry, the status line).
TEST_F(Screens, LanguageSwitchLeavesNoTextOfTheEarlierLanguage) {
  UserController& u = *UserController::to();
  VpnController& v = *VpnController::to();
  run(u.setUser({{"username", "ann.lee"},
                 {"group", {{"code", "gold"}}},
                 {"grade", 2},
                 {"timeLeft", 30},
                 {"expdate", kNow + 999 * 86400}}));
  // Selects the automatic entry now, although the connected round shows the custom node; the idle
  // round below is the one that names it.
  run(v.setSelectedVpn("rand"));
  v.setConnvpn({{"name", {{"tw", "我的節點"}, {"us", "My node"}}}, {"type", 2}, {"code", "77"}});
  v.setConnstatus(2);
  const int windowWidth = 960, windowHeight = 640;
  // Builds the reference page. The old window goes before the language changes, so no item of the
  // new page has lived through a switch. The fixture keeps ownership, and the returned pointer is
  // good until the next build.
  auto build = [&](const QString& code) -> QQuickWindow* {
    window.reset();
    run(AppController::to()->setLanguage(code));
    QString error;
    window = screenchecks::pageWindow(*engine, windowWidth, windowHeight, "HomeView { anchors.fill: parent }",
                                      "import Brimo.Home", &error);
    EXPECT_TRUE(window) << error.toStdString();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle(600);
    return window.get();
  };
  // Changes the language under the existing window, so what it shows afterwards can be compared
  // with a page from build(). Four languages give 12 ordered pairs.
  auto switchTo = [&](const QString& code) {
    run(AppController::to()->setLanguage(code));
    settle(300);
  };
  const QStringList faults = screenchecks::languageSwitchFaults(build, switchTo);
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
  // Idle, the status line names the selected entry and its kind: both follow too.
  v.setConnstatus(0);
  v.setConnvpn(Json::object());
  const QStringList idle = screenchecks::languageSwitchFaults(build, switchTo);
  EXPECT_TRUE(idle.isEmpty()) << "idle:\n" << idle.join("\n").toStdString();
  // The automatic entry has no Simplified Chinese name of its own: zh_CN shows its "tw" name.
  switchTo("cn");
  EXPECT_TRUE(
      screenchecks::shownTexts(window.get()).contains(QString::fromUtf8("自動匹配最快網絡(不含自訂)")))
      << screenchecks::shownTexts(window.get()).join(" | ").toStdString();
}

// The rail's user header: a long or Russian name stays on one line within
// 150 pixels, elided, beside the grade, and the tabs keep their place.
TEST_F(Screens, RailNameStaysOnOneLineAndTheTabsKeepTheirPlace) {
  UserController& u = *UserController::to();
  // The tab's top in scene coordinates, or -1 when the tab is missing. The baseline must be above
  // 0, so a tab that vanishes later fails the comparison as well.
  auto tabsTop = [&] {
    QQuickItem* t = find("notifyTab");
    return t ? t->mapToScene({0, 0}).y() : -1.0;
  };
  run(u.setUser(
      {{"username", "ann"}, {"group", {{"code", "gold"}}}, {"grade", 2}, {"expdate", kNow + 86400}}));
  settle();
  // Measured with the short name "ann"; each of the 12 language and name combinations below must
  // give the same position.
  const qreal top = tabsTop();
  ASSERT_GT(top, 0);
  for (const auto& [locale, code] : screenchecks::fourLanguages())
    for (const char* name : {"new.user@brimo.test", "очень.длинное.имя.пользователя@brimo.test", "ann"}) {
      Tr::setLocale(locale);
      engine->retranslate();
      run(AppController::to()->setLanguage(code));
      run(u.setUser(
          {{"username", name}, {"group", {{"code", "gold"}}}, {"grade", 2}, {"expdate", kNow + 86400}}));
      home::HomeTexts::instance().refresh();
      settle();
      const std::string tag = std::string(name) + " " + locale.toStdString();
      QQuickItem* line = find("nameLine");
      QQuickItem* grade = find("gradeLine");
      QQuickItem* header = find("userHeader");
      ASSERT_NE(line, nullptr);
      ASSERT_NE(grade, nullptr);
      EXPECT_EQ(line->property("lineCount").toInt(), 1) << tag;
      EXPECT_LE(line->width(), 150) << tag;
      EXPECT_LE(grade->width(), 150) << tag;
      EXPECT_TRUE(grade->isVisible()) << tag;
      EXPECT_TRUE(screenchecks::insideOf(line, header)) << tag;
      EXPECT_TRUE(screenchecks::insideOf(grade, header)) << tag;
      // An exact comparison on purpose: a header that grows by even part of a pixel pushes the
      // tabs down and fails here.
      EXPECT_EQ(tabsTop(), top) << tag;
      const QStringList faults = screenchecks::overlapFaults(window.get(), header);
      EXPECT_TRUE(faults.isEmpty()) << tag << ": " << faults.join(" | ").toStdString();
    }
}

}  // namespace
