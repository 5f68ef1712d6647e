/*
 * Pins down how share links become outbound JSON, a full configuration document or a host and
 * port, and which error text a bad link gives. Most tests are tables: a link goes through one
 * function and the result, or "error: " plus the message, is compared with a fixed string. A small
 * base64 encoder here builds the encoded links, so that the decoder under test is not checked
 * against itself. Because whole texts are compared, a change in key order, escaping or wording
 * fails a test.
 */
#include "cmd/thirdparty/share_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace thirdparty;

namespace {

// Encodes with the standard or the URL-safe alphabet, with or without padding, because the links
// in the tables come in several of these forms.
std::string B64(const std::string& s, bool url = false, bool pad = true) {
  static const char* std_ = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_ = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url_ : std_;
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for a text shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t keep a byte above 127 from being sign-extended into the bits of its
    // neighbours.
    uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // One byte left gives 8 bits and so two characters: "d" is 0x64, its upper six bits are 25 or
  // "Z", the other two are zero and give "A", so the group is "ZA==".
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (s.size() - i == 2) {
    // Two bytes left give 16 bits and so three characters, the last one filled up with two zero
    // bits.
    uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// dump without arguments writes compact JSON, and nlohmann::json keeps its keys sorted, so the
// expected strings list the keys in alphabetical order whatever order they were set in.
std::string Outbound(const std::string& link) {
  auto o = buildOutbound(link);
  return o.ok() ? o->dump() : "error: " + o.error().Text();
}

TEST(ShareLink, SchemesAreReadWithoutRegardToCase) {
  struct Case {
    const char* link;
    const char* scheme;
    bool endpoint;
  } cases[] = {
      {" VLESS://x@h:1", "vless", true},
      {"ss://abc", "ss", true},
      {"Shadowsocks://a@b:1", "shadowsocks", true},
      {"vmess://e30", "vmess", true},
      {"trojan://p@h:443", "trojan", true},
      {"socks5://h:1", "socks5", false},
      {"wss://h", "wss", false},
      {"://x", "", false},
      {"no scheme", "", false},
  };
  // Reading a scheme and accepting it are separate: "wss" is returned as a scheme but is no
  // endpoint, and a text with nothing before "://" or without it gives an empty scheme. Leading
  // spaces and upper case do not matter.
  for (auto& c : cases) {
    EXPECT_EQ(endpointScheme(c.link), c.scheme) << c.link;
    EXPECT_EQ(IsEndpoint(c.link), c.endpoint) << c.link;
  }
}

TEST(ShareLink, OutboundsOfEachKind) {
  // A bare plus in the password is read as a space, so this link and the two base64 forms below,
  // which encode "pa ss", give the same outbound.
  const std::string ssPlain = "ss://aes-256-gcm:pa+ss@203.0.113.7:8388#name";
  const std::string ssB64 = "ss://" + B64("aes-256-gcm:pa ss") + "@203.0.113.7:8388";
  // The encoded text has 17 bytes, five groups of three and two over, so padding would add one
  // "="; this form leaves it out.
  const std::string ssB64Raw = "ss://" + B64("aes-256-gcm:pa ss", true, false) + "@203.0.113.7:8388";
  // Here the method, password, host and port are all inside the base64 text, and only the name
  // after "#" stays outside.
  const std::string ssLegacy = "ss://" + B64("chacha20-ietf-poly1305:s3cret@198.51.100.2:443") + "#home";
  auto vm = [](json j) { return "vmess://" + B64(j.dump()); };
  // The rows also fix the fallbacks. Without sni, the host option becomes the TLS server name;
  // with neither, server_name is left out. The same host goes into a "Host" header for ws but into
  // a plain "host" field for httpupgrade. Trojan has TLS unless security is none in any case,
  // while vless needs a trigger. For vmess the port may be a number or a string, a blank scy
  // becomes "auto", and an aid of "0" or "x" leaves alter_id out while 2 is kept.
  struct Case {
    std::string link;
    std::string want;  // compact JSON, or "error: ..."
  } cases[] = {
      {"vless://uuid-1@example.org:443?security=tls&type=ws&path=%2Fws&host=cdn.example.org&flow=xtls-rprx-vision#n",
       R"({"flow":"xtls-rprx-vision","server":"example.org","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"cdn.example.org"},"transport":{"headers":{"Host":"cdn.example.org"},"path":"/ws","type":"ws"},"type":"vless","uuid":"uuid-1"})"},
      {"vless://u@[2001:db8::1]:8443?security=reality&pbk=PUB&sid=ab&fp=chrome&sni=www.example.com&type=grpc&serviceName=gun",
       R"({"server":"2001:db8::1","server_port":8443,"tag":"proxy","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"PUB","short_id":"ab"},"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"service_name":"gun","type":"grpc"},"type":"vless","uuid":"u"})"},
      // "sni" alone makes TLS even with security none; "tcp" gives no transport
      {"vless://u@h:1?security=none&sni=s&type=tcp",
       R"({"server":"h","server_port":1,"tag":"proxy","tls":{"enabled":true,"server_name":"s"},"type":"vless","uuid":"u"})"},
      {"vless://u@h:1?security=tls",
       R"({"server":"h","server_port":1,"tag":"proxy","tls":{"enabled":true},"type":"vless","uuid":"u"})"},
      {"trojan://pw@h:443",
       R"({"password":"pw","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true},"type":"trojan"})"},
      {"trojan://pw@h:443?security=NONE&type=WS",
       R"({"password":"pw","server":"h","server_port":443,"tag":"proxy","transport":{"type":"ws"},"type":"trojan"})"},
      {"trojan://pw@h:443?security=tls&allowInsecure=TRUE&alpn=h2,http/1.1&type=httpupgrade&path=/u&host=hh",
       R"({"password":"pw","server":"h","server_port":443,"tag":"proxy","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"hh"},"transport":{"host":"hh","path":"/u","type":"httpupgrade"},"type":"trojan"})"},
      // without a TLS trigger the query's TLS options are not read: plain {"enabled": true}
      {"trojan://pw@h:443?allowInsecure=1",
       R"({"password":"pw","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true},"type":"trojan"})"},
      {"trojan://pw@h:443?allowInsecure=0&insecure=1&sni=x",
       R"({"password":"pw","server":"h","server_port":443,"tag":"proxy","tls":{"enabled":true,"insecure":true,"server_name":"x"},"type":"trojan"})"},
      {ssPlain,
       R"({"method":"aes-256-gcm","password":"pa ss","server":"203.0.113.7","server_port":8388,"tag":"proxy","type":"shadowsocks"})"},
      // an escaped plus is part of the key (2022 keys are base64)
      {"ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2BABg%3D%3D@192.0.2.1:8888#e",
       R"({"method":"2022-blake3-aes-128-gcm","password":"YctPZ6U7xPPcU+gp3u+ABg==","server":"192.0.2.1","server_port":8888,"tag":"proxy","type":"shadowsocks"})"},
      {ssB64,
       R"({"method":"aes-256-gcm","password":"pa ss","server":"203.0.113.7","server_port":8388,"tag":"proxy","type":"shadowsocks"})"},
      {ssB64Raw,
       R"({"method":"aes-256-gcm","password":"pa ss","server":"203.0.113.7","server_port":8388,"tag":"proxy","type":"shadowsocks"})"},
      {ssLegacy,
       R"({"method":"chacha20-ietf-poly1305","password":"s3cret","server":"198.51.100.2","server_port":443,"tag":"proxy","type":"shadowsocks"})"},
      {vm({{"add", "v.example.org"},
           {"port", 443},
           {"id", "id1"},
           {"aid", "0"},
           {"scy", " "},
           {"net", "ws"},
           {"path", "/p"},
           {"host", "hh"},
           {"tls", "TLS"},
           {"fp", "firefox"}}),
       R"({"security":"auto","server":"v.example.org","server_port":443,"tag":"proxy","tls":{"enabled":true,"server_name":"hh","utls":{"enabled":true,"fingerprint":"firefox"}},"transport":{"headers":{"Host":"hh"},"path":"/p","type":"ws"},"type":"vmess","uuid":"id1"})"},
      {vm({{"add", "v"},
           {"port", "8080"},
           {"id", "id1"},
           {"aid", 2},
           {"scy", "aes-128-gcm"},
           {"net", "h2"},
           {"sni", "s"},
           {"tls", "tls"}}),
       R"({"alter_id":2,"security":"aes-128-gcm","server":"v","server_port":8080,"tag":"proxy","tls":{"enabled":true,"server_name":"s"},"type":"vmess","uuid":"id1"})"},
      {vm({{"add", "v"}, {"port", 1}, {"id", "i"}, {"net", "grpc"}, {"serviceName", "svc"}, {"aid", "x"}}),
       R"({"security":"auto","server":"v","server_port":1,"tag":"proxy","transport":{"service_name":"svc","type":"grpc"},"type":"vmess","uuid":"i"})"},
      // URL-safe base64 without padding carries the same document
      {"vmess://" + B64(json{{"add", "v"}, {"port", 2}, {"id", "i"}}.dump(), true, false) + "#tag",
       R"({"security":"auto","server":"v","server_port":2,"tag":"proxy","type":"vmess","uuid":"i"})"},
  };
  for (auto& c : cases) EXPECT_EQ(Outbound(c.link), c.want) << c.link;
}

