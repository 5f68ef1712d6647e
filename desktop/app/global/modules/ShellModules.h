// The tray and window handlers of the running client and the real tray.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/global/modules/TrayHandler.h"
#include "app/global/modules/TrayQuitHooks.h"
#include "app/global/modules/WindowHandler.h"

#include <QObject>

class QMenu;
class QScreen;
class QSystemTrayIcon;

class QtTrayBackend : public TrayIconBackend {
 public:
  explicit QtTrayBackend(std::function<void(const QString& entry)> onMenu);
  ~QtTrayBackend() override;
  void setIcon(const QString& path) override;
  void setToolTip(const QString& text) override;
  void destroy() override;
  void popUpMenu() override;
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }
  QMenu* buildMenu();

 private:
  void ensure();
  std::function<void(const QString&)> onMenu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
};

// The tray host's part on this platform: when a system tray (re)appears it
// reports "taskbar-created" on the tray lifecycle channel, as the Windows
// host does when Explorer restarts.
class SystemTrayWatcher : public QObject {
  Q_OBJECT
 public:
  // Follows the platform's tray manager; false when the platform cannot tell.
  bool start();
 private slots:
  void systemTrayWindowChanged(QScreen* screen);
};

class ShellModules {
 public:
  static ShellModules& instance();
  void install();  // sets AppShellHooks
  TrayHandler* tray();
  WindowHandler* window();
  static TrayHandler::Hooks trayHooks();
  // Starts following the system tray's comings and goings (once).
  void watchSystemTray();
  // At quit, after the flows have ended and while the application still
  // exists: the tray icon is a widget and cannot outlive it.
  void shutdown();

 private:
  std::unique_ptr<TrayHandler> tray_;
  std::unique_ptr<SystemTrayWatcher> trayWatcher_;
  WindowHandler* window_ = nullptr;
};
