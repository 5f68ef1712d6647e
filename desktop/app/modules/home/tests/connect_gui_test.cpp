// What a person sees in make run, with every real part: the home page in a
// real window, its power button clicked, the real core through run.dll, the
// fake service and the test tunnel server sending data down the tunnel. The
// panel shows the connection, its address, timer and counters, then idle
// again. Run under Xvfb by ui/tests/xvfb_run.py; screenshots go to
// BRIMO_SCREENSHOT_DIR.
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/manager/CoreRestart.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/home/tests/ConnectWorld.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"
#include "app/utils/sql/Dbase.h"

using namespace connecttest;
using testpeer::DeviceSessionPeer;

namespace {

// Each test gets its own servers, controllers and window. SetUp builds them from the bottom up:
// environment and servers, then the API set-up and controllers, then the node list the service
// hands out, and last the QML page. The helpers find, click and textOf reach the page through
// object names as a person would, while status() and home read the controllers behind it. TearDown
// starts from the page and ends with the database.
class ConnectGui : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = std::make_unique<CoreSandbox>();
    qputenv("BRIMO_NET_JOURNAL", (sandbox->dir() + "/netjournal.json").toUtf8());
    qputenv("BRIMO_LEDGER", (sandbox->dir() + "/ledger.json").toUtf8());
    peer = &DeviceSessionPeer::get();
    tunnel = std::make_unique<TunnelServer>(QStringList{"--chatter", "0.5"});
    // The directory is set before the store's first call on the next line. QTemporaryDir deletes
    // it when the fixture is destroyed, after TearDown has closed the database.
    sql::Dbase::instance().setAppSupportDir(dbDir.path());
    store.clearDeviceTokenAndSession();
    wait(services::Api::configure(keys, hs, store));
    // Emptied before the puts below; a reset after them would drop the new controllers again.
    ServiceLocator::instance().reset();
    AppShellHooks::instance() = {};
    ConnectFlow::install();
    Get::put(std::make_unique<ServiceController>(), true);
    Get::put(std::make_unique<AppController>(), true);
    Get::put(std::make_unique<UserController>(), true);
    Get::put(std::make_unique<VpnController>(), true);
    wait(UserController::to()->setUser(Json{{"username", "demo@brimo.test"},
                                            {"grade", 1},
                                            {"timeLeft", 999999},
                                            {"permission_rules", fullRights()}}));
    peer->control(
        "POST", "/config",
        Json{{"nodes", Json::array({Json{{"sid", "gui-1"},
                                         {"protocol", "brimo"},
                                         {"endpoint", "wss://127.0.0.1:" + std::to_string(tunnel->port)},
                                         {"ip", "127.0.0.1"},
                                         {"port", tunnel->port},
                                         {"token", "gui-token"},
                                         {"tunnel_control", tunnel->control}}})}});
    // A failed ASSERT in SetUp skips the test body but still runs TearDown, so TearDown has to
    // cope with members that are still null.
    ASSERT_TRUE(wait(ServiceController::to().startService()));
    // A zero timer runs the work on a later pass of the event loop, not inside the navigation call
    // that asked for it.
    NestedRouteObserver::afterFrame() = [](std::function<void()> w) { QTimer::singleShot(0, std::move(w)); };
    Navigation::root()->offAllNamed("/home");
    engine = std::make_unique<QQmlEngine>();
    // QML looks up context names as the page is created, so they are exposed before pageWindow
    // loads HomeView.
    UiShell::exposeContext(*engine);
    QString error;
    window = screenchecks::pageWindow(*engine, 1100, 720, "HomeView { anchors.fill: parent }",
                                      "import Brimo.Home", &error);
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    home = HomeController::to();
    ASSERT_TRUE(home && home->ws);
    // The socket must be up before the body starts; a failure here then counts against the set-up
    // and not against the click.
    ASSERT_TRUE(pumpUntil([&] { return home->ws->isConnected(); }, 15000));
  }
  void TearDown() override {
    // QML objects must not outlive their engine, so the window goes first, and the controllers its
    // bindings read go after both.
    window.reset();
    engine.reset();
    ServiceLocator::instance().reset();
    Navigation::nested()->clear();
    Navigation::root()->clear();
    tunnel.reset();
    sandbox.reset();
    sql::Dbase::instance().close();
  }
  // Searches depth first, each item before its children, and returns the first visible match or
  // null. isVisible is false under a hidden parent too, so items on a hidden page are passed over.
  QQuickItem* find(const char* name) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* i) -> QQuickItem* {
      if (i->objectName() == QLatin1String(name) && i->isVisible()) return i;
      for (QQuickItem* c : i->childItems())
        if (QQuickItem* f = walk(c)) return f;
      return nullptr;
    };
    return walk(window->contentItem());
  }
  // The ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  void click(const char* name) {
    QQuickItem* item = find(name);
    ASSERT_NE(item, nullptr) << name;
    screenchecks::clickMiddle(window.get(), item);
  }
  QString textOf(const char* name) {
    QQuickItem* i = find(name);
    return i ? i->property("text").toString() : QString();
  }
  int status() { return VpnController::to()->connstatus(); }

  std::unique_ptr<CoreSandbox> sandbox;
  DeviceSessionPeer* peer = nullptr;
  std::unique_ptr<TunnelServer> tunnel;
  QTemporaryDir dbDir;
  storage::SessionStore store;
  // Members are built in declaration order, so store comes before keys and keys before hs. The id
  // is looked up at call time because the AppController is put later than this; until then it is
  // empty.
  storage::DeviceKeys keys{
      store, [] { return AppController::to() ? AppController::to()->deviceIdNow() : QString(); }};
  handshake::HandshakeService hs{store, keys};
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  HomeController* home = nullptr;
};

