// The banner reaches QML as the context object "UpdateBanner".
#include <QCoreApplication>
#include <QUrl>

#include "app/modules/update/UpdateBanner.h"
#include "app/ui/UiShell.h"

namespace {
void registerUpdateBanner() {
  UiShell::instance().setContextObject(QStringLiteral("UpdateBanner"), &update::UpdateBanner::instance());
  UiShell::setChromeSlot(QStringLiteral("updateBanner"),
                         QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Update/UpdateBannerView.qml")));
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerUpdateBanner)