TEST(ShareLink, RefusalsHaveTheirFixedTexts) {
  // Takes raw text instead of a json value, so that a body that is no object can be encoded as
  // well.
  auto vm = [](const std::string& body) { return "vmess://" + B64(body); };
  // Near neighbours fail at different stages: port 70000 is all digits and fails the range check,
  // while 44x3 already fails as a URL. In vmess a port of true counts as missing. The byte in a
  // base64 error is counted from 0 after the scheme: the "*" in "not*base64" is at 3, the one in
  // "no*split" at 2.
  struct Case {
    std::string link;
    std::string want;
  } cases[] = {
      {"http://h:1", "unsupported proxy protocol: http"},
      {"vless://u@h", "proxy port is empty"},
      {"vless://u@h:", "proxy port is empty"},
      {"vless://u@h:70000", "invalid proxy port: 70000"},
      {"vless://u@:443", "proxy host is empty"},
      {"vless://@h:443", "vless uuid is empty"},
      {"trojan://@h:443", "trojan password is empty"},
      {"vless://u@h:44x3", "parse share link: invalid port after host"},
      {"ss://" + B64("aes-256-gcm:pw@h"), "shadowsocks port is empty"},
      {"ss://" + B64("@h:1"), "invalid shadowsocks url"},
      {"ss://" + B64("aes-256-gcm@h:1"), "invalid shadowsocks method/password"},
      {"ss://" + B64(":pw@h:1"), "invalid shadowsocks method/password"},
      {"ss://not*base64", "decode shadowsocks: illegal base64 data at input byte 3"},
      {"ss://no*split@h:1", "decode shadowsocks user info: illegal base64 data at input byte 2"},
      {"vmess://%%%", "decode vmess: illegal base64 data at input byte 0"},
      {vm("[1,2]"), "parse vmess json: not a JSON object"},
      {vm("{\"add\":\" \",\"port\":1,\"id\":\"i\"}"), "vmess host is empty"},
      {vm("{\"add\":\"h\",\"port\":1}"), "vmess uuid is empty"},
      {vm("{\"add\":\"h\",\"id\":\"i\"}"), "proxy port is empty"},
      {vm("{\"add\":\"h\",\"port\":true,\"id\":\"i\"}"), "proxy port is empty"},
  };
  for (auto& c : cases) EXPECT_EQ(Outbound(c.link), "error: " + c.want) << c.link;
}

