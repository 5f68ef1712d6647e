/*
 * Builds, checks, encodes and decodes rule and DNS records without keeping any state. Form fields
 * and import texts reach the same record keys by separate paths, and the two record checks are put
 * together from the small tests for addresses, domains, host lines and URLs. A check returns an
 * empty string for a good record; a refused field's reason starts with its key and a space, which
 * refuseField in ListStore.cpp relies on. Decoding stops at the first failure and returns a
 * Decoded without a value.
 */
#include "app/modules/network/lists/ListTexts.h"

#include "app/utils/text/JsonText.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <utility>

namespace lists {

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

// out is written only on success, so a caller must look at the result before using it. The dotted
// test comes first because QHostAddress also reads short forms such as "127.1".
bool isIPv4Literal(const QString& s, quint32* out = nullptr) {
  if (!isDottedIPv4(s)) return false;
  if (out) *out = QHostAddress(s).toIPv4Address();
  return true;
}

bool isIpLiteral(const QString& s) {
  if (isDottedIPv4(s)) return true;
  // Without a colon QHostAddress could still accept a short IPv4 form, so only texts with one are
  // tried as IPv6. A scope, as in "fe80::1%eth0", is refused.
  if (!s.contains(':')) return false;
  QHostAddress a;
  return a.setAddress(s) && a.protocol() == QAbstractSocket::IPv6Protocol && a.scopeId().isEmpty();
}

// Whether a block list may be fetched from this host: not this machine, not
// the local network.
bool isPublicHost(const QString& rawHost) {
  QString host = rawHost.toLower();
  // An IPv6 host may still have its brackets: "[::1]" becomes "::1", which QHostAddress can read.
  if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
  if (host.isEmpty()) return false;
  if (host == "localhost" || host.endsWith(".localhost")) return false;
  QHostAddress a;
  if (!a.setAddress(host)) return isDomainName(host);
  if (a.protocol() == QAbstractSocket::IPv4Protocol && !isDottedIPv4(host))
    return false;  // 0x7f.1 and friends
  if (a.isLoopback() || a.isLinkLocal() || a.isNull() || a.isBroadcast() || a.isMulticast()) return false;
  if (a.isUniqueLocalUnicast() || a.isSiteLocal()) return false;
  bool ok = false;
  const quint32 v4 = a.toIPv4Address(&ok);  // also mapped IPv6
  if (ok) {
    const QHostAddress m(v4);
    for (const char* net : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                            "172.16.0.0/12", "192.168.0.0/16", "255.255.255.255/32"})
      if (m.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(net)))) return false;
  }
  return true;
}

bool isTextOrNull(const Json& o, const char* key) {
  return !o.contains(key) || o.at(key).is_null() || o.at(key).is_string();
}

// Absent or null: fine (the readers treat it as empty); otherwise an array of
// texts each passing the check.
QString checkTextArray(const Json& o, const char* key, bool (*entryOk)(const QString&), const char* what) {
  if (!o.contains(key) || o.at(key).is_null()) return {};
  const Json& a = o.at(key);
  if (!a.is_array()) return QString("%1 is not a list").arg(key);
  for (const Json& e : a) {
    if (!e.is_string()) return QString("%1 holds a member that is not a text").arg(key);
    if (entryOk && !entryOk(QString::fromStdString(e.get<std::string>())))
      return QString("%1 holds an entry that is not %2").arg(key, what);
  }
  return {};
}

Decoded fail(const char* text) { return Decoded{std::nullopt, QString::fromLatin1(text)}; }

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes an error instead of keeping it for
  // a next call.
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder works when its result is converted to a QString, so hasError has an answer only
  // after this line.
  QString s = dec(bytes);
  if (dec.hasError()) return std::nullopt;
  return s;
}

std::optional<Json> parseJson(const QString& text) {
  Json v = ::text::parseJson(utf8(text));
  // A discarded value marks text that is not JSON. A valid "null" passes here and is refused later
  // by the callers' object test.
  if (v.is_discarded()) return std::nullopt;
  return v;
}

QString b64(const Json& v) { return QString::fromLatin1(QByteArray::fromStdString(v.dump()).toBase64()); }

}  // namespace

