// The client's start-up order, run once on the UI thread before any screen.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/boot/BootError.h"

// Each step of the boot; defaultBootSteps() wires the real ones, tests swap some.
struct BootSteps {
  std::function<void()> loadInstalledChannel;
  std::function<QCoro::Task<bool>()> isAdmin;
  std::function<QCoro::Task<bool>()> repairPreferences;
  std::function<void()> initDatabase;  // absent: nothing to start
  std::function<void()> registerControllers;
  std::function<std::optional<QString>()> readServerConf;  // the stored "V_DD_CONF"
  std::function<void()> hideWindow;
  std::function<QString()> getLanguage;  // a locale name
  std::function<QString()> getTheme;
  std::function<QCoro::Task<>()> startService;
  std::function<QString()> platformLocale;  // e.g. "en_US"
  std::function<QString(const QString&)> localeForLanguage;
};

struct BootResult {
  std::optional<BootError> error;  // set: the boot error screen replaces the application
  QString locale;                  // one of zh_CN, zh_TW, en_US, ru_RU
  std::optional<QString> theme;    // absent: no theme
  bool windowHidden = false;
};

BootSteps defaultBootSteps();
QCoro::Task<BootResult> runBoot(BootSteps steps);

// Maps "cn", "tw", "ru" (or a platform locale name of those languages) to a
// locale of the tables; anything else is en_US.
QString defaultLocaleForLanguage(const QString& language);
