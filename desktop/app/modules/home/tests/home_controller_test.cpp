// The home controller: rail and route reports, the power button's debounce
// and actions on the injected clock, and the names and address the status
// panel shows, over real controllers and a real database.
#include <QSignalSpy>

#include "app/core/async/Clock.h"
#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/modules/home/HomeBinding.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/routes/AppPages.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

// The controller runs here against real navigation and controllers, but its ways out are recorded.
// The two hooks append to sent, so a test reads there what a tap caused, and work meant for after
// a frame waits in frame until drawFrame runs it. A test can therefore look at the state on both
// sides of a frame. Controllers are put before home() is first called, and home() builds the one
// under test through its binding.
class Home : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ServiceLocator::instance().reset();
    Navigation::nested()->clear();
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
    Get::put(std::make_unique<VpnController>());
    NestedRouteObserver::afterFrame() = [this](std::function<void()> w) { frame.push_back(std::move(w)); };
    sent.clear();
    // Hooks go back to their defaults before the two recorders are set, so nothing set by an
    // earlier test stays.
    HomeHooks::instance() = {};
    HomeHooks::instance().sendMsg = [this](HomeController&, const QString& e, const Json&) { sent << e; };
    HomeHooks::instance().startConnect = [this](HomeController&) { sent << "connect"; };
  }
  void TearDown() override {
    Navigation::nested()->clear();
    ServiceLocator::instance().reset();
    // The recorders hold this fixture's address, so they are dropped before it is destroyed.
    HomeHooks::instance() = {};
    Fixture::TearDown();
  }
  // Draws one frame: runs what waited for it.
  void drawFrame() {
    // The queue is moved out first: work that queues more work adds to the next frame and cannot
    // disturb the loop.
    auto due = std::move(frame);
    frame.clear();
    for (auto& w : due) w();
  }
  // The binding runs on each call, so after the controller was removed this returns a new one.
  // References taken earlier are then no longer valid.
  HomeController& home() {
    HomeBinding::dependencies();
    return *Get::find<HomeController>();
  }
  VpnController& vpn() { return *VpnController::to(); }

  std::vector<std::function<void()>> frame;
  QStringList sent;
};

TEST_F(Home, PowerButtonActsByStatusAndIgnoresTapsWithin1500ms) {
  async::ManualClock clock;
  // Installed before the controller is made. Time moves only through advance, so no row has to
  // wait.
  async::ScopedClock use(clock);
  HomeController& h = home();
  struct Case {
    int connstatus;
    int tapped;
    qint64 after;
    bool acts;
    int statusAfter;
    const char* sends;
  };
  // The rows form one sequence, since the clock and lastButtonAt carry over. Counting from the
  // first tap at 0, the tap at 1000 is ignored and does not restart the wait, so the one at 2000
  // is accepted. Later rows step exactly 1500, which shows that the limit itself is enough.
  // Statuses 1, 2 and 3 go to 4, and 4 goes to 0, each with a "stop". Status 0 stays put because
  // the connect hook only records.
  const Case cases[] = {
      {0, 0, 0, true, 0, "connect"}, {1, 1, 1000, false, 1, ""},  // a second tap 1 s later is ignored
      {1, 1, 1000, true, 4, "stop"},                              // 2 s after the accepted one
      {2, 2, 1500, true, 4, "stop"}, {3, 3, 1500, true, 4, "stop"},
      {4, 4, 1500, true, 0, "stop"}, {0, 7, 1500, true, 0, ""},  // unknown values do nothing
  };
  for (const Case& c : cases) {
    clock.advance(c.after);
    // Set anew for each row, as an accepted tap changes it: the third row leaves 4 and the fourth
    // has to start from 2.
    vpn().setConnstatus(c.connstatus);
    sent.clear();
    // An accepted tap stores its time, so a changed value means it was accepted. The last row's
    // unknown 7 counts as accepted although it sends nothing.
    const qint64 before = h.lastButtonAt;
    h.buttonVPN(c.tapped);
    EXPECT_EQ(h.lastButtonAt != before, c.acts) << c.tapped << " after " << c.after;
    EXPECT_EQ(vpn().connstatus(), c.statusAfter) << c.tapped;
    EXPECT_EQ(sent.join(","), c.sends) << c.tapped;
  }
}

