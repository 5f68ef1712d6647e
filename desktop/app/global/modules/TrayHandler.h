// The tray icon: two icons (connected / not), the tooltip, one refresh loop
// that absorbs concurrent requests, a 2 s dedupe per reason, rebuild on
// "taskbar-created", the right-click menu and the Quit action.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

// What the handler does to the system tray; the real one is QSystemTrayIcon.
class TrayIconBackend {
 public:
  virtual ~TrayIconBackend() = default;
  virtual void setIcon(const QString& path) = 0;  // throws on failure
  virtual void setToolTip(const QString& text) = 0;
  virtual void destroy() = 0;
  virtual void popUpMenu() = 0;
  // Left / right presses on the icon reach these.
  std::function<void()> onLeftDown;
  std::function<void()> onRightDown;
};

class TrayHandler : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> showWindow;
    std::function<void()> openWebsite;
    // Connection status (connstatus) and the send of "stop"; no home controller: none.
    std::function<std::optional<int>()> connectionStatus;
    std::function<void()> sendStop;  // throws on a failed send
    std::function<void(int)> exitProcess;
  };
  static inline const QString kIconIdle = QStringLiteral("assets/images/tray/icon.ico");
  static inline const QString kIconConnected = QStringLiteral("assets/images/tray/started.ico");
  static inline const QString kToolTip = QStringLiteral("BrimoVPN");

  TrayHandler(std::unique_ptr<TrayIconBackend> backend, Hooks hooks);
  ~TrayHandler() override;

  QCoro::Task<void> init();
  void setConnected(bool value);
  QCoro::Task<void> refresh(QString reason);
  QCoro::Task<void> rebuild();
  void onTrayIconMouseDown();
  void onTrayIconRightMouseDown();
  QCoro::Task<void> safeDestroy();
  void dispose();

  // The menu's entries, in order ("" is a separator); runs an entry by its text.
  static QStringList menuEntries();
  void runMenuEntry(const QString& text);

  bool initialised() const { return initialised_; }
  bool connected() const { return connected_; }
  std::optional<bool> appliedConnected() const { return appliedConnected_; }
  bool refreshRunning() const { return refreshRunning_; }
  TrayIconBackend& backend() { return *backend_; }

  static QVariant handleChannel(TrayHandler* self, const QString& method, const QVariant& arg);

 private:
  QCoro::Task<void> _refreshIcon(QString reason, bool forceApply = false, bool forceRebuild = false);
  QCoro::Task<bool> setIconWithRetry(bool wanted);

  std::unique_ptr<TrayIconBackend> backend_;
  Hooks hooks_;
  bool initialised_ = false;
  bool listening_ = false;
  bool connected_ = false;
  std::optional<bool> appliedConnected_;
  bool refreshRunning_ = false;
  bool refreshAgain_ = false;
  bool pendingRebuild_ = false;
  bool pendingApply_ = false;
  QString lastReason_ = QStringLiteral("status");
  std::optional<qint64> lastRefreshAt_;
  std::optional<QString> lastRefreshReason_;
  std::optional<qint64> lastRebuildAt_;
  std::optional<QString> lastRebuildReason_;
};
