// Plugs the tray and window handlers into the application controller's
// shell hooks, with the real system tray (QSystemTrayIcon) under them.
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/core/async/Detached.h"
#include "app/global/controller/AppController.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/modules/ShellModules.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"
#include "platform/traychannel/TrayChannel.h"
#include "platform/urlopen/UrlOpener.h"

QtTrayBackend::QtTrayBackend(std::function<void(const QString&)> onMenu) : onMenu_(std::move(onMenu)) {}
QtTrayBackend::~QtTrayBackend() = default;

// Creates the icon on first use and again after destroy() has reset it. The click lambda looks up
// onLeftDown and onRightDown at click time, so a rebuilt icon uses whatever handlers are set then.
void QtTrayBackend::ensure() {
  if (icon_) return;
  icon_ = std::make_unique<QSystemTrayIcon>();
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) {
      if (onLeftDown) onLeftDown();
    } else if (r == QSystemTrayIcon::Context) {
      if (onRightDown) onRightDown();
    }
  });
}

void QtTrayBackend::setIcon(const QString& path) {
  const QIcon icon(":/" + path);
  // A QIcon built from a missing file need not be null, so the size list is checked as well.
  // Throwing before ensure() leaves an existing icon as it was and lets setIconWithRetry try
  // again.
  if (icon.isNull() || icon.availableSizes().isEmpty())
    throw std::runtime_error("icon not found: " + path.toStdString());
  ensure();
  icon_->setIcon(icon);
  icon_->show();
}

void QtTrayBackend::setToolTip(const QString& text) {
  ensure();
  icon_->setToolTip(text);
}

void QtTrayBackend::destroy() {
  // Closes the menu but keeps the object until buildMenu replaces it. Resetting icon_ is what
  // makes the next ensure() create a new tray icon.
  if (menu_) menu_->close();
  icon_.reset();
}

QMenu* QtTrayBackend::buildMenu() {
  // Assigning the new menu deletes the previous one together with its actions.
  menu_ = std::make_unique<QMenu>();
  for (const QString& entry : TrayHandler::menuEntries()) {
    if (entry.isEmpty()) {
      menu_->addSeparator()->setEnabled(false);
      continue;
    }
    QAction* a = menu_->addAction(entry);
    a->setCheckable(true);
    a->setChecked(false);
    QObject::connect(a, &QAction::triggered, [this, entry, a] {
      // Triggering a checkable action toggles its tick, so the tick is taken off again before the
      // entry runs.
      a->setChecked(false);
      if (onMenu_) onMenu_(entry);
    });
  }
  return menu_.get();
}

void QtTrayBackend::popUpMenu() { buildMenu()->popup(QCursor::pos()); }

bool SystemTrayWatcher::start() {
  // The platform's native interface is a QObject (its only base); its header
  // is not public, so the pointer is taken as the QObject it starts with.
  QObject* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface());
  // The signal is looked up by its text because no public header declares it; a platform without
  // it gives false here and no connection is tried.
  if (!native || native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") < 0) return false;
  return bool(connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this,
                      SLOT(systemTrayWindowChanged(QScreen*))));
}

void SystemTrayWatcher::systemTrayWindowChanged(QScreen*) {
  // Reported for a tray that left too; only a new one needs the icon again.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    platform::TrayChannel::invoke(QStringLiteral("refresh"), QStringLiteral("taskbar-created"));
}

TrayHandler* ShellModules::tray() { return tray_.get(); }
WindowHandler* ShellModules::window() { return window_; }

ShellModules& ShellModules::instance() {
  static ShellModules s;
  return s;
}

TrayHandler::Hooks ShellModules::trayHooks() {
  TrayHandler::Hooks h;
  h.showWindow = [] { UiShell::instance().showWindow(); };
  h.openWebsite = [] {
    QString site;
    if (auto* app = Get::find<AppController>()) site = app->getConf(QStringLiteral("website")).toString();
    const QUrl url(site);
    // Without an AppController or a "website" setting the string is empty, has no scheme and ends
    // in the warning. Other schemes are refused in the same way.
    if (url.scheme() == "http" || url.scheme() == "https")
      platform::openUrl(url);
    else
      P::warning("tray: no web site to open");
  };
  // TrayQuitHooks is read at the time of the call, so its functions may be filled in after the
  // tray was created. An unset one counts as no status.
  h.connectionStatus = [] {
    return TrayQuitHooks::instance().connectionStatus ? TrayQuitHooks::instance().connectionStatus()
                                                      : std::nullopt;
  };
  h.sendStop = [] {
    if (TrayQuitHooks::instance().sendStop) TrayQuitHooks::instance().sendStop();
  };
  h.exitProcess = [](int code) {
    // The log is flushed first because exit() ends the event loop, after which the program is on
    // its way out.
    P::flush();
    QCoreApplication::exit(code);
  };
  return h;
}

void ShellModules::watchSystemTray() {
  // The watcher is kept even when start() fails, so later calls return here and the log line is
  // not repeated.
  if (trayWatcher_) return;
  trayWatcher_ = std::make_unique<SystemTrayWatcher>();
  if (!trayWatcher_->start()) P::info("tray: this platform does not report a restarted tray");
}

void ShellModules::shutdown() {
  // dispose() detaches the channel and mouse callbacks before the reset deletes the handler, and
  // with it the backend's icon and menu.
  if (tray_) tray_->dispose();
  tray_.reset();
  trayWatcher_.reset();
}

void ShellModules::install() {
  AppShellHooks& h = AppShellHooks::instance();
  // May run more than once: the handler is built the first time only, and its init() returns early
  // while it is already initialised.
  h.trayInit = [this] {
    if (!tray_) {
      // The callback goes through tray_ because the backend has to exist before the handler that
      // will own it.
      auto backend = std::make_unique<QtTrayBackend>([this](const QString& e) {
        if (tray_) tray_->runMenuEntry(e);
      });
      tray_ = std::make_unique<TrayHandler>(std::move(backend), trayHooks());
    }
    watchSystemTray();
    async::detach(tray_->init(), "tray: init");
  };
  h.trayDispose = [this] {
    if (tray_) tray_->dispose();
  };
  h.traySetConnected = [this](bool c) {
    if (tray_) tray_->setConnected(c);
  };
  h.windowInit = [this] {
    // The window is built after the boot's controllers: size it on the first turn.
    QTimer::singleShot(0, [this] {
      // The application is the parent and deletes the handler, so window_ is a plain pointer.
      if (!window_) window_ = new WindowHandler(qApp);
      window_->init(UiShell::instance().window());
      UiShell::instance().setContextObject(QStringLiteral("WindowHandler"), window_);
    });
  };
}

namespace {
struct Installer {
  // Runs during static initialisation, so install() only stores callbacks; the tray and window
  // objects are created when those callbacks are called.
  Installer() { ShellModules::instance().install(); }
} installer;
}  // namespace
