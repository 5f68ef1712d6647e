/*
 * Turns control-socket frames into changes of the connection status. onMessage parses a frame and
 * wsData branches on its event name, handing "service" ticks to serviceMan. Neither "started" nor
 * "reconnected" marks the connection up by itself: each arms a process-wide wait, which
 * "allocated" or a time limit ends through _finishStarted or _finishReconnected. Status 0 or 4 at
 * that point means the user cancelled, so the core is told to stop again. Errors go to the
 * candidate failover during a start and to a dialog once connected.
 */
#include "app/modules/home/controllers/pkg/wsManager.h"

#include "app/utils/text/JsonText.h"

#include <QDateTime>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/utils/encrtpt/CipherSettings.h"
#include "app/utils/encrtpt/Encrypt.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jhas;
using ctl::jtext;

namespace wsman {

namespace {

// One wait per process for "allocated", after "started" and after "reconnected".
struct Wait {
  bool pending = false;
  const HomeController* owner = nullptr;  // the page whose limit the timer runs
  std::unique_ptr<QObject> timer;         // dropping it cancels the limit
};
Wait& startedWait() {
  static Wait w;
  return w;
}
Wait& reconnectWait() {
  static Wait w;
  return w;
}

// Arming again replaces the timer object, so an earlier limit of the same wait can no longer fire.
// The callbacks passed in hold the controller by reference, which is why the owner is recorded:
// dropLimitsOf needs it to cancel them when that controller closes.
void armWait(Wait& w, HomeController& c, qint64 ms, std::function<void()> fire) {
  w.pending = true;
  w.owner = &c;
  w.timer = std::make_unique<QObject>();
  async::Clock::instance().later(ms, w.timer.get(), std::move(fire));
}

ConnectFlow* flowOf(HomeController& c) { return ConnectFlow::of(c); }

void resendStop(HomeController& c, const QString& what) {
  P::warning("⚠️ " + what + " (status=" + QString::number(c.getConnstatus()) + "), re-sending stop");
  c.sendMsg(Json::object(), "stop");
}

bool resumePending(HomeController& c) { return c.daemonResumePending; }

void clearResume(HomeController& c) {
  if (ConnectFlow* f = flowOf(c))
    f->clearDaemonResumePending();
  else
    c.daemonResumePending = c.daemonResumeRunning = c.daemonResumeStarting = false;
}

qint64 nowMs() { return async::Clock::instance().nowMs(); }

bool isMap(const Json& v) { return v.is_object(); }

// The state numbers the core sends, as integers; none when it sent none.
std::optional<qint64> intOf(const Json& v) {
  if (v.is_number_integer()) return v.get<qint64>();
  // Fractions are cut toward zero, so 2.7 reads as state 2; text is trimmed first, so " 3 " reads
  // as 3, while "abc" gives none.
  if (v.is_number_float()) return qint64(v.get<double>());
  if (v.is_string()) {
    bool ok = false;
    const qint64 n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

// The shared way to idle for a "stoped" event, a service tick that reports state 2, and a start
// that has finally failed.
void backToIdle(HomeController& c) {
  c.setConnstatus(0);
  c.stoped();
  HomeController::delStartVpn();
}

}  // namespace

bool sendMsg(const Json& data, const QString& event, WebSocketManager* m) {
  if (!m) return false;
  Json req = Json::object();
  req["data"] = data;
  req["event"] = event.toStdString();
  // Invalid UTF-8 is replaced instead of raising an exception; this matters because the dump runs
  // outside the try block below.
  const std::string text = req.dump(-1, ' ', false, Json::error_handler_t::replace);
  const QString pass = encrtpt::controlPassphrase();
  QString frame;
  try {
    frame = encrtpt::Encrypt().wsencrypt(QString::fromStdString(text), encrtpt::Encrypt::controlKeyText(pass),
                                         encrtpt::Encrypt::controlIvText(pass));
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("control frame not built: ") + e.what());
    return false;
  }
  return m->sendMessage(frame);
}

bool startedPending() { return startedWait().pending; }
bool reconnectPending() { return reconnectWait().pending; }

void _clearStartedPending() {
  startedWait().pending = false;
  startedWait().timer.reset();
}

void _clearReconnectPending() {
  reconnectWait().pending = false;
  reconnectWait().timer.reset();
}

void dropLimitsOf(const HomeController& c) {
  for (Wait* w : {&startedWait(), &reconnectWait()}) {
    // A limit armed by another controller keeps running.
    if (w->owner != &c) continue;
    w->owner = nullptr;
    w->timer.reset();
  }
}

void resetForTests() {
  _clearStartedPending();
  _clearReconnectPending();
}

void onMessage(const QString& frame, HomeController& c) {
  try {
    // The parser gets a view into these bytes, so they need a variable that lives through the
    // call.
    const QByteArray bytes = frame.toUtf8();
    const Json v = ::text::parseJson<Json>(std::string_view(bytes.constData(), bytes.size()));
    if (v.is_discarded()) throw std::runtime_error("frame is not JSON");
    // Exceptions from the handlers, such as the one for "allocated" data that is not a map, also
    // end in the log here and don't reach the caller.
    wsData(v, c);
  } catch (const std::exception& e) {
    P::info(QStringLiteral("core event not handled: ") + e.what());
  }
}

// Has two later effects: the time opens the ten-second window of shouldIgnoreRecentStartFailure,
// and the time and the flag each make consumeStartFailureNotice return nothing.
void markStartSucceeded(HomeController& c) {
  c.lastStartSuccessAt = QDateTime::fromMSecsSinceEpoch(nowMs());
  c.startFailureNoticed = true;
  c.remoteStartError.reset();
}

void _finishStarted(HomeController& c) {
  _clearStartedPending();
  // The status is read anew because the user may have cancelled during the wait.
  const int s = c.getConnstatus();
  if (s == 0 || s == 4) {
    resendStop(c, "network ready but user cancelled");
    return;
  }
  ConnectFlow* f = flowOf(c);
  // Taken before clearResume drops the pending resume. Without a resume, or when the flow returns
  // less than 1, the connection time starts at the current moment.
  qint64 t = (resumePending(c) && f) ? f->takeDaemonResumeConnentTime() : 0;
  c.setConnstatus(2);
  markStartSucceeded(c);
  clearResume(c);
  if (t < 1) t = nowMs();
  c.setConnentTime(t);
  VpnController* v = VpnController::to();
  const Json intent{{"connentTime", c.connentTime()}, {"connvpn", v ? v->connvpn() : Json::object()}};
  if (f) HomeController::setStartVpn(intent);
}

// Unlike _finishStarted, this leaves connentTime alone, so the elapsed time runs on across a
// reconnect.
void _finishReconnected(HomeController& c) {
  _clearReconnectPending();
  const int s = c.getConnstatus();
  if (s == 0 || s == 4) {
    resendStop(c, "network ready after reconnect but user cancelled");
    return;
  }
  c.setConnstatus(2);
  markStartSucceeded(c);
  clearResume(c);
}

void wsData(const Json& v, HomeController& c) {
  const QString e = jtext(jget(v, "event"));
  const Json d = jget(v, "data");
  const int u = c.getConnstatus();
  if (e == "started") {
    if (u == 0 || u == 4) {
      resendStop(c, "started arrived but user cancelled");
      return;
    }
    P::info(QStringLiteral("started: waiting for network setup (allocated)"));
    // A new start also ends a reconnect wait, whose limit could otherwise mark the connection up
    // on its own.
    _clearReconnectPending();
    _clearStartedPending();
    // When "allocated" doesn't come, the limit still completes the start. It runs the same
    // _finishStarted, so a cancel made meanwhile leads to another stop and not to status 2.
    armWait(startedWait(), c, ConnectFlow::kAllocatedWaitMs, [&c] {
      if (!startedWait().pending) return;
      P::info(QStringLiteral("allocated not received in 15s, mark connected"));
      _finishStarted(c);
    });
  } else if (e == "stoped") {
    _clearReconnectPending();
    _clearStartedPending();
    // Going on to backToIdle here would set status 0 and delete the start intent while the
    // connection is waiting to be rebuilt.
    if (resumePending(c)) {
      P::info(QStringLiteral("ignore stoped while waiting for daemon resume"));
      return;
    }
    // A failed start answers "error" and then "stoped"; the failover, not
    // that "stoped", decides how the attempt ends.
    ConnectFlow* f = flowOf(c);
    // The status is tested first because takeOwedStoped is a taking call: a "stoped" in another
    // status must not use up the debt.
    if ((u == 1 || u == 2) && f && f->takeOwedStoped()) {
      P::info(QStringLiteral("stoped of a failed start: the failover decides"));
      return;
    }
    backToIdle(c);
    UiShell::instance().showWindow();
  } else if (e == "allocated") {
    P::info(QStringLiteral("Allocated：") + QString::number(nowMs()));
    // Thrown before anything changes: the previous allocation stays and a pending wait goes on
    // until its limit or a valid "allocated".
    if (!isMap(d)) throw std::invalid_argument("allocated data is not a map");
    c.setAllocated(d);
    // With neither wait pending, the event just refreshes the stored allocation.
    if (startedWait().pending)
      _finishStarted(c);
    else if (reconnectWait().pending)
      _finishReconnected(c);
  } else if (e == "error") {
    P::warning("⚠️ error event: connstatus=" + QString::number(u) +
               ", data=" + QString::fromStdString(d.dump(-1, ' ', false, Json::error_handler_t::replace)));
    // With no connection wanted, or a reconnect under way, an error is logged and changes nothing.
    if (u == 0 || u == 3 || u == 4) return;
    if (u == 1) {
      ConnectFlow* f = flowOf(c);
      if (!f) return;
      // A refused request (no "type") has no runtime, so no "stoped" follows.
      if (jhas(d, "type")) f->oweStoped();
      // The flow and the error come in as parameters, which are copied into the coroutine frame.
      // Captures would live in the lambda object instead and could be gone after the first
      // suspension.
      auto failover = [](ConnectFlow* f, Json d) -> QCoro::Task<void> {
        const quint64 attempt = f->attemptId();
        const bool next = co_await f->tryNextRemoteCandidate(d, QStringLiteral("start"));
        // Another attempt may have begun, or the flow may have retired, during the await; this
        // result then belongs to a past attempt and must not touch the status or open a dialog.
        if (f->retired() || f->attemptId() != attempt) co_return;
        if (!next && f->home().getConnstatus() == 1) _showStartFailureOnce(d, f->home());
      };
      f->run([failover, f, d] { return failover(f, d); }, QStringLiteral("[node-candidates] failover"));
      return;
    }
    clearResume(c);
    _showConnectedError(d, c);
  } else if (e == "reconnecting") {
    // The limit of an earlier "reconnected" would otherwise set status 2 in the middle of this new
    // reconnect.
    _clearReconnectPending();
    c.setConnstatus(3);
  } else if (e == "reconnected") {
    if (u == 0 || u == 4) {
      resendStop(c, "reconnected arrived but user cancelled");
      return;
    }
    P::info(QStringLiteral("reconnected: waiting for network setup (allocated)"));
    _clearReconnectPending();
    armWait(reconnectWait(), c, ConnectFlow::kAllocatedWaitMs, [&c] {
      if (!reconnectWait().pending) return;
      P::info(QStringLiteral("allocated not received 15s after reconnect, mark connected"));
      _finishReconnected(c);
    });
  } else if (e == "service") {
    serviceMan(v, c);
  } else if (e == "getstate") {
    if (ConnectFlow* f = flowOf(c)) f->applyDaemonStateSnapshot(d.is_null() ? Json() : jget(d, "state"));
  } else if (e == "bytes") {
    P::info(QStringLiteral("bytesbytesbytesbytes"));
  } else if (e == "logs") {
    P::info(QStringLiteral("logs received"));
  } else if (e == "refresh" || e == "swrules" || e == "delrules" || e == "sharingState") {
  } else {
    P::info(QStringLiteral("!!!!!WSon"));
  }
}

void serviceMan(const Json& v, HomeController& c) {
  const Json d = jget(v, "data");
  ConnectFlow* f = flowOf(c);
  if (isMap(d) && jhas(d, "service") && !jget(d, "service").is_null()) {
    const std::optional<qint64> sv = intOf(jget(d, "service"));
    // A state that can't be read becomes -1, which matches no branch below, so such a tick
    // corrects nothing but can still refresh the figures.
    const qint64 s = sv.value_or(-1);
    const int u = c.getConnstatus();
    auto correction = [&](int to) {
      P::info("state corrected: srv=" + QString::number(s) + " ui=" + QString::number(u) + " -> " +
              QString::number(to));
    };
    if (resumePending(c)) {
      // The service has no running tunnel to keep, so the flow rebuilds it. The return keeps state
      // 2 from reaching the correction to idle below.
      if (s == 0 || s == 2) {
        P::info("daemon resume confirmed: service is idle srv=" + QString::number(s));
        if (f)
          f->run([f] { return f->resumeVpnAfterDaemonReconnect(); },
                 QStringLiteral("[daemon-resume] rebuild"));
        return;
      }
      if (s == 1) {
        P::info(QStringLiteral("daemon resume skipped: service is still running"));
        // The service kept running, so the connection is adopted as it is. Its saved start time is
        // taken before clearResume, and a value of 0 leaves the current one in place.
        const qint64 t = f ? f->takeDaemonResumeConnentTime() : 0;
        if (t > 0) c.setConnentTime(t);
        c.setConnstatus(2);
        markStartSucceeded(c);
        clearResume(c);
        return;
      }
    }
    if (s == 3 && u == 2) {
      correction(3);
      c.setConnstatus(3);
    } else if (s == 1 && (u == 1 || u == 3) && !startedWait().pending && !reconnectWait().pending) {
      // Reached only with no wait pending; otherwise a tick between "started" and "allocated"
      // would show the connection as up too early.
      correction(2);
      c.setConnstatus(2);
      markStartSucceeded(c);
    } else if (s == 2 && u != 0 && u != 4) {
      if (resumePending(c)) {
        P::info(QStringLiteral("ignore srv=2 while waiting for daemon resume"));
        return;
      }
      correction(0);
      backToIdle(c);
    }
  }
  // Asked afresh instead of using u, since a correction above may have changed the status: after a
  // fall from 2 to 0 the tick must not write new figures.
  if (!c.getDU()) return;
  c.setDownSpeedText(getBytes(v, "DownBytes"));
  c.setUploadSpeedText(getBytes(v, "UpBytes"));
  c.setTimeed(nowMs());

  // The rights of the running connection: a lapsed membership ends it.
  UserController* user = UserController::to();
  VpnController* vpn = VpnController::to();
  if (!user || !vpn) return;
  const Json con = vpn->connvpn();
  const QString code = jtext(jget(con, "code"));
  const bool custom = jtext(jget(con, "type")) == "2" || UserController::isPrivateNodeCode(jget(con, "code"));
  // Custom and private nodes depend on the custom-rules right for their code; other nodes need a
  // metered or a trial account, and lacking both ends the connection.
  const bool stop = custom ? !user->customRulesAllowed(code) : (!user->isMetered() && !user->isTrialVIP());
  if (stop) c.buttonVPN(2);
}

// Units step by 1024: 1023 gives "0KB", 1536 gives "1.50KB" and 1048576 gives "1.00MB". A missing
// count is taken as 0, while a value that is not a finite number gives "-- KB".
QString getBytes(const Json& v, const char* member) {
  const Json d = jget(v, "data");
  Json n = jget(d, member);
  if (n.is_null()) n = 0;
  if (!n.is_number()) return QStringLiteral("-- KB");
  const double b = n.get<double>();
  if (!std::isfinite(b)) return QStringLiteral("-- KB");
  if (b < 1024) return QStringLiteral("0KB");
  if (b < 1048576.0) return QString::number(b / 1024, 'f', 2) + "KB";
  if (b < 1073741824.0) return QString::number(b / 1048576.0, 'f', 2) + "MB";
  return QString::number(b / 1073741824.0, 'f', 2) + "GB";
}

QString _connectionErrorText(const Json& x) {
  if (x.is_object() && x.contains("error")) return jtext(x.at("error")).trimmed();
  return jtext(x).trimmed();
}

// Known causes are matched without regard to case, so "MaxConn" gives home_v12. Other text is
// shown as the core sent it, except for a start failure or an empty text, which get the general
// message home_v7.
QString _connectionErrorMessage(const Json& x, bool startFailure) {
  QString t = _connectionErrorText(x);
  const QString l = t.toLower();
  if (l == "login" || l.contains("login verify fail") || l.contains("user or password invalid"))
    return Tr::t("home_v11");
  if (l == "clock" || l.contains("system clock incorrect")) return Tr::t("home_v14");
  if (l == "maxconn" || l.contains("maxconn") || l.contains("maximum number of connections"))
    return Tr::t("home_v12");
  if (!startFailure && !t.isEmpty()) return t;
  return Tr::t("home_v7");
}

void _showConnectionError(const Json& x, HomeController& c, bool includeStatus, bool startFailure) {
  QString title = Tr::t("home_d4");
  if (includeStatus) title += " [" + QString::number(c.getConnstatus()) + "]";
  const QString message = _connectionErrorMessage(x, startFailure);
  P::info("[vpn] connection error shown: " + message);
  // The texts are passed by value, so the coroutine keeps its own copies while the dialog outlives
  // this call.
  async::detach(
      [](QString title, QString message) -> QCoro::Task<void> {
        const QStringList buttons{Tr::t("home_v1")};  // no braced list inside co_await (g++ 12)
        co_await UiFeedback::instance().dialog(title, message, buttons);
      }(title, message),
      QStringLiteral("[vpn] error dialog"));
}

// An error of nonzero priority 9999 ms after a success is ignored, and at 10000 ms it is shown.
// Priority 0 is never ignored.
bool shouldIgnoreRecentStartFailure(const Json& x, HomeController& c) {
  if (!c.lastStartSuccessAt || ConnectFlow::_remoteStartErrorPriority(x) == 0) return false;
  return nowMs() - c.lastStartSuccessAt->toMSecsSinceEpoch() < 10000;
}

void _showConnectedError(const Json& x, HomeController& c) {
  if (shouldIgnoreRecentStartFailure(x, c)) return;
  _showConnectionError(x, c);
}

std::optional<Json> consumeStartFailureNotice(const Json& x, HomeController& c) {
  // Remembered before the early return, so the flow learns of the error even when no notice is
  // due. The notice then prefers the stored error to the one just received.
  if (ConnectFlow* f = flowOf(c)) f->rememberRemoteStartError(x);
  if (c.lastStartSuccessAt || c.startFailureNoticed) return std::nullopt;
  c.startFailureNoticed = true;
  return c.remoteStartError ? *c.remoteStartError : x;
}

void _showStartFailureOnce(const Json& x, HomeController& c) {
  const std::optional<Json> f = consumeStartFailureNotice(x, c);
  // No notice due means no change at all: the status and a pending resume stay as they are.
  if (!f) return;
  clearResume(c);
  const Json& shown = *f;  // our copy: stoped() below clears the attempt's best error
  backToIdle(c);
  // The status is left out of the title because backToIdle has already set it to 0.
  _showConnectionError(shown, c, false, true);
}

}  // namespace wsman
