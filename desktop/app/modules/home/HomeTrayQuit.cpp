// Fills the tray's Quit hooks from the home controller: while one is
// registered, Quit reads the connection status and sends "stop" through it.
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/VpnController.h"
#include "app/global/modules/TrayQuitHooks.h"
#include "app/modules/home/HomeTrayQuit.h"
#include "app/modules/home/controllers/HomeController.h"

namespace HomeTrayQuit {

void install() {
  TrayQuitHooks& h = TrayQuitHooks::instance();
  h.connectionStatus = []() -> std::optional<int> {
    if (!Get::isRegistered<HomeController>()) return std::nullopt;
    VpnController* v = Get::isRegistered<VpnController>() ? VpnController::to() : nullptr;
    return v ? v->connstatus() : 0;
  };
  h.sendStop = [] {
    if (!Get::isRegistered<HomeController>()) throw std::runtime_error("no home controller");
    HomeController::to()->sendMsg(ctl::Json::object(), QStringLiteral("stop"));
  };
}

namespace {
struct Installer {
  Installer() { install(); }
} installer;
}  // namespace

}  // namespace HomeTrayQuit
