// The service's node candidates: the request, the failover to the next one
// after a failed start, the failure reports, and the failure toasts.
#include "app/core/async/Detached.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/ConnectFlowSupport.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jhas;
using namespace connectflow;

// ---- candidates and failover

QCoro::Task<bool> ConnectFlow::_serviceNodeStartData(Json entry, bool privateCode, VpnController* vpn,
                                                     UserController* user, Json& data, Json& connvpn) {
  // Checks the user's rights before any request goes out, then fetches the candidates and writes
  // the first one into data and connvpn. The references belong to the caller's coroutine, which
  // waits for this one.
  HomeController& c = home_;
  const Json codeValue = jget(entry, "code");
  // An entry without a code means "rand", the automatic choice, which needs no "swnode" right
  // below.
  const QString code = codeValue.is_null() ? QStringLiteral("rand") : tx(codeValue);
  if (privateCode && !user->customRulesAllowed(code)) {
    c.setConnstatus(0);
    showRightsDialog();
    co_return false;
  }
  if (!privateCode && !user->connAsd("offnode")) {
    c.setConnstatus(0);
    showUpgradeDialog("home_v5");
    co_return false;
  }
  if (!privateCode && code != "rand" && !user->connAsd("swnode")) {
    c.setConnstatus(0);
    // Runs detached, so the upgrade dialog does not wait for the selection to change.
    async::detach(vpn->selectedFubction(), QStringLiteral("[vpn-start] select automatic entry"));
    showUpgradeDialog("home_v10");
    co_return false;
  }
  const bool listed = co_await _requestRemoteCandidates(entry, code, vpn);
  if (retired() || !listed) co_return false;
  c.candidateIndex = 0;
  // Saved before a candidate is applied, so that tryNextRemoteCandidate starts each further node
  // from a clean copy, without values left from the one that failed.
  c.baseStartData = data;
  c.baseConnvpn = connvpn;
  // at(0) holds because _requestRemoteCandidates returns true only with a non-empty list.
  if (!_applyRemoteNodeToStartData(c.remoteCandidates.at(0), data, connvpn)) {
    c.setConnstatus(0);
    UiFeedback::instance().toastError(Tr::t("loading_http500"));
    co_return false;
  }
  co_return true;
}

QCoro::Task<bool> ConnectFlow::_requestRemoteCandidates(Json entry, QString code, VpnController* vpn) {
  HomeController& c = home_;
  Json reply;
  // The exception is kept and handled after the retired() check, so a page that closed during the
  // request gets no status change and no toast.
  std::exception_ptr failure;
  try {
    c.pubKeyText = co_await deps_.getPub();
    if (retired()) co_return false;
    Json body = Json::object();
    body["code"] = s(code);
    body["delareas"] = vpn->delareas();
    body["s"] = s(c.pubKeyText);
    body["node_fail_report"] = "1";
    body["candidates"] = "3";
    const QString proto = tx(firstOf(entry, {"protocol", "proto"})).isEmpty()
                              ? QStringLiteral("brimo")
                              : tx(firstOf(entry, {"protocol", "proto"})).toLower();
    if (!proto.isEmpty()) body["protocol"] = s(proto);
    body["socks5"] = "1";
    body["socks5h"] = "1";
    body["proxy_mode"] = "socks5h";
    reply = co_await deps_.post(services::ApiPaths::nodeCandidates, body);
    // An empty reply is turned into an exception and so shares the path of a failed request,
    // ending in the general error toast.
    if (reply.is_null() || (reply.is_object() && reply.empty()))
      throw std::runtime_error("bad login response");
  } catch (...) {
    failure = std::current_exception();
  }
  if (retired()) co_return false;
  if (failure) {
    c.setConnstatus(0);
    P::info("[node-candidates] request failed: " + errorForLog(failure));
    try {
      std::rethrow_exception(failure);
    } catch (const net::ApiException& x) {
      // Of the API's own errors, only this code shows its message here; other codes reset the
      // status and are logged without a toast from this function. Errors of other types get the
      // general toast.
      if (x.code == -90001) _showStartFailToast(x.message);
    } catch (...) {
      UiFeedback::instance().toastError(Tr::t("loading_http500"));
    }
    co_return false;
  }
  c.remoteCandidates = _parseRemoteCandidates(reply);
  _logRemoteCandidates(c.remoteCandidates, code);
  if (c.remoteCandidates.empty()) {
    c.setConnstatus(0);
    UiFeedback::instance().toastError(Tr::t("loading_http500"));
    co_return false;
  }
  co_return true;
}