TEST_F(Home, RailAndRouteReportsAfterTheFrame) {
  // The pages are placeholders here; the table and stack are real.
  HomeController& h = home();
  EXPECT_EQ(h.currentRoute(), "/country");
  EXPECT_EQ(h.pageRoutes().size(), 16);
  QSignalSpy routeSpy(&h, &HomeController::currentRouteChanged);

  h.updateIndex("/settings");
  EXPECT_EQ(h.currentRoute(), "/settings");
  // updateIndex changes the route and replaces the stack at once, without waiting for a frame.
  EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/settings"});
  drawFrame();
  EXPECT_EQ(routeSpy.count(), 1) << "the report of the route already current changes nothing";

  // A pushed editor becomes current only after the frame; its pop reports the page beneath.
  Navigation::toNamed("/addnode", {{"data", QVariantMap{{"ip", "1.2.3.4"}}}});
  EXPECT_EQ(h.currentRoute(), "/settings");
  drawFrame();
  EXPECT_EQ(h.currentRoute(), "/addnode");
  Navigation::nested()->back();
  drawFrame();
  EXPECT_EQ(h.currentRoute(), "/settings");

  // Names outside the list never become current: "/", a query, no slash.
  for (const char* name : {"/", "/redeem?tab=codes", "country", "/nowhere"}) {
    Navigation::toNamed(name);
    // Without the frame the route could not have changed yet, and the check below would pass for
    // any name.
    drawFrame();
    EXPECT_EQ(h.currentRoute(), "/settings") << name;
  }
  // The same page again through navigateToPage: no new stack.
  h.updateIndex("/network");
  drawFrame();
  const QStringList stack = Navigation::nested()->stack();
  h.navigateToPage("/network");
  EXPECT_EQ(Navigation::nested()->stack(), stack);

  h.upOnEnter("/redeem");
  EXPECT_EQ(h.hoverRoute(), "/redeem");
  h.upOnExit();
  EXPECT_EQ(h.hoverRoute(), "");
}

TEST_F(Home, ControllerLifetimesFollowTheirRoutes) {
  // The registry outlives the test: its bindings use statics.
  static int closed;
  // Set by hand because a static keeps its value when the test is repeated in one process.
  closed = 0;
  struct Probe {
    int* closed;
    void onClose() { ++*closed; }
  };
  PageRegistrar redeem(1, "/redeem", QUrl("qrc:/t/Redeem.qml"), [](const QVariantMap&) {
    // lazyPut only stores the factory. The find after it builds the Probe, so that there is an
    // instance whose onClose can be counted.
    Get::lazyPut<Probe>([] { return std::make_unique<Probe>(Probe{&closed}); });
    Get::find<Probe>();
  });
  static QVariantMap gotArgs;
  // The marker entry makes the map non-empty until the binding has really replaced it.
  gotArgs = {{"unset", true}};
  PageRegistrar addnode(1, "/addnode", QUrl("qrc:/t/Addnode.qml"), [](const QVariantMap& a) { gotArgs = a; });

  HomeController& h = home();
  NotificationController* notify = NotificationController::to();
  ASSERT_NE(notify, nullptr);
  HomeBinding::dependencies();  // a second binding run keeps the notification controller
  EXPECT_EQ(NotificationController::to(), notify);

  h.updateIndex("/redeem");
  ASSERT_NE(Get::find<Probe>(), nullptr);
  // The query is not part of the page's name: the "/redeem" binding runs again, the first Probe
  // closes and a second takes its place.
  h.updateIndex("/redeem?tab=codes");  // replaces the stack: a fresh controller
  EXPECT_EQ(closed, 1);
  ASSERT_NE(Get::find<Probe>(), nullptr);
  h.updateIndex("/country");
  EXPECT_EQ(closed, 2);
  // Null shows that the factory went with the instance; had it stayed, find would build a third
  // Probe.
  EXPECT_EQ(Get::find<Probe>(), nullptr);
  EXPECT_EQ(NotificationController::to(), notify) << "permanent";

  Navigation::toNamed("/addnode", {{"data", "x"}});
  EXPECT_EQ(gotArgs.value("data").toString(), "x");
  Navigation::nested()->back();
  Navigation::toNamed("/addnode");
  // A visit without arguments gets an empty map, not the one from the visit before.
  EXPECT_TRUE(gotArgs.isEmpty());

  // Leaving "/home" closes the home controller; the next one starts fresh.
  h.setDownSpeed(4096);
  // This ends the life of h, so the next line goes through home() again. The placeholder shows
  // that the 4096 set above did not survive.
  ServiceLocator::instance().remove<HomeController>();
  EXPECT_EQ(home().downSpeed(), "-- KB");
}

