/*
 * Fixes the theme at "dark" and reports the launch-at-log-on state to the settings page.
 * settingsOnInit queues one job that handles the theme first and auto-start second, passing each
 * result to its callback; the sign-in hooks just log.
 */
#include "app/global/modules/ScreenHooks.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/config/Conf.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/log/P.h"
#include "platform/autostart/LaunchAtStartup.h"

namespace ScreenHooks {

QString getTheme() {
  const QString key = keyPrefix + "APP_THEME";
  try {
    // A missing key reads as an empty string, so it is saved as "dark" too; a value already "dark"
    // causes no write.
    if (Cache::P.getDataNow(key).value_or(QString()) != "dark") Cache::P.saveDataNow(key, "dark");
  } catch (const std::exception& e) {
    P::warning(QString("settings: theme not stored: ") + e.what());
  }
  return QStringLiteral("dark");
}

platform::LaunchAtStartup& launchAtStartup() { return platform::LaunchAtStartup::instance(); }

bool _initAutoStart() {
  platform::LaunchAtStartup& l = launchAtStartup();
  QString exe = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
  if (!l.setup(Conf::APP_NAME, exe)) {
    P::warning("settings: launch at log-on unavailable");
    return false;
  }
  return l.isEnabled();
}

void settingsOnInit(QObject* controller, std::function<void(const QString&)> setSelectedTheme,
                    std::function<void(bool)> setAutoStartEnabled) {
  // The setters move into the closure because the caller usually returns before it runs.
  auto work = [setSelectedTheme = std::move(setSelectedTheme),
               setAutoStartEnabled = std::move(setAutoStartEnabled)] {
    const QString theme = getTheme();
    if (setSelectedTheme) setSelectedTheme(theme);
    const bool on = _initAutoStart();
    if (setAutoStartEnabled) setAutoStartEnabled(on);
  };
  // The timer's context object decides whether the job still runs: destroying the controller first
  // drops it. A null controller falls back to the application.
  if (QCoreApplication::instance() && controller)
    QTimer::singleShot(0, controller, std::move(work));
  else if (QCoreApplication::instance())
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(work));
  else
    work();
}

void loginOnInit() { P::info("loginnnnnn"); }
void loginOnClose() { P::info("loginnnnnnonCloseonCloseonCloseonClose"); }

}  // namespace ScreenHooks
