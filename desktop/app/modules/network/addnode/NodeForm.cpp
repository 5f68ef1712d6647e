/*
 * Fills the node form from a stored item and saves what the form's code parsed to. saveParsedNodes
 * takes nodes that are already parsed: subscription nodes go to syncSubscriptionRows, while
 * otherwise the first node becomes one row, inserted or updated by the form's id. Results come
 * back as a toast key with parameters, and the checks return before anything is written.
 * fillFromItem and saveParsedNodes depend on each other through the id, since an empty one means a
 * new node.
 */
#include "app/modules/network/addnode/NodeForm.h"

#include <QRegularExpression>

#include "app/modules/network/addnode/AddnodeController.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/utils/nodes/NodeColors.h"
#include "app/utils/sql/Rows.h"

namespace addnode {

namespace {

// A list that cannot be read counts as "not there", so the edit is refused.
bool rowExists(qint64 id) {
  if (const auto rows = sql::Nodes::list())
    for (const sql::Nodes& r : *rows)
      if (r.id == id) return true;
  return false;
}

// Keeps the member's JSON type, where memberText() would give text; a missing member becomes null
// in the row.
Json nodeMember(const ParsedNode& n, const char* key) { return n.contains(key) ? n.at(key) : Json(); }

}  // namespace

// Stops at the first part that is not an object and returns what is filled by then, so a damaged
// item gives a partly empty form and no exception.
NodeFormFill fillFromItem(const Json& item) {
  NodeFormFill f;
  if (!item.is_object()) return f;
  if (item.contains("name") && item.at("name").is_object()) f.fields.name = memberText(item.at("name"), "tw");
  if (!item.contains("value") || !item.at("value").is_object()) return f;
  const Json& r = item.at("value");
  f.fields.ip = memberText(r, "ip");
  f.fields.code = memberText(r, "sercode");
  f.fields.key = memberText(r, "codekey");
  f.fields.port = memberText(r, "port");
  f.fields.id = memberText(item, "code");
  const QString url = memberText(r, "subscription_url");
  // The row stands for its whole subscription, so the form shows the URL. Clearing the id is
  // needed: saveParsedNodes refuses subscription nodes that come with one.
  if (!url.isEmpty()) {
    f.fields.code = url;
    f.fields.key.clear();
    f.fields.id.clear();
    f.subscriptionMember = true;
  }
  // Rows without a stored origin show their current address. IP and port fall back separately, so
  // one may be the origin and the other the current value.
  const QString ip = memberText(r, "origin_ip").isEmpty() ? memberText(r, "ip") : memberText(r, "origin_ip");
  const QString port =
      memberText(r, "origin_port").isEmpty() ? memberText(r, "port") : memberText(r, "origin_port");
  if (!ip.isEmpty() || !port.isEmpty()) f.originText = port.isEmpty() ? ip : ip + ":" + port;
  f.addressEditable = !f.subscriptionMember;
  return f;
}

// Only chooses the progress text in _saveStatusForRaw; the real split is done by parseNodeText.
// The scheme pattern runs on lowered text, which is why it names small letters only, and the count
// stops at the second link.
bool _looksLikeBulkImport(const QString& raw) {
  const QString t = raw.trimmed();
  if (t.contains('\n') || t.contains('\r')) return true;
  const QString lower = t.toLower();
  if (lower.contains("proxies:") || lower.contains("- name:")) return true;
  static const QRegularExpression scheme(
      "(?<![a-z0-9])(bbb|socks5h|socks5|vless|trojan|shadowsocks|ss|vmess)://");
  auto it = scheme.globalMatch(lower);
  int n = 0;
  while (it.hasNext()) {
    it.next();
    if (++n > 1) return true;
  }
  return false;
}

// An exception while looking for a URL counts as "no subscription": this is only a status text and
// must not stop the save.
QString _saveStatusForRaw(const QString& raw) {
  std::optional<QString> url;
  try {
    url = _subscriptionURL(raw.trimmed());
  } catch (const std::exception&) {
    url.reset();
  }
  if (url) return "subscription_syncing";
  return _looksLikeBulkImport(raw) ? "nodeform_form_importing" : "nodeform_form_saving";
}

NodeSaveOutcome saveParsedNodes(const std::vector<ParsedNode>& nodes, const NodeFormFields& form,
                                const Json& edited, bool signedIn) {
  NodeSaveOutcome o;
  const QString raw = form.code.trimmed(), key = form.key.trimmed(), editId = form.id.trimmed();
  if (nodes.empty()) {
    o.toastKey = "network_load_jxerr";
    return o;
  }
  bool subscription = false;
  // One node with a subscription id sends the whole list down the subscription path.
  for (const ParsedNode& n : nodes)
    if (!memberText(n, "subscription_id").trimmed().isEmpty()) subscription = true;
  if (subscription) {
    if (!editId.isEmpty()) {
      o.toastKey = "subscription_edit_forbidden";
      return o;
    }
    if (!signedIn) {
      o.toastKey = "loading_noLogin";
      return o;
    }
    const SyncResult r = syncSubscriptionRows(nodes, form.name);
    // A sync that only removed rows also ends here, as removals are not counted as an import.
    if (r.added + r.updated < 1) {
      o.toastKey = "subscription_no_import_nodes";
      return o;
    }
    o.ok = true;
    o.toastKey = "subscription_sync_success";
    o.params = {{"added", QString::number(r.added)},
                {"updated", QString::number(r.updated)},
                {"removed", QString::number(r.removed)}};
    return o;
  }
  const ParsedNode& n = nodes.front();
  const QString protocol = nodeProtocol(n);
  if (isSocks5Scheme(protocol) && (memberText(n, "user").isEmpty() || memberText(n, "pass").isEmpty())) {
    o.toastKey = "subscription_socks5_auth_required";
    return o;
  }
  // The name comes from the form, then from the node, then from a default for the protocol. Own
  // node codes of other protocols get no default and are refused without a name.
  QString name = form.name.trimmed();
  if (name.isEmpty()) name = memberText(n, "name").trimmed();
  if (name.isEmpty() && (isSocks5Scheme(protocol) || isShareLinkScheme(protocol)))
    name = _defaultNodeName(protocol);
  if (name.isEmpty()) {
    o.toastKey = "nodeform_loading_name";
    return o;
  }
  // Tested after the node itself, so a signed-out user sees what is wrong with the input first.
  if (!signedIn) {
    o.toastKey = "loading_noLogin";
    return o;
  }
  const Json colour = nodes::customNodeRgbFromSeed(nodeColourSeed(name, n));
  Json r = Json::object();
  r["ip"] = nodeMember(n, "ip");
  r["name"] = Json{{"tw", name.toStdString()}};
  r["port"] = nodeMember(n, "port");
  r["username"] = nodeMember(n, "user");
  r["password"] = nodeMember(n, "pass");
  r["protocol"] = protocol.toStdString();
  r["endpoint"] = nodeMember(n, "endpoint");
  r["sercode"] = raw.toStdString();
  r["codekey"] = key.toStdString();
  // For a new node the origin is the address just parsed. An edit puts the stored origin back
  // further down.
  r["origin_ip"] = nodeMember(n, "ip");
  r["origin_port"] = nodeMember(n, "port");
  r["c1"] = colour.value("c1", Json());
  r["c2"] = colour.value("c2", Json());
  r["c3"] = colour.value("c3", Json());
  r["sig"] = nodeMember(n, "token");
  if (editId.isEmpty()) {
    o.id = sql::Nodes::insert(sql::Nodes{0, name, r, QString(), QString()});
  } else {
    bool okId = false;
    const qint64 id = editId.toLongLong(&okId, 10);
    // Without this test, a row deleted while the form was open would be reported as saved.
    if (!okId || !rowExists(id)) {
      o.toastKey = "network_load_jxerr";
      return o;
    }
    if (isSocks5Scheme(protocol) || isShareLinkScheme(protocol)) {
      // The core connects to what the link says: a new address goes into the
      // link, which then is the node's code as well. Empty fields keep the link's.
      const QString ip = form.ip.trimmed().isEmpty() ? memberText(n, "ip") : form.ip.trimmed();
      const QString port = form.port.trimmed().isEmpty() ? memberText(n, "port") : form.port.trimmed();
      // When the address is unchanged this is skipped, and sercode stays exactly as typed.
      if (ip != memberText(n, "ip") || port != memberText(n, "port")) {
        std::vector<ParsedNode> moved;
        try {
          const QString link = withAddress(memberText(n, "endpoint"), ip, port);
          // The moved link is parsed again so that ip, port and endpoint in the row all come from
          // the same text. A ParseError leaves before the update, and the stored row stays as it
          // was.
          moved = parseNodeText(link, {});
          r["sercode"] = link.toStdString();
        } catch (const ParseError&) {
          o.toastKey = "network_load_jxerr";
          return o;
        }
        r["ip"] = nodeMember(moved.front(), "ip");
        r["port"] = nodeMember(moved.front(), "port");
        r["endpoint"] = nodeMember(moved.front(), "endpoint");
      }
    } else {
      // An own node code holds no link to rewrite, so the address goes into the row alone and
      // sercode keeps the code.
      r["ip"] = form.ip.trimmed().toStdString();
      const QString port = form.port.trimmed();
      if (!port.isEmpty()) r["port"] = port.toStdString();
    }
    if (edited.is_object() && edited.contains("origin_ip") && !edited.at("origin_ip").is_null())
      r["origin_ip"] = edited.at("origin_ip");
    if (edited.is_object() && edited.contains("origin_port") && !edited.at("origin_port").is_null())
      r["origin_port"] = edited.at("origin_port");
    sql::Nodes::update(sql::Nodes{id, name, r, QString(), QString()});
    o.id = id;
  }
  o.ok = true;
  o.toastKey = "nodeform_form_save_success";
  return o;
}

}  // namespace addnode