TEST_F(Home, NamesByLanguageSelectionAndConnection) {
  run(AppController::to()->setLanguage("us"));
  run(vpn().setArealist(
      Json::array({{{"code", "jp"}, {"name", {{"tw", "日本"}, {"us", "Japan"}, {"cn", "日本cn"}}}},
                   {{"code", "sg"}, {"name", {{"tw", "新加坡"}, {"us", "Singapore"}}}}})));
  HomeController& h = home();
  run(vpn().setSelectedVpn("rand"));
  EXPECT_EQ(h.getName(1), "Random") << "the automatic entry";

  struct LangCase {
    const char* lang;
    Json names;
    const char* shown;
  };
  // "cn" takes zh_CN first and falls back to "tw". "ru" has no name of its own here and takes "us"
  // ahead of "tw". "us" falls back to "tw" when that is all there is.
  const LangCase langs[] = {
      {"cn", {{"zh_CN", "简体"}, {"tw", "繁體"}}, "简体"},
      {"cn", {{"tw", "繁體"}}, "繁體"},
      {"ru", {{"tw", "繁體"}, {"us", "English"}}, "English"},
      {"tw", {{"tw", "繁體"}, {"us", "English"}}, "繁體"},
      {"us", {{"tw", "繁體"}}, "繁體"},
  };
  for (const LangCase& c : langs) {
    run(AppController::to()->setLanguage(c.lang));
    EXPECT_EQ(h.twOrEN(c.names), QString::fromUtf8(c.shown)) << c.lang;
  }
  // Idle, the status line follows each switch at once; the random entry has
  // no Simplified Chinese name, so zh_CN shows its "tw" one beside the new kind.
  QSignalSpy redraws(&h, &HomeController::displayChanged);
  const struct {
    const char* lang;
    const char* line;
  } lines[] = {{"tw", "隨機 · 自動選擇"},
               {"cn", "隨機 · 自动选择"},
               {"ru", "Random · Автовыбор"},
               {"us", "Random · Automatic"}};
  for (const auto& c : lines) {
    // Cleared each round, so the signal must come from this switch. The last round leaves the
    // language at "us", which the English labels below depend on.
    redraws.clear();
    run(AppController::to()->setLanguage(c.lang));
    EXPECT_FALSE(redraws.isEmpty()) << c.lang;
    EXPECT_EQ(h.statusDetail(), QString::fromUtf8(c.line)) << c.lang;
  }

  struct KindCase {
    Json node;
    const char* label;
  };
  // Type 2 is private, and a code such as pn-12-3 gets the longer label. A value that is not an
  // object falls back to "Automatic" and does not throw.
  const KindCase kinds[] = {
      {{{"code", "pn-12-3"}, {"type", 2}}, "Private node"},
      {{{"code", "77"}, {"type", 2}}, "Private"},
      {{{"code", "jp"}, {"type", 1}}, "Automatic"},
      {Json("text"), "Automatic"},
  };
  for (const KindCase& c : kinds) EXPECT_EQ(h.nodeTypeLabel(c.node), c.label) << c.node.dump();

  run(vpn().setSelectedVpn("jp"));
  struct NameCase {
    int status;
    Json con;
    const char* name;
    const char* kind;
  };
  // The selection is "jp" throughout. At status 2 or 3 a different connected node is added in
  // brackets, so "77" gives Japan(Mine), while the same code is shown once. At status 1 only the
  // selection shows. The kind follows the connected node, hence "Private" for "77".
  const NameCase names[] = {
      {0, Json::object(), "Japan", "Automatic"},
      {2, {{"code", "jp"}, {"name", {{"us", "Japan"}}}, {"type", 1}}, "Japan", "Automatic"},
      {2, {{"code", "77"}, {"name", {{"us", "Mine"}}}, {"type", 2}}, "Japan(Mine)", "Private"},
      {3, {{"code", "sg"}, {"name", {{"us", "Singapore"}}}, {"type", 1}}, "Japan(Singapore)", "Automatic"},
      {1, {{"code", "sg"}, {"name", {{"us", "Singapore"}}}, {"type", 1}}, "Japan", "Automatic"},
  };
  for (const NameCase& c : names) {
    vpn().setConnvpn(c.con);
    vpn().setConnstatus(c.status);
    EXPECT_EQ(h.getName(1), c.name) << c.status << c.con.dump();
    EXPECT_EQ(h.getName(2), c.kind) << c.status << c.con.dump();
  }
  // The detail line: the elapsed time replaces the kind while connected.
  vpn().setConnvpn({{"code", "jp"}, {"name", {{"us", "Japan"}}}, {"type", 1}});
  vpn().setConnstatus(2);
  EXPECT_EQ(h.statusDetail(), "Japan · Automatic");
  // Both values are points in time in milliseconds, and the line shows their difference: 3,725,000
  // ms is 3725 s, or 1 h 2 min 5 s. Before they are set, the kind still shows even at status 2.
  h.setConnentTime(1'000'000);
  h.setTimeed(1'000'000 + 3'725'000);
  EXPECT_EQ(h.statusDetail(), "Japan · 01:02:05");
}