TEST_F(ConnectGui, PowerButtonConnectsAndDisconnects) {
  const QString dir = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR", QDir::tempPath() + "/brimo-home-screens");
  QDir().mkpath(dir);
  const QString idle = textOf("statusText");
  click("powerButton");
  ASSERT_TRUE(pumpUntil([&] { return status() == 2 && home->allocated().contains("ip"); }, 30000))
      << "status " << status();
  // The figures move: the timer and the downloaded volume from the core's ticks.
  ASSERT_TRUE(pumpUntil(
      [&] {
        // The times are zero padded, so comparing text orders them: 00:00:10 passes and an empty
        // text fails. 1.50KB passes too, but 0KB and the placeholder also end in KB and are ruled
        // out by value.
        return home->timeed() >= "00:00:02" && home->downSpeed().endsWith("KB") &&
               home->downSpeed() != "0KB" && home->downSpeed() != "-- KB";
      },
      15000))
      << home->timeed().toStdString() << " " << home->downSpeed().toStdString();
  const QString down1 = home->downSpeed();
  pumpFor(2500);
  EXPECT_NE(home->downSpeed(), down1) << "the counter keeps moving";
  EXPECT_NE(textOf("statusText"), idle);
  EXPECT_EQ(home->getName(1), "Random") << "the node serves the entry asked for";
  // The page area shows the node list, not the page-error text.
  EXPECT_NE(find("countryView"), nullptr);
  EXPECT_EQ(find("pageErrorText"), nullptr);
  window->grabWindow().save(dir + "/home_connected_live_en_US.png");

  pumpFor(200);
  // The button ignores taps within 1500 ms of the last accepted one. The 2500 ms pause above
  // already puts this click past that limit.
  click("powerButton");
  ASSERT_TRUE(pumpUntil([&] { return status() == 0; }, 15000)) << "status " << status();
  pumpFor(300);
  EXPECT_EQ(textOf("statusText"), idle);
  EXPECT_EQ(home->serverIp(), "0.0.0.0");
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir appData;
  // A directory given by the caller wins. appData is declared before the application object, so it
  // is deleted after it.
  if (qEnvironmentVariableIsEmpty("BRIMO_APPDATA_DIR")) qputenv("BRIMO_APPDATA_DIR", appData.path().toUtf8());
  (void)CoreRestartFlow::defaultHooks();  // the title bar's restart button type
  QGuiApplication app(argc, argv);
  QCoreApplication::installTranslator(new TableTranslator);
  // The test compares English text such as "Random", so the locale is fixed before a page is
  // built.
  Tr::setLocale("en_US");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
