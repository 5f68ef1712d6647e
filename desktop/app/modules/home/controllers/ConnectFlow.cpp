#include "app/modules/home/controllers/ConnectFlow.h"

#include <QHostAddress>
#include <QUrl>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/net/HttpClient.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/data/utils/countrys.h"
#include "app/global/manager/CoreRestart.h"
#include "app/global/manager/LinkClock.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/home/controllers/pkg/wsManager.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Rows.h"

using ctl::jget;
using ctl::jhas;
using ctl::jtext;
using Json = ConnectFlow::Json;

namespace {

qint64 nowMs() { return async::Clock::instance().nowMs(); }

QString tx(const Json& v) { return jtext(v); }

bool nonEmptyText(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// The member, or the first of the others that the map has.
Json firstOf(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (jhas(m, k) && !jget(m, k).is_null()) return jget(m, k);
  return Json();
}

std::string s(const QString& t) { return t.toStdString(); }

const Json& catchAll() {
  static const Json l = Json::array({"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                                     "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"});
  return l;
}

bool isDef(const Json& v, int want) {
  if (v.is_number()) return v.get<double>() == want;
  if (v.is_string()) return QString::fromStdString(v.get<std::string>()).trimmed() == QString::number(want);
  return false;
}

Json textList(const Json& v) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const Json& e : v) out.push_back(s(tx(e)));
  return out;
}

QString joinLines(const Json& v) {
  if (!v.is_array()) return v.is_string() ? tx(v) : QString();
  QStringList parts;
  for (const Json& e : v) parts << tx(e);
  return parts.join('\n');
}

QString errorForLog(const std::exception_ptr& e) {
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

}  // namespace

// ---- construction and installation

ConnectFlow::Deps& ConnectFlow::defaults() {
  static Deps d = [] {
    Deps x;
    x.getPub = []() -> QCoro::Task<QString> {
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

ConnectFlow::ConnectFlow(HomeController& home) : QObject(&home), home_(home), deps_(defaults()) {}

ConnectFlow::~ConnectFlow() {
  *alive_ = false;
  if (ws_) {
    ws_->messageCallback = {};
    ws_->connectedCallback = {};
    ws_->linkLostCallback = {};
    ws_->closedCallback = {};
    ws_->errorCallback = {};
  }
  if (home_.ws == ws_.get()) home_.ws = nullptr;
}

ConnectFlow* ConnectFlow::of(HomeController& home) {
  return home.findChild<ConnectFlow*>(QString(), Qt::FindDirectChildrenOnly);
}

ConnectFlow* ConnectFlow::current() {
  HomeController* h = HomeController::to();
  return h ? of(*h) : nullptr;
}

WebSocketManager* ConnectFlow::socket() const { return ws_.get(); }

void ConnectFlow::install() {
  HomeHooks& h = HomeHooks::instance();
  h.initWebSocket = [](HomeController& c) {
    ConnectFlow* f = of(c);
    if (!f) f = new ConnectFlow(c);
    f->initWebSocket();
  };
  h.closeWebSocket = [](HomeController& c) {
    if (ConnectFlow* f = of(c)) f->closeWebSocket();
  };
  h.startConnect = [](HomeController& c) {
    if (ConnectFlow* f = of(c)) async::detach(f->_startVPN(false), QStringLiteral("[vpn-start] connect"));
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
const bool kInstalled = (ConnectFlow::install(), true);
}

std::unique_ptr<QObject> ConnectFlow::startTimer(qint64 ms, std::function<void()> fn) {
  auto t = std::make_unique<QObject>();
  async::Clock::instance().later(ms, t.get(), std::move(fn));
  return t;
}

// ---- socket wiring

void ConnectFlow::initWebSocket() {
  if (ws_) return;
  ws_ = std::make_unique<WebSocketManager>(deps_.linkClock ? *deps_.linkClock : LinkClock::system());
  home_.ws = ws_.get();
  QPointer<ConnectFlow> self(this);
  ws_->messageCallback = [self](const QString& frame) {
    if (self && !frame.isNull()) wsman::onMessage(frame, self->home_);
  };
  ws_->connectedCallback = [self] {
    P::info(QStringLiteral("WebSocket 連線成功"));
    if (self) self->syncDaemonStateAfterWsConnected();
  };
  ws_->linkLostCallback = [self] {
    if (self) self->markDaemonResumePending();
  };
  ws_->closedCallback = [self] {
    if (!self) return;
    HomeController& c = self->home_;
    if (c.daemonResumePending) {
      P::info(QStringLiteral("WebSocket closed while waiting for brimocore restart"));
      return;
    }
    const int st = c.getConnstatus();
    if (st == 0 || st == 1) return;
    c.setConnstatus(0);
    c.stoped();
    HomeController::delStartVpn();
    UiShell::instance().showWindow();
    P::info(QStringLiteral("WebSocket 關閉成功 斷開連線回調"));
  };
  ws_->errorCallback = [](const QString& error) { P::info("WebSocket 錯誤: " + error); };
  if (!ws_->isConnected()) ws_->connect();
}

void ConnectFlow::closeWebSocket() {
  clearDaemonResumePending();
  if (!ws_) return;
  // The manager reports its close at once; the callbacks go first so that
  // leaving the home page never touches the connection.
  ws_->messageCallback = {};
  ws_->connectedCallback = {};
  ws_->linkLostCallback = {};
  ws_->closedCallback = {};
  ws_->errorCallback = {};
  ws_->close();
}

bool ConnectFlow::sendMsg(const Json& data, const QString& event) {
  if (deps_.send) return deps_.send(data, event);
  return wsman::sendMsg(data, event, ws_.get());
}

bool ConnectFlow::linkUp() const {
  if (deps_.linkUp) return deps_.linkUp();
  return ws_ && ws_->isConnected();
}

QCoro::Task<bool> ConnectFlow::waitLink(int timeoutMs) {
  if (deps_.waitLink) co_return co_await deps_.waitLink(timeoutMs);
  if (!ws_) co_return false;
  QPointer<WebSocketManager> m(ws_.get());
  co_return co_await m->waitUntilConnected(timeoutMs);
}

// ---- dialogs

void ConnectFlow::showUpgradeDialog(const QString& messageKey) {
  async::detach(
      [](QString message) -> QCoro::Task<void> {
        // No braced lists inside co_await (g++ 12).
        const QStringList buttons{Tr::t("home_v2"), Tr::t("home_v1")};
        const QList<int> keepOpen{0};
        std::function<void(int)> renew = [](int) {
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
  owedStoped_ = 0;
  ++attempt_;
  if (daemonResume) return;
  c.startFailureNoticed = false;
  c.lastStartSuccessAt.reset();
  c.failToastShown = false;
}

QCoro::Task<void> ConnectFlow::_startVPN(bool daemonResume) {
  QPointer<ConnectFlow> self(this);
  HomeController& c = home_;
  c.setConnectingList(false);
  if (!daemonResume && c.getConnstatus() != 0) co_return;
  if (daemonResume && !c.daemonResumePending) co_return;
  beginStartAttempt(daemonResume);

  VpnController* vpn = VpnController::to();
  UserController* user = UserController::to();
  if (!vpn || !user) co_return;
  const Json entry = vpn->selectedVpn();
  const bool custom = jhas(entry, "type") && !(jget(entry, "type").is_number() && jget(entry, "type").get<double>() == 1);
  const Json codeValue = jget(entry, "code");
  const bool privateCode = !custom && UserController::isPrivateNodeCode(codeValue);
  const bool needsSignIn = custom || privateCode;

  // Sign-in, quota and routing-mode gates.
  if (needsSignIn && !user->loginOK()) {
    showLogin();
    co_return;
  }
  if (!needsSignIn && !user->isTrialVIP() && !user->connAsd("offnode") && !user->loginOK()) {
    showLogin();
    co_return;
  }
  if (!needsSignIn) {
    if (user->isMetered() && user->isTrafficQuotaExhausted()) {
      c.setConnstatus(0);
      UiFeedback::instance().toastError(Tr::t("traffic_quota_exhausted"));
      co_return;
    }
    const int mode = vpn->agreement();
    if (mode == 9998 && !user->connAsd("gentshunt")) {
      c.setConnstatus(0);
      showUpgradeDialog("home_v4");
      co_return;
    }
    if (mode == 9999 && !user->connAsd("forwardall")) {
      c.setConnstatus(0);
      co_await vpn->setAgreement_v2();
      if (self) showUpgradeDialog("home_v4");
      co_return;
    }
    if (mode != 9998 && mode != 9999 && !user->connAsd("customrules")) {
      c.setConnstatus(0);
      co_await vpn->setAgreement_v2();
      if (self) showUpgradeDialog("home_v8");
      co_return;
    }
  }

  Json data = Json::object();
  Json connvpn = Json::object();
  c.setConnstatus(1);
  const bool up = co_await _waitForControlChannel();
  if (!self) co_return;

  if (up && c.getConnstatus() == 1) {
    if (custom) {
      if (!user->loginOK()) {
        c.setConnstatus(0);
        showLogin();
        co_return;
      }
      if (!user->connAsd("customnode")) {
        c.setConnstatus(0);
        showRightsDialog();
        co_return;
      }
      const Json r = jget(entry, "value");
      const QString p = _normalProtocol(jget(r, "protocol"));
      Json e = firstOf(r, {"endpoint"});
      if (tx(e).trimmed().isEmpty()) e = firstOf(r, {"sercode"});
      const QString endpoint = tx(e).trimmed();
      if (_isThirdPartyEndpoint(endpoint)) {
        data["Endpoint"] = s(endpoint);
        data["Protocol"] = s(_endpointScheme(endpoint));
      } else if (p == "socks5" || p == "socks5h") {
        data["Protocol"] = s(p);
        data["Endpoint"] = s(_buildHostPortEndpoint(p, jget(r, "ip"), jget(r, "port")));
      } else if (_isThirdPartyEndpoint(p + "://")) {
        c.setConnstatus(0);
        UiFeedback::instance().toastError(Tr::t("loading_http500"));
        co_return;
      } else {
        data["Endpoint"] = s(_brimoEndpoint(endpoint, jget(r, "ip"), jget(r, "port")));
        data["Protocol"] = "brimo";
      }
      data["delIp"] = s(tx(jget(r, "ip")));
      data["User"] = s(tx(jget(r, "username")));
      data["Password"] = s(tx(jget(r, "password")));
      data["sig"] = s(tx(jget(r, "sig")));
      data["token"] = "";
      c.setServerIp(tx(jget(r, "ip")));
      Json names = Json::object();
      names["tw"] = s(tx(jget(jget(entry, "name"), "tw")));
      names["us"] = "unknown";
      connvpn["name"] = names;
      connvpn["type"] = 2;
      connvpn["code"] = codeValue;
      connvpn["protocol"] = s(p);
    } else {
      const QString code = codeValue.is_null() ? QStringLiteral("rand") : tx(codeValue);
      if (privateCode && !user->customRulesAllowed(code)) {
        c.setConnstatus(0);
        showRightsDialog();
        co_return;
      }
      if (!privateCode && !user->connAsd("offnode")) {
        c.setConnstatus(0);
        showUpgradeDialog("home_v5");
        co_return;
      }
      if (!privateCode && code != "rand" && !user->connAsd("swnode")) {
        c.setConnstatus(0);
        async::detach(vpn->selectedFubction(), QStringLiteral("[vpn-start] select automatic entry"));
        showUpgradeDialog("home_v10");
        co_return;
      }
      Json reply;
      std::exception_ptr failure;
      try {
        c.pubKeyText = co_await deps_.getPub();
        if (!self) co_return;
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
        if (reply.is_null() || (reply.is_object() && reply.empty()))
          throw std::runtime_error("bad login response");
      } catch (...) {
        failure = std::current_exception();
      }
      if (!self) co_return;
      if (failure) {
        c.setConnstatus(0);
        P::info("[node-candidates] request failed: " + errorForLog(failure));
        try {
          std::rethrow_exception(failure);
        } catch (const net::ApiException& x) {
          if (x.code == -90001) _showStartFailToast(x.message);
        } catch (...) {
          UiFeedback::instance().toastError(Tr::t("loading_http500"));
        }
        co_return;
      }
      c.remoteCandidates = _parseRemoteCandidates(reply);
      _logRemoteCandidates(c.remoteCandidates, code);
      if (c.remoteCandidates.empty()) {
        c.setConnstatus(0);
        UiFeedback::instance().toastError(Tr::t("loading_http500"));
        co_return;
      }
      c.candidateIndex = 0;
      c.baseStartData = data;
      c.baseConnvpn = connvpn;
      if (!_applyRemoteNodeToStartData(c.remoteCandidates.at(0), data, connvpn)) {
        c.setConnstatus(0);
        UiFeedback::instance().toastError(Tr::t("loading_http500"));
        co_return;
      }
    }
    vpn->setConnvpn(connvpn);
    const bool sent = co_await _sendStartPayload(data);
    if (!self) co_return;
    if (!sent) co_await _handleLocalStartSendFailure();
    co_return;
  }
  if (up) {
    P::info(QStringLiteral("[vpn-start] cancelled while waiting for local control websocket"));
  } else {
    P::warning(QStringLiteral("[vpn-start] local control websocket unavailable"));
    if (c.getConnstatus() == 1) {
      c.setConnstatus(0);
      c.stoped();
      _showStartFailToast(Tr::t("home_v7"));
      co_return;
    }
  }
  if (c.getConnstatus() == 4) {
    c.setConnstatus(0);
    c.stoped();
  }
}

QCoro::Task<bool> ConnectFlow::_waitForControlChannel() {
  if (linkUp()) co_return true;
  P::info(QStringLiteral("[vpn-start] waiting for local control websocket"));
  const bool ok = co_await waitLink(12000);
  P::info(QStringLiteral("[vpn-start] local control websocket ready=") + (ok ? "true" : "false"));
  co_return ok;
}

QCoro::Task<bool> ConnectFlow::_sendStartPayload(Json data) {
  QPointer<ConnectFlow> self(this);
  Json req = data;
  QString deviceId;
  if (AppController* a = AppController::to()) deviceId = co_await a->getDeviceId();
  if (!self) co_return false;
  req["deviceId"] = s(deviceId);
  req["versionNum"] = s(Conf::APP_VERSION + ".1");
  req = formatRules(req);
  const Json rules = jget(req, "rules");
  req["over"] = isDef(jget(rules, "def"), 9999) ? "1" : "0";
  req["s1"] = "";
  req["s2"] = "";
  req["dns"] = "8.8.8.8";
  req["dnsve"] = Json::array();
  if (VpnController* v = VpnController::to()) {
    const QString id = v->getDnsSe();
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!id.isEmpty() && ok) {
      try {
        if (const auto row = sql::Dns::find(n)) {
          const Json& val = row->value;
          const QString ip = tx(jget(val, "ip"));
          req["dnsve"] = Json{{"name", jget(val, "name")},
                              {"ip", s(ip.isEmpty() ? QStringLiteral("8.8.8.8") : ip)},
                              {"host", s(joinLines(jget(val, "host")))},
                              {"url", s(joinLines(jget(val, "url")))}};
        }
      } catch (const std::exception& e) {
        P::warning(QStringLiteral("[vpn-start] dns entry not read: ") + e.what());
      }
    }
  }
  P::info("vpn start " + QString::fromStdString(_startPayloadLogSummary(req).dump()));
  home_.startIntent = req;
  if (home_.getConnstatus() != 1) co_return false;
  if (sendMsg(req, "start")) co_return true;
  P::warning(QStringLiteral("[vpn-start] first start send failed; reconnect and retry once"));
  const bool up = co_await waitLink(5000);
  if (!self) co_return false;
  if (up && home_.getConnstatus() == 1) co_return sendMsg(req, "start");
  co_return false;
}

// ---- routing rule and endpoints

Json ConnectFlow::mergeUnique(const Json& a, const Json& b) {
  Json out = Json::array();
  QSet<QString> seen;
  for (const Json* l : {&a, &b}) {
    if (!l->is_array()) continue;
    for (const Json& e : *l) {
      const QString t = tx(e);
      if (seen.contains(t)) continue;
      seen.insert(t);
      out.push_back(s(t));
    }
  }
  return out;
}

Json ConnectFlow::formatRules(Json d) const {
  VpnController* vpn = VpnController::to();
  const qint64 mode = vpn ? vpn->agreement() : 9998;
  Json choices = Json::array();
  for (const Json& m : ctl::gRoute()) {
    Json e = m;
    e["def"] = jget(m, "value");
    e["filterIp"] = Json::array();
    e["filterDomain"] = Json::array();
    e["lesgoDomain"] = Json::array();
    e["lesgoIp"] = Json::array();
    choices.push_back(std::move(e));
  }
  if (vpn)
    for (const Json& r : vpn->ruleList()) choices.push_back(r);
  Json r;
  for (const Json& e : choices)
    if (jhas(e, "value") && ctl::safeNum(jget(e, "value")) == double(mode)) {
      r = e;  // a copy: the controller's entries stay as they are
      break;
    }
  if (r.is_null())
    r = Json{{"lesgoIp", Json::array()}, {"lesgoDomain", Json::array()}, {"filterIp", Json::array()},
             {"filterDomain", Json::array()}, {"dnsip", ""}, {"value", 9998}, {"def", 9998}};
  const Json def = jget(r, "def");
  if (isDef(def, 9999) || isDef(def, 9998)) r["filterIp"] = mergeUnique(catchAll(), textList(jget(r, "filterIp")));
  if (isDef(def, 9998)) r["lesgoIp"] = mergeUnique(Json::array({""}), textList(jget(r, "lesgoIp")));
  if (!jget(r, "lesgoIp").is_array()) r["lesgoIp"] = Json::array();
  if (!jget(r, "lesgoDomain").is_array()) r["lesgoDomain"] = Json::array();
  const QString a = tx(jget(d, "delIp")).trimmed();
  if (!a.isEmpty()) {
    QHostAddress addr;
    if (addr.setAddress(a) && addr.protocol() == QAbstractSocket::IPv4Protocol)
      r["lesgoIp"].push_back(s(a + "/32"));
    else if (addr.setAddress(a))
      r["lesgoIp"].push_back(s(a + "/128"));
    else
      r["lesgoDomain"].push_back(s(a));
  }
  d["rules"] = r;
  P::info("vpn rules " + QString::fromStdString(_startPayloadLogSummary(d).dump()));
  return d;
}

QString ConnectFlow::_endpointScheme(const QString& t) {
  const QString v = t.trimmed();
  const qsizetype i = v.indexOf(QStringLiteral("://"));
  if (i <= 0) return QString();
  QString sch = v.left(i).toLower();
  if (sch == "shadowsocks") sch = "ss";
  return sch;
}

bool ConnectFlow::_isThirdPartyEndpoint(const QString& t) {
  static const QStringList set = {"vless", "trojan", "ss", "shadowsocks", "vmess", "socks5", "socks5h"};
  return set.contains(_endpointScheme(t));
}

bool ConnectFlow::_isBrimoEndpoint(const QString& t) {
  const QString sch = _endpointScheme(t);
  return sch == "wss" || sch == "h3s";
}

QString ConnectFlow::_buildHostPortEndpoint(const QString& scheme, const Json& host, const Json& port) {
  QString h = tx(host).trimmed();
  const QUrl u(h);
  if (u.isValid() && !u.scheme().isEmpty() && !u.host().isEmpty()) h = u.host();
  return scheme + "://" + h + ":" + tx(port).trimmed();
}

QString ConnectFlow::_brimoEndpoint(const QString& endpoint, const Json& ip, const Json& port) {
  if (_isBrimoEndpoint(endpoint)) return endpoint.trimmed();
  return _buildHostPortEndpoint(QStringLiteral("wss"), ip, port);
}

QString ConnectFlow::_normalProtocol(const Json& v) {
  QString p = (v.is_null() ? QStringLiteral("brimo") : tx(v)).trimmed().toLower();
  if (p == "shadowsocks") p = "ss";
  if (p.isEmpty() || p == "wss" || p == "h3s") p = "brimo";
  return p;
}

bool ConnectFlow::_applyRemoteNodeToStartData(const Json& cand, Json& d, Json& n) {
  HomeController& c = home_;
  c.currentCandidate = cand;
  c.candidateFailReported = false;
  const QString num = QString::number(c.candidateIndex + 1);
  const QString p = _normalProtocol(firstOf(cand, {"protocol", "proto"}));
  const QString e = tx(firstOf(cand, {"endpoint", "Endpoint", "url"}));
  const QString code = tx(jget(cand, "code"));
  const QString where = " code=" + code + " ip=" + tx(jget(cand, "ip")) + ":" + tx(jget(cand, "port"));
  VpnController* vpn = VpnController::to();
  auto nameOf = [&] { return vpn ? vpn->getNetName(code) : Json{{"tw", "未知"}, {"us", "unknown"}}; };
  if (_isThirdPartyEndpoint(e)) {
    d["Endpoint"] = s(e);
    d["Protocol"] = s(_endpointScheme(e));
    c.setServerIp(tx(jget(cand, "ip")));
    d["delIp"] = s(tx(jget(cand, "ip")));
    d["User"] = s(tx(jget(cand, "username")));
    d["Password"] = s(tx(jget(cand, "password")));
    d["token"] = s(tx(jget(cand, "token")));
    d["sig"] = jget(cand, "tp").is_null() ? Json("") : jget(cand, "tp");
    n["name"] = nameOf();
    n["type"] = 1;
    n["code"] = jget(cand, "code");
    n["protocol"] = s(p);
    P::info("[node-candidates] use #" + num + " mode=third-party protocol=" + tx(d["Protocol"]) + where);
    return true;
  }
  const Json socks = jget(cand, "socks5");
  if (socks.is_object() && ctl::jtrue(socks, "enabled")) {
    const QString scheme = (jget(socks, "scheme").is_null() ? QStringLiteral("socks5h") : tx(jget(socks, "scheme"))).toLower();
    const QString host = tx(jget(socks, "host")), port = tx(jget(socks, "port"));
    const QString user = tx(jget(socks, "username")), pass = tx(jget(socks, "password"));
    if (host.isEmpty() || port.isEmpty() || user.isEmpty() || pass.isEmpty()) return false;
    d["Endpoint"] = s(scheme + "://" + host + ":" + port);
    c.setServerIp(host);
    d["delIp"] = s(host);
    d["User"] = s(user);
    d["Password"] = s(pass);
    d["Protocol"] = s(scheme);
    d["token"] = "";
    P::info("[node-candidates] use #" + num + " mode=socks5 protocol=" + scheme + " code=" + code + " ip=" + host +
            ":" + port);
  } else if (_isThirdPartyEndpoint(p + "://")) {
    P::info("[node-candidates] skip #" + num + " reason=missing-third-party-endpoint protocol=" + p + where);
    return false;
  } else {
    d.erase("Protocol");
    d["Endpoint"] = s(_brimoEndpoint(e, jget(cand, "ip"), jget(cand, "port")));
    c.setServerIp(tx(jget(cand, "ip")));
    d["delIp"] = jget(cand, "ip");
    d["User"] = jget(cand, "username");
    d["Password"] = jget(cand, "password");
    d["token"] = jget(cand, "token");
    P::info("[node-candidates] use #" + num + " mode=brimo endpoint=" + tx(d["Endpoint"]) + where);
  }
  d["sig"] = jget(cand, "tp").is_null() ? Json("") : jget(cand, "tp");
  n["name"] = nameOf();
  n["type"] = 1;
  n["code"] = jget(cand, "code");
  n["protocol"] = jhas(d, "Protocol") ? d["Protocol"] : Json("brimo");
  return true;
}

Json ConnectFlow::_startPayloadLogSummary(const Json& q0) {
  const Json q = q0.is_object() ? q0 : Json::object();
  const QString endpoint = tx(jget(q, "Endpoint"));
  const QString scheme = _endpointScheme(endpoint);
  Json out = Json::object();
  out["endpoint"] = s((scheme == "wss" || scheme == "h3s" || endpoint.isEmpty()) ? endpoint
                      : scheme.isEmpty()                                          ? QString()
                                                                                  : scheme + "://");
  out["protocol"] = s(tx(jget(q, "Protocol")));
  out["auth"] = nonEmptyText(jget(q, "User")) ? "custom-user" : nonEmptyText(jget(q, "token")) ? "token" : "none";
  out["has_password"] = nonEmptyText(jget(q, "Password"));
  out["has_signature"] = nonEmptyText(jget(q, "sig"));
  out["rule"] = jget(q, "rules").is_object() ? jget(jget(q, "rules"), "def") : Json();
  out["dns"] = s(tx(jget(q, "dns")));
  out["over"] = s(tx(jget(q, "over")));
  return out;
}

// ---- candidates and failover

Json ConnectFlow::_parseRemoteCandidates(const Json& r) {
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
  P::info("[node-candidates] requested=" + code + " count=" + QString::number(l.size()));
  int i = 0;
  for (const Json& cnd : l) {
    ++i;
    const Json socks = jget(cnd, "socks5");
    P::info("[node-candidates] #" + QString::number(i) + " code=" + tx(jget(cnd, "code")) +
            " sid=" + tx(jget(cnd, "sid")) + " protocol=" + _normalProtocol(firstOf(cnd, {"protocol", "proto"})) +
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
  const QString l = _remoteStartErrorText(v).toLower();
  if (l.isEmpty()) return 0;
  if (l == "clock" || l.contains("system clock incorrect")) return 4;
  if (l.contains("maxconn") || l.contains("maximum number of connections")) return 3;
  if (l == "login" || l.contains("login verify fail") || l.contains("user or password invalid")) return 2;
  return 1;
}

bool ConnectFlow::_isRemoteCredentialError(const Json& v) {
  const QString l = _remoteStartErrorText(v).toLower();
  return l == "login" || l == "clock" || l.contains("login verify fail") || l.contains("user or password invalid") ||
         l.contains("system clock incorrect");
}

void ConnectFlow::rememberRemoteStartError(const Json& x) {
  const int best = home_.remoteStartError ? _remoteStartErrorPriority(*home_.remoteStartError) : 0;
  if (_remoteStartErrorPriority(x) > best) home_.remoteStartError = x;
}

QCoro::Task<bool> ConnectFlow::tryNextRemoteCandidate(Json x, QString stage) {
  QPointer<ConnectFlow> self(this);
  HomeController& c = home_;
  rememberRemoteStartError(x);
  if (c.failoverRunning) co_return true;
  if (c.getConnstatus() != 1) co_return false;
  if (_isRemoteCredentialError(x)) {
    co_await reportCurrentNodeFail(x, true, stage, false);
    co_return false;
  }
  const bool hasNext = c.candidateIndex + 1 < int(c.remoteCandidates.size()) && c.baseStartData && c.baseConnvpn;
  const quint64 attempt = attempt_;
  co_await reportCurrentNodeFail(x, hasNext, stage, true);
  if (!self || attempt != attempt_) co_return false;
  if (hasNext && c.getConnstatus() == 1) {
    c.failoverRunning = true;
    try {
      while (c.candidateIndex + 1 < int(c.remoteCandidates.size())) {
        ++c.candidateIndex;
        if (!c.baseStartData || !c.baseConnvpn) break;
        Json d = *c.baseStartData;
        Json n = *c.baseConnvpn;
        if (!_applyRemoteNodeToStartData(c.remoteCandidates.at(c.candidateIndex), d, n)) continue;
        if (VpnController* v = VpnController::to()) v->setConnvpn(n);
        const bool sent = co_await _sendStartPayload(d);
        if (!self) co_return false;
        c.failoverRunning = false;
        if (sent) co_return true;
        co_await _handleLocalStartSendFailure();
        co_return false;
      }
    } catch (...) {
      if (self) c.failoverRunning = false;
      throw;
    }
    c.failoverRunning = false;
  }
  co_return false;
}

QCoro::Task<void> ConnectFlow::reportCurrentNodeFail(Json x, bool keepToken, QString stage, bool avoidNode) {
  HomeController& c = home_;
  if (c.candidateFailReported || !c.currentCandidate || c.currentCandidate->empty()) co_return;
  const Json cand = *c.currentCandidate;
  const Json sid = jget(cand, "sid");
  const QString ip = tx(jget(cand, "ip"));
  if (tx(sid).isEmpty() && ip.isEmpty()) co_return;
  c.candidateFailReported = true;
  QString errorText;
  if (x.is_object()) {
    QStringList parts;
    for (auto it = x.begin(); it != x.end(); ++it) parts << QString::fromStdString(it.key()) + ": " + tx(it.value());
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
  auto post = deps_.post;
  try {
    co_await post(services::ApiPaths::nodeConnectFail, body);
  } catch (...) {
    P::info("node fail report error: " + errorForLog(std::current_exception()));
  }
}

void ConnectFlow::_showStartFailToast(const QString& t) {
  HomeController& c = home_;
  if (c.failToastShown) return;
  const qint64 now = nowMs();
  if (c.lastFailToastAt && now - c.lastFailToastAt->toMSecsSinceEpoch() < 2500) return;
  c.failToastShown = true;
  c.lastFailToastAt = QDateTime::fromMSecsSinceEpoch(now);
  UiFeedback::instance().toastBottom(t, 3000);
}

QCoro::Task<void> ConnectFlow::_handleLocalStartSendFailure() {
  HomeController& c = home_;
  P::warning(QStringLiteral("[vpn-start] start command was not delivered"));
  const int st = c.getConnstatus();
  if (st == 1) {
    // The report copies the candidate before the reset below.
    async::detach(reportCurrentNodeFail(Json("start command not delivered"), false, QStringLiteral("local-control"), false),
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

// ---- resume after a core restart

void ConnectFlow::markDaemonResumePending() {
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

void ConnectFlow::_startDaemonResumeTimeout() {
  QPointer<ConnectFlow> self(this);
  resumeTimeoutTimer_ = startTimer(kResumeLimitMs, [self] {
    if (!self) return;
    HomeController& c = self->home_;
    self->resumeTimeoutTimer_.release()->deleteLater();
    const int st = c.getConnstatus();
    // A status of 2 is the held-back first reconnect: the panel still shows
    // connected and the core's state decides.
    if (!c.daemonResumePending || st == 2) return;
    P::info(QStringLiteral("[daemon-resume] timeout, reset stuck connecting state"));
    const std::optional<Json> error = c.remoteStartError;
    self->clearDaemonResumePending();
    c.setConnstatus(0);
    c.stoped();
    HomeController::delStartVpn();
    if (error) wsman::_showConnectionError(*error, c, false, true);
  });
}

void ConnectFlow::syncDaemonStateAfterWsConnected() {
  QPointer<ConnectFlow> self(this);
  async::Clock::instance().later(kSnapshotDelayMs, this, [self] {
    if (!self || !self->linkUp()) return;
    HomeController& c = self->home_;
    if (!c.daemonResumePending && c.getConnstatus() != 3) return;
    P::info(QStringLiteral("[daemon-resume] request daemon state snapshot"));
    if (!self->sendMsg(Json::object(), "getstate"))
      P::info(QStringLiteral("[daemon-resume] getstate send failed: not written"));
  });
}

void ConnectFlow::applyDaemonStateSnapshot(const Json& value) {
  HomeController& c = home_;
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
  P::info("[daemon-resume] state snapshot srv=" + QString::number(*v) + " ui=" + QString::number(c.getConnstatus()) +
          " pending=" + (c.daemonResumePending ? "true" : "false"));
  if (c.daemonResumePending) {
    if (*v == 0 || *v == 2) {
      async::detach(resumeVpnAfterDaemonReconnect(), QStringLiteral("[daemon-resume] rebuild"));
      return;
    }
    if (*v == 1) {
      const qint64 t = takeDaemonResumeConnentTime();
      if (t > 0) c.setConnentTime(t);
      c.setConnstatus(2);
      wsman::markStartSucceeded(c);
      clearDaemonResumePending();
      return;
    }
    if (*v == 3) {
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
  QPointer<ConnectFlow> self(this);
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
    if (!c.daemonResumeConnentTime) c.daemonResumeConnentTime = c.connentTime();
    // The limit counts again from here, so a rebuild that the core refuses
    // after the first limit passed still ends.
    _startDaemonResumeTimeout();
    c.setConnstatus(1);
    co_await async::Clock::instance().sleep(kResumeDelayMs);
    if (!self) co_return;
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
    if (!self) co_return;
    if (c.daemonResumePending && c.getConnstatus() != 1) c.daemonResumeStarting = false;
    c.daemonResumeRunning = false;
  } catch (...) {
    if (!self) co_return;
    c.daemonResumeStarting = false;
    P::info("[daemon-resume] rebuild start failed: " + errorForLog(std::current_exception()));
    _scheduleDaemonResumeRetry();
    c.daemonResumeRunning = false;
  }
}

void ConnectFlow::_scheduleDaemonResumeRetry() {
  if (!home_.daemonResumePending) return;
  QPointer<ConnectFlow> self(this);
  resumeRetryTimer_ = startTimer(kResumeRetryMs, [self] {
    if (!self) return;
    self->resumeRetryTimer_.release()->deleteLater();
    async::detach(self->resumeVpnAfterDaemonReconnect(), QStringLiteral("[daemon-resume] retry"));
  });
}

qint64 ConnectFlow::takeDaemonResumeConnentTime() {
  const qint64 t = home_.daemonResumeConnentTime.value_or(0);
  home_.daemonResumeConnentTime.reset();
  return t;
}

void ConnectFlow::clearDaemonResumePending() {
  home_.daemonResumePending = home_.daemonResumeRunning = home_.daemonResumeStarting = false;
  home_.daemonResumeConnentTime.reset();
  resumeRetryTimer_.reset();
  resumeTimeoutTimer_.reset();
}