TEST_F(Home, AddressCaptionAndFigures) {
  HomeController& h = home();
  struct Case {
    int status;
    int type;
    Json allocated;
    const char* caption;
  };
  // The address needs status 2, type 2 and an "ip" entry together. The first row has all three and
  // each other row lacks exactly one.
  const Case cases[] = {
      {2, 2, {{"ip", "10.8.0.6"}}, "10.8.0.6"},
      {2, 1, {{"ip", "10.8.0.6"}}, "IP ADDRESS"},  // a service node keeps the caption
      {1, 2, {{"ip", "10.8.0.6"}}, "IP ADDRESS"},
      {2, 2, Json::object(), "IP ADDRESS"},
  };
  for (const Case& c : cases) {
    vpn().setConnvpn({{"type", c.type}, {"name", {{"us", "n"}}}});
    vpn().setConnstatus(c.status);
    h.setAllocated(c.allocated);
    EXPECT_EQ(h.getIpAdd(), c.caption) << c.status << " " << c.type;
  }
  struct Bytes {
    qint64 n;
    const char* text;
  };
  // Units step by 1024 and amounts under 1 KB show as 0KB; 1536 / 1024 gives 1.50KB. The LL keeps
  // the last product, 3,221,225,472, from overflowing a 32-bit int.
  for (const Bytes& b : {Bytes{1023, "0KB"}, Bytes{1536, "1.50KB"}, Bytes{5 * 1024 * 1024, "5.00MB"},
                         Bytes{3LL * 1024 * 1024 * 1024, "3.00GB"}})
    EXPECT_EQ(HomeController::formatBytes(b.n), b.text);
  // Both figures get real values first, so the placeholders below can only come from stoped().
  h.setDownSpeed(2048);
  h.setServerIp("203.0.113.9");
  h.stoped();
  EXPECT_EQ(h.downSpeed(), "-- KB");
  EXPECT_EQ(h.serverIp(), "0.0.0.0");
  EXPECT_EQ(h.timeed(), "");
}

}  // namespace
