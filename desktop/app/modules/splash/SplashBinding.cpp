// The root route "/splash": its binding registers the controller lazily; the
// controller lives as long as the route and is closed when "/home" replaces it.
#include <QTimer>
#include <QUrl>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/modules/splash/SplashController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiShell.h"

namespace {
void closeSplashLater() {
  // After the current turn: the run that asked for "/home" is still on the stack.
  QTimer::singleShot(0, [] {
    UiShell::instance().setContextObject(QStringLiteral("SplashController"), nullptr);
    ServiceLocator::instance().remove<SplashController>();
  });
}

PageRegistrar splashPage{
    0, QStringLiteral("/splash"), QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Splash/SplashView.qml")),
    [](const QVariantMap&) {
      Get::lazyPut<SplashController>([] {
        SplashController::Hooks h = SplashController::defaultHooks();
        h.navigateHome = [] {
          Navigation::offAllNamed(QStringLiteral("/home"));
          closeSplashLater();
        };
        return std::make_unique<SplashController>(h);
      });
      // The page asks for it; made (and started) here once.
      UiShell::instance().setContextObject(QStringLiteral("SplashController"), Get::find<SplashController>());
    }};
}  // namespace
