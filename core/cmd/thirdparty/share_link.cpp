/*
 * Turns a share link into the JSON outbound and the whole configuration of the external proxy
 * program. The link's lower-cased scheme picks a reader. URL-shaped links go through ParseUrl,
 * whose parts the query helpers turn into TLS and transport objects; VMess links, and Shadowsocks
 * links without user information, are Base64 bodies decoded as a whole. A reader returns either a
 * finished value or the first error, so nothing half-filled gets out. buildSingBoxConfigWithServer
 * then wraps the outbound, relying on the tag "proxy" the readers set. No state is kept between
 * calls apart from constants.
 */
#include "cmd/thirdparty/share_link.h"

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/strs.h"
#include "base/urls.h"

namespace thirdparty {

using nlohmann::json;

namespace {

// Entries must be lower-case, because IsEndpoint looks up the text endpointScheme has lowered. A
// scheme added here also needs a branch in buildOutbound and in TargetFromEndpoint, or it is
// accepted and then reported as unsupported.
const std::set<std::string, std::less<>>& Schemes() {
  static const std::set<std::string, std::less<>> s = {"vless", "trojan", "ss", "shadowsocks", "vmess"};
  return s;
}

using strs::Trim;

using strs::Lower;

bool IsBlank(const std::string& s) { return Trim(s).empty(); }

// inet_pton returns 1 only for a complete address literal, so host names and bracketed IPv6 texts
// count as not an IP. The buffer's 16 bytes hold the larger of the two address kinds.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// ---- links as URLs -------------------------------------------------------

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that Unescape can tell a bad digit from the value 0.
  return -1;
}

// Percent-decoding; plus turns into a blank only in query texts. The error
// names the bad escape, never the text around it.
errs::Result<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A text that ends inside an escape gives -1 as a bad digit does, so "%", "%4" and "%zz" all
      // fail. "%2B" gives 2 * 16 + 11 = 43, a plus.
      int h = i + 1 < s.size() ? Hex(s[i + 1]) : -1, l = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
      if (h < 0 || l < 0) return errs::Error("invalid URL escape");
      out += static_cast<char>(h * 16 + l);
      // Steps over the two digits; the loop itself steps over the "%". Decoded characters are not
      // read again, so "%252B" becomes "%2B" and not a plus.
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The pieces of one link after ParseUrl. hasUser tells an empty user before "@" from no user
// information at all. The port is still text: its range and a missing port are left to
// portFromString, since the default differs between callers.
struct Url {
  bool hasUser = false;
  std::string user;  // percent-decoded
  bool hasPassword = false;
  std::string password;  // percent-decoded
  std::string rawInfo;   // user information as written, for readers with their own decoding
  std::string host;      // without brackets and port
  std::string port;      // text after the host's ":" (may be empty)
  std::map<std::string, std::string> query;  // first value of each key
};

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Errors are
// "parse share link: " and the reason, without the link (it holds secrets).
errs::Result<Url> ParseUrl(std::string_view link) {
  auto fail = [](const std::string& why) { return errs::Error("parse share link: " + why); };
  // Runs before the fragment is cut off, so a control character in the fragment fails the link
  // too. Callers trim first, so a line break at the end of a pasted link does no harm.
  for (char c : link)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  Url u;
  // The fragment goes first, so that a "?", "/" or "@" in it cannot be taken for a part of the
  // link.
  auto hash = link.find('#');
  if (hash != std::string_view::npos) link = link.substr(0, hash);
  auto parts = urls::Split(link, "/?");
  if (parts.fault != urls::Fault::kNone || parts.scheme.empty()) return fail("missing protocol scheme");
  if (!urls::IsScheme(parts.scheme, true)) return fail("first path segment in URL cannot contain colon");
  std::string_view rawQuery;
  if (auto q = parts.rest.find('?'); q != std::string_view::npos) rawQuery = parts.rest.substr(q + 1);
  auto a = urls::SplitAuthority(parts.authority);
  if (a.hasUserinfo) {
    std::string_view info = a.userinfo;
    // Checks the text as written, before decoding, so other characters may still come in as
    // percent escapes. The cast matters: std::isalnum is undefined for negative char values.
    for (char c : info) {
      bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
      if (!ok) return fail("net/url: invalid userinfo");
    }
    u.hasUser = true;
    u.rawInfo = std::string(info);
    auto colon = info.find(':');
    // The split at the first colon comes before decoding, so an escaped "%3A" stays inside the
    // user or password. Without a colon, substr takes the whole text as the user.
    auto name = Unescape(info.substr(0, colon), false);
    if (!name.ok()) return fail(name.error().Text());
    u.user = name.value();
    if (colon != std::string_view::npos) {
      auto pw = Unescape(info.substr(colon + 1), false);
      if (!pw.ok()) return fail(pw.error().Text());
      u.hasPassword = true;
      u.password = pw.value();
    }
  }
  if (a.fault == urls::Fault::kNoCloseBracket) return fail("missing ']' in host");
  if (a.fault == urls::Fault::kJunkAfterHost || !urls::IsDigits(a.port))
    return fail("invalid port after host");
  std::string_view host = a.host, portText = a.port;
  auto h = Unescape(host, false);
  if (!h.ok()) return fail(h.error().Text());
  u.host = h.value();
  u.port = std::string(portText);
  // Pairs that do not decode are skipped, as browsers and proxy tools do.
  size_t start = 0;
  // After the last pair, start is set to size + 1, which ends the loop. For "a=1&b=2" start goes
  // 0, 4, 8 against a size of 7. An empty query makes one pass with an empty pair and adds
  // nothing.
  while (start <= rawQuery.size()) {
    auto amp = rawQuery.find('&', start);
    std::string_view pair =
        rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? rawQuery.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" gives the value "b=c". A key without "=" is stored
    // with an empty value.
    auto eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k.ok() || !v.ok()) continue;
    u.query.emplace(k.value(), v.value());  // the first value wins
  }
  return u;
}

