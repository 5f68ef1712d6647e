// The start request: the custom node's data, the routing rule, the
// endpoints, a service candidate's data, the DNS entry, and its delivery.
#include <QHostAddress>
#include <QUrl>

#include "app/config/Conf.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/data/utils/countrys.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/ConnectFlowSupport.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Rows.h"

using ctl::jget;
using ctl::jhas;
using namespace connectflow;

namespace {

bool nonEmptyText(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// Together the eight ranges cover the first octets 1 to 255 without overlap: 1, then 2-3, 4-7,
// 8-15, 16-31, 32-63, 64-127 and 128-255. Only the block that begins with 0 is left out.
const Json& catchAll() {
  static const Json l = Json::array({"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                                     "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"});
  return l;
}

// Rule numbers may come as a number or as text, so 9998, 9998.0 and " 9998 " all match 9998. Null
// and other types match nothing.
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

// An array becomes one entry per line and a plain text passes unchanged; other types give an empty
// text.
QString joinLines(const Json& v) {
  if (!v.is_array()) return v.is_string() ? tx(v) : QString();
  QStringList parts;
  for (const Json& e : v) parts << tx(e);
  return parts.join('\n');
}

}  // namespace

// ---- start request

bool ConnectFlow::_customNodeStartData(const Json& entry, UserController& user, Json& data, Json& connvpn) {
  // Fills data for the core and connvpn for the display from a custom node. On false the status is
  // already back at 0 and the user has been shown the login, the rights dialog or an error, so the
  // caller has nothing left to report.
  HomeController& c = home_;
  if (!user.loginOK()) {
    c.setConnstatus(0);
    showLogin();
    return false;
  }
  if (!user.connAsd("customnode")) {
    c.setConnstatus(0);
    showRightsDialog();
    return false;
  }
  const Json r = jget(entry, "value");
  const QString p = _normalProtocol(jget(r, "protocol"));
  Json e = firstOf(r, {"endpoint"});
  // Two separate lookups are needed: firstOf stops at the first member that is not null, so a
  // blank endpoint in a single lookup would hide sercode.
  if (tx(e).trimmed().isEmpty()) e = firstOf(r, {"sercode"});
  const QString endpoint = tx(e).trimmed();
  // A full third-party endpoint outranks the protocol member. An endpoint with the scheme trojan
  // is sent with Protocol "trojan" even if the node's protocol says otherwise.
  if (_isThirdPartyEndpoint(endpoint)) {
    data["Endpoint"] = s(endpoint);
    data["Protocol"] = s(_endpointScheme(endpoint));
  } else if (p == "socks5" || p == "socks5h") {
    data["Protocol"] = s(p);
    data["Endpoint"] = s(_buildHostPortEndpoint(p, jget(r, "ip"), jget(r, "port")));
  } else if (_isThirdPartyEndpoint(p + "://")) {
    c.setConnstatus(0);
    UiFeedback::instance().toastError(Tr::t("loading_http500"));
    return false;
  } else {
    data["Endpoint"] = s(_brimoEndpoint(endpoint, jget(r, "ip"), jget(r, "port")));
    data["Protocol"] = "brimo";
  }
  // formatRules later reads delIp and adds this address to the rule's lesgoIp or lesgoDomain.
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
  // Type 2 marks a custom node; nodeTypeLabel and getIpAdd in HomeController test for it. Service
  // candidates get type 1.
  connvpn["type"] = 2;
  connvpn["code"] = jget(entry, "code");
  connvpn["protocol"] = s(p);
  return true;
}

// Completes the request with device, version, rule and DNS data, keeps it as startIntent and sends
// it. True means that one of at most two sends was accepted, not that the core has connected.
QCoro::Task<bool> ConnectFlow::_sendStartPayload(Json data) {
  Json req = data;
  QString deviceId;
  if (AppController* a = AppController::to()) deviceId = co_await a->getDeviceId();
  if (retired()) co_return false;
  req["deviceId"] = s(deviceId);
  req["versionNum"] = s(Conf::APP_VERSION + ".1");
  req = formatRules(req);
  const Json rules = jget(req, "rules");
  // The flag follows the rule that formatRules has just chosen, so it has to be set after that
  // call.
  req["over"] = isDef(jget(rules, "def"), 9999) ? "1" : "0";
  req["s1"] = "";
  req["s2"] = "";
  req["dns"] = "8.8.8.8";
  // An empty array stands for no chosen DNS entry. It is replaced by an object only when the id is
  // a number and its row is found.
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
        // An entry that cannot be read is only logged; the start goes on with the default DNS.
        P::warning(QStringLiteral("[vpn-start] dns entry not read: ") + e.what());
      }
    }
  }
  P::info("vpn start " + QString::fromStdString(_startPayloadLogSummary(req).dump()));
  // Stored before sending, because markDaemonResumePending and the rebuild after a core restart
  // both require it.
  home_.startIntent = req;
  // The status may have left 1 while the device id was awaited, for instance because the power
  // button was pressed; nothing is sent then.
  if (home_.getConnstatus() != 1) co_return false;
  if (sendMsg(req, "start")) co_return true;
  P::warning(QStringLiteral("[vpn-start] first start send failed; reconnect and retry once"));
  // One retry only. The status is tested again after the wait of up to five seconds, so a
  // connection cancelled meanwhile is not started after all.
  const bool up = co_await waitLink(5000);
  if (retired()) co_return false;
  if (up && home_.getConnstatus() == 1) co_return sendMsg(req, "start");
  co_return false;
}