QStringList format(const QString& text) {
  QStringList out;
  if (text.isEmpty()) return out;
  // Nothing is trimmed: "a\n\n b" gives "a" and " b", and the space makes the second entry fail
  // the later check.
  for (const QString& piece : text.split('\n'))
    if (!piece.isEmpty()) out << piece;
  return out;
}

Json textArray(const QStringList& lines) {
  Json a = Json::array();
  for (const QString& l : lines) a.push_back(utf8(l));
  return a;
}

Json ruleRecordFromForm(int def, const QString& name, const QString& desc, const QString& forwardIp,
                        const QString& forwardDomain, const QString& letgoIp, const QString& letgoDomain) {
  Json r = Json::object();
  r["def"] = def;
  r["ruleName"] = utf8(name);
  r["ruleDesc"] = utf8(desc);
  r["ruleForwardIp"] = textArray(format(forwardIp));
  r["ruleForwardDomain"] = textArray(format(forwardDomain));
  r["ruleLetgoIp"] = textArray(format(letgoIp));
  r["ruleLetgoDomain"] = textArray(format(letgoDomain));
  return r;
}

Json dnsRecordFromForm(const QString& name, const QString& ip, const QString& host, const QString& url) {
  Json r = Json::object();
  r["name"] = utf8(name);
  r["ip"] = utf8(ip);
  r["host"] = textArray(format(host));
  r["url"] = textArray(format(url));
  return r;
}

bool isDottedIPv4(const QString& s) {
  const QStringList parts = s.split('.');
  if (parts.size() != 4) return false;
  for (const QString& p : parts) {
    if (p.isEmpty() || p.size() > 3) return false;
    // Compared with the ASCII digits because QChar::isDigit would also take digits of other
    // scripts.
    for (QChar c : p)
      if (c < '0' || c > '9') return false;
    if (p.size() > 1 && p[0] == '0') return false;  // no octal look-alikes
    if (p.toInt() > 255) return false;
  }
  return true;
}

bool isDomainName(const QString& raw) {
  QString s = raw;
  if (s.startsWith("*."))
    s = s.mid(2);
  else if (s.startsWith('.'))
    s = s.mid(1);
  // One closing dot, as in "example.com.", is dropped before the length test and would otherwise
  // leave an empty last label.
  if (s.endsWith('.')) s.chop(1);
  if (s.isEmpty() || s.size() > 253) return false;
  for (const QString& label : s.split('.')) {
    if (label.isEmpty() || label.size() > 63) return false;
    if (label.startsWith('-') || label.endsWith('-')) return false;
    // Letters of every script pass, so an international name need not be encoded first; the size
    // limits count QChars.
    for (QChar c : label)
      if (!(c.isLetterOrNumber() || c == '-' || c == '_')) return false;
  }
  return !isDottedIPv4(s) && !QRegularExpression("^[0-9.]+$").match(s).hasMatch();
}

bool isListEntry(const QString& s) {
  if (s.isEmpty()) return false;
  if (isIpLiteral(s)) return true;
  const qsizetype slash = s.indexOf('/');
  if (slash > 0) {
    const QString addr = s.left(slash), bits = s.mid(slash + 1);
    bool ok = false;
    const int n = bits.toInt(&ok);
    // toInt accepts a sign, so "+8" has to be turned away separately.
    if (!ok || bits.isEmpty() || bits.startsWith('+') || bits.startsWith('-') || n < 0) return false;
    if (isDottedIPv4(addr)) return n <= 32;
    return isIpLiteral(addr) && n <= 128;
  }
  const qsizetype dash = s.indexOf('-');
  quint32 a = 0, b = 0;
  if (dash > 0 && isIPv4Literal(s.left(dash), &a) && isIPv4Literal(s.mid(dash + 1), &b)) return a <= b;
  return isDomainName(s);
}

bool isHostLine(const QString& s) {
  static const QRegularExpression re("^(\\S+)\\s+(\\S+)\\s*$");
  const auto m = re.match(s);
  if (!m.hasMatch() || !isDottedIPv4(m.captured(1))) return false;
  const QStringList names = m.captured(2).split(',');
  for (const QString& n : names)
    if (!isDomainName(n)) return false;
  return true;
}

