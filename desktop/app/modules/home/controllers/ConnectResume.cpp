// The resume after a core restart: the link lost while connected, the
// core's state snapshot, the rebuilt start, its retries and its limit.
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/ConnectFlowSupport.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/home/controllers/pkg/wsManager.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jhas;
using namespace connectflow;

// ---- resume after a core restart

void ConnectFlow::markDaemonResumePending() {
  // Runs when the link drops. It does nothing outside status 2 or 3, or without a startIntent,
  // because there is then no earlier start to rebuild. While the pending flag is true, the
  // socket's closed callback returns early and leaves the status and the stored start data alone.
  HomeController& c = home_;
  const int st = c.getConnstatus();
  if ((st != 2 && st != 3) || !c.startIntent) return;
  c.daemonResumePending = true;
  c.daemonResumeStarting = false;
  resumeRetryTimer_.reset();
  _startDaemonResumeTimeout();
  c.setConnstatus(3);
  P::info(QStringLiteral("[daemon-resume] waiting for brimocore restart"));
}

// Each call replaces the running timer, so the limit counts from the latest call: first from the
// lost link, later from the rebuild that has just begun.
void ConnectFlow::_startDaemonResumeTimeout() {
  // The timer is ours: it never fires once this flow is gone or closed.
  resumeTimeoutTimer_ = startTimer(kResumeLimitMs, [this] {
    HomeController& c = home_;
    // The timer is released to deleteLater first, since clearDaemonResumePending resets the same
    // pointer and would otherwise delete the timer inside its own callback.
    resumeTimeoutTimer_.release()->deleteLater();
    const int st = c.getConnstatus();
    // A status of 2 is the held-back first reconnect: the panel still shows
    // connected and the core's state decides.
    if (!c.daemonResumePending || st == 2) return;
    P::info(QStringLiteral("[daemon-resume] timeout, reset stuck connecting state"));
    // stoped() resets remoteStartError, so the copy is taken before it and shown last.
    const std::optional<Json> error = c.remoteStartError;
    clearDaemonResumePending();
    c.setConnstatus(0);
    c.stoped();
    HomeController::delStartVpn();
    if (error) wsman::_showConnectionError(*error, c, false, true);
  });
}

void ConnectFlow::syncDaemonStateAfterWsConnected() {
  async::Clock::instance().later(kSnapshotDelayMs, this, [this] {
    // Checked after the delay and not before, since the flow may have ended or the link dropped
    // again in the meantime.
    if (retired() || !linkUp()) return;
    HomeController& c = home_;
    if (!c.daemonResumePending && c.getConnstatus() != 3) return;
    P::info(QStringLiteral("[daemon-resume] request daemon state snapshot"));
    if (!sendMsg(Json::object(), "getstate"))
      P::info(QStringLiteral("[daemon-resume] getstate send failed: not written"));
  });
}

void ConnectFlow::applyDaemonStateSnapshot(const Json& value) {
  HomeController& c = home_;
  // An integer, a float or a text holding an integer is accepted: 1, 1.0 and " 1 " all give 1.
  // Other values leave v empty and the snapshot changes nothing.
  std::optional<qint64> v;
  if (value.is_number_integer()) {
    v = value.get<qint64>();
  } else if (value.is_string()) {
    bool ok = false;
    const qint64 n = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) v = n;
  } else if (value.is_number_float()) {
    v = qint64(value.get<double>());
  }
  if (!v) return;
  P::info("[daemon-resume] state snapshot srv=" + QString::number(*v) + " ui=" +
          QString::number(c.getConnstatus()) + " pending=" + (c.daemonResumePending ? "true" : "false"));
  if (c.daemonResumePending) {
    // Repeated snapshots do not stack up starts: resumeVpnAfterDaemonReconnect returns at once
    // while an earlier rebuild is running or starting.
    if (*v == 0 || *v == 2) {
      run([this] { return resumeVpnAfterDaemonReconnect(); }, QStringLiteral("[daemon-resume] rebuild"));
      return;
    }
    if (*v == 1) {
      // With 1 no rebuild is needed. A saved connection time is put back so the elapsed time goes
      // on; 0 means none was saved and the current one stays.
      const qint64 t = takeDaemonResumeConnentTime();
      if (t > 0) c.setConnentTime(t);
      c.setConnstatus(2);
      wsman::markStartSucceeded(c);
      clearDaemonResumePending();
      return;
    }
    if (*v == 3) {
      // The resume stays pending here with its time limit still running, so a later snapshot can
      // still finish it.
      c.setConnstatus(3);
      return;
    }
  }
  if (*v == 1 && c.getConnstatus() == 3) {
    c.setConnstatus(2);
    wsman::markStartSucceeded(c);
  }
}

