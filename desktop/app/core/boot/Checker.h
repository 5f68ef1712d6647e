// Start-up checks of the client: each answers yes or no and never throws.
#pragma once

#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/core/boot/BootError.h"
#include "platform/Platform.h"

class Checker {
 public:
  Checker() = delete;

  static QCoro::Task<bool> isWindowsAdmin();
  // Both runtime files ("cmd/run.dll", "cmd/brimocore.exe") beside the
  // executable (or beside exeDir when given).
  static QCoro::Task<bool> checkRuntimeFiles(QString exeDir = QString());
  static QCoro::Task<bool> checkDaemonReady(int tries);
  static QCoro::Task<bool> checkBrimocoreProcessWin();
  static QCoro::Task<bool> checkBrimocoreRunning();
  static QCoro::Task<bool> checkNetworkOnce();
  static QCoro::Task<bool> waitNetworkReady(std::function<QCoro::Task<>(QString)> onStatus,
                                            std::function<bool()> isCancelled);
  static QString executableDir();
};

// Adds facts to a start-up failure before it is shown. Never fails.
class WindowsStartupDiagnostics {
 public:
  WindowsStartupDiagnostics();

  QString executablePath;
  std::function<QCoro::Task<bool>(QString)> fileExistsProbe;
  std::function<QCoro::Task<platform::ProcessQuery>()> _queryWindowsCore;
  int budgetMs = 3000;

  QCoro::Task<BootError> collect(BootError error);

 private:
  static QCoro::Task<BootError> gather(BootError error, QString executablePath,
                                       std::function<QCoro::Task<bool>(QString)> fileExistsProbe,
                                       std::function<QCoro::Task<platform::ProcessQuery>()> queryCore);
};

// Repairs a preferences file that no longer holds a JSON object.
class PreferencesRecovery {
 public:
  PreferencesRecovery() = delete;
  // True when it repaired the file; throws for other store failures.
  static QCoro::Task<bool> repairWindowsPreferencesIfNeeded();

  static bool _isCorruptedJson(const std::exception& error);
  static std::optional<QVariantMap> _decodePreferences(const QByteArray& bytes);
  static std::optional<QString> _decodeUtf8(const QByteArray& bytes);
  static std::optional<QString> _decodeUtf16(const QByteArray& bytes);
  static QString _backupPreferences(const QString& filePath);
};