bool isBlockListUrl(const QString& s) {
  // StrictMode makes a malformed URL invalid, where the default mode would try to repair it.
  const QUrl u(s, QUrl::StrictMode);
  if (!u.isValid()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme != "http" && scheme != "https") return false;
  if (!u.userInfo().isEmpty()) return false;
  return isPublicHost(u.host());
}

QString ruleRecordProblem(const Json& r) {
  if (!r.is_object()) return "record is not an object";
  // dnsip and host come from imports only; a record made from the form lacks them, and an absent
  // key passes.
  for (const char* key : {"ruleName", "ruleDesc", "dnsip", "host"})
    if (!isTextOrNull(r, key)) return QString("%1 is not a text").arg(key);
  if (r.contains("dnsip") && r.at("dnsip").is_string()) {
    const QString ip = QString::fromStdString(r.at("dnsip").get<std::string>());
    if (!ip.isEmpty() && !isDottedIPv4(ip)) return "dnsip is not a dotted IPv4 address";
  }
  for (const char* key : {"ruleForwardIp", "ruleForwardDomain", "ruleLetgoIp", "ruleLetgoDomain"}) {
    // All four lists share one check, so an address list may hold domains and a domain list
    // addresses.
    QString p = checkTextArray(r, key, &isListEntry, "an address, range or domain");
    if (!p.isEmpty()) return p;
  }
  return {};
}

QString dnsRecordProblem(const Json& r) {
  if (!r.is_object()) return "record is not an object";
  // Unlike in the rule check, the name must be present. Only its type is tested, so saveDns looks
  // for an empty name itself.
  if (!r.contains("name") || !r.at("name").is_string()) return "name is not a text";
  if (!isTextOrNull(r, "ip")) return "ip is not a text";
  if (r.contains("ip") && r.at("ip").is_string()) {
    const QString ip = QString::fromStdString(r.at("ip").get<std::string>());
    if (!ip.isEmpty() && !isDottedIPv4(ip)) return "ip is not a dotted IPv4 address";
  }
  QString p = checkTextArray(r, "host", &isHostLine, "an address and a domain");
  if (p.isEmpty()) p = checkTextArray(r, "url", &isBlockListUrl, "a public http(s) address");
  return p;
}

QString exportRuleText(const Json& item) {
  Json copy = item;
  // ruleRecordFromImport knows these two kinds by their words and reads any number as kDefOwn, so
  // 9998 has to leave as "ext" and 9999 as "all". The change is made on a copy; the caller's item
  // keeps its number.
  if (copy.contains("def") && copy["def"] == kDefSmart) copy["def"] = "ext";
  if (copy.contains("def") && copy["def"] == kDefAll) copy["def"] = "all";
  return "Rules:" + b64(copy);
}

QString exportDnsText(const Json& record) { return "Dns:" + b64(record); }

Decoded parseRuleImportData(const QString& input) {
  QString text = input;
  const qsizetype bom = text.indexOf(QChar(0xFEFF));
  // trimmed() does not take a byte order mark for white space, and one left in front would hide
  // the prefix.
  if (bom >= 0) text.remove(bom, 1);
  text = text.trimmed();
  if (text.isEmpty()) return fail("empty rule import data");
  for (const char* prefix : {"Rules:", "BrimoRules:", "SorviRules:"}) {
    const QString p = QString::fromLatin1(prefix);
    if (text.startsWith(p, Qt::CaseInsensitive)) {
      text = text.mid(p.size()).trimmed();
      break;
    }
  }
  if (text.isEmpty()) return fail("empty rule import payload");
  QString jsonText;
  // Neither character belongs to base64, so the first one tells plain JSON from an encoded text.
  // An array is let through to be reported as "not an object" and not as "invalid base64".
  if (text.startsWith('{') || text.startsWith('[')) {
    jsonText = text;
  } else {
    QString s = text;
    s.remove(QRegularExpression("\\s+"));
    // The URL alphabet is mapped to the standard one and missing padding is added, both before the
    // strict decoding: 10 characters get two "=" to make 12.
    s.replace('-', '+').replace('_', '/');
    while (s.size() % 4) s += '=';
    const auto r = QByteArray::fromBase64Encoding(s.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r || s.contains(QRegularExpression("[^A-Za-z0-9+/=]"))) return fail("invalid base64");
    const auto u = decodeUtf8(*r);
    if (!u) return fail("invalid UTF-8");
    jsonText = *u;
  }
  auto v = parseJson(jsonText);
  if (!v) return fail("invalid JSON");
  if (!v->is_object()) return fail("rule import payload is not an object");
  const Json name = v->contains("name") ? v->at("name") : Json();
  const QString nameText = ::text::jsonText(name);
  // Only emptiness is tested here; ruleRecordFromImport tests that the name is a text, so it has
  // to run before a record is stored.
  if (nameText.trimmed().isEmpty()) return fail("rule import name is empty");
  return Decoded{std::move(*v), {}};
}