TEST(ShareLink, ErrorsNeverRepeatTheLinksSecrets) {
  for (std::string link : {"vless://SECRET-UUID@h:4x", "ss://SECRET%zz@h:1", "vless://SECRET@h:1%zz",
                           "vmess://U0VDUkVU", "ss://SECRETSECRET"}) {
    auto o = buildOutbound(link);
    // Has to be fatal, because the next line reads an error that a successful result would not
    // have.
    ASSERT_FALSE(o.ok()) << link;
    // Searches the whole message, since an error that quoted the link or its user part would put
    // the marker into logs.
    EXPECT_EQ(o.error().Text().find("SECRET"), std::string::npos) << o.error().Text();
  }
}

TEST(ShareLink, Base64Alphabets) {
  // The five bytes of "a?b>c" make eight characters with padding and seven without, and both
  // lengths must decode. Line breaks inside the text are skipped, so "YWJj" and "ZGVm" on two
  // lines join to "abcdef". Five characters leave one over, whose 6 bits cannot fill a byte, and
  // the error then points at the end of the input.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {B64("a?b>c", false, true), "a?b>c"},
      {B64("a?b>c", true, true), "a?b>c"},
      {B64("a?b>c", true, false), "a?b>c"},
      {B64("a?b>c", false, false), "a?b>c"},
      {" \r\nYWJj\r\nZGVm\n", "abcdef"},
      {"YWJjZA", "abcd"},
      {"YWJjZ", "error: illegal base64 data at input byte 5"},  // a remainder of 1 never decodes
      {"YW=j", "error: illegal base64 data at input byte 2"},
  };
  for (auto& c : cases) {
    auto r = decodeShareBase64(c.in);
    EXPECT_EQ(r.ok() ? r.value() : "error: " + r.error().Text(), c.want) << c.in;
  }
}