// An absent key and an empty value look the same to callers, so "sni=" counts as no sni.
std::string Q(const Url& u, const std::string& key) {
  auto it = u.query.find(key);
  return it == u.query.end() ? std::string() : it->second;
}

// A def of 0 makes the port mandatory; a positive def stands in for a blank one. It never replaces
// a port that is written but invalid.
errs::Result<int> portFromString(const std::string& text, int def) {
  std::string t = Trim(text);
  if (t.empty()) {
    if (def > 0) return def;
    return errs::Error("proxy port is empty");
  }
  // At most five characters keep n at 99999 or below, so the sum cannot overflow. "00443" still
  // reads as 443, while "000443" is refused.
  if (t.size() > 5) return errs::Error("invalid proxy port: " + t);
  int n = 0;
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return errs::Error("invalid proxy port: " + t);
    n = n * 10 + (c - '0');
  }
  // Five digits can still be out of range: "65536" and "0" end here.
  if (n < 1 || n > 65535) return errs::Error("invalid proxy port: " + t);
  return n;
}

errs::Result<std::pair<std::string, int>> hostPortFromURL(const Url& u, int def) {
  std::string host = Trim(u.host);
  if (host.empty()) return errs::Error("proxy host is empty");
  auto port = portFromString(u.port, def);
  if (!port.ok()) return port.error();
  return std::pair{host, port.value()};
}

