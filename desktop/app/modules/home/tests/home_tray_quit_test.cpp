// The tray's Quit reaches the core through the home controller: no status
// without one, its connection status with one, and "stop" sent through it.
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/global/modules/TrayQuitHooks.h"
#include "app/modules/home/HomeBinding.h"
#include "app/modules/home/HomeTrayQuit.h"
#include "app/modules/home/controllers/HomeController.h"

using Json = ctl::Json;

namespace {

// Registers the three global controllers but no home controller; a test adds that itself through
// HomeBinding::dependencies(). HomeHooks is shared by the whole process, so it is emptied before
// and after each test to keep a replaced sendMsg from reaching the next one.
class TrayQuit : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
    Get::put(std::make_unique<VpnController>());
    HomeHooks::instance() = {};
    HomeTrayQuit::install();
  }
  void TearDown() override {
    ServiceLocator::instance().reset();
    HomeHooks::instance() = {};
    Fixture::TearDown();
  }
};

TEST_F(TrayQuit, StatusOnlyWhileAHomeControllerIsRegistered) {
  TrayQuitHooks& q = TrayQuitHooks::instance();
  ASSERT_TRUE(q.connectionStatus && q.sendStop);
  VpnController::to()->setConnstatus(2);
  // The VPN status is already 2, yet there is no answer: the presence of a home controller
  // decides, not the state of the connection.
  EXPECT_EQ(q.connectionStatus(), std::nullopt);
  EXPECT_THROW(q.sendStop(), std::runtime_error);

  HomeBinding::dependencies();
  // 0 is among the cases because it must come back as a real status, distinct from nullopt.
  for (int s : {0, 1, 2, 3, 4}) {
    VpnController::to()->setConnstatus(s);
    EXPECT_EQ(q.connectionStatus(), s);
  }
}

TEST_F(TrayQuit, StopGoesOutThroughTheHomeControllersSocket) {
  QStringList sent;
  // Records the event name and its payload in place of sending; an empty JSON object dumps as
  // "{}", giving "stop {}".
  HomeHooks::instance().sendMsg = [&](HomeController&, const QString& e, const Json& d) {
    sent << e + " " + QString::fromStdString(d.dump());
  };
  HomeBinding::dependencies();
  TrayQuitHooks::instance().sendStop();
  EXPECT_EQ(sent, QStringList({"stop {}"}));
  // A failing send reaches the tray, which logs it.
  HomeHooks::instance().sendMsg = [](HomeController&, const QString&, const Json&) {
    throw std::runtime_error("link down");
  };
  EXPECT_THROW(TrayQuitHooks::instance().sendStop(), std::runtime_error);
}

}  // namespace
