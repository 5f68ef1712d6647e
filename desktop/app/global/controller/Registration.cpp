// The long-lived controllers the boot registers, in order, and the boot
// services the application controller answers.
#include "app/core/boot/Boot.h"
#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/StatusCodeCenter.h"
#include "app/core/async/Detached.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"

namespace {

// The object exists for its constructor, which hands over the boot position together with the
// function. C++ leaves the construction order of such objects in different source files open, so
// the position is passed explicitly.
BootControllerRegistrar appReg{BootOrder::AppController, "AppController", [](ServiceLocator& l) {
                                 AppController& app = l.put(std::make_unique<AppController>(), true);
                                 BootHooks& h = BootHooks::instance();
                                 // The hooks hold a reference to app, so the controller has to
                                 // outlive every call made through them. This is also why it is
                                 // put into the locator first.
                                 h.getLanguage = [&app] { return app.getLanguage(); };
                                 h.getTheme = [&app] { return app.getTheme(); };
                                 h.appTheme = [&app] { return app.theme(); };
                                 h.localeForLanguage = [](const QString& l) {
                                   return AppController::localeForLanguage(l);
                                 };
                               }};

BootControllerRegistrar userReg{BootOrder::UserController, "UserController",
                                [](ServiceLocator& l) { l.put(std::make_unique<UserController>(), true); }};

BootControllerRegistrar vpnReg{BootOrder::VpnController, "VpnController", [](ServiceLocator& l) {
                                 l.put(std::make_unique<VpnController>(), true);
                                 // Code 36509: the chosen node is gone; back to the automatic entry.
                                 services::StatusCodeCenter::setSelectAutomaticNode([] {
                                   // The controller is looked up when the code arrives, not
                                   // captured, so the callback does nothing if none is registered
                                   // then. The selection is a coroutine that this plain callback
                                   // cannot await, hence the detach.
                                   if (VpnController* v = VpnController::to())
                                     async::detach(v->selectedFubction(), "[StatusCodeCenter] 36509");
                                 });
                               }};

}  // namespace