// ---- routing rule and endpoints

Json ConnectFlow::mergeUnique(const Json& a, const Json& b) {
  // Keeps the order of first appearance, with the entries of a before those of b: ["x","y"] and
  // ["y","z"] give ["x","y","z"]. Entries are compared and stored as text, so 1 and "1" count as
  // the same. An argument that is not an array adds nothing.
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
  // Built-in routes come before the user's rules and the search stops at the first match, so a
  // built-in route wins when both have the same value. Its def is set to its value, and its four
  // lists start empty.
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
  // If no entry has the wanted value, the rule falls back to 9998, the same mode that is used
  // without a VpnController.
  if (r.is_null())
    r = Json{{"lesgoIp", Json::array()},
             {"lesgoDomain", Json::array()},
             {"filterIp", Json::array()},
             {"filterDomain", Json::array()},
             {"dnsip", ""},
             {"value", 9998},
             {"def", 9998}};
  const Json def = jget(r, "def");
  // In both of these modes the broad ranges go ahead of the rule's own filterIp entries. A rule
  // with one more range thus ends up with nine.
  if (isDef(def, 9999) || isDef(def, 9998))
    r["filterIp"] = mergeUnique(catchAll(), textList(jget(r, "filterIp")));
  if (isDef(def, 9998)) r["lesgoIp"] = mergeUnique(Json::array({""}), textList(jget(r, "lesgoIp")));
  // The lists must be arrays before the node's address is appended below: push_back on a text or a
  // number throws.
  if (!jget(r, "lesgoIp").is_array()) r["lesgoIp"] = Json::array();
  if (!jget(r, "lesgoDomain").is_array()) r["lesgoDomain"] = Json::array();
  const QString a = tx(jget(d, "delIp")).trimmed();
  // An IPv4 address gets /32 and an IPv6 address /128, each a range of exactly one address. Text
  // that does not parse as an address is taken as a domain name.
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

// Returns the lower-case part before "://", with shadowsocks shortened to ss. Text without that
// mark, or with nothing before it, gives an empty scheme, which the scheme tests below treat as no
// match.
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

// The host member may hold a whole URL; then only its host part is used and the given scheme and
// port are put around it.
QString ConnectFlow::_buildHostPortEndpoint(const QString& scheme, const Json& host, const Json& port) {
  QString h = tx(host).trimmed();
  const QUrl u(h);
  if (u.isValid() && !u.scheme().isEmpty() && !u.host().isEmpty()) h = u.host();
  return scheme + "://" + h + ":" + tx(port).trimmed();
}

// An endpoint that already has the scheme wss or h3s is kept as it is, apart from outer spaces.
// Anything else is ignored and a wss endpoint is built from ip and port.
QString ConnectFlow::_brimoEndpoint(const QString& endpoint, const Json& ip, const Json& port) {
  if (_isBrimoEndpoint(endpoint)) return endpoint.trimmed();
  return _buildHostPortEndpoint(QStringLiteral("wss"), ip, port);
}

// Null, blank, wss and h3s all become "brimo", and shadowsocks becomes "ss". Other names pass
// through trimmed and in lower case, even unknown ones.
QString ConnectFlow::_normalProtocol(const Json& v) {
  QString p = (v.is_null() ? QStringLiteral("brimo") : tx(v)).trimmed().toLower();
  if (p == "shadowsocks") p = "ss";
  if (p.isEmpty() || p == "wss" || p == "h3s") p = "brimo";
  return p;
}

// Turns a service candidate into start data d and display data n. The cases are tried in order:
// full third-party endpoint, enabled socks5 block, then brimo. False means that the candidate
// lacks data for its kind; currentCandidate already points to it by then.
bool ConnectFlow::_applyRemoteNodeToStartData(const Json& cand, Json& d, Json& n) {
  HomeController& c = home_;
  c.currentCandidate = cand;
  c.candidateFailReported = false;
  // candidateIndex counts from 0 and the log from 1.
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
    const QString scheme =
        (jget(socks, "scheme").is_null() ? QStringLiteral("socks5h") : tx(jget(socks, "scheme"))).toLower();
    const QString host = tx(jget(socks, "host")), port = tx(jget(socks, "port"));
    const QString user = tx(jget(socks, "username")), pass = tx(jget(socks, "password"));
    // All four values are required, so a block without a user name or password is refused here.
    if (host.isEmpty() || port.isEmpty() || user.isEmpty() || pass.isEmpty()) return false;
    d["Endpoint"] = s(scheme + "://" + host + ":" + port);
    c.setServerIp(host);
    d["delIp"] = s(host);
    d["User"] = s(user);
    d["Password"] = s(pass);
    d["Protocol"] = s(scheme);
    d["token"] = "";
    P::info("[node-candidates] use #" + num + " mode=socks5 protocol=" + scheme + " code=" + code +
            " ip=" + host + ":" + port);
  } else if (_isThirdPartyEndpoint(p + "://")) {
    P::info("[node-candidates] skip #" + num + " reason=missing-third-party-endpoint protocol=" + p + where);
    return false;
  } else {
    // An absent Protocol is what makes the display data below say "brimo", so a value left in d
    // must go.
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
  // Only wss and h3s endpoints are logged in full. Others are cut to their scheme, since links of
  // kinds such as trojan or ss carry the password in their text. User, token, password and
  // signature appear only as a kind or a yes or no.
  out["endpoint"] = s((scheme == "wss" || scheme == "h3s" || endpoint.isEmpty()) ? endpoint
                      : scheme.isEmpty()                                         ? QString()
                                                                                 : scheme + "://");
  out["protocol"] = s(tx(jget(q, "Protocol")));
  out["auth"] = nonEmptyText(jget(q, "User"))    ? "custom-user"
                : nonEmptyText(jget(q, "token")) ? "token"
                                                 : "none";
  out["has_password"] = nonEmptyText(jget(q, "Password"));
  out["has_signature"] = nonEmptyText(jget(q, "sig"));
  out["rule"] = jget(q, "rules").is_object() ? jget(jget(q, "rules"), "def") : Json();
  out["dns"] = s(tx(jget(q, "dns")));
  out["over"] = s(tx(jget(q, "over")));
  return out;
}
