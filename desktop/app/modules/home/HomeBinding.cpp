/*
 * Two static registrars hand the page registry each page's path, view address and set-up callback
 * while the program starts. A callback first registers the page's controller as a lazy factory and
 * then looks it up, which creates it before the view needs it.
 */
#include "app/modules/home/HomeBinding.h"

#include <QUrl>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/NotificationController.h"
#include "app/modules/home/StatusTexts.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/ui/UiShell.h"

namespace HomeBinding {
void dependencies() {
  Get::lazyPut<HomeController>([] { return std::make_unique<HomeController>(); });
  if (!Get::isRegistered<NotificationController>()) NotificationController::ensureRegistered();
}
}  // namespace HomeBinding

void CountryController::onInit() { UiShell::instance().setContextObject("CountryController", this); }
// Takes the name back with a null pointer, so QML is not left holding a controller that is going
// away.
void CountryController::onClose() { UiShell::instance().setContextObject("CountryController", nullptr); }

namespace CountryBinding {
void dependencies() {
  Get::lazyPut<CountryController>([] { return std::make_unique<CountryController>(); });
}
}  // namespace CountryBinding

namespace {

const PageRegistrar homePage(0, "/home", QUrl("qrc:/qt/qml/Brimo/Home/views/HomeView.qml"),
                             [](const QVariantMap&) {
                               HomeBinding::dependencies();
                               // HomeTexts is a shared instance and not a registered controller,
                               // so it is exposed to QML here by hand.
                               UiShell::instance().setContextObject("HomeTexts",
                                                                    &home::HomeTexts::instance());
                               Get::find<HomeController>();  // the page's build asks for it
                             });

const PageRegistrar countryPage(1, "/country", QUrl("qrc:/qt/qml/Brimo/Home/views/CountryView.qml"),
                                [](const QVariantMap&) {
                                  CountryBinding::dependencies();
                                  // lazyPut only stores the factory; this lookup is what creates
                                  // the controller.
                                  Get::find<CountryController>();
                                });

}  // namespace
