/*
 * Runs the boot steps in a fixed order and gathers their outcome in one BootResult. From the
 * administrator check to the controller registration, the first error recorded skips the remaining
 * steps and ends the boot. Past that gate a step that throws is logged or ignored and a fallback
 * takes its place. runBoot() reaches the system through the functions in BootSteps, which
 * defaultBootSteps() binds to the hooks, the registry and the preferences.
 */
#include "app/core/boot/Boot.h"

#include <QLocale>

#include "app/core/async/Detached.h"
#include "app/core/boot/Channel.h"
#include "app/core/boot/Checker.h"
#include "app/core/boot/DomainLists.h"
#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/cache/PreferencesFile.h"
#include "app/utils/log/P.h"

namespace {

// Catches the failure itself because runBoot() drops the returned task. start is taken by value so
// that the function stays alive in this frame while the service starts.
QCoro::Task<> startDetached(std::function<QCoro::Task<>()> start) {
  try {
    co_await start();
  } catch (...) {
    P::debug("boot: startService failed: " + async::failureText(std::current_exception()));
  }
}

}  // namespace

QString defaultLocaleForLanguage(const QString& language) {
  const QString l = language.toLower().replace('-', '_');
  // The Simplified Chinese tags must be tested before the plain "zh" prefix, which takes all the
  // others: "zh-Hans-CN" gives zh_CN, "zh-HK" gives zh_TW.
  if (l == "cn" || l.startsWith("zh_cn") || l.startsWith("zh_hans") || l.startsWith("zh_sg")) return "zh_CN";
  if (l == "tw" || l.startsWith("zh")) return "zh_TW";
  if (l == "ru" || l.startsWith("ru")) return "ru_RU";
  return "en_US";
}

BootSteps defaultBootSteps() {
  BootSteps s;
  s.loadInstalledChannel = [] { loadInstalledChannel(); };
  s.isAdmin = [] { return Checker::isWindowsAdmin(); };
  s.repairPreferences = [] { return PreferencesRecovery::repairWindowsPreferencesIfNeeded(); };
  // Copied now, so this hook must be set before the call, whereas the hooks for language, theme
  // and service are looked up when their step runs.
  s.initDatabase = BootHooks::instance().initDatabase;
  s.registerControllers = [] {
    for (const BootControllerEntry& e : BootControllers::ordered()) e.registerIn(ServiceLocator::instance());
  };
  s.readServerConf = [] { return PreferencesFile::instance().getString(keyPrefix + "DD_CONF"); };
  s.getLanguage = [] {
    // A hook that is not set becomes an exception, which runBoot() logs before it falls back to
    // the platform locale.
    if (!BootHooks::instance().getLanguage) throw std::runtime_error("AppController not registered");
    return BootHooks::instance().getLanguage();
  };
  s.getTheme = [] {
    if (!BootHooks::instance().getTheme) throw std::runtime_error("AppController not registered");
    return BootHooks::instance().getTheme();
  };
  s.startService = []() -> QCoro::Task<> {
    if (!BootHooks::instance().startService) throw std::runtime_error("ServiceController not registered");
    co_await BootHooks::instance().startService();
  };
  s.platformLocale = [] { return QLocale::system().name(); };
  s.localeForLanguage = [](const QString& lang) {
    if (BootHooks::instance().localeForLanguage) return BootHooks::instance().localeForLanguage(lang);
    return defaultLocaleForLanguage(lang);
  };
  return s;
}

QCoro::Task<BootResult> runBoot(BootSteps steps) {
  BootResult result;
  // An alias: an error stored here is already part of the result returned below.
  std::optional<BootError>& pending = result.error;

  try {
    if (steps.loadInstalledChannel) steps.loadInstalledChannel();
  } catch (...) {
    // The channel keeps its value.
  }

  if (!co_await steps.isAdmin()) {
    pending = BootError(QStringLiteral("Process is not running with administrator privileges"),
                        BootErrorType::noAdmin);
  }

  if (!pending) {
    try {
      if (co_await steps.repairPreferences()) P::debug("boot: corrupted Windows preferences repaired");
    } catch (...) {
      pending = BootError::fromException(async::failureText(std::current_exception()),
                                         BootErrorType::storageAccess);
    }
  }

  if (!pending && steps.initDatabase) {
    try {
      steps.initDatabase();
    } catch (...) {
      pending =
          BootError::fromException(async::failureText(std::current_exception()), BootErrorType::sqliteInit);
    }
  }

  if (!pending) {
    try {
      steps.registerControllers();
    } catch (...) {
      // No fallback type here, so a text without a known keyword is reported as unknown.
      pending = BootError::fromException(async::failureText(std::current_exception()));
    }
  }

  if (pending) co_return result;

  try {
    if (const std::optional<QString> conf = steps.readServerConf()) applyStoredDomainLists(*conf);
  } catch (...) {
    // A missing store or bad JSON leaves the built-in lists.
  }

  try {
    if (steps.hideWindow) steps.hideWindow();
    // Also true when no hide step was given; it stays false only when the step throws.
    result.windowHidden = true;
  } catch (...) {
    P::debug("boot: windowManager.hide failed: " + async::failureText(std::current_exception()));
  }

  try {
    result.locale = steps.getLanguage();
  } catch (...) {
    P::debug("boot: getLanguage failed: " + async::failureText(std::current_exception()));
  }
  // Covers both a getLanguage that threw and one that returned an empty name.
  if (result.locale.isEmpty()) {
    try {
      result.locale = steps.localeForLanguage(steps.platformLocale());
    } catch (...) {
      result.locale = defaultLocaleForLanguage(QLocale::system().name());
    }
  }

  try {
    result.theme = steps.getTheme();
  } catch (...) {
    P::debug("boot: getTheme failed: " + async::failureText(std::current_exception()));
  }

  try {
    // Not awaited: the service start runs to its first wait here, and the result is returned while
    // it may still be going on.
    startDetached(steps.startService);
  } catch (...) {
    P::debug("boot: startService failed: " + async::failureText(std::current_exception()));
  }

  co_return result;
}