Decoded ruleRecordFromImport(const Json& o) {
  if (!o.is_object()) return fail("rule import payload is not an object");
  // A name that is not a text cannot be the row's name.
  if (!o.contains("name") || !o.at("name").is_string()) return fail("rule import name is not a text");
  auto take = [&](const char* key) { return o.contains(key) ? o.at(key) : Json(); };
  auto list = [&](const char* key) {
    const Json v = take(key);
    return v.is_array() ? v : Json::array();
  };
  // list() turns whatever is not an array into an empty one, so a wrong type must be refused first
  // or its entries would vanish without a word.
  for (const char* key : {"filterIp", "filterDomain", "lesgoIp", "lesgoDomain"})
    if (o.contains(key) && !o.at(key).is_null() && !o.at(key).is_array())
      return Decoded{std::nullopt, QString("%1 is not a list").arg(key)};
  const Json def = take("def");
  Json r = Json::object();
  // A missing, numeric or unknown "def" falls through both comparisons and becomes kDefOwn.
  r["def"] = def == "all" ? kDefAll : def == "ext" ? kDefSmart : kDefOwn;
  r["ruleName"] = o.at("name");
  // An absent member is stored as null, which the record check accepts; the four lists become
  // empty arrays instead.
  r["dnsip"] = take("dnsip");
  r["host"] = take("host");
  r["ruleDesc"] = take("content");
  r["ruleForwardIp"] = list("filterIp");
  r["ruleForwardDomain"] = list("filterDomain");
  r["ruleLetgoIp"] = list("lesgoIp");
  r["ruleLetgoDomain"] = list("lesgoDomain");
  // The check sees the mapped record, so its reasons name keys like ruleForwardIp, while the loop
  // above names the import's own keys.
  const QString problem = ruleRecordProblem(r);
  if (!problem.isEmpty()) return Decoded{std::nullopt, problem};
  return Decoded{r, {}};
}

Decoded parseDnsImportData(const QString& input) {
  QString text = input;
  if (text.contains("Dns:")) {
    // The longer markers go first: removing "Dns:" before them would leave "Sorvi" or "Brimo" in
    // front of the payload.
    text.remove("SorviDns:").remove("BrimoDns:").remove("Dns:");
    text = text.trimmed();  // a paste often brings a line break along
    const QByteArray raw = text.toLatin1();
    // Stricter than the rule text: white space inside the payload, "-" and "_" are refused, not
    // repaired.
    if (text.contains(QRegularExpression("[^A-Za-z0-9+/=]"))) return fail("invalid base64");
    const auto r = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return fail("invalid base64");
    const auto u = decodeUtf8(*r);
    if (!u) return fail("invalid UTF-8");
    text = *u;
  }
  auto v = parseJson(text);
  if (!v) return fail("invalid JSON");
  if (!v->is_object()) return fail("dns import payload is not an object");
  const QString problem = dnsRecordProblem(*v);
  if (!problem.isEmpty()) return Decoded{std::nullopt, problem};
  // The decoded object itself becomes the record, so keys beyond the four known ones stay in it.
  return Decoded{std::move(*v), {}};
}

}  // namespace lists