Json ConnectFlow::_parseRemoteCandidates(const Json& r) {
  // The "candidates" list comes first, and the single "node" is used only when the list yields
  // nothing. Empty and non-object entries are dropped: [{}, {"sid": 7}] leaves one candidate.
  Json out = Json::array();
  const Json list = jget(r, "candidates");
  if (list.is_array())
    for (const Json& e : list)
      if (e.is_object() && !e.empty()) out.push_back(e);
  if (!out.empty()) return out;
  const Json node = jget(r, "node");
  if (node.is_object() && !node.empty()) out.push_back(node);
  return out;
}

void ConnectFlow::_logRemoteCandidates(const Json& l, const QString& code) {
  // Endpoints are logged by their scheme alone, and a candidate's token is not among the logged
  // fields.
  P::info("[node-candidates] requested=" + code + " count=" + QString::number(l.size()));
  int i = 0;
  for (const Json& cnd : l) {
    ++i;
    const Json socks = jget(cnd, "socks5");
    P::info("[node-candidates] #" + QString::number(i) + " code=" + tx(jget(cnd, "code")) + " sid=" +
            tx(jget(cnd, "sid")) + " protocol=" + _normalProtocol(firstOf(cnd, {"protocol", "proto"})) +
            " ip=" + tx(jget(cnd, "ip")) + ":" + tx(jget(cnd, "port")) +
            " socks5=" + (socks.is_object() && ctl::jtrue(socks, "enabled") ? "true" : "false") +
            " endpointScheme=" + _endpointScheme(tx(firstOf(cnd, {"endpoint", "Endpoint", "url"}))));
  }
}

QString ConnectFlow::_remoteStartErrorText(const Json& v) {
  if (v.is_object() && v.contains("error")) return tx(v.at("error")).trimmed();
  return tx(v).trimmed();
}

int ConnectFlow::_remoteStartErrorPriority(const Json& v) {
  // Ranks errors so that the most telling one is kept: 4 for the clock, 3 for the connection
  // limit, 2 for the login, 1 for other texts, 0 for none. "login" and "clock" must match the
  // whole text, so "login timeout" ranks 1.
  const QString l = _remoteStartErrorText(v).toLower();
  if (l.isEmpty()) return 0;
  if (l == "clock" || l.contains("system clock incorrect")) return 4;
  if (l.contains("maxconn") || l.contains("maximum number of connections")) return 3;
  if (l == "login" || l.contains("login verify fail") || l.contains("user or password invalid")) return 2;
  return 1;
}

bool ConnectFlow::_isRemoteCredentialError(const Json& v) {
  // The connection limit is left out on purpose of this test's use: "maxconn" returns false, so
  // the failover still goes on to the next node.
  const QString l = _remoteStartErrorText(v).toLower();
  return l == "login" || l == "clock" || l.contains("login verify fail") ||
         l.contains("user or password invalid") || l.contains("system clock incorrect");
}

void ConnectFlow::rememberRemoteStartError(const Json& x) {
  const int best = home_.remoteStartError ? _remoteStartErrorPriority(*home_.remoteStartError) : 0;
  // Strictly greater, so the first of equal errors stays and an empty one is not stored. After
  // "timeout" (1), "maxconn" (3) replaces it, and a later "timeout" changes nothing.
  if (_remoteStartErrorPriority(x) > best) home_.remoteStartError = x;
}

QCoro::Task<bool> ConnectFlow::tryNextRemoteCandidate(Json x, QString stage) {
  // True means that another start was sent or a failover pass is already running; false means that
  // this call leaves no new start under way.
  HomeController& c = home_;
  rememberRemoteStartError(x);
  // An error arriving during a running pass is only remembered, so two passes cannot advance
  // candidateIndex together.
  if (c.failoverRunning) co_return true;
  if (c.getConnstatus() != 1) co_return false;
  if (_isRemoteCredentialError(x)) {
    // A credential error is not held against the node: avoid_node goes out as "0", and no further
    // candidate is tried.
    co_await reportCurrentNodeFail(x, true, stage, false);
    co_return false;
  }
  // With three candidates, index 1 still has a next one and index 2 has none. The result also
  // decides whether the report asks to keep the token.
  const bool hasNext =
      c.candidateIndex + 1 < int(c.remoteCandidates.size()) && c.baseStartData && c.baseConnvpn;
  // A new attempt can begin while the report is awaited and set the status to 1 again, so the
  // status alone would not reveal it; the number does.
  const quint64 attempt = attempt_;
  co_await reportCurrentNodeFail(x, hasNext, stage, true);
  if (retired() || attempt != attempt_) co_return false;
  if (hasNext && c.getConnstatus() == 1) {
    c.failoverRunning = true;
    try {
      while (c.candidateIndex + 1 < int(c.remoteCandidates.size())) {
        ++c.candidateIndex;
        if (!c.baseStartData || !c.baseConnvpn) break;
        Json d = *c.baseStartData;
        Json n = *c.baseConnvpn;
        // An unusable candidate is skipped; the index has already moved on, so the loop still
        // ends.
        if (!_applyRemoteNodeToStartData(c.remoteCandidates.at(c.candidateIndex), d, n)) continue;
        if (VpnController* v = VpnController::to()) v->setConnvpn(n);
        const bool sent = co_await _sendStartPayload(d);
        if (retired()) co_return false;
        // Cleared before returning, so that an error from the node just started can begin the next
        // pass.
        c.failoverRunning = false;
        if (sent) co_return true;
        // The local link refused the command, which another node would not change, so the
        // remaining candidates are not tried.
        co_await _handleLocalStartSendFailure();
        co_return false;
      }
    } catch (...) {
      // If the flag stayed set, later errors of this attempt would return true at the top without
      // starting anything.
      c.failoverRunning = false;
      throw;
    }
    c.failoverRunning = false;
  }
  co_return false;
}

