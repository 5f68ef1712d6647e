// The banner reaches QML as the context object "UpdateBanner".
#include <QCoreApplication>

#include "app/modules/update/UpdateBanner.h"
#include "app/ui/UiShell.h"

namespace {
void registerUpdateBanner() { UiShell::instance().setContextObject(QStringLiteral("UpdateBanner"), &update::UpdateBanner::instance()); }
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerUpdateBanner)