// Gives no value when nothing in the query asks for TLS, and the caller decides what that means:
// VLESS then goes without TLS, Trojan turns it on anyway. An sni or pbk alone is enough to ask for
// it.
std::optional<json> tlsFromQuery(const Url& u, bool reality) {
  std::string security = Lower(Q(u, "security"));
  if (!(reality || security == "tls" || security == "reality" || !Q(u, "sni").empty() ||
        !Q(u, "pbk").empty()))
    return std::nullopt;
  json t = json::object();
  t["enabled"] = true;
  // The first key that is not blank wins, so "host" names the TLS server only when both sni and
  // peer are missing or blank.
  for (const char* k : {"sni", "peer", "host"}) {
    std::string v = Q(u, k);
    if (!IsBlank(v)) {
      t["server_name"] = v;
      break;
    }
  }
  std::string allow = Q(u, "allowInsecure");
  if (allow == "1" || Lower(allow) == "true" || Q(u, "insecure") == "1") t["insecure"] = true;
  if (std::string fp = Q(u, "fp"); !fp.empty()) t["utls"] = {{"enabled", true}, {"fingerprint", fp}};
  if (std::string alpn = Q(u, "alpn"); !alpn.empty()) {
    json list = json::array();
    size_t s = 0;
    // Splits at commas: "h2,http/1.1" adds "h2" with s = 0 and c = 2, then the rest from s = 3.
    // Empty pieces are kept, so "h2," yields "h2" and "".
    while (true) {
      auto c = alpn.find(',', s);
      list.push_back(alpn.substr(s, c == std::string::npos ? std::string::npos : c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    t["alpn"] = list;
  }
  // A public key brings in the REALITY block even if the caller did not ask for it. A missing key
  // or short id is left out, not written as an empty text.
  if (reality || !Q(u, "pbk").empty()) {
    json r = {{"enabled", true}};
    if (std::string pbk = Q(u, "pbk"); !pbk.empty()) r["public_key"] = pbk;
    if (std::string sid = Q(u, "sid"); !sid.empty()) r["short_id"] = sid;
    t["reality"] = r;
  }
  return t;
}

// Has a value in every case; the optional only matches transportFromQuery's return type, and vmess
// dereferences it unchecked for that reason. Empty parts are left out of the object.
std::optional<json> wsTransport(const std::string& path, const std::string& host) {
  json t = {{"type", "ws"}};
  if (!path.empty()) t["path"] = path;
  if (!host.empty()) t["headers"] = {{"Host", host}};
  return t;
}

// "type" outranks "network". A kind not handled below, such as "tcp", gives no value, and the
// outbound is then written without a "transport" entry.
std::optional<json> transportFromQuery(const Url& u) {
  std::string kind;
  for (const char* k : {"type", "network"})
    if (std::string v = Q(u, k); !IsBlank(v)) {
      kind = Lower(Trim(v));
      break;
    }
  if (kind == "ws" || kind == "websocket") return wsTransport(Q(u, "path"), Q(u, "host"));
  if (kind == "grpc") {
    json t = {{"type", "grpc"}};
    for (const char* k : {"serviceName", "service_name"})
      if (std::string v = Q(u, k); !IsBlank(v)) {
        t["service_name"] = v;
        break;
      }
    return t;
  }
  // Here the host is a field of its own, whereas wsTransport puts it among the headers.
  if (kind == "httpupgrade") {
    json t = {{"type", "httpupgrade"}};
    if (std::string p = Q(u, "path"); !p.empty()) t["path"] = p;
    if (std::string h = Q(u, "host"); !h.empty()) t["host"] = h;
    return t;
  }
  return std::nullopt;
}

// ---- JSON values ---------------------------------------------------------

std::string asString(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limits keep the cast within int64_t, where an out-of-range one would be undefined; NaN
    // fails both comparisons. The fraction is dropped, so 443.0 gives "443".
    if (d > -9.2e18 && d < 9.2e18) return std::to_string(static_cast<int64_t>(d));
    return "";
  }
  // Null, booleans, arrays and objects become an empty text, which the VMess reader treats like a
  // missing member.
  return "";
}

errs::Result<int64_t> anyToInt(const json& v) {
  if (v.is_number()) {
    // Going through asString drops fractions, so 2.7 gives 2. An empty text here means a float
    // beyond the limits.
    auto s = asString(v);
    if (s.empty()) return errs::Error("invalid int: out of range");
    return std::stoll(s);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Eighteen characters always fit into int64_t, so std::stoll below cannot throw for range, and
    // the digit check rules out its other exception. An empty text or a lone sign fails here.
    if (i == s.size() || s.size() > 18)
      return errs::Error("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
    for (size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k])))
        return errs::Error("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
    return std::stoll(s);
  }
  return errs::Error("invalid int: " + (v.is_null() ? std::string("<nil>") : v.dump()));
}

// Takes 443 and "443" alike. A missing member arrives as null, turns into an empty text and so
// gets def, or an error when def is 0.
errs::Result<int> anyToPort(const json& v, int def) { return portFromString(asString(v), def); }

// Returns a reference, either into obj or to the shared null, so obj must outlive it; do not pass
// a temporary whose result is kept. Callers need no separate test for a missing key.
const json& Member(const json& obj, const char* key) {
  static const json null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// ---- readers -------------------------------------------------------------

errs::Result<json> vlessOrTrojan(std::string_view link, bool vless) {
  auto u = ParseUrl(Trim(link));
  if (!u.ok()) return u.error();
  // The 0 makes a written port mandatory, unlike in TargetFromEndpoint, which falls back to 443.
  auto hp = hostPortFromURL(u.value(), 0);
  if (!hp.ok()) return hp.error();
  // Both kinds carry their secret in the user part: the uuid for VLESS, the password for Trojan.
  std::string secret = Trim(u->user);
  if (secret.empty()) return errs::Error(vless ? "vless uuid is empty" : "trojan password is empty");
  json o = {{"type", vless ? "vless" : "trojan"},
            {"tag", "proxy"},
            {"server", hp->first},
            {"server_port", hp->second}};
  if (vless) {
    o["uuid"] = secret;
    if (std::string flow = Trim(Q(u.value(), "flow")); !flow.empty()) o["flow"] = flow;
    if (auto t = tlsFromQuery(u.value(), Lower(Q(u.value(), "security")) == "reality")) o["tls"] = *t;
  } else {
    o["password"] = secret;
    // Trojan has TLS unless the link says security=none. With no TLS parameter at all, the block
    // is just "enabled".
    if (Lower(Q(u.value(), "security")) != "none") {
      auto t = tlsFromQuery(u.value(), false);
      o["tls"] = t ? *t : json{{"enabled", true}};
    }
  }
  if (auto t = transportFromQuery(u.value())) o["transport"] = *t;
  return o;
}

// Splits at the first colon, so a password may hold more of them: "m:a:b" gives "m" and "a:b". The
// method is trimmed, the password is kept exactly, as blanks may belong to it.
errs::Result<std::pair<std::string, std::string>> splitMethodPassword(const std::string& text) {
  auto c = text.find(':');
  if (c == std::string::npos) return errs::Error("invalid shadowsocks method/password");
  std::string method = Trim(text.substr(0, c)), password = text.substr(c + 1);
  if (method.empty() || password.empty()) return errs::Error("invalid shadowsocks method/password");
  return std::pair{method, password};
}

// The common result of the written forms of a Shadowsocks link, shared by buildOutbound and
// TargetFromEndpoint.
struct Shadowsocks {
  std::string method, password, host;
  int port = 0;
};

errs::Result<Shadowsocks> parseShadowsocks(std::string_view raw) {
  std::string link = Trim(raw);
  auto u = ParseUrl(link);
  // With user information and a host, only the part before "@" may be encoded. Otherwise the whole
  // body is taken as Base64, also when ParseUrl failed, so its error is not reported here.
  if (u.ok() && !u->host.empty() && u->hasUser) {
    auto hp = hostPortFromURL(u.value(), 0);
    if (!hp.ok()) return hp.error();
    // A written "+" is a blank; an escaped one ("%2B", as in 2022 keys) stays a plus.
    std::string raw = u->rawInfo;
    for (auto& c : raw)
      if (c == '+') c = ' ';
    auto unescaped = Unescape(raw, false);
    if (!unescaped.ok()) return errs::Error("parse share link: " + unescaped.error().Text());
    std::string info = unescaped.value();
    // Plain "method:password" is tried before Base64. The order is unambiguous, as neither Base64
    // alphabet has a colon: "a:b" splits at once, while "YTpi" has none and is decoded to "a:b"
    // first.
    auto mp = splitMethodPassword(info);
    if (!mp.ok()) {
      auto dec = decodeShareBase64(info);
      if (!dec.ok()) return errs::Error("decode shadowsocks user info: " + dec.error().Text());
      mp = splitMethodPassword(dec.value());
      if (!mp.ok()) return mp.error();
    }
    return Shadowsocks{mp->first, mp->second, hp->first, hp->second};
  }
  std::string_view body = link;
  if (auto s = body.find("://"); s != std::string_view::npos) body = body.substr(s + 3);
  body = body.substr(0, body.find_first_of("?#"));
  // The whole of "method:password@host:port" is encoded in this form: "YTpiQGg6MQ==" decodes to
  // "a:b@h:1", which gives method "a", password "b", host "h" and port 1.
  auto dec = decodeShareBase64(body);
  if (!dec.ok()) return errs::Error("decode shadowsocks: " + dec.error().Text());
  std::string text = dec.value().substr(0, dec.value().find_first_of("?#"));
  // The last "@" separates, so the password may contain one: "m:p@q@h:1" splits into "m:p@q" and
  // "h:1".
  auto at = text.rfind('@');
  if (at == std::string::npos || at == 0) return errs::Error("invalid shadowsocks url");
  auto mp = splitMethodPassword(text.substr(0, at));
  if (!mp.ok()) return mp.error();
  std::string hostport = text.substr(at + 1);
  auto c = hostport.find(':');
  if (c == std::string::npos) return errs::Error("shadowsocks port is empty");
  auto port = portFromString(hostport.substr(c + 1), 0);
  if (!port.ok()) return port.error();
  return Shadowsocks{mp->first, mp->second, hostport.substr(0, c), port.value()};
}

errs::Result<json> vmessJson(std::string_view raw) {
  std::string link = Trim(raw);
  if (link.rfind("vmess://", 0) == 0) link = link.substr(8);
  link = link.substr(0, link.find_first_of("?#"));
  auto dec = decodeShareBase64(link);
  if (!dec.ok()) return errs::Error("decode vmess: " + dec.error().Text());
  // The false turns off exceptions; bad input comes back as a discarded value and is reported as
  // an ordinary error, without quoting the decoded text.
  json j = json::parse(dec.value(), nullptr, false);
  if (j.is_discarded()) return errs::Error("parse vmess json: invalid JSON");
  // Valid JSON such as a list or a plain text has no members to read, so it is refused here with a
  // clear reason instead of as an empty host.
  if (!j.is_object()) return errs::Error("parse vmess json: not a JSON object");
  return j;
}

errs::Result<json> vmess(std::string_view link) {
  auto jr = vmessJson(link);
  if (!jr.ok()) return jr.error();
  const json& j = jr.value();
  std::string host = Trim(asString(Member(j, "add")));
  if (host.empty()) return errs::Error("vmess host is empty");
  auto port = anyToPort(Member(j, "port"), 0);
  if (!port.ok()) return port.error();
  std::string id = Trim(asString(Member(j, "id")));
  if (id.empty()) return errs::Error("vmess uuid is empty");
  std::string scy = asString(Member(j, "scy"));
  json o = {{"type", "vmess"}, {"tag", "proxy"},
            {"server", host},  {"server_port", port.value()},
            {"uuid", id},      {"security", IsBlank(scy) ? std::string("auto") : scy}};
  // The value may be a number or a text, so 64 and "64" both give 64. It is optional: a missing,
  // unreadable, zero or negative one leaves "alter_id" out and does not fail the link.
  if (auto aid = anyToInt(Member(j, "aid")); aid.ok() && aid.value() > 0) o["alter_id"] = aid.value();
  if (Lower(asString(Member(j, "tls"))) == "tls") {
    json t = {{"enabled", true}};
    // "host" serves two purposes: it is the TLS server name when sni is blank, and below the Host
    // header of a WebSocket transport.
    std::string sni = asString(Member(j, "sni")), h = asString(Member(j, "host"));
    if (!IsBlank(sni))
      t["server_name"] = sni;
    else if (!h.empty())
      t["server_name"] = h;
    if (std::string fp = asString(Member(j, "fp")); !fp.empty())
      t["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    o["tls"] = t;
  }
  std::string net = Lower(asString(Member(j, "net")));
  if (net == "ws" || net == "websocket") {
    o["transport"] = *wsTransport(asString(Member(j, "path")), asString(Member(j, "host")));
  } else if (net == "grpc") {
    json t = {{"type", "grpc"}};
    // For gRPC the service name is looked for in "path" first, and "serviceName" counts only when
    // that is blank.
    for (const char* k : {"path", "serviceName"})
      if (std::string v = asString(Member(j, k)); !IsBlank(v)) {
        t["service_name"] = v;
        break;
      }
    o["transport"] = t;
  }
  return o;
}

}  // namespace

std::string endpointScheme(std::string_view link) {
  std::string t = Trim(link);
  auto p = t.find("://");
  if (p == std::string::npos || p == 0) return "";
  return Lower(t.substr(0, p));
}

// Looks at the scheme alone; a link that passes may still fail in buildOutbound.
bool IsEndpoint(std::string_view link) { return Schemes().count(endpointScheme(link)) > 0; }

errs::Result<json> buildOutbound(std::string_view link) {
  std::string scheme = endpointScheme(link);
  if (scheme == "vless") return vlessOrTrojan(link, true);
  if (scheme == "trojan") return vlessOrTrojan(link, false);
  if (scheme == "ss" || scheme == "shadowsocks") {
    auto ss = parseShadowsocks(link);
    if (!ss.ok()) return ss.error();
    return json{{"type", "shadowsocks"},   {"tag", "proxy"},       {"server", ss->host},
                {"server_port", ss->port}, {"method", ss->method}, {"password", ss->password}};
  }
  if (scheme == "vmess") return vmess(link);
  return errs::Error("unsupported proxy protocol: " + scheme);
}

errs::Result<std::string> RemoteHost(std::string_view link) {
  // Builds the full outbound to get one field, so a link without its id or password is an error
  // here even when its host is readable.
  auto o = buildOutbound(link);
  if (!o.ok()) return o.error();
  const json& s = Member(o.value(), "server");
  if (!s.is_string() || IsBlank(s.get<std::string>())) return errs::Error("proxy server is empty");
  return Trim(s.get<std::string>());
}

errs::Result<std::pair<std::string, int>> TargetFromEndpoint(std::string_view link) {
  std::string scheme = endpointScheme(link);
  if (scheme == "ss" || scheme == "shadowsocks") {
    auto ss = parseShadowsocks(link);
    if (!ss.ok()) return ss.error();
    return std::pair{ss->host, ss->port};
  }
  if (scheme == "vless" || scheme == "trojan") {
    auto u = ParseUrl(Trim(link));
    if (!u.ok()) return u.error();
    return hostPortFromURL(u.value(), 443);
  }
  if (scheme == "vmess") {
    auto j = vmessJson(link);
    if (!j.ok()) return j.error();
    std::string host = Trim(asString(Member(j.value(), "add")));
    if (host.empty()) return errs::Error("vmess host is empty");
    auto port = anyToPort(Member(j.value(), "port"), 443);
    if (!port.ok()) return port.error();
    return std::pair{host, port.value()};
  }
  return errs::Error("unsupported proxy protocol: " + scheme);
}

std::string WriteJson(const json& v) {
  // With the replace handler, invalid UTF-8 in a link's values turns into U+FFFD; the default
  // handler would throw.
  std::string text = v.dump(2, ' ', false, json::error_handler_t::replace);
  // HTML-safe texts: "<", ">", "&" and the two line separators as escapes.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, so the last byte picks the
      // escape and the two bytes after the first are skipped.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

errs::Result<std::string> buildSingBoxConfigWithServer(std::string_view link, int localPort,
                                                       const std::string& username,
                                                       const std::string& password,
                                                       const std::string& serverAddr) {
  auto ob = buildOutbound(link);
  if (!ob.ok()) return ob.error();
  json o = ob.value();
  if (!IsBlank(serverAddr)) {
    // Must be read before the next line overwrites it. The old name moves into the TLS settings,
    // so that the certificate is still checked against it when serverAddr is an IP.
    std::string earlier = Trim(asString(Member(o, "server")));
    o["server"] = Trim(serverAddr);
    if (!earlier.empty() && !IsIP(earlier) && o.contains("tls") && o["tls"].is_object()) {
      // A server name the link gave itself is kept. Only a missing or blank one is filled: server
      // "a.example" with no sni ends up as server_name "a.example".
      const json& sn = Member(o["tls"], "server_name");
      if (!sn.is_string() || IsBlank(sn.get<std::string>())) o["tls"]["server_name"] = earlier;
    }
  }
  // Added here and not in buildOutbound, whose result goes without it.
  o["domain_strategy"] = "ipv4_only";
  // json::array keeps the one-element lists lists, where plain braces would leave it to the
  // library to guess between array and object. The route's "final" must equal the tag the readers
  // give the outbound, or traffic has no proxy to go to.
  json doc = {
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"inbounds",
       json::array({{{"type", "socks"},
                     {"tag", "local-socks"},
                     {"listen", "127.0.0.1"},
                     {"listen_port", localPort},
                     {"users", json::array({{{"username", username}, {"password", password}}})}}})},
      {"outbounds", json::array({o, {{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "proxy"}}},
  };
  return WriteJson(doc);
}

}  // namespace thirdparty