QCoro::Task<void> ConnectFlow::reportCurrentNodeFail(Json x, bool keepToken, QString stage, bool avoidNode) {
  HomeController& c = home_;
  if (c.candidateFailReported || !c.currentCandidate || c.currentCandidate->empty()) co_return;
  // A copy, because a new attempt may reset the field while the post is awaited.
  const Json cand = *c.currentCandidate;
  const Json sid = jget(cand, "sid");
  const QString ip = tx(jget(cand, "ip"));
  // Without a sid or an address the report could not name the node.
  if (tx(sid).isEmpty() && ip.isEmpty()) co_return;
  // Set before the first co_await, so a second error during the post does not send the report
  // twice.
  c.candidateFailReported = true;
  QString errorText;
  if (x.is_object()) {
    QStringList parts;
    for (auto it = x.begin(); it != x.end(); ++it)
      parts << QString::fromStdString(it.key()) + ": " + tx(it.value());
    // An object becomes one line, such as {error: timeout, type: x}.
    errorText = "{" + parts.join(", ") + "}";
  } else {
    errorText = tx(x);
  }
  Json body = Json::object();
  body["sid"] = sid;
  body["ip"] = s(ip);
  body["port"] = jget(cand, "port");
  body["token"] = jget(cand, "token");
  body["stage"] = s(stage);
  body["error"] = s(errorText);
  body["keep_token"] = keepToken ? "1" : "0";
  body["avoid_node"] = avoidNode ? "1" : "0";
  // The copy lives in the coroutine frame, so the callable stays valid through the await even if
  // this flow is destroyed meanwhile.
  auto post = deps_.post;
  try {
    co_await post(services::ApiPaths::nodeConnectFail, body);
  } catch (...) {
    // A failed report is only logged, so it cannot stop the failover that waits for it.
    P::info("node fail report error: " + errorForLog(std::current_exception()));
  }
}

void ConnectFlow::_showStartFailToast(const QString& t) {
  // Two limits apply: one toast per attempt, and 2500 ms between toasts across attempts. After a
  // toast at 10000 ms, a failure at 12499 stays silent and one at 12500 shows. A toast held back
  // by time does not use up the attempt's one.
  HomeController& c = home_;
  if (c.failToastShown) return;
  const qint64 now = nowMs();
  if (c.lastFailToastAt && now - c.lastFailToastAt->toMSecsSinceEpoch() < 2500) return;
  c.failToastShown = true;
  c.lastFailToastAt = QDateTime::fromMSecsSinceEpoch(now);
  UiFeedback::instance().toastBottom(t, 3000);
}

QCoro::Task<void> ConnectFlow::_handleLocalStartSendFailure() {
  // With status 1 the start counts as failed: it is reported, reset and shown. With status 4 the
  // attempt is closed without report or toast. Other statuses are left alone.
  HomeController& c = home_;
  P::warning(QStringLiteral("[vpn-start] start command was not delivered"));
  const int st = c.getConnstatus();
  if (st == 1) {
    // The report copies the candidate before the reset below.
    run(
        [this] {
          return reportCurrentNodeFail(Json("start command not delivered"), false,
                                       QStringLiteral("local-control"), false);
        },
        QStringLiteral("node fail report"));
    c.setConnstatus(0);
    c.stoped();
    _showStartFailToast(Tr::t("home_v7"));
  } else if (st == 4) {
    c.setConnstatus(0);
    c.stoped();
  }
  co_return;
}
