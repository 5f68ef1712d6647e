// node_table: runs the client's node text operations by name.
//
//   {"op": "getSerDataList", "input": "vless://...", "args": {"key": ""}}
//
// gives one line: the operation's result as JSON (nodes and maps with their
// members in order), or {"error": "<the exact failure text>"}. Operations:
// getSerDataList (args.key optional; a subscription URL is downloaded),
// _subscriptionURL, _extractNodeEndpoints, _extractClashProxyMaps,
// _extractClashEndpoints, _clashProxyToEndpoint (input: a map of texts),
// _subscriptionId, _subscriptionItemKey (input: a node), and the issuer side
// encodePlainNodeCode / encodeKeyedNodeCode (input: a node; args.key,
// args.iv as 32 hex digits). The rule and DNS exchange texts: exportRule
// (input: a rule list item), parseRuleImportData and impData (input: the
// pasted text; impData gives the rule record it stores), exportDns (input:
// a DNS record) and impDns (input: the pasted text; gives the object stored).
// With args.page true, impData and impDns run the editor's import steps on a
// scratch database and answer what the page ends with:
//   {"stored": value or null, "name": the row's name or null,
//    "message": the text key shown ("" when nothing is), "field": the field key
//    a refusal names ("" for none), "shown": "snackbar" (rule editor, with
//    "title" "OK"/"Error") or "toast" (DNS editor, with "kind" "info"/"error")}.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <iostream>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/modules/network/addnode/AddnodeController.h"
#include "app/modules/network/addnode/ClashYaml.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/core/async/RunTask.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/modules/network/lists/ListTexts.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"
#include "app/utils/text/JsonText.h"

using namespace addnode;

namespace {

QString text(const Json& v) {
  return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

Json strings(const QStringList& l) {
  Json a = Json::array();
  for (const QString& s : l) a.push_back(s.toStdString());
  return a;
}

Json mapJson(const ProxyMap& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m.entries()) o[k.toStdString()] = v.toStdString();
  return o;
}

// The imports store rows: they go to a database of this run only.
void scratchDatabase() {
  static std::unique_ptr<QTemporaryDir> dir;
  if (dir) return;
  dir = std::make_unique<QTemporaryDir>();
  if (!dir->isValid()) throw std::runtime_error("no scratch directory for the database");
  sql::Dbase::instance().setAppSupportDir(dir->path() + "/BrimoVPN");
  sql::Dbase::instance().setDeviceIdSource([] { return QStringLiteral("node-table"); });
}

// The rule editor shows a snack bar, the DNS editor a toast; both show the
// outcome's key (a refusal of a field names the field first).
Json pageImport(bool rule, const QString& text) {
  scratchDatabase();
  const lists::Outcome o = rule ? lists::importRule(text) : lists::importDns(text);
  Json name;
  if (o.ok && rule) {
    for (const sql::Rules& r : sql::Rules::list().value_or(std::vector<sql::Rules>{}))
      if (r.id == o.id) name = r.name.toStdString();
  } else if (o.ok) {
    if (const auto r = sql::Dns::find(o.id)) name = r->name.toStdString();
  }
  Json out = Json::object();
  out["stored"] = o.ok ? o.record : Json();
  out["name"] = name;
  out["message"] = o.messageKey.toStdString();
  out["field"] = o.fieldKey.toStdString();
  if (o.messageKey.isEmpty()) {
    out["shown"] = "";
  } else if (rule) {
    out["shown"] = "snackbar";
    out["title"] = o.ok ? "OK" : "Error";
  } else {
    out["shown"] = "toast";
    out["kind"] = o.ok ? "info" : "error";
  }
  return out;
}

Json answer(const Json& req) {
  if (!req.is_object() || !req.contains("op") || !req["op"].is_string())
    return Json{{"error", "bad request: no op"}};
  const std::string op = req["op"];
  const Json input = req.value("input", Json());
  const Json args = req.value("args", Json::object());
  const QString in = text(input);
  if (op == "getSerDataList") {
    AddnodeController c;
    const QString key = args.is_object() ? text(args.value("key", Json())) : QString();
    Json out = Json::array();
    for (const ParsedNode& n : async::runTask(c.getSerDataList(in, key))) out.push_back(n);
    return out;
  }
  if (op == "_subscriptionURL") {
    const auto u = _subscriptionURL(in);
    return u ? Json(u->toStdString()) : Json();
  }
  if (op == "_extractNodeEndpoints") return strings(_extractNodeEndpoints(in));
  if (op == "_extractClashEndpoints") return strings(_extractClashEndpoints(in));
  if (op == "_extractClashProxyMaps") {
    Json out = Json::array();
    for (const ProxyMap& m : _extractClashProxyMaps(in)) out.push_back(mapJson(m));
    return out;
  }
  if (op == "_clashProxyToEndpoint") {
    if (!input.is_object()) return Json{{"error", "bad request: input is no map"}};
    ProxyMap m;
    for (auto& [k, v] : input.items()) m.put(QString::fromStdString(k).toLower(), text(v));
    auto r = clashProxyLink(m);
    if (auto* link = std::get_if<QString>(&r)) return link->toStdString();
    return Json{{"error", std::get<ParseError>(r).what()}};
  }
  if (op == "_subscriptionId") return _subscriptionId(in).toStdString();
  if (op == "_subscriptionItemKey") return _subscriptionItemKey(input).toStdString();
  if (op == "encodePlainNodeCode") return encodePlainNodeCode(input).toStdString();
  if (op == "encodeKeyedNodeCode") {
    const QByteArray iv = QByteArray::fromHex(text(args.value("iv", Json())).toLatin1());
    if (iv.size() != 16) return Json{{"error", "bad request: iv must be 16 bytes"}};
    return encodeKeyedNodeCode(input, text(args.value("key", Json())), iv).toStdString();
  }
  if (op == "exportRule") return lists::exportRuleText(input).toStdString();
  if (op == "exportDns") return lists::exportDnsText(input).toStdString();
  if (op == "parseRuleImportData" || op == "impData" || op == "impDns") {
    if (!input.is_string()) return Json{{"error", "bad request: input is no text"}};
    if (op != "parseRuleImportData" && args.is_object() && args.value("page", false) == true)
      return pageImport(op == "impData", in);
    lists::Decoded d = op == "impDns" ? lists::parseDnsImportData(in) : lists::parseRuleImportData(in);
    if (d.value && op == "impData") d = lists::ruleRecordFromImport(*d.value);
    if (!d.value) return Json{{"error", d.error.toStdString()}};
    return *d.value;
  }
  return Json{{"error", "bad request: unknown op"}};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json out;
    try {
      const Json req = text::parseJson(line);
      out = req.is_discarded() ? Json{{"error", "bad request: not JSON"}} : answer(req);
    } catch (const std::exception& e) {
      out = Json{{"error", e.what()}};
    }
    std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
