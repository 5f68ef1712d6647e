/*
 * Turns loosely typed node JSON into the stored form and derives the keys that identify it. Text
 * is read through memberText, so an absent member becomes empty text, while _storedNodeValue
 * copies raw values and writes null for absent ones. It builds the base record first and then
 * overlays what _subscriptionValueFields returns, which is nothing for a node without a
 * subscription id. The functions share no state; only _storedNodeValue reads the clock.
 */
#include "app/modules/network/addnode/NodeRecord.h"

#include <QDateTime>

namespace addnode {

QString memberText(const Json& map, const char* key) {
  if (!map.is_object()) return QString();
  auto it = map.find(key);
  return it == map.end() ? QString() : jsonText(*it);
}

bool isSocks5Scheme(const QString& s) {
  return s == QLatin1String("socks5") || s == QLatin1String("socks5h");
}

bool isShareLinkScheme(const QString& s) {
  return s == QLatin1String("vless") || s == QLatin1String("trojan") || s == QLatin1String("ss") ||
         s == QLatin1String("shadowsocks") || s == QLatin1String("vmess");
}

QString nodeProtocol(const ParsedNode& node) {
  // Only an absent or null protocol gets the default; any other value is kept and lower-cased.
  if (!node.is_object() || !node.contains("protocol") || node["protocol"].is_null())
    return QStringLiteral("brimo");
  return jsonText(node["protocol"]).toLower();
}

QString _defaultNodeName(const QString& protocol) {
  const QString p = protocol.toLower();
  // Both SOCKS5 spellings share one label, as do "ss" and "shadowsocks"; any other protocol is its
  // own label, so "vless" gives "VLESS".
  if (isSocks5Scheme(p)) return QStringLiteral("SOCKS5");
  if (p == QLatin1String("ss") || p == QLatin1String("shadowsocks")) return QStringLiteral("SS");
  return protocol.toUpper();
}

QString _subscriptionId(const QString& url) {
  const QString text = url.trimmed().toLower();
  quint32 h = 0x811C9DC5u;
  // The unsigned 32-bit product wraps, which the hash relies on. Stored ids depend on this exact
  // loop and on the lower-casing, so URLs that differ only in case or outer spaces share one id.
  for (QChar c : text) {
    h ^= c.unicode();
    h *= 0x01000193u;
  }
  // Padding keeps the id at eight hex digits: a hash of 0xab gives "sub_000000ab".
  return QStringLiteral("sub_") + QStringLiteral("%1").arg(h, 8, 16, QLatin1Char('0'));
}

QString _subscriptionItemKey(const ParsedNode& node) {
  // Absent parts stay as empty slots, so positions never shift: trojan, host "A", port 443 and
  // password "p" give "trojan|a|443||p|". The name is left out, so renaming a node keeps its key.
  const QStringList parts{nodeProtocol(node),       memberText(node, "ip").toLower(),
                          memberText(node, "port"), memberText(node, "user"),
                          memberText(node, "pass"), memberText(node, "token")};
  return parts.join('|');
}

Json _subscriptionValueFields(const ParsedNode& node, qint64 nowMs) {
  const QString id = memberText(node, "subscription_id");
  Json out = Json::object();
  // The id alone decides membership; without it the other subscription keys are ignored.
  if (id.isEmpty()) return out;
  out["subscription_id"] = id.toStdString();
  out["subscription_url"] = memberText(node, "subscription_url").toStdString();
  if (node.contains("subscription_item_key") && !node["subscription_item_key"].is_null())
    out["subscription_item_key"] = jsonText(node["subscription_item_key"]).toStdString();
  else
    out["subscription_item_key"] = _subscriptionItemKey(node).toStdString();
  out["subscription_index"] = node.contains("subscription_index") && !node["subscription_index"].is_null()
                                  ? node["subscription_index"]
                                  : Json(0);
  // A time already on the node wins; nowMs only fills a gap.
  out["subscription_updated_at"] =
      node.contains("subscription_updated_at") && !node["subscription_updated_at"].is_null()
          ? node["subscription_updated_at"]
          : Json(nowMs);
  return out;
}

namespace {
Json member(const Json& node, const char* key) {
  auto it = node.find(key);
  // Null stands for an absent member, so the record has the same keys for every node.
  return it == node.end() ? Json() : *it;
}
}  // namespace

Json _storedNodeValue(const ParsedNode& node, const QString& endpoint, const Json& colour,
                      const QString& name, const Json& originIp, const Json& originPort,
                      const QString& protocol) {
  // An own node code from a subscription connects to its own endpoint; the
  // code it was found as stays in "sercode".
  const QString sercode = node.contains("sercode") ? memberText(node, "sercode") : endpoint;
  Json r = Json::object();
  r["ip"] = member(node, "ip");
  r["name"] = Json{{"tw", name.toStdString()}};
  r["port"] = member(node, "port");
  r["username"] = member(node, "user");
  r["password"] = member(node, "pass");
  r["protocol"] = protocol.toStdString();
  r["endpoint"] = endpoint.toStdString();
  r["sercode"] = sercode.toStdString();
  r["codekey"] = "";
  r["origin_ip"] = originIp;
  r["origin_port"] = originPort;
  r["c1"] = member(colour, "c1");
  r["c2"] = member(colour, "c2");
  r["c3"] = member(colour, "c3");
  r["sig"] = member(node, "token");
  const Json fields = _subscriptionValueFields(node, QDateTime::currentMSecsSinceEpoch());
  // Runs last, so the subscription keys are added to the finished base record.
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r;
}

QString nodeColourSeed(const QString& name, const ParsedNode& node) {
  auto part = [&](const char* key) {
    if (!node.is_object() || !node.contains(key) || node[key].is_null()) return QStringLiteral("null");
    return jsonText(node[key]);
  };
  // The text must stay stable, since a changed seed means a changed colour. Name "A" without an
  // address on port 443 gives "A:null:443".
  return name + ':' + part("ip") + ':' + part("port");
}

}  // namespace addnode
