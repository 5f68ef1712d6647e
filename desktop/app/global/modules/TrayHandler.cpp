/*
 * Keeps the tray icon in step with the connection state. Start-up, status changes and channel
 * messages all lead to _refreshIcon, where one loop does the work and later requests just set
 * shared flags for it to pick up. init() has to come first, since refresh and rebuild do nothing
 * until it has run; dispose() detaches the callbacks but leaves the backend in place. Quit runs
 * through safeDestroy, which stops the connection, removes the icon and then ends the process.
 */
#include "app/global/modules/TrayHandler.h"

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/utils/log/P.h"
#include "platform/traychannel/TrayChannel.h"

namespace {
QString errText(std::exception_ptr e) { return async::failureText(e); }
constexpr qint64 kDedupeMs = 2000;
}  // namespace

TrayHandler::TrayHandler(std::unique_ptr<TrayIconBackend> backend, Hooks hooks)
    : backend_(std::move(backend)), hooks_(std::move(hooks)) {}

TrayHandler::~TrayHandler() {
  if (initialised_) dispose();
}

QVariant TrayHandler::handleChannel(TrayHandler* self, const QString& method, const QVariant& arg) {
  if (method != QLatin1String("refresh")) return {};
  // A message without a usable argument counts as reason "windows" and so takes the refresh path,
  // not the rebuild.
  const QString reason = arg.isValid() && !arg.isNull() ? arg.toString() : QStringLiteral("windows");
  if (reason == QLatin1String("taskbar-created"))
    async::detach(self->rebuild(), "tray: rebuild");
  else
    async::detach(self->refresh(reason), "tray: refresh");
  return {};
}

QCoro::Task<void> TrayHandler::init() {
  if (initialised_) co_return;
  // Set before the first wait, so a second init() arriving meanwhile returns at once.
  initialised_ = true;
  platform::TrayChannel::setHandler(
      [this](const QString& m, const QVariant& a) { return handleChannel(this, m, a); });
  if (!listening_) {
    backend_->onLeftDown = [this] { onTrayIconMouseDown(); };
    backend_->onRightDown = [this] { onTrayIconRightMouseDown(); };
    listening_ = true;
  }
  co_await _refreshIcon(QStringLiteral("init"));
}

void TrayHandler::setConnected(bool value) {
  // Before init() the value is just stored; the refresh that init() starts then shows it.
  connected_ = value;
  if (initialised_) async::detach(_refreshIcon(QStringLiteral("status")), "tray: status");
}

QCoro::Task<void> TrayHandler::refresh(QString reason) {
  if (!initialised_) co_return;
  const qint64 now = async::Clock::instance().nowMs();
  // With a refresh accepted at 10000 ms, the same reason is dropped at 11999 and runs at 12000. A
  // dropped call does not move lastRefreshAt_, so repeats cannot stretch the window; a different
  // reason passes at once.
  if (lastRefreshReason_ == reason && lastRefreshAt_ && now - *lastRefreshAt_ < kDedupeMs) co_return;
  lastRefreshAt_ = now;
  lastRefreshReason_ = reason;
  co_await _refreshIcon(reason, true, false);
}

QCoro::Task<void> TrayHandler::rebuild() {
  if (!initialised_) co_return;
  const QString reason = QStringLiteral("taskbar-created");
  const qint64 now = async::Clock::instance().nowMs();
  // Rebuild has its own time and reason, so a recent refresh never suppresses it.
  if (lastRebuildReason_ == reason && lastRebuildAt_ && now - *lastRebuildAt_ < kDedupeMs) co_return;
  lastRebuildAt_ = now;
  lastRebuildReason_ = reason;
  co_await _refreshIcon(reason, false, true);
}

QCoro::Task<bool> TrayHandler::setIconWithRetry(bool wanted) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      backend_->setIcon(wanted ? kIconConnected : kIconIdle);
      co_return true;
    } catch (...) {
      P::warning("tray: setIcon attempt " + QString::number(attempt) +
                 " failed: " + errText(std::current_exception()));
    }
    // The wait stands outside the catch block because co_await is not allowed in a handler. Only
    // the first failure waits; the second ends the loop and gives false.
    if (attempt == 1) co_await async::Clock::instance().sleep(1000);
  }
  co_return false;
}