TEST(ShareLink, SpeedTestTargetsAndRemoteHost) {
  // A missing port becomes 443 here, while RemoteHost below refuses the same kind of link with
  // "proxy port is empty". An empty id passes too, and an IPv6 host comes back without its
  // brackets.
  struct Case {
    std::string link;
    std::string want;
  } cases[] = {
      {"vless://u@h.example", "h.example:443"},
      {"trojan://@[2001:db8::2]", "2001:db8::2:443"},  // the id is not needed for a probe
      {"vmess://" + B64("{\"add\":\"v\",\"id\":\"\"}"), "v:443"},
      {"ss://aes-256-gcm:pw@s:8388", "s:8388"},
      {"socks5://h:1", "error: unsupported proxy protocol: socks5"},
  };
  for (auto& c : cases) {
    auto r = TargetFromEndpoint(c.link);
    EXPECT_EQ(r.ok() ? r->first + ":" + std::to_string(r->second) : "error: " + r.error().Text(), c.want)
        << c.link;
  }
  EXPECT_EQ(RemoteHost(" vless://u@ h :1").value(), "h");
  EXPECT_EQ(RemoteHost("vless://u@h").error().Text(), "proxy port is empty");
}

TEST(ShareLink, ConfigurationDocumentExactBytes) {
  auto doc =
      buildSingBoxConfigWithServer("vless://id-1@node.example.org:443?security=tls&type=ws&path=/a%26b#x",
                                   20808, "u<1>", "p&w", " 203.0.113.9 ");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const char* want = R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 20808,
      "tag": "local-socks",
      "type": "socks",
      "users": [
        {
          "password": "p\u0026w",
          "username": "u\u003c1\u003e"
        }
      ]
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "outbounds": [
    {
      "domain_strategy": "ipv4_only",
      "server": "203.0.113.9",
      "server_port": 443,
      "tag": "proxy",
      "tls": {
        "enabled": true,
        "server_name": "node.example.org"
      },
      "transport": {
        "path": "/a\u0026b",
        "type": "ws"
      },
      "type": "vless",
      "uuid": "id-1"
    },
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": {
    "final": "proxy"
  }
})";
  EXPECT_EQ(doc.value(), want);
}

TEST(ShareLink, ServerOverrideKeepsTheNameForTls) {
  struct Case {
    std::string link, server;
    // "no tls" means the outbound has no tls object, "-" that it has one without server_name. The
    // name is added only when an override really replaces a host name: an IP address as host gives
    // none, a given sni is kept, and a blank override changes nothing.
    std::string wantServer, wantSni;  // "-" when no tls / no server_name
  } cases[] = {
      {"vless://u@host.example:1?security=tls", "198.51.100.1", "198.51.100.1", "host.example"},
      {"vless://u@host.example:1?security=tls&sni=given", "198.51.100.1", "198.51.100.1", "given"},
      {"vless://u@192.0.2.1:1?security=tls", "198.51.100.1", "198.51.100.1", "-"},
      {"vless://u@host.example:1", "198.51.100.1", "198.51.100.1", "no tls"},
      {"vless://u@host.example:1?security=tls", "  ", "host.example", "-"},
  };
  for (auto& c : cases) {
    auto doc = buildSingBoxConfigWithServer(c.link, 1080, "a", "b", c.server);
    ASSERT_TRUE(doc.ok()) << c.link;
    // The proxy is the first outbound, with "direct" after it, so index 0 is the one to look at.
    json o = json::parse(doc.value())["outbounds"][0];
    EXPECT_EQ(o["server"], c.wantServer) << c.link;
    EXPECT_EQ(o["domain_strategy"], "ipv4_only");
    std::string sni = !o.contains("tls") ? "no tls" : o["tls"].value("server_name", std::string("-"));
    EXPECT_EQ(sni, c.wantSni) << c.link;
  }
}

}  // namespace
