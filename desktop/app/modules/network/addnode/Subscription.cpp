/*
 * Finds node links in a subscription body and turns Clash proxies into links of the same kind.
 * _extractNodeEndpoints scans the body as it stands, then its base64 decoding, then the Clash
 * proxies of both, and passes everything through one LinkSet that drops duplicates and enforces
 * the limit. Each Clash proxy goes through clashProxyLink, which answers with a link or a reason
 * for refusal. _subscriptionURL resolves the address beforehand, and tagSubscriptionNode marks a
 * node once its link has been parsed.
 */
#include "app/modules/network/addnode/Subscription.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include "app/modules/network/addnode/LinkParsers.h"

namespace addnode {

namespace {

bool startsWithCi(const QString& t, const char* prefix) {
  return t.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

// Checked separately because QUrl::fromPercentEncoding cannot report bad input. Each '%' needs two
// hex digits after it: "%4A" passes, while "%4" fails because the text ends too early.
bool validPercentEncoding(const QString& s) {
  auto hex = [](QChar c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A link runs until white space, an angle bracket or a quote, so trailing commas and semicolons
// are still attached and _cleanEndpoint must remove them. Compiled once, on first use.
const QRegularExpression& linkPattern() {
  static const QRegularExpression re(
      QStringLiteral("(?:bbb|socks5h|socks5|vless|trojan|shadowsocks|ss|vmess)://[^\\s<>\"']+"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Collects links in the order found. list_ holds that order and seen_ holds the same links for
// quick lookup, so both must change together, as add does. Duplicates are judged by exact text:
// two links that differ only in their name part both stay.
class LinkSet {
 public:
  bool full() const { return list_.size() >= kMaxNodes; }
  void add(const QString& link) {
    // Unusable links, repeats and links beyond the limit are dropped silently, so callers need not
    // check first.
    if (full() || !qualifiesAsNodeLink(link) || seen_.contains(link)) return;
    seen_.insert(link);
    list_ << link;
  }
  void scan(const QString& text) {
    // full() is tested before each match, so a huge body is not searched further once the list is
    // complete.
    for (auto it = linkPattern().globalMatch(text); it.hasNext() && !full();)
      add(_cleanEndpoint(it.next().captured()));
  }
  QStringList list_;

 private:
  QSet<QString> seen_;
};

// Encodes every reserved character, so '@', ':' or '#' inside a password cannot be read as link
// structure: "a@b" becomes "a%40b".
QString enc(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }

// The server as the URI's host part; none when it cannot stand there.
std::optional<QString> uriHost(const QString& server) {
  QHostAddress a;
  // A colon can only mean IPv6 here. Brackets are removed for the check and put back, so "::1" and
  // "[::1]" both give "[::1]"; "name:80" is refused.
  if (server.contains(':')) {
    QString s = server;
    if (s.startsWith('[') && s.endsWith(']')) s = s.mid(1, s.size() - 2);
    if (a.setAddress(s) && a.protocol() == QAbstractSocket::IPv6Protocol) return '[' + s + ']';
    return std::nullopt;
  }
  // Characters outside this set could end the host part early and change what the link points to.
  // IPv4 addresses pass this pattern too.
  static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9._-]+$"));
  if (!host.match(server).hasMatch()) return std::nullopt;
  return server;
}

QString queryText(const QList<QPair<QString, QString>>& q) {
  QStringList parts;
  // Only values are encoded; keys are written as they are, so they must be plain names.
  for (const auto& [k, v] : q) parts << k + '=' + enc(v);
  return parts.join('&');
}

// [h2, "http/1.1"] or h2,http/1.1 -> "h2,http/1.1".
QString alpnList(const QString& v) {
  QString t = v.trimmed();
  if (t.startsWith('[') && t.endsWith(']')) t = t.mid(1, t.size() - 2);
  QStringList out;
  for (const QString& p : _splitTopLevel(t)) {
    const QString s = _yamlScalar(p);
    // If no entry has text the result is empty, and _appendQuery then leaves "alpn" out of the
    // link.
    if (!s.isEmpty()) out << s;
  }
  return out.join(',');
}

// The network of a proxy as the core names its transports; none when the
// core has no such transport.
std::optional<QString> transportKind(const ProxyMap& p) {
  const QString net = _proxyString(p, {"network", "net"}).toLower();
  // An empty network is accepted and returned as empty text, which differs from no result: empty
  // means the proxy named no transport, no result means it is refused.
  if (net.isEmpty() || net == QLatin1String("tcp")) return net;
  if (net == QLatin1String("ws")) {
    if (_proxyBool(p, {"ws-opts.v2ray-http-upgrade", "v2ray-http-upgrade"}))
      return QStringLiteral("httpupgrade");
    return net;
  }
  if (net == QLatin1String("grpc")) return net;
  return std::nullopt;
}

QString wsPath(const ProxyMap& p) { return _proxyString(p, {"ws-opts.path", "path"}); }
QString wsHost(const ProxyMap& p) {
  return _proxyString(p, {"ws-opts.headers.host", "headers.host", "host"});
}
QString grpcService(const ProxyMap& p) {
  return _proxyString(p, {"grpc-opts.grpc-service-name", "grpc-service-name"});
}

// What vless and trojan links carry beyond the basic fields: the transport's
// path, host and service name, ALPN and the certificate choice.
void appendTransport(QList<QPair<QString, QString>>& q, const ProxyMap& p, const QString& kind) {
  // Plain TCP and an unnamed network match neither branch, so they get only the ALPN and
  // certificate parameters.
  if (kind == QLatin1String("ws") || kind == QLatin1String("httpupgrade")) {
    _appendQuery(q, "path", wsPath(p));
    _appendQuery(q, "host", wsHost(p));
  } else if (kind == QLatin1String("grpc")) {
    _appendQuery(q, "serviceName", grpcService(p));
  }
  _appendQuery(q, "alpn", alpnList(_proxyString(p, {"alpn"})));
  if (_proxyBool(p, {"skip-cert-verify", "allowinsecure"})) _appendQuery(q, "allowInsecure", "1");
}

QString uriLink(const QString& scheme, const QString& userInfo, const QString& host, qint64 port,
                const QList<QPair<QString, QString>>& q, const QString& name) {
  // userInfo must arrive encoded. It is not encoded here because the ':' between a SOCKS5 user
  // name and password has to stay literal.
  QString link = scheme + "://" + userInfo + '@' + host + ':' + QString::number(port);
  if (!q.isEmpty()) link += '?' + queryText(q);
  return link + '#' + enc(name);
}

}  // namespace

// Must cover the schemes in linkPattern: one listed only there would be found by the scan and then
// dropped by LinkSet::add.
bool qualifiesAsNodeLink(const QString& link) {
  const QString s = _uriScheme(link);
  return s == QLatin1String("bbb") || isSocks5Scheme(s) || isShareLinkScheme(s);
}

bool _isHttpURL(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return false;
  // Tested before parsing because tolerant mode would repair a space instead of rejecting it, and
  // ordinary text after a URL would pass as part of it.
  for (QChar c : t)
    if (c.isSpace()) return false;
  const QUrl u(t, QUrl::TolerantMode);
  if (!u.isValid()) return false;
  const QString s = u.scheme().toLower();
  return (s == QLatin1String("http") || s == QLatin1String("https")) && !u.host().isEmpty();
}

std::optional<QString> _subscriptionURL(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  if (startsWithCi(t, "shadowrocket://add/")) t = t.mid(19);
  if (startsWithCi(t, "sub://")) {
    QString rest = t.mid(6);
    // A query or fragment is not part of the base64 text and would spoil the decoding.
    const qsizetype cut = rest.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0) rest.truncate(cut);
    if (!validPercentEncoding(rest)) throw ParseError("malformed percent-encoding in subscription link");
    // Percent-decoding comes first because base64 padding may be written as "%3D".
    const auto decoded = _tryDecodeShareBase64(QUrl::fromPercentEncoding(rest.toUtf8()));
    // The decoded text must itself be an http(s) URL. Otherwise there is no result, with no
    // fallback to the plain URL check.
    if (decoded && _isHttpURL(decoded->trimmed())) return decoded->trimmed();
    return std::nullopt;
  }
  if (_isHttpURL(t)) return t;
  return std::nullopt;
}

QString _cleanEndpoint(const QString& text) {
  QString t = text.trimmed();
  // Trims after each removal, so mixed endings come off in turn: a link followed by a quote, a
  // space and a comma loses all three. Punctuation inside the link is kept.
  while (!t.isEmpty() && (t.endsWith(',') || t.endsWith(';') || t.endsWith('"') || t.endsWith('\'')))
    t = t.left(t.size() - 1).trimmed();
  return t;
}

// For callers that only probe whether a text is base64. Only ParseError becomes an empty result;
// other exceptions pass through.
std::optional<QString> _tryDecodeShareBase64(const QString& text) {
  try {
    return _decodeShareBase64(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

QString _encodeShareBase64(const QString& text) {
  // The URL alphabet without padding avoids '+', '/' and '=', so the result can stand in a link
  // without percent-encoding.
  return QString::fromLatin1(
      text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QStringList _extractNodeEndpoints(const QString& body, QStringList* skipped) {
  LinkSet set;
  set.scan(body);
  QString compact = body;
  // Base64 bodies are often wrapped over several lines, so white space is removed for this attempt
  // only. The Clash reading below uses the untouched body, since YAML depends on its indentation.
  compact.remove(QRegularExpression(QStringLiteral("\\s+")));
  const auto decoded = _tryDecodeShareBase64(compact);
  if (decoded) set.scan(*decoded);
  // When the scans have already filled the set, the Clash text is not parsed and adds no reasons
  // to skipped.
  if (!set.full())
    for (const QString& l : _extractClashEndpoints(body, skipped)) set.add(l);
  if (decoded && !set.full())
    for (const QString& l : _extractClashEndpoints(*decoded, skipped)) set.add(l);
  return set.list_;
}

QStringList _extractClashEndpoints(const QString& text, QStringList* skipped) {
  QStringList out;
  int n = 0;
  int refused = 0;
  const std::vector<ProxyMap> maps = _extractClashProxyMaps(text, &refused);
  if (refused > 0 && skipped)
    *skipped << QStringLiteral("%1 clash inline proxies: nested too deep or too large").arg(refused);
  for (const ProxyMap& m : maps) {
    // Counts every map, linkable or not, so the number in a reason is the proxy's place among
    // them: if the third is refused after two good ones, it is "clash proxy 3".
    ++n;
    auto r = clashProxyLink(m);
    if (auto* link = std::get_if<QString>(&r)) {
      out << *link;
      if (out.size() >= kMaxNodes) break;
    } else if (skipped) {
      *skipped << QStringLiteral("clash proxy %1: %2").arg(n).arg(std::get<ParseError>(r).text());
    }
  }
  return out;
}

// The order of keys is their priority: the first one with text after trimming wins, so a blank
// value counts as absent and the next alias is tried. Keys are lower-cased before the lookup, so
// the map must hold lower-case keys to match.
QString _proxyString(const ProxyMap& p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const QString v = p.value(QString::fromLatin1(k).toLower()).trimmed();
    if (!v.isEmpty()) return v;
  }
  return QString();
}

std::optional<qint64> _proxyInt(const ProxyMap& p, std::initializer_list<const char*> keys) {
  const QString s = _proxyString(p, keys);
  bool ok = false;
  // The whole text must be a number. An alias is tried only when the earlier key is blank, not
  // when its value fails to parse. The range is left to the caller.
  const qint64 v = s.toLongLong(&ok);
  if (s.isEmpty() || !ok) return std::nullopt;
  return v;
}

bool _proxyBool(const ProxyMap& p, std::initializer_list<const char*> keys) {
  const QString s = _proxyString(p, keys).toLower();
  return s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes") ||
         s == QLatin1String("on");
}

void _appendQuery(QList<QPair<QString, QString>>& q, const QString& name, const QString& value) {
  const QString v = value.trimmed();
  // Dropping empty values keeps parameters such as "sni=" out of the link.
  if (!v.isEmpty()) q.append({name, v});
}

// Checks what all types need first, then handles one type per branch. Reasons are fixed texts
// without values from the proxy, because callers pass them on.
std::variant<QString, ParseError> clashProxyLink(const ProxyMap& p) {
  const QString type = _proxyString(p, {"type"}).toLower();
  const QString server = _proxyString(p, {"server", "host", "address"});
  const auto port = _proxyInt(p, {"port", "server-port"});
  const QString name = _proxyString(p, {"name", "ps", "remarks", "remark"});
  if (type.isEmpty() || server.isEmpty() || !port)
    return ParseError("clash proxy has no type, server or port");
  if (*port < 1 || *port > 65535) return ParseError("clash proxy port is invalid");
  const auto host = uriHost(server);
  if (!host) return ParseError("clash proxy server is not a host name or address");

  if (type == QLatin1String("socks5") || type == QLatin1String("socks")) {
    const QString user = _proxyString(p, {"username", "user"});
    const QString pass = _proxyString(p, {"password", "pass"});
    if (user.isEmpty() || pass.isEmpty())
      return ParseError("clash socks5 proxy has no user name or password");
    // User name and password are encoded separately, so a colon inside either cannot be mistaken
    // for the separator.
    return uriLink("socks5", enc(user) + ':' + enc(pass), *host, *port, {}, name);
  }
  if (type == QLatin1String("ss") || type == QLatin1String("shadowsocks")) {
    const QString cipher = _proxyString(p, {"cipher", "method"});
    const QString pass = _proxyString(p, {"password", "pass"});
    if (cipher.isEmpty() || pass.isEmpty())
      return ParseError("clash shadowsocks proxy has no cipher or password");
    // The core runs no plugin (obfs, v2ray-plugin, shadow-tls ...).
    if (!_proxyString(p, {"plugin"}).isEmpty()) return ParseError("shadowsocks plugin is not supported");
    return uriLink("ss", _encodeShareBase64(cipher + ':' + pass), *host, *port, {}, name);
  }
  // Worked out after the SOCKS5 and Shadowsocks branches, so a network setting never refuses
  // those. The check below names three types so that an unknown type is reported as such, not as a
  // bad network.
  const auto kind = transportKind(p);
  if (type == QLatin1String("trojan") || type == QLatin1String("vless") || type == QLatin1String("vmess")) {
    if (!kind) return ParseError("clash proxy network is not supported");
  }
  if (type == QLatin1String("trojan")) {
    const QString pass = _proxyString(p, {"password", "pass"});
    if (pass.isEmpty()) return ParseError("clash trojan proxy has no password");
    QList<QPair<QString, QString>> q;
    if (_proxyBool(p, {"tls"})) _appendQuery(q, "security", "tls");
    _appendQuery(q, "sni", _proxyString(p, {"sni", "servername", "server-name"}));
    // kind has a value in this branch because of the check above; if it is empty, "type" is left
    // out.
    _appendQuery(q, "type", *kind);
    _appendQuery(q, "fp", _proxyString(p, {"client-fingerprint", "fingerprint", "fp"}));
    appendTransport(q, p, *kind);
    return uriLink("trojan", enc(pass), *host, *port, q, name);
  }
  if (type == QLatin1String("vless")) {
    const QString id = _proxyString(p, {"uuid", "id"});
    if (id.isEmpty()) return ParseError("clash vless proxy has no uuid");
    const QString pbk = _proxyString(p, {"reality-opts.public-key", "public-key", "pbk"});
    const QString sid = _proxyString(p, {"reality-opts.short-id", "short-id", "sid"});
    QList<QPair<QString, QString>> q;
    // Either REALITY value is enough to select "reality", and it takes precedence over the tls
    // flag.
    if (!pbk.isEmpty() || !sid.isEmpty())
      _appendQuery(q, "security", "reality");
    else if (_proxyBool(p, {"tls"}))
      _appendQuery(q, "security", "tls");
    _appendQuery(q, "sni", _proxyString(p, {"sni", "servername", "server-name"}));
    _appendQuery(q, "fp", _proxyString(p, {"client-fingerprint", "fingerprint", "fp"}));
    _appendQuery(q, "pbk", pbk);
    _appendQuery(q, "sid", sid);
    _appendQuery(q, "type", *kind);
    _appendQuery(q, "flow", _proxyString(p, {"flow"}));
    appendTransport(q, p, *kind);
    return uriLink("vless", enc(id), *host, *port, q, name);
  }
  if (type == QLatin1String("vmess")) {
    const QString id = _proxyString(p, {"uuid", "id"});
    if (id.isEmpty()) return ParseError("clash vmess proxy has no uuid");
    // transportKind can return "httpupgrade", which trojan and vless links carry but the vmess
    // form here does not.
    if (*kind == QLatin1String("httpupgrade")) return ParseError("clash proxy network is not supported");
    Json j = Json::object();
    j["v"] = "2";
    j["ps"] = name.toStdString();
    // The raw server text is used, without IPv6 brackets, because this is a JSON value and not a
    // URI host.
    j["add"] = server.toStdString();
    j["port"] = QString::number(*port).toStdString();
    j["id"] = id.toStdString();
    j["aid"] = _proxyString(p, {"alterid", "alter-id"}).toStdString();
    j["net"] = kind->toStdString();
    j["type"] = "none";
    j["host"] = _proxyString(p, {"ws-opts.headers.host", "headers.host", "host"}).toStdString();
    // The "path" member has two uses: the service name for gRPC, otherwise the WebSocket path.
    j["path"] = (*kind == QLatin1String("grpc") ? grpcService(p) : wsPath(p)).toStdString();
    j["tls"] = _proxyBool(p, {"tls"}) ? "tls" : "";
    j["sni"] = _proxyString(p, {"servername", "sni", "server-name"}).toStdString();
    j["scy"] = _proxyString(p, {"cipher", "scy"}).toStdString();
    j["fp"] = _proxyString(p, {"client-fingerprint", "fingerprint", "fp"}).toStdString();
    // The replace handler substitutes invalid UTF-8 instead of throwing. The name travels in "ps",
    // so no fragment is added.
    return QStringLiteral("vmess://") +
           _encodeShareBase64(QString::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  return ParseError("clash proxy type is not supported");
}

std::optional<QString> _clashProxyToEndpoint(const ProxyMap& proxy) {
  auto r = clashProxyLink(proxy);
  if (auto* link = std::get_if<QString>(&r)) return *link;
  return std::nullopt;
}

void tagSubscriptionNode(ParsedNode& node, const QString& link, const QString& url, int index, qint64 nowMs) {
  const bool ownCode = _uriScheme(link) == QLatin1String("bbb") || !qualifiesAsNodeLink(link);
  if (ownCode) {
    // Connects to the endpoint inside the code; "bbb://..." is no address.
    node["sercode"] = link.toStdString();
    // Guarantees that the member exists, as null when the code gave no endpoint of its own.
    if (!node.contains("endpoint")) node["endpoint"] = nullptr;
  } else {
    const qsizetype at = link.indexOf(QLatin1String("://"));
    node["endpoint"] = (link.left(at).toLower() + link.mid(at)).toStdString();
  }
  node["subscription_id"] = _subscriptionId(url).toStdString();
  node["subscription_url"] = url.toStdString();
  // Built from the node's protocol, address and credentials, not from the link text, so the node
  // must be fully parsed before it is tagged.
  node["subscription_item_key"] = _subscriptionItemKey(node).toStdString();
  node["subscription_index"] = index;
  node["subscription_updated_at"] = nowMs;
}

}  // namespace addnode