QCoro::Task<void> TrayHandler::_refreshIcon(QString reason, bool forceApply, bool forceRebuild) {
  // The flags are set before the running check, so a request made while the loop is waiting is
  // kept for its next pass.
  if (forceRebuild) pendingRebuild_ = true;
  if (forceApply) pendingApply_ = true;
  lastReason_ = reason;
  if (refreshRunning_) {
    refreshAgain_ = true;
    co_return;
  }
  refreshRunning_ = true;
  QPointer<TrayHandler> self(this);
  try {
    do {
      // Each pass copies the requests and clears them before its first wait. Anything set from
      // here on therefore belongs to another pass, which the loop condition detects.
      refreshAgain_ = false;
      const bool rebuilding = pendingRebuild_;
      const bool applying = pendingApply_;
      pendingRebuild_ = pendingApply_ = false;
      const QString why = lastReason_;
      const bool wanted = connected_;
      if (rebuilding) {
        try {
          backend_->destroy();
        } catch (...) {
          P::warning("tray: destroy before rebuild failed: " + errText(std::current_exception()));
        }
        // The new icon shows nothing yet, so the applied state is forgotten; an empty optional
        // differs from both true and false, which forces setIcon below.
        appliedConnected_.reset();
        co_await async::Clock::instance().sleep(120);
        // The handler may have been deleted during the wait, and then no member can be touched,
        // not even refreshRunning_.
        if (!self) co_return;
      }
      if (appliedConnected_ != wanted || applying) {
        const bool ok = co_await setIconWithRetry(wanted);
        if (!self) co_return;
        // After a failure appliedConnected_ keeps its old value, so a later refresh still sees a
        // difference and tries again.
        if (ok) {
          appliedConnected_ = wanted;
          try {
            backend_->setToolTip(kToolTip);
          } catch (...) {
            P::warning("tray: setToolTip failed: " + errText(std::current_exception()));
          }
          P::info(QStringLiteral("tray: icon ") + (rebuilding ? "rebuilt" : "updated") + ", reason=" + why +
                  " connected=" + (wanted ? "true" : "false"));
        }
      }
      // If the pass drew "not connected" and setConnected(true) came during a wait, one more pass
      // draws the new state.
      if (connected_ != wanted) refreshAgain_ = true;
    } while (refreshAgain_ || pendingRebuild_ || pendingApply_);
  } catch (...) {
    P::error("tray: refresh failed, reason=" + lastReason_ + " error=" + errText(std::current_exception()));
  }
  refreshRunning_ = false;
}

void TrayHandler::onTrayIconMouseDown() {
  if (hooks_.showWindow) hooks_.showWindow();
}

QStringList TrayHandler::menuEntries() {
  return {QStringLiteral("Download BrimoVPN"), QString(), QStringLiteral("Show Window"), QString(),
          QStringLiteral("Quit")};
}

void TrayHandler::onTrayIconRightMouseDown() {
  P::info("Tray icon right-clicked");
  backend_->popUpMenu();
}

void TrayHandler::runMenuEntry(const QString& text) {
  // Entries are matched by their text, so these strings must stay equal to those in menuEntries().
  if (text == QLatin1String("Download BrimoVPN")) {
    if (hooks_.openWebsite) hooks_.openWebsite();
  } else if (text == QLatin1String("Show Window")) {
    if (hooks_.showWindow) hooks_.showWindow();
  } else if (text == QLatin1String("Quit")) {
    async::detach(safeDestroy(), "tray: quit");
  }
}

QCoro::Task<void> TrayHandler::safeDestroy() {
  try {
    const std::optional<int> status = hooks_.connectionStatus ? hooks_.connectionStatus() : std::nullopt;
    // No status, or status 0, skips both the stop and the 300 ms pause. A failed send is logged
    // and Quit carries on.
    if (status && *status != 0) {
      try {
        if (hooks_.sendStop) hooks_.sendStop();
      } catch (...) {
        P::warning("send stop failed: " + errText(std::current_exception()));
      }
      co_await async::Clock::instance().sleep(300);
    }
  } catch (...) {
    P::warning("safeDestroy stop vpn exception: " + errText(std::current_exception()));
  }
  dispose();
  try {
    backend_->destroy();
  } catch (...) {
    P::warning("tray: destroy failed: " + errText(std::current_exception()));
  }
  if (hooks_.exitProcess) hooks_.exitProcess(0);
}

void TrayHandler::dispose() {
  // From here refresh and rebuild return early and setConnected only stores its value. Calling
  // dispose() again is harmless because listening_ guards the callbacks.
  initialised_ = false;
  platform::TrayChannel::setHandler({});
  if (listening_) {
    backend_->onLeftDown = nullptr;
    backend_->onRightDown = nullptr;
    listening_ = false;
  }
}
