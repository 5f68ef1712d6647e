/*
 * Turns pasted text into flat JSON node records, and rewrites a link to point at another address.
 * parseNodeText splits a paste into items and hands each to parseOne, which picks a reader by
 * scheme; text with no scheme, or with bbb, is an own node code, and the key decides whether it is
 * read as plain or AES. The link readers end in node(), so their records have one shape. Failures
 * travel up as ParseError, and parseNodeText adds the item's position when there are several.
 * withAddress runs parseOne before and after its edit and compares the two records.
 */
#include "app/modules/network/addnode/LinkParsers.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>
#include <optional>

#include "app/config/Settings.h"
#include "app/modules/network/addnode/ClashYaml.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/utils/encrtpt/AES.h"
#include "app/utils/text/JsonText.h"
#include "platform/base/Cipher.h"

namespace addnode {

namespace {

// Shared with the service that issues own node codes.
constexpr conf::Key kNodeCodeXor{"BRIMO_NODE_CODE_XOR", "0x5C"};
constexpr conf::Key kNodeCodeRotate{"BRIMO_NODE_CODE_ROTATE", "3"};

// Node JSON is flat; a deeper document is refused before anything recurses on it.
constexpr int kMaxJsonDepth = 16;

// The scheme is the only part of a link that gets into these texts, as in "vless" + " uri host is
// empty"; host and credentials must stay out.
QString fmtFail(const QString& scheme, const char* what) { return scheme + QLatin1String(what); }

// Decoding runs when the result is converted to QString, so the variable has to be a QString and
// hasError() has to be asked after it. Stateless makes a sequence cut off at the end an error too,
// not a wait for more bytes.
std::optional<QString> utf8Strict(const QByteArray& bytes) {
  QStringDecoder d(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString s = d.decode(bytes);
  if (d.hasError()) return std::nullopt;
  return s;
}

QString utf8OrFail(const QByteArray& bytes) {
  auto s = utf8Strict(bytes);
  if (!s) throw ParseError("invalid UTF-8");
  return *s;
}

// Standard alphabet, padding required.
std::optional<QByteArray> base64Strict(const QByteArray& text) {
  // Empty text passes this test and decodes to empty bytes; the callers' next step (JSON, a size
  // check or a split) has to refuse it.
  if (text.size() % 4 != 0) return std::nullopt;
  auto r = QByteArray::fromBase64Encoding(
      text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (r.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
  return r.decoded;
}

// A refused text comes back as a discarded value, not as an exception. It becomes a ParseError
// here, so callers can go straight to is_object() and the members.
Json parseJson(const QString& text) {
  Json j = text::parseJson(text.toStdString(), kMaxJsonDepth);
  if (j.is_discarded()) throw ParseError("invalid JSON");
  return j;
}

// QUrl calls a relative reference such as "a/b" valid, hence the extra test for a scheme.
std::optional<QUrl> parseUri(const QString& text) {
  QUrl u(text, QUrl::TolerantMode);
  if (!u.isValid() || u.scheme().isEmpty()) return std::nullopt;
  return u;
}

// The link as stored: trimmed, its scheme in lower case (the core's readers
// match some schemes case-sensitively).
QString storedLink(const QString& link) {
  QString t = link.trimmed();
  const qsizetype at = t.indexOf(QLatin1String("://"));
  if (at < 1) return t;
  return t.left(at).toLower() + t.mid(at);
}

// A "+" stays a "+" here; a caller that wants it read as a blank has to replace it before this
// call.
QString decodePercent(const QString& s) { return QUrl::fromPercentEncoding(s.toUtf8()); }

// Text after the first "://", cut at the first "?" or "#".
QString opaqueBody(const QString& link) {
  const qsizetype at = link.indexOf(QLatin1String("://"));
  QString body = at >= 0 ? link.mid(at + 3) : link;
  const qsizetype cut = body.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (cut >= 0) body.truncate(cut);
  return body;
}

// What the core's share-link reader accepts of a link's authority, which
// QUrl's tolerant mode would repair: no control characters, user info of URL
// characters with well-formed escapes, a host with well-formed escapes, and
// the port as written (the core takes at most five digits).
struct RawAuthority {
  bool ok = true;
  QString port;  // empty when the link gives none
};

// Needs two hex digits after each "%": "%41" passes, while "%4" at the end and "%zz" fail. A good
// escape is skipped whole.
bool escapesWellFormed(QStringView s) {
  auto hex = [](QChar c) { return c.isDigit() || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

RawAuthority rawAuthority(const QString& link) {
  RawAuthority r;
  for (QChar c : link)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) r.ok = false;
  QStringView rest(link);
  if (const qsizetype hash = rest.indexOf('#'); hash >= 0) rest = rest.left(hash);
  const qsizetype sep = rest.indexOf(QLatin1String("://"));
  rest = sep >= 0 ? rest.mid(sep + 3) : QStringView();
  if (const qsizetype q = rest.indexOf('?'); q >= 0) rest = rest.left(q);
  QStringView authority = rest.left(rest.indexOf('/') >= 0 ? rest.indexOf('/') : rest.size());
  // The last "@" ends the user info, since "@" itself is among the characters allowed inside it.
  if (const qsizetype at = authority.lastIndexOf('@'); at >= 0) {
    static const QString allowed = QStringLiteral("-._:~!$&'()*+,;=%@");
    for (QChar c : authority.left(at))
      if (c.unicode() > 0x7f || (!c.isLetterOrNumber() && !allowed.contains(c))) r.ok = false;
    if (!escapesWellFormed(authority.left(at))) r.ok = false;
    authority = authority.mid(at + 1);
  }
  QStringView host = authority;
  // An IPv6 address is full of colons, so its port is looked for only right after "]". Without a
  // closing bracket the whole text counts as host and the port stays empty.
  if (authority.startsWith('[')) {
    const qsizetype close = authority.indexOf(']');
    if (close >= 0 && close + 1 < authority.size() && authority[close + 1] == ':')
      r.port = authority.mid(close + 2).toString();
    host = close >= 0 ? authority.mid(1, close - 1) : authority;
  } else if (const qsizetype colon = authority.lastIndexOf(':'); colon >= 0) {
    r.port = authority.mid(colon + 1).toString();
    host = authority.left(colon);
  }
  if (!escapesWellFormed(host)) r.ok = false;
  return r;
}

// A port text the core accepts: a decimal number 1..65535.
bool validPortText(const QString& p) {
  // Five digits at most also keeps toInt() from overflowing. Digits are compared as '0' to '9'
  // because QChar::isDigit() takes digits of other scripts too. Leading zeros pass: "00443" is
  // valid.
  if (p.isEmpty() || p.size() > 5) return false;
  for (QChar c : p)
    if (c < '0' || c > '9') return false;
  const int v = p.toInt();
  return v >= 1 && v <= 65535;
}

// Every value is a string, the port included, so later code can compare records as text. Readers
// put a protocol's single credential in user (the VLESS or VMess id, the Trojan password);
// Shadowsocks puts its method there and the password in pass.
Json node(const QString& ip, const QString& port, const QString& user, const QString& pass,
          const QString& protocol, const QString& endpoint, const QString& name) {
  Json n = Json::object();
  n["ip"] = ip.toStdString();
  n["port"] = port.toStdString();
  n["user"] = user.toStdString();
  n["pass"] = pass.toStdString();
  n["protocol"] = protocol.toStdString();
  n["token"] = "";
  n["endpoint"] = endpoint.toStdString();
  n["name"] = name.toStdString();
  return n;
}

// n has to be 0..7, which codeScramble() ensures for values from the settings. The shifts run on
// int and the cast drops the bits above the byte: rotr(0x01, 3) is 0x20, and rotl(0x20, 3) gives
// 0x01 back.
quint8 rotr(quint8 b, int n) { return n ? quint8((b >> n) | (b << (8 - n))) : b; }
quint8 rotl(quint8 b, int n) { return n ? quint8((b << n) | (b >> (8 - n))) : b; }

const QRegularExpression& linkStart() {
  // Not inside a word or another link ("bbb://bbb://..." is one code).
  static const QRegularExpression re(
      QStringLiteral("(?<![A-Za-z0-9/+=_.-])(?:bbb|socks5h|socks5|vless|trojan|shadowsocks|ss|vmess)://"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

// One link or own node code.
ParsedNode parseOne(const QString& text, const QString& key) {
  // Expects trimmed text, since a leading blank would become part of the scheme. Links ignore the
  // key; only own node codes use it.
  if (text.isEmpty()) throw ParseError("nothing to parse");
  const QString scheme = _uriScheme(text);
  if (isSocks5Scheme(scheme)) return _parseSocks5Uri(text);
  if (isShareLinkScheme(scheme)) return _parseThirdPartyUri(text);
  if (!scheme.isEmpty() && scheme != QLatin1String("bbb")) throw ParseError("unsupported node link");
  QString code = text;
  if (scheme == QLatin1String("bbb")) code = code.mid(6);
  code.remove(QStringLiteral("bbb://"));
  if (key.isEmpty()) return decodePlainNodeCode(code);
  return getSerAES(code, key);
}

}  // namespace

// Reads the settings anew on each call. A value that is no number or out of range falls back to
// the default instead of failing, so decoding goes on with 0x5C and 3.
CodeScramble codeScramble() {
  CodeScramble s;
  bool ok = false;
  const QString x = conf::value(kNodeCodeXor).trimmed();
  // Hex needs its "0x" and anything else is read as decimal: "0x5C" and "92" give the same byte,
  // while "5C" does not parse and falls back.
  const uint xv =
      x.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? x.mid(2).toUInt(&ok, 16) : x.toUInt(&ok);
  s.xorByte = ok && xv <= 255 ? quint8(xv) : quint8(0x5C);
  const int r = conf::value(kNodeCodeRotate).trimmed().toInt(&ok);
  s.rotateRight = ok && r >= 0 && r <= 7 ? r : 3;
  return s;
}

// Empty for text without "://" and for text that starts with it; parseOne takes both as an own
// node code. The result is lower case, so callers compare it directly.
QString _uriScheme(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1String("://"));
  return at >= 1 ? text.left(at).toLower() : QString();
}

QString _decodeShareBase64(const QString& text) {
  // Maps the URL-safe alphabet to the standard one and fills up the padding before the strict
  // decoder sees the text: "QUI" becomes "QUI=" and decodes to "AB".
  QString t = text.trimmed();
  t.replace('-', '+').replace('_', '/');
  while (t.size() % 4 != 0) t.append('=');
  // Non-Latin-1 characters would turn into '?' and fail with the rest.
  for (QChar c : t)
    if (c.unicode() > 0x7F) throw ParseError("invalid base64");
  auto bytes = base64Strict(t.toLatin1());
  if (!bytes) throw ParseError("invalid base64");
  return utf8OrFail(*bytes);
}

// The fragment comes first, then the query keys in the order listed, where a blank value passes on
// to the next key. An empty result means the link has no name; saveParsedNodes then picks one.
QString _endpointName(const QString& link) {
  auto u = parseUri(link.trimmed());
  if (!u) {
    // A legacy body (base64 with '=') is no valid host; the name after "#" still is one.
    const qsizetype hash = link.indexOf('#');
    return hash >= 0 ? decodePercent(link.mid(hash + 1)).trimmed() : QString();
  }
  // A fragment that is there names the node, also when it decodes to blanks
  // ("#%20": no name); the query's remarks count only without one.
  if (!u->fragment(QUrl::FullyEncoded).isEmpty()) return u->fragment(QUrl::FullyDecoded).trimmed();
  const QUrlQuery q(u->query(QUrl::FullyEncoded));
  for (const char* k : {"remarks", "remark", "name", "ps"}) {
    const QString raw = q.queryItemValue(QLatin1String(k), QUrl::FullyEncoded);
    QString v = raw;
    // "+" becomes a blank before the percent decoding, so that an escaped plus survives: "a%2Bb+c"
    // turns into "a%2Bb c" and then "a+b c". The other order would lose it.
    v.replace('+', ' ');
    v = decodePercent(v).trimmed();
    if (!v.isEmpty()) return v;
  }
  return QString();
}

// Takes links without credentials; saveParsedNodes is where a SOCKS5 node without user or password
// is refused.
ParsedNode _parseSocks5Uri(const QString& link) {
  const QString t = link.trimmed();
  auto u = parseUri(t);
  if (!u || !isSocks5Scheme(u->scheme().toLower())) throw ParseError("unsupported socks5 uri");
  // 1080 stands in only for a missing port. A written ":0" comes through as 0 and is refused
  // below.
  const int port = u->port(1080);
  if (u->host().isEmpty() || port <= 0) throw ParseError("socks5 uri host or port is empty");
  // Split while still encoded, decoded afterwards: "a%3Ab:c" gives user "a:b" and password "c".
  // Decoded first, it would split inside the user name.
  const QString info = u->userInfo(QUrl::FullyEncoded);
  QString user, pass;
  const qsizetype colon = info.indexOf(':');
  if (colon >= 0) {
    user = decodePercent(info.left(colon));
    pass = decodePercent(info.mid(colon + 1));
  } else {
    user = decodePercent(info);
  }
  return node(u->host(), QString::number(port), user, pass, u->scheme().toLower(), storedLink(t),
              _endpointName(t));
}

ParsedNode _parseThirdPartyUri(const QString& link) {
  const QString t = link.trimmed();
  // The scheme is taken from the text because VMess and legacy Shadowsocks links carry base64 that
  // QUrl may reject. They leave before parseUri() is tried.
  const QString scheme = _uriScheme(t);
  if (scheme == QLatin1String("vmess")) return _parseVMessUri(t);
  if (scheme == QLatin1String("ss") || scheme == QLatin1String("shadowsocks"))
    return _parseShadowsocksUri(t, scheme);
  auto u = parseUri(t);
  const RawAuthority raw = rawAuthority(t);
  if (!u || !raw.ok) throw ParseError(fmtFail(scheme, " uri is malformed"));
  if (u->host().isEmpty()) throw ParseError(fmtFail(scheme, " uri host is empty"));
  // The core needs a port and an id (the Trojan password) to connect.
  if (u->port() == -1) throw ParseError(fmtFail(scheme, " uri port is empty"));
  // Both views of the port are tested: QUrl's number for the range, the raw text for its form.
  // "000443" is refused for its six digits although its value is in range.
  if (u->port() < 1 || !validPortText(raw.port)) throw ParseError(fmtFail(scheme, " uri port is invalid"));
  const QString info = u->userInfo(QUrl::FullyEncoded);
  // Takes what stands before the first ":" and decodes it afterwards, so a colon within the id has
  // to be written as %3A.
  const QString user = decodePercent(info.section(':', 0, 0));
  if (user.trimmed().isEmpty())
    throw ParseError(scheme == QLatin1String("trojan") ? QStringLiteral("trojan uri password is empty")
                                                       : fmtFail(scheme, " uri id is empty"));
  return node(u->host(), QString::number(u->port()), user, QString(), scheme, storedLink(t),
              _endpointName(t));
}

// Tries the text as plain "method:password" first and as base64 second. The order is unambiguous,
// since base64 has no ":" and a plain pair always has one.
std::pair<QString, QString> _parseMethodPassword(const QString& text) {
  auto split = [](const QString& s) -> std::optional<std::pair<QString, QString>> {
    // The first colon splits, so the password may hold more of them: "aes-256-gcm:a:b" gives the
    // password "a:b". The method is trimmed and the password is not, as blanks may belong to it.
    const qsizetype colon = s.indexOf(':');
    if (colon <= 0) return std::nullopt;
    const QString method = s.left(colon).trimmed();
    const QString password = s.mid(colon + 1);
    // The core needs both to connect.
    if (method.isEmpty() || password.isEmpty()) return std::nullopt;
    return std::pair{method, password};
  };
  if (auto p = split(text)) return *p;
  QString decoded;
  try {
    // Base64 and UTF-8 errors are replaced by the method/password text, so the caller gets one
    // message whichever reading failed.
    decoded = _decodeShareBase64(text);
  } catch (const ParseError&) {
    throw ParseError("invalid shadowsocks method/password");
  }
  if (auto p = split(decoded)) return *p;
  throw ParseError("invalid shadowsocks method/password");
}

// Reads SIP002 (credentials before "@", address in clear) when the URL shows host and port, and
// otherwise the legacy form with everything in base64. Both "ss" and "shadowsocks" links are
// recorded with protocol "ss"; the endpoint keeps the scheme it came with.
ParsedNode _parseShadowsocksUri(const QString& link, const QString& scheme) {
  Q_UNUSED(scheme);
  const QString t = link.trimmed();
  // A link the core cannot read as a URL is read as the legacy form, as there.
  const RawAuthority raw = rawAuthority(t);
  auto u = raw.ok ? parseUri(t) : std::nullopt;
  QString host = u ? u->host() : QString();
  QString port = u && u->port() != -1 ? QString::number(u->port()) : QString();
  if (!host.isEmpty() && !port.isEmpty() && !validPortText(raw.port))
    throw ParseError("shadowsocks uri port is invalid");
  QString method, password;
  const QString info = u ? u->userInfo(QUrl::FullyEncoded) : QString();
  if (u) {
    const QUrlQuery q(u->query(QUrl::FullyEncoded));
    // The core carries no plugin: such a node would never connect.
    if (!q.queryItemValue(QStringLiteral("plugin")).trimmed().isEmpty())
      throw ParseError("shadowsocks plugin is not supported");
  }
  if (!host.isEmpty() && !info.isEmpty()) {
    const QString plain = decodePercent(info);
    // The core reads every "+" of SIP002 user info as a blank, which no base64 holds.
    if (!plain.contains(':') && plain.contains('+'))
      throw ParseError("shadowsocks uri user info is not URL-safe base64");
    std::tie(method, password) = _parseMethodPassword(plain);
  }
  if (host.isEmpty() || port.isEmpty()) {
    QString text = _decodeShareBase64(opaqueBody(t));
    const qsizetype cut = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0) text.truncate(cut);
    // The last "@" splits, so a password may contain one. A query or fragment inside the decoded
    // text was cut just before, as an "@" in it would win here.
    const qsizetype at = text.lastIndexOf('@');
    if (at < 1) throw ParseError("invalid shadowsocks uri");
    std::tie(method, password) = _parseMethodPassword(text.left(at));
    const QString hostPort = text.mid(at + 1);
    const qsizetype colon = hostPort.lastIndexOf(':');
    if (colon < 1) throw ParseError("shadowsocks uri port is empty");
    host = hostPort.left(colon).trimmed();
    // The core cuts this text at its first ":": an IPv6 host never reaches it whole.
    if (host.contains(':')) throw ParseError("shadowsocks uri port is invalid");
    port = hostPort.mid(colon + 1).trimmed();
  }
  if (port.isEmpty()) throw ParseError("shadowsocks uri port is empty");
  if (!validPortText(port)) throw ParseError("shadowsocks uri port is invalid");
  if (method.isEmpty()) throw ParseError("invalid shadowsocks method/password");
  return node(host, port, method, password, QStringLiteral("ss"), storedLink(t), _endpointName(t));
}

ParsedNode _parseVMessUri(const QString& link) {
  const QString t = link.trimmed();
  const Json j = parseJson(_decodeShareBase64(opaqueBody(t)));
  if (!j.is_object()) throw ParseError("vmess uri is not a JSON object");
  const QString add = memberText(j, "add").trimmed();
  if (add.isEmpty()) throw ParseError("vmess uri host is empty");
  // This test has to come before j["port"]: j is const, and reading a missing key of a const JSON
  // object is undefined behaviour.
  if (!j.contains("port") || j["port"].is_null()) throw ParseError("vmess uri port is empty");
  QString port;
  // The port may be an integer, a float or a string. A float is cut to its whole part, 443.0 to
  // "443", and its bounds are tested before the cast so that the cast cannot overflow. Other types
  // leave port empty and fail as invalid.
  const Json& p = j["port"];
  if (p.is_number_integer() || p.is_number_unsigned())
    port = jsonText(p);
  else if (p.is_number_float() && p.get<double>() >= 1 && p.get<double>() < 65536)
    port = QString::number(qint64(p.get<double>()));
  else if (p.is_string())
    port = jsonText(p).trimmed();
  if (!validPortText(port)) throw ParseError("vmess uri port is invalid");
  // Trimmed only for the emptiness test; the record keeps the id as the link has it.
  const QString id = memberText(j, "id");
  if (id.trimmed().isEmpty()) throw ParseError("vmess uri id is empty");
  // A "ps" member decides the name even when it is empty; the text after "#" counts only when the
  // member is missing.
  const QString name = j.contains("ps") ? memberText(j, "ps") : _endpointName(t);
  return node(add, port, id, QString(), QStringLiteral("vmess"), storedLink(t), name);
}

// Two digits make one byte, high half first: "4a" gives 0x4A. The even length checked here is what
// keeps text[i + 1] in range. Empty text gives no bytes.
QByteArray _hexToBytes(const QString& text) {
  if (text.size() % 2 != 0) throw ParseError("invalid hexadecimal");
  QByteArray out;
  out.reserve(text.size() / 2);
  auto digit = [](QChar c) -> int {
    if (c >= '0' && c <= '9') return c.unicode() - '0';
    if (c >= 'a' && c <= 'f') return c.unicode() - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c.unicode() - 'A' + 10;
    return -1;
  };
  for (qsizetype i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) throw ParseError("invalid hexadecimal");
    out.append(char((hi << 4) | lo));
  }
  return out;
}

// Undoes encodePlainNodeCode layer by layer: base64, then hex text, then the scrambled bytes, then
// UTF-8 JSON. Unlike getSerAES it does not ask for an "ip".
Json decodePlainNodeCode(const QString& text) {
  const QString t = text.trimmed();
  for (QChar c : t)
    if (c.unicode() > 0x7F) throw ParseError("invalid base64");
  auto bytes = base64Strict(t.toLatin1());
  if (!bytes) throw ParseError("invalid base64");
  QByteArray raw = _hexToBytes(utf8OrFail(*bytes));
  const CodeScramble s = codeScramble();
  // The exact reverse of the encoder, so XOR has to come before the rotation. With 0x5C and 3, "{"
  // (0x7B) is encoded as 0xDB ^ 0x5C = 0x87; here 0x87 ^ 0x5C = 0xDB, rotated right by 3, is 0x7B
  // again.
  for (char& b : raw) b = char(rotr(quint8(b) ^ s.xorByte, s.rotateRight));
  Json j = parseJson(utf8OrFail(raw));
  if (!j.is_object()) throw ParseError("node code is not a JSON object");
  return j;
}

Json getSerAES(const QString& code, const QString& key) {
  const QByteArray keyBytes = encrtpt::AES::md5Bytes32(key);
  const QByteArray data = encrtpt::AES::getRandByte(code.trimmed());
  // A code that is not base64 decodes to no bytes and ends here as well.
  if (data.size() < 32) throw ParseError("ciphertext too short");
  QByteArray plain;
  try {
    plain = encrtpt::AES::decryptAES(keyBytes, data);
  } catch (const std::exception&) {
    throw ParseError("keyed node code does not decrypt");
  }
  // A wrong key gives bytes that are no JSON, or JSON without "ip".
  const auto text = utf8Strict(plain);
  if (!text) throw ParseError("keyed node code does not decrypt");
  Json j;
  try {
    j = parseJson(*text);
  } catch (const ParseError&) {
    throw ParseError("keyed node code does not decrypt");
  }
  // The order of the tests matters: get_ref() throws a JSON exception, not a ParseError, when the
  // member is not a string.
  if (!j.is_object() || !j.contains("ip") || !j["ip"].is_string() ||
      j["ip"].get_ref<const std::string&>().empty())
    throw ParseError("keyed node code has no ip");
  return j;
}

QString encodePlainNodeCode(const Json& n, CodeScramble s) {
  // The replace handler puts U+FFFD in place of bad UTF-8; the default handler would throw from
  // dump().
  QByteArray raw = QByteArray::fromStdString(n.dump(-1, ' ', false, Json::error_handler_t::replace));
  for (char& b : raw) b = char(rotl(quint8(b), s.rotateRight) ^ s.xorByte);
  return QStringLiteral("bbb://") + QString::fromLatin1(raw.toHex().toBase64());
}

// The IV goes in front of the ciphertext unencrypted, because the reader needs it to decrypt. The
// caller chooses it.
QString encodeKeyedNodeCode(const Json& n, const QString& key, const QByteArray& iv16) {
  const QByteArray ct = encrtpt::aesCfb128Encrypt(
      encrtpt::AES::md5Bytes32(key), iv16,
      QByteArray::fromStdString(n.dump(-1, ' ', false, Json::error_handler_t::replace)));
  return QStringLiteral("bbb://") + QString::fromLatin1((iv16 + ct).toBase64());
}

std::vector<ParsedNode> parseNodeText(const QString& raw, const QString& key) {
  const QString t = raw.trimmed();
  const bool multiLine = t.contains('\n') || t.contains('\r');
  // A single item skips the splitting, so its error carries no "item 1 of 1" prefix.
  if (!multiLine && t.count(linkStart()) < 2) return {parseOne(t, key)};

  QStringList items;
  // Asked before the split into lines, which would tear a YAML list into meaningless items.
  if (!_extractClashProxyMaps(t).empty()) {
    // A pasted Clash list: its proxies, as a subscription body would give them.
    items = _extractClashEndpoints(t);
    if (items.isEmpty()) throw ParseError("the pasted list has no supported nodes");
  } else {
    static const QRegularExpression lines(QStringLiteral("[\r\n]+"));
    for (const QString& line : t.split(lines, Qt::SkipEmptyParts)) {
      const QString l = line.trimmed();
      if (l.isEmpty()) continue;
      std::vector<qsizetype> starts;
      for (auto it = linkStart().globalMatch(l); it.hasNext();) starts.push_back(it.next().capturedStart());
      if (starts.size() < 2) {
        items << _cleanEndpoint(l);
        continue;
      }
      // Text in front of the first link becomes an item of its own, so it is parsed or refused and
      // not silently dropped.
      if (starts.front() > 0 && !l.left(starts.front()).trimmed().isEmpty())
        items << _cleanEndpoint(l.left(starts.front()));
      for (size_t i = 0; i < starts.size(); ++i) {
        // Each link runs to the start of the next, the last one to the end of the line: starts 0
        // and 40 in a line of 90 give lengths 40 and 50.
        const qsizetype end = i + 1 < starts.size() ? starts[i + 1] : l.size();
        items << _cleanEndpoint(l.mid(starts[i], end - starts[i]));
      }
    }
  }
  if (items.size() > kMaxNodes)
    throw ParseError(QStringLiteral("too many nodes at once (at most %1)").arg(kMaxNodes));
  if (items.size() == 1) return {parseOne(items.front(), key)};
  std::vector<ParsedNode> out;
  for (qsizetype i = 0; i < items.size(); ++i) {
    const QString prefix = QStringLiteral("item %1 of %2: ").arg(i + 1).arg(items.size());
    if (_subscriptionURL(items[i])) throw ParseError(prefix + "a subscription URL must be added on its own");
    try {
      // The first failure leaves the function and drops the nodes parsed so far, so a caller never
      // sees part of a paste.
      out.push_back(parseOne(items[i], key));
    } catch (const ParseError& e) {
      throw ParseError(prefix + e.text());
    }
  }
  return out;
}

}  // namespace addnode

namespace addnode {

namespace {

// A host a link can carry whole: a name, an IPv4 or an IPv6 address (the
// read-back below checks the rest).
bool linkHost(const QString& host) {
  // An IPv6 address is expected without brackets. The two-colon minimum keeps "a:80", whose
  // characters are all legal in IPv6, from passing as an address.
  static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9._-]+$"));
  static const QRegularExpression v6(QStringLiteral("^[0-9A-Fa-f:.]+$"));
  return name.match(host).hasMatch() || (host.count(':') >= 2 && v6.match(host).hasMatch());
}

// Where host and port stand in a URI link: after the user info, before the
// path, query or fragment.
std::pair<qsizetype, qsizetype> hostPortSpan(const QString& t) {
  qsizetype start = t.indexOf(QLatin1String("://")) + 3;
  static const QRegularExpression stop(QStringLiteral("[/?#]"));
  qsizetype end = t.indexOf(stop, start);
  if (end < 0) end = t.size();
  const qsizetype at = t.lastIndexOf('@', end - 1);
  if (at >= start) start = at + 1;
  return {start, end};
}

// The link after its opaque body (query and fragment), kept as written.
QString afterBody(const QString& t) {
  const qsizetype at = t.indexOf(QLatin1String("://"));
  return t.mid(at + 3 + opaqueBody(t).size());
}

QString b64Text(const QString& text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

}  // namespace

QString withAddress(const QString& link, const QString& host, const QString& port) {
  const QString t = link.trimmed();
  const QString scheme = _uriScheme(t);
  if (!isSocks5Scheme(scheme) && !isShareLinkScheme(scheme)) throw ParseError("not a node link");
  if (!linkHost(host)) throw ParseError("the address cannot stand in a link");
  if (!validPortText(port)) throw ParseError("the port is invalid");
  // Parsed before anything is edited: a link that is already broken fails here with its own
  // message, and the record is what the result is compared with.
  const ParsedNode before = parseOne(t, {});
  QString out;
  if (scheme == QLatin1String("vmess")) {
    Json j = parseJson(_decodeShareBase64(opaqueBody(t)));
    j["add"] = host.toStdString();
    // The port keeps the type the link gave it.
    if (j["port"].is_string())
      j["port"] = port.toStdString();
    else
      j["port"] = port.toInt();
    out = scheme + QLatin1String("://") + b64Text(QString::fromStdString(j.dump())) + afterBody(t);
  } else {
    // A Shadowsocks link without host and port in its authority is the legacy
    // form, as its parser reads it.
    bool legacy = false;
    if (scheme == QLatin1String("ss") || scheme == QLatin1String("shadowsocks")) {
      // Has to stay the same test as in _parseShadowsocksUri; if the two disagreed, the edit would
      // go into the wrong form.
      const auto u = rawAuthority(t).ok ? parseUri(t) : std::nullopt;
      legacy = !u || u->host().isEmpty() || u->port() == -1;
    }
    if (legacy) {
      // method:password@host:port in base64; whatever follows the address stays.
      QString text = _decodeShareBase64(opaqueBody(t));
      static const QRegularExpression cut(QStringLiteral("[?#]"));
      qsizetype stopAt = text.indexOf(cut);
      if (stopAt < 0) stopAt = text.size();
      // The search starts before any "?" or "#" in the decoded text, so the "@" found is the one
      // in front of the address and not one in the tail.
      const qsizetype at = text.lastIndexOf('@', stopAt - 1);
      if (at < 1) throw ParseError("invalid shadowsocks uri");
      text = text.left(at + 1) + host + ':' + port + text.mid(stopAt);
      out = scheme + QLatin1String("://") + b64Text(text) + afterBody(t);
    } else {
      const auto [start, end] = hostPortSpan(t);
      // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and "443"
      // become "[::1]:443".
      const QString h = host.contains(':') ? '[' + host + ']' : host;
      out = t.left(start) + h + ':' + port + t.mid(end);
    }
  }
  // The new link must read back as the same node at the new address.
  const ParsedNode after = parseOne(out, {});
  const bool same = memberText(after, "user") == memberText(before, "user") &&
                    memberText(after, "pass") == memberText(before, "pass") &&
                    memberText(after, "name") == memberText(before, "name");
  // Host case is ignored because QUrl lowers it when reading back. The port is compared as text:
  // "0443" passes validPortText(), but a vless link reads back as "443", so it is refused.
  if (!same || memberText(after, "ip").compare(host, Qt::CaseInsensitive) != 0 ||
      memberText(after, "port") != port)
    throw ParseError("the address cannot stand in this link");
  return out;
}

}  // namespace addnode
