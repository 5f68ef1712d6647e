// The core restart button's flow: confirm, ask the core to exit (else kill
// it through the helper library), wait for it to come back (the control
// link's loss handler starts it), look for a working API domain again, and
// tell the user. The title bar and the settings page bind `busy` and call
// confirmAndRestart(); each button has its own instance.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

class CoreRestartFlow : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  // Every outside step; the defaults are the real ones.
  struct Hooks {
    std::function<QCoro::Task<bool>()> confirm;        // the modal dialog
    std::function<void()> markVpnDisconnected;         // home controller to idle
    std::function<void(const QString& key)> showBusy;  // overlay text by translation key
    std::function<void()> closeBusy;
    std::function<void(const QString& kind, const QString& key)> toast;  // "success" | "error" | "info"
    std::function<QCoro::Task<bool>()> exitDaemon;
    std::function<QCoro::Task<int>()> kill;  // on a one-shot thread
    std::function<QCoro::Task<bool>(int attempts)> waitUntilReady;
    std::function<QCoro::Task<>()> refreshApi;
    std::function<QCoro::Task<>(int ms)> sleep;
  };
  static Hooks defaultHooks();

  explicit CoreRestartFlow(QObject* parent = nullptr);
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  bool busy() const { return busy_; }
  // The tap action; does nothing while busy.
  Q_INVOKABLE void confirmAndRestart();
  QCoro::Task<> _confirmAndRestart();

  // What "disconnected" means, set by the home controller while it lives
  // (status 0, connection state reset, stored start intent deleted).
  static void setVpnDisconnectHook(std::function<void()> hook);

  // Finds a working API domain again (3 attempts, 1/2/3 s apart); only logs failures.
  static QCoro::Task<> _refreshApiAfterRepair(std::function<QCoro::Task<>(int ms)> sleep);
  // Position of the domain in the runtime API domain list, scheme prefixes ignored; -1 when absent.
  static int _domainIndex(const QString& domain);

 signals:
  void busyChanged();

 private:
  void setBusy(bool busy);
  Hooks hooks_;
  bool busy_ = false;
};