QCoro::Task<void> ConnectFlow::resumeVpnAfterDaemonReconnect() {
  HomeController& c = home_;
  if (!c.daemonResumePending || c.daemonResumeRunning || c.daemonResumeStarting) co_return;
  resumeRetryTimer_.reset();
  if (!c.startIntent) {
    P::info(QStringLiteral("[daemon-resume] no previous start intent, cancel resume"));
    clearDaemonResumePending();
    c.setConnstatus(0);
    c.stoped();
    HomeController::delStartVpn();
    co_return;
  }
  c.daemonResumeRunning = true;
  try {
    P::info(QStringLiteral("[daemon-resume] rebuild start after brimocore restart"));
    // Saved by the first attempt only; a retry finds the value and keeps it.
    if (!c.daemonResumeConnentTime) c.daemonResumeConnentTime = c.connentTime();
    // The limit counts again from here, so a rebuild that the core refuses
    // after the first limit passed still ends.
    _startDaemonResumeTimeout();
    // _sendStartPayload sends only at status 1, so the status must be set before _startVPN is
    // called.
    c.setConnstatus(1);
    co_await async::Clock::instance().sleep(kResumeDelayMs);
    if (retired()) co_return;
    if (!c.daemonResumePending) {
      c.daemonResumeRunning = false;
      co_return;
    }
    if (!linkUp()) {
      P::info(QStringLiteral("[daemon-resume] websocket not ready, retry later"));
      _scheduleDaemonResumeRetry();
      c.daemonResumeRunning = false;
      co_return;
    }
    c.daemonResumeStarting = true;
    co_await _startVPN(true);
    if (retired()) co_return;
    // At status 1 the start is still under way, so the flag stays set and the guard at the top
    // turns away another rebuild. In another status it is cleared to let the next attempt in.
    if (c.daemonResumePending && c.getConnstatus() != 1) c.daemonResumeStarting = false;
    c.daemonResumeRunning = false;
  } catch (...) {
    if (retired()) co_return;
    c.daemonResumeStarting = false;
    P::info("[daemon-resume] rebuild start failed: " + errorForLog(std::current_exception()));
    _scheduleDaemonResumeRetry();
    c.daemonResumeRunning = false;
  }
}

void ConnectFlow::_scheduleDaemonResumeRetry() {
  if (!home_.daemonResumePending) return;
  resumeRetryTimer_ = startTimer(kResumeRetryMs, [this] {
    resumeRetryTimer_.release()->deleteLater();
    run([this] { return resumeVpnAfterDaemonReconnect(); }, QStringLiteral("[daemon-resume] retry"));
  });
}

qint64 ConnectFlow::takeDaemonResumeConnentTime() {
  const qint64 t = home_.daemonResumeConnentTime.value_or(0);
  home_.daemonResumeConnentTime.reset();
  return t;
}

// This also forgets the saved connection time, so a caller that needs it takes it out first.
void ConnectFlow::clearDaemonResumePending() {
  home_.daemonResumePending = home_.daemonResumeRunning = home_.daemonResumeStarting = false;
  home_.daemonResumeConnentTime.reset();
  resumeRetryTimer_.reset();
  resumeTimeoutTimer_.reset();
}
