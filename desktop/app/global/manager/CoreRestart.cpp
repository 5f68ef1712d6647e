/*
 * Drives a core restart from the button's tap to the final toast and makes the flow available to
 * QML. The tap starts a detached coroutine that works on its own copy of the hooks, so it can
 * finish after the button is destroyed; only the busy flag belongs to the object and is guarded by
 * a QPointer. The core is stopped first, then the VPN is marked disconnected, and only a core that
 * answers again leads to the API domain refresh.
 */
#include "app/global/manager/CoreRestart.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtQml/qqml.h>
#include <exception>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/net/NetClient.h"
#include "app/core/services/Apiurl.h"
#include "app/core/storage/SessionStore.h"
#include "app/global/manager/ServiceManager.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

namespace {

// The function-local static is built on first use, so the hook can be set or read during static
// initialisation. Returning a reference lets the setter replace it in place.
std::function<void()>& vpnDisconnectHook() {
  static std::function<void()> hook;
  return hook;
}

QString stripScheme(QString d) {
  const qsizetype https = d.indexOf(QStringLiteral("https://"));
  if (https >= 0) d.remove(https, 8);
  const qsizetype http = d.indexOf(QStringLiteral("http://"));
  if (http >= 0) d.remove(http, 7);
  return d;
}

// The client's clock: a quit during the wait ends the flow (Cancelled).
QCoro::Task<> sleepMs(int ms) { co_await async::Clock::instance().sleep(ms); }

// The title bar and the settings page make one each: `CoreRestartFlow { id: restart }`.
void registerQmlType() { qmlRegisterType<CoreRestartFlow>("Brimo.Manager", 1, 0, "CoreRestartFlow"); }

}  // namespace

// Runs when the QCoreApplication object is constructed, so the type is known before QML that
// imports it is loaded.
Q_COREAPP_STARTUP_FUNCTION(registerQmlType)

CoreRestartFlow::Hooks CoreRestartFlow::defaultHooks() {
  Hooks h;
  h.confirm = [] {
    return UiFeedback::instance().confirm(Tr::t("core_restart_title"), Tr::t("core_restart_message"));
  };
  h.markVpnDisconnected = [] {
    // Calling an empty std::function throws, so the hook is tested first; with none set this step
    // does nothing.
    if (vpnDisconnectHook()) vpnDisconnectHook()();
  };
  h.showBusy = [](const QString& key) { UiFeedback::instance().showBusy(Tr::t(key)); };
  h.closeBusy = [] { UiFeedback::instance().closeBusy(); };
  h.toast = [](const QString& kind, const QString& key) {
    if (kind == "success") {
      UiFeedback::instance().toastSuccess(Tr::t(key));
    } else if (kind == "error") {
      UiFeedback::instance().toastError(Tr::t(key));
    } else {
      UiFeedback::instance().toastInfo(Tr::t(key));
    }
  };
  h.exitDaemon = [] { return ServiceManager::exitDaemon(); };
  h.kill = [] { return ServiceManager::killServiceProcessOnWorker(); };
  h.waitUntilReady = [](int attempts) { return ServiceManager::waitUntilReady(attempts); };
  h.refreshApi = [] { return _refreshApiAfterRepair(sleepMs); };
  h.sleep = sleepMs;
  return h;
}

CoreRestartFlow::CoreRestartFlow(QObject* parent) : QObject(parent), hooks_(defaultHooks()) {}

void CoreRestartFlow::setVpnDisconnectHook(std::function<void()> hook) {
  vpnDisconnectHook() = std::move(hook);
}

void CoreRestartFlow::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
}

void CoreRestartFlow::confirmAndRestart() {
  if (busy_) return;
  async::detach(_confirmAndRestart(), QStringLiteral("core restart"));
}

QCoro::Task<> CoreRestartFlow::_confirmAndRestart() {
  QPointer<CoreRestartFlow> self(this);
  Hooks h = hooks_;  // the flow keeps its steps even if the button goes away
  const bool confirmed = co_await h.confirm();
  // busy_ is not yet set while the dialog is open, so another call may have got ahead; this second
  // check stops a parallel restart. self comes first because reading busy_ would touch a destroyed
  // object.
  if (!self || !confirmed || busy_) co_return;
  setBusy(true);

  h.showBusy(QStringLiteral("core_restart_exiting"));
  // Gives the event loop a turn, so the overlay can be drawn before the exit request starts.
  co_await h.sleep(50);
  try {
    const bool exited = co_await h.exitDaemon();
    if (!exited) {
      h.showBusy(QStringLiteral("core_restart_force_killing"));
      co_await h.sleep(50);
      const int result = co_await h.kill();
      P::info("manual kill brimocore result=" + QString::number(result));
      if (result != 1) {
        // Neither the exit nor the kill took: the connection status stays as it is.
        h.closeBusy();
        h.toast(QStringLiteral("error"), QStringLiteral("core_restart_failed"));
        if (self) self->setBusy(false);
        co_return;
      }
    }
    h.markVpnDisconnected();
    // With the default hook this is 20 probes with 500 ms between them, 9.5 s of pauses plus the
    // time the probes take.
    const bool ready = co_await h.waitUntilReady(20);
    // The overlay goes before the API refresh, but busy_ stays set until the end, so the button
    // cannot start a second run meanwhile.
    h.closeBusy();
    if (ready) {
      co_await h.refreshApi();
      h.toast(QStringLiteral("success"), QStringLiteral("core_restart_success"));
    } else {
      h.toast(QStringLiteral("info"), QStringLiteral("core_restart_waiting"));
    }
  } catch (...) {
    P::info("manual kill brimocore failed: " + async::failureText(std::current_exception()));
    h.closeBusy();
    h.toast(QStringLiteral("error"), QStringLiteral("core_restart_failed"));
  }
  if (self) self->setBusy(false);
}

QCoro::Task<> CoreRestartFlow::_refreshApiAfterRepair(std::function<QCoro::Task<>(int ms)> sleep) {
  for (int i = 1; i <= 3; ++i) {
    try {
      bool ok = co_await services::Apiurl::findLocalDomain(Conf::domainloca());
      if (!ok) ok = co_await services::Apiurl::findAvailableDomain(Conf::domainList(), [](const QString&) {});
      if (!ok) {
        P::warning("manual repair api refresh no usable domain attempt=" + QString::number(i));
      } else {
        net::NetClient::instance().updateBaseUrlFromConf();
        storage::SessionStore().setCachedApiDomain(net::currentApiDomain());
        P::info("manual repair api refreshed domainIndex=" +
                QString::number(_domainIndex(net::currentApiDomain())));
        co_return;
      }
    } catch (...) {
      P::warning("manual repair api refresh failed attempt=" + QString::number(i) +
                 " err=" + async::failureText(std::current_exception()));
    }
    // C++ does not allow co_await inside a catch handler, so both kinds of failure come down to
    // this one wait. It also stands outside the try, so a cancelled sleep ends the loop and is not
    // logged as a failed attempt.
    co_await sleep(i * 1000);
  }
}

int CoreRestartFlow::_domainIndex(const QString& domain) {
  const QString want = stripScheme(domain);
  const QStringList& list = Conf::domainloca();
  for (int i = 0; i < list.size(); ++i) {
    if (stripScheme(list[i]) == want) return i;
  }
  return -1;
}
