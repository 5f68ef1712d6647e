/*
 * Takes a press of the connect button through to the start command for the local core. install()
 * fills HomeHooks with lambdas that look up the controller's flow; initWebSocket must have created
 * it first, otherwise the other hooks do nothing. _startVPN then resets the attempt, checks the
 * user's rights, sets status 1, waits for the control link, builds the payload and sends it. The
 * page can close or the user cancel during a wait, so the code tests retired() and the status
 * again before it goes on.
 */
#include "app/modules/home/controllers/ConnectFlow.h"

#include "app/config/Conf.h"
#include "app/core/async/Detached.h"
#include "app/core/net/HttpClient.h"
#include "app/core/services/Api.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/manager/CoreRestart.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/controllers/ConnectFlowSupport.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/home/controllers/pkg/wsManager.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jhas;
using namespace connectflow;

// Rethrows to learn the type, with the API error caught ahead of the general handler so that its
// own text is used. The pointer must not be null, since rethrowing a null one is undefined.
QString connectflow::errorForLog(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const net::ApiException& x) {
    return x.text();
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// ---- construction and installation

ConnectFlow::Deps& ConnectFlow::defaults() {
  // Built once at first use. The constructor copies it, so replacing a member affects flows made
  // afterwards and not existing ones.
  static Deps d = [] {
    Deps x;
    x.getPub = []() -> QCoro::Task<QString> {
      // The client is a local of the coroutine and so lives in its frame until the reply is in.
      net::HttpClient local(net::ClientOptions{});
      const net::Reply r = co_await local.get(Conf::controlBaseUrl() + "/getPub");
      co_return QString::fromUtf8(r.raw);
    };
    x.post = [](QString path, Json body) -> QCoro::Task<Json> {
      co_return co_await services::Api::post(path, std::move(body));
    };
    return x;
  }();
  return d;
}

// The controller becomes the QObject parent, which ties the flow's lifetime to it and lets of()
// find the flow as a direct child.
ConnectFlow::ConnectFlow(HomeController& home) : QObject(&home), home_(home), deps_(defaults()) {}

ConnectFlow::~ConnectFlow() {
  // The callbacks are emptied first, so that a socket event during or after the teardown cannot
  // call into a destroyed flow.
  if (ws_) {
    ws_->messageCallback = {};
    ws_->connectedCallback = {};
    ws_->linkLostCallback = {};
    ws_->closedCallback = {};
    ws_->errorCallback = {};
  }
  // Cleared only if it still points to this flow's socket; a pointer set by someone else stays.
  if (home_.ws == ws_.get()) home_.ws = nullptr;
  wsman::dropLimitsOf(home_);
}

ConnectFlow* ConnectFlow::of(HomeController& home) {
  return home.findChild<ConnectFlow*>(QString(), Qt::FindDirectChildrenOnly);
}

ConnectFlow* ConnectFlow::current() {
  HomeController* h = HomeController::to();
  return h ? of(*h) : nullptr;
}

WebSocketManager* ConnectFlow::socket() const { return ws_.get(); }

bool ConnectFlow::retired() const { return home_.flowKeeper().retired(); }

void ConnectFlow::run(std::function<QCoro::Task<void>()> start, QString what) {
  home_.flowKeeper().run(std::move(start), std::move(what));
}

void ConnectFlow::install() {
  HomeHooks& h = HomeHooks::instance();
  h.initWebSocket = [](HomeController& c) {
    ConnectFlow* f = of(c);
    // Only this hook creates a flow; a repeated call reuses the existing one, so a controller does
    // not gain a second through it.
    if (!f) f = new ConnectFlow(c);
    f->initWebSocket();
  };
  h.closeWebSocket = [](HomeController& c) {
    if (ConnectFlow* f = of(c)) f->closeWebSocket();
  };
  h.startConnect = [](HomeController& c) {
    if (ConnectFlow* f = of(c))
      f->run([f] { return f->_startVPN(false); }, QStringLiteral("[vpn-start] connect"));
  };
  h.sendMsg = [](HomeController& c, const QString& event, const Json& data) {
    if (ConnectFlow* f = of(c)) f->sendMsg(data, event);
  };
  h.clearResume = [](HomeController& c) {
    if (ConnectFlow* f = of(c)) f->clearDaemonResumePending();
  };
  // The core restart button: the core that comes back has no tunnel.
  CoreRestartFlow::setVpnDisconnectHook([] {
    HomeController* c = HomeController::to();
    if (!c) return;
    c->setConnstatus(0);
    c->stoped();
    HomeController::delStartVpn();
  });
}

namespace {
// Runs install() during static initialisation, so the hooks are set before main() without an
// explicit call. The comma expression merely supplies a value for the constant.
const bool kInstalled = (ConnectFlow::install(), true);
}

std::unique_ptr<QObject> ConnectFlow::startTimer(qint64 ms, std::function<void()> fn) {
  auto t = std::make_unique<QObject>();
  async::Clock::instance().later(ms, t.get(), std::move(fn));
  return t;
}

// ---- dialogs

void ConnectFlow::showUpgradeDialog(const QString& messageKey) {
  // The message is passed as a parameter and not captured: the lambda object dies at the end of
  // this statement, while the coroutine frame keeps its own parameters as long as the dialog is
  // open.
  async::detach(
      [](QString message) -> QCoro::Task<void> {
        // No braced lists inside co_await (g++ 12).
        const QStringList buttons{Tr::t("home_v2"), Tr::t("home_v1")};
        const QList<int> keepOpen{0};
        std::function<void(int)> renew = [](int) {
          // Looked up when the button is pressed, since the dialog can stay open long after this
          // call.
          if (UserController* u = UserController::to()) u->renew();
        };
        co_await UiFeedback::instance().dialog(Tr::t("home_v3"), message, buttons, keepOpen, renew);
      }(Tr::t(messageKey)),
      QStringLiteral("[vpn-start] upgrade dialog"));
}

void ConnectFlow::showRightsDialog() {
  async::detach(
      []() -> QCoro::Task<void> {
        const QStringList buttons{Tr::t("vip_ednodeclear")};
        co_await UiFeedback::instance().dialog(Tr::t("home_v3"), Tr::t("home_v6"), buttons);
      }(),
      QStringLiteral("[vpn-start] rights dialog"));
}

void ConnectFlow::showLogin() { Navigation::nested()->offAllNamed(QStringLiteral("/login")); }

// ---- connect flow

void ConnectFlow::beginStartAttempt(bool daemonResume) {
  HomeController& c = home_;
  c.currentCandidate.reset();
  c.candidateFailReported = false;
  c.remoteCandidates = Json::array();
  c.candidateIndex = 0;
  c.baseStartData.reset();
  c.baseConnvpn.reset();
  c.pubKeyText.clear();
  c.remoteStartError.reset();
  c.failoverRunning = false;
  // "stoped" events still owed by the last attempt are forgotten here, so they cannot be taken off
  // the new one.
  owedStoped_ = 0;
  ++attempt_;
  // A resume keeps the notice flags and the last success time, so a failure toast already shown is
  // not shown again for the same connection.
  if (daemonResume) return;
  c.startFailureNoticed = false;
  c.lastStartSuccessAt.reset();
  c.failToastShown = false;
}

QCoro::Task<void> ConnectFlow::_startVPN(bool daemonResume) {
  HomeController& c = home_;
  c.setConnectingList(false);
  // A press counts only from status 0. A resume ignores the status but needs its pending flag, so
  // one cleared in the meantime ends here.
  if (!daemonResume && c.getConnstatus() != 0) co_return;
  if (daemonResume && !c.daemonResumePending) co_return;
  beginStartAttempt(daemonResume);

  VpnController* vpn = VpnController::to();
  UserController* user = UserController::to();
  if (!vpn || !user) co_return;
  const Json entry = vpn->selectedVpn();
  // No type, or the number 1, means a service node. Any other type is a custom node: 2 is custom,
  // and so is the string "1", because the test asks for a number.
  const bool custom =
      jhas(entry, "type") && !(jget(entry, "type").is_number() && jget(entry, "type").get<double>() == 1);
  const bool privateCode = !custom && UserController::isPrivateNodeCode(jget(entry, "code"));

  // Custom nodes and private codes share the gate that demands a sign-in.
  const bool allowed = co_await _passStartGates(custom || privateCode, vpn, user);
  if (retired() || !allowed) co_return;

  Json data = Json::object();
  Json connvpn = Json::object();
  // Set only after the gates have passed; from here on a change away from 1 tells the steps below
  // that the start was cancelled.
  c.setConnstatus(1);
  const bool up = co_await _waitForControlChannel();
  if (retired()) co_return;
  // Even with the link up, a status other than 1 means that nothing must be sent any more.
  if (!up || c.getConnstatus() != 1) {
    _endUnsentStart(up);
    co_return;
  }

  bool built = false;
  if (custom) {
    built = _customNodeStartData(entry, *user, data, connvpn);
  } else {
    built = co_await _serviceNodeStartData(entry, privateCode, vpn, user, data, connvpn);
    if (retired()) co_return;
  }
  if (!built) co_return;
  // Stored before the send, in the same order as in tryNextRemoteCandidate, so the node is already
  // in place when the core answers.
  vpn->setConnvpn(connvpn);
  const bool sent = co_await _sendStartPayload(data);
  if (retired()) co_return;
  if (!sent) co_await _handleLocalStartSendFailure();
}

QCoro::Task<bool> ConnectFlow::_passStartGates(bool needsSignIn, VpnController* vpn, UserController* user) {
  // Checks sign-in first, then quota, then the right to the routing mode. The sign-in refusals
  // leave the status alone and open the login page; the others set it to 0.
  HomeController& c = home_;
  if (needsSignIn && !user->loginOK()) {
    showLogin();
    co_return false;
  }
  // For public nodes a trial, the "offnode" right or a sign-in is enough; the login page opens
  // only when all three are missing.
  if (!needsSignIn && !user->isTrialVIP() && !user->connAsd("offnode") && !user->loginOK()) {
    showLogin();
    co_return false;
  }
  // Custom and private nodes skip the quota and routing mode checks below.
  if (needsSignIn) co_return true;
  if (user->isMetered() && user->isTrafficQuotaExhausted()) {
    c.setConnstatus(0);
    UiFeedback::instance().toastError(Tr::t("traffic_quota_exhausted"));
    co_return false;
  }
  // 9998 and 9999 each have a right of their own, and every other mode needs "customrules".
  const int mode = vpn->agreement();
  if (mode == 9998 && !user->connAsd("gentshunt")) {
    c.setConnstatus(0);
    showUpgradeDialog("home_v4");
    co_return false;
  }
  if (mode == 9999 && !user->connAsd("forwardall")) {
    c.setConnstatus(0);
    co_await vpn->setAgreement_v2();
    // The await lies between the refusal and its dialog, so a page closed meanwhile must not raise
    // one.
    if (!retired()) showUpgradeDialog("home_v4");
    co_return false;
  }
  if (mode != 9998 && mode != 9999 && !user->connAsd("customrules")) {
    c.setConnstatus(0);
    co_await vpn->setAgreement_v2();
    if (!retired()) showUpgradeDialog("home_v8");
    co_return false;
  }
  co_return true;
}

void ConnectFlow::_endUnsentStart(bool linkUp) {
  // Closes an attempt whose command was never sent. A link that stayed down with status 1 is a
  // failure and gets a toast; with status 4 the attempt ends silently, whether the link came up or
  // not.
  HomeController& c = home_;
  if (linkUp) {
    P::info(QStringLiteral("[vpn-start] cancelled while waiting for local control websocket"));
  } else {
    P::warning(QStringLiteral("[vpn-start] local control websocket unavailable"));
    if (c.getConnstatus() == 1) {
      c.setConnstatus(0);
      c.stoped();
      _showStartFailToast(Tr::t("home_v7"));
      return;
    }
  }
  // No command went out, so no stop event from the core can be expected to finish this attempt; it
  // is finished here.
  if (c.getConnstatus() == 4) {
    c.setConnstatus(0);
    c.stoped();
  }
}

QCoro::Task<bool> ConnectFlow::_waitForControlChannel() {
  // Returns at once when the link is already up; otherwise the wait is limited to 12000 ms, and
  // false leads to _endUnsentStart.
  if (linkUp()) co_return true;
  P::info(QStringLiteral("[vpn-start] waiting for local control websocket"));
  const bool ok = co_await waitLink(12000);
  P::info(QStringLiteral("[vpn-start] local control websocket ready=") + (ok ? "true" : "false"));
  co_return ok;
}
