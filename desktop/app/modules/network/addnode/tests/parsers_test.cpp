// Own node codes, the node record rules, pastes of several nodes, Clash
// proxies turned into links and read back, and the link extraction limits.
// The per-kind link tables run through node_table (node_table_test.py).
#include <gtest/gtest.h>

#include "app/modules/network/addnode/ClashYaml.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/utils/encrtpt/AES.h"
#include "platform/base/Cipher.h"

using namespace addnode;

namespace {

QString failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ParseError& e) {
    return e.text();
  }
  return "no failure";
}

const Json kNode{{"ip", "198.51.100.7"}, {"port", 443},
                 {"user", "u-1"},        {"pass", "p:w"},
                 {"token", "tk"},        {"name", "节点 🚀"},
                 {"protocol", "WSS"},    {"endpoint", "wss://198.51.100.7:443/x"}};
const QByteArray kIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

// A keyed code of any plaintext, as the issuer would make it.
QString keyedRaw(const QByteArray& plain, const QString& key) {
  return "bbb://" +
         QString::fromLatin1(
             (kIv + encrtpt::aesCfb128Encrypt(encrtpt::AES::md5Bytes32(key), kIv, plain)).toBase64());
}

TEST(OwnNodeCode, PlainAndKeyedRoundTrips) {
  const QString plain = encodePlainNodeCode(kNode);
  ASSERT_TRUE(plain.startsWith("bbb://"));
  EXPECT_EQ(parseNodeText(plain, {}).at(0), kNode);
  EXPECT_EQ(parseNodeText("  " + plain.mid(6) + "\n", {}).at(0), kNode);  // prefix optional, trimmed
  EXPECT_EQ(parseNodeText("bbb://" + plain, {}).at(0), kNode);            // every "bbb://" removed
  EXPECT_EQ(parseNodeText("BBB://" + plain.mid(6), {}).at(0), kNode);     // scheme in any case
  const QString keyed = encodeKeyedNodeCode(kNode, "k€y", kIv);
  EXPECT_EQ(parseNodeText(keyed, "k€y").at(0), kNode);
  EXPECT_EQ(parseNodeText(keyed.mid(6), "k€y").at(0), kNode);
  // Scrambling constants are shared with the issuer: others give other codes.
  EXPECT_NE(encodePlainNodeCode(kNode, CodeScramble{0x11, 5}), plain);
}

TEST(OwnNodeCode, BrokenCodesFailWithTheirText) {
  const QString plain = encodePlainNodeCode(kNode).mid(6);
  const QString keyed = encodeKeyedNodeCode(kNode, "right", kIv);
  const QString hexLayer = QString::fromLatin1(QByteArray::fromBase64(plain.toLatin1()));
  auto b64 = [](const QByteArray& b) { return QString::fromLatin1(b.toBase64()); };
  const struct {
    QString code, key, text;
  } cases[] = {
      {keyed, "wrong", "keyed node code does not decrypt"},
      {keyed.left(30), "right", "ciphertext too short"},
      {"bbb://" + b64(kIv + QByteArray(15, 'x')), "right", "ciphertext too short"},
      {"%%%", "right", "ciphertext too short"},  // not base64: no bytes
      {"bbb://" + b64(kIv + QByteArray::fromHex("00")), "right", "ciphertext too short"},
      {keyedRaw(R"({"port": 1, "name": "no ip here"})", "k"), "k", "keyed node code has no ip"},
      {keyedRaw(R"({"ip": "", "name": "empty ip"})", "k"), "k", "keyed node code has no ip"},
      {keyedRaw(R"({"ip": 5, "name": "numeric ip"})", "k"), "k", "keyed node code has no ip"},
      {keyedRaw("null                ", "k"), "k", "keyed node code has no ip"},
      {keyedRaw("[\"1.2.3.4\", 443, \"x\"]", "k"), "k", "keyed node code has no ip"},
      {keyedRaw("{\"ip\": \"1.2.3.4\"", "k"), "k", "keyed node code does not decrypt"},
      {plain.left(plain.size() - 3), "", "invalid base64"},                             // truncated
      {b64(hexLayer.left(hexLayer.size() - 1).toLatin1()), "", "invalid hexadecimal"},  // odd digits
      {b64("zz" + hexLayer.toLatin1()), "", "invalid hexadecimal"},
      {b64(hexLayer.left(hexLayer.size() - 2).toLatin1()), "", "invalid JSON"},
      {encodePlainNodeCode(Json::array({1})), "", "node code is not a JSON object"},
      {encodePlainNodeCode(Json("text")), "", "node code is not a JSON object"},
      {"not a code at all", "", "invalid base64"},
      {"  ", "", "nothing to parse"},
      {"hysteria2://pw@h:1", "", "unsupported node link"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { parseNodeText(c.code, c.key); }), c.text) << c.code.toStdString();
  // A document nested deeper than any node is refused before anything recurses on it.
  const QString deep = encodePlainNodeCode(Json::parse(std::string(100, '[') + std::string(100, ']')));
  EXPECT_EQ(failure([&] { parseNodeText(deep, {}); }), "invalid JSON");
}

TEST(NodeRecord, NamesIdsKeysAndColourSeeds) {
  EXPECT_EQ(_defaultNodeName("socks5h"), "SOCKS5");
  EXPECT_EQ(_defaultNodeName("shadowsocks"), "SS");
  EXPECT_EQ(_defaultNodeName("vless"), "VLESS");
  EXPECT_EQ(_defaultNodeName("brimo"), "BRIMO");

  EXPECT_EQ(_subscriptionId("https://example.com/sub"), "sub_3af236f6");
  EXPECT_EQ(_subscriptionId("  HTTPS://Example.COM/SUB \n"), "sub_3af236f6");
  EXPECT_EQ(_subscriptionId(""), "sub_811c9dc5");
  // Whole UTF-16 units: "é" is one unit 0xE9, not its two UTF-8 bytes.
  quint32 h = 0x811C9DC5u;
  for (char16_t u : std::u16string(u"https://é.example/😀")) h = (h ^ u) * 0x01000193u;
  EXPECT_EQ(_subscriptionId("https://é.example/😀"), QString("sub_%1").arg(h, 8, 16, QChar('0')));

  EXPECT_EQ(_subscriptionItemKey(Json{{"ip", "H.Example"}, {"port", 8443}, {"user", "u"}}),
            "brimo|h.example|8443|u||");
  EXPECT_EQ(_subscriptionItemKey(Json{{"protocol", "VLESS"}, {"ip", "x"}, {"port", "1"}, {"token", nullptr}}),
            "vless|x|1|||");

  EXPECT_EQ(nodeColourSeed("N", Json{{"ip", "1.2.3.4"}}), "N:1.2.3.4:null");

  EXPECT_EQ(_subscriptionValueFields(Json{{"ip", "x"}}, 5), Json::object());
  const Json fields = _subscriptionValueFields(Json{{"subscription_id", "sub_1"}, {"ip", "x"}}, 5);
  EXPECT_EQ(fields.dump(),
            R"({"subscription_id":"sub_1","subscription_url":"","subscription_item_key":"brimo|x||||",)"
            R"("subscription_index":0,"subscription_updated_at":5})");
}

TEST(Paste, SeveralNodesAreEachParsedOrAllRefused) {
  const QString a = "vless://11111111-1111-1111-1111-111111111111@a.example:443#A";
  const QString b = "trojan://pw@b.example:443#B";
  const QString own = encodePlainNodeCode(kNode);
  auto protocols = [](const std::vector<ParsedNode>& l) {
    QStringList p;
    for (const auto& n : l) p << memberText(n, "protocol");
    return p.join(',');
  };
  EXPECT_EQ(protocols(parseNodeText(a + "\r\n\r\n" + b + "\n" + own, {})), "vless,trojan,WSS");
  EXPECT_EQ(protocols(parseNodeText(a + " " + b + ", " + a, {})), "vless,trojan,vless");
  EXPECT_EQ(protocols(parseNodeText(
                "proxies:\n  - {name: C, type: trojan, server: c.example, port: 1, password: x}\n", {})),
            "trojan");
  EXPECT_EQ(failure([&] { parseNodeText(a + "\nvless://nouser@h\n" + b, {}); }),
            "item 2 of 3: vless uri port is empty");
  EXPECT_EQ(failure([&] { parseNodeText(a + "\nhttps://sub.example/x", {}); }),
            "item 2 of 2: a subscription URL must be added on its own");
  EXPECT_EQ(failure([&] { parseNodeText(QString(a + "\n").repeated(201), {}); }),
            "too many nodes at once (at most 200)");
  EXPECT_EQ(
      failure([&] { parseNodeText("proxies:\n  - {name: C, type: hysteria2, server: c, port: 1}\n", {}); }),
      "the pasted list has no supported nodes");
  // One link with a blank in its name stays one link.
  EXPECT_EQ(parseNodeText(b.left(b.size() - 1) + "My Node", {}).at(0)["name"], "My Node");
}

TEST(MovedLink, HostAndPortChangeEverythingElseStays) {
  auto b64 = [](const QByteArray& b) { return QString::fromLatin1(b.toBase64()); };
  const QString vmessStr =
      "vmess://" + b64(R"({"v":"2","ps":"V","add":"a.example","port":"443","id":"id-1"})");
  const QString vmessNum = "vmess://" + b64(R"({"v":"2","ps":"V","add":"a.example","port":443,"id":"id-1"})");
  const struct {
    QString link, host, port, moved;
  } cases[] = {
      {"socks5://u:p%40x@127.0.0.1:1080#Office", "10.0.0.2", "1081", "socks5://u:p%40x@10.0.0.2:1081#Office"},
      {"socks5h://u:p@gw.example", "gw2.example", "1090",
       "socks5h://u:p@gw2.example:1090"},  // no port written
      {"vless://id@a.example:443/ws?security=tls&sni=a.example#N", "b.example", "8443",
       "vless://id@b.example:8443/ws?security=tls&sni=a.example#N"},
      {"trojan://pw@[2001:db8::1]:443?x=1", "2001:db8::2", "444", "trojan://pw@[2001:db8::2]:444?x=1"},
      {"trojan://pw@a.example:443", "2001:db8::9", "443", "trojan://pw@[2001:db8::9]:443"},
      {"ss://YWVzLTI1Ni1nY206cHc@a.example:8388#S", "10.1.1.1", "8389",
       "ss://YWVzLTI1Ni1nY206cHc@10.1.1.1:8389#S"},
      {"ss://" + b64("aes-256-gcm:pw@a.example:8388") + "#Old", "10.1.1.1", "9000",
       "ss://" + b64("aes-256-gcm:pw@10.1.1.1:9000") + "#Old"},
      {vmessStr, "10.2.2.2", "8443",
       "vmess://" + b64(R"({"v":"2","ps":"V","add":"10.2.2.2","port":"8443","id":"id-1"})")},
      {vmessNum, "10.2.2.2", "8443",
       "vmess://" + b64(R"({"v":"2","ps":"V","add":"10.2.2.2","port":8443,"id":"id-1"})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        failure([&] { EXPECT_EQ(withAddress(c.link, c.host, c.port), c.moved) << c.link.toStdString(); }),
        "no failure")
        << c.link.toStdString();
    const ParsedNode n = parseNodeText(c.moved, {}).at(0);
    EXPECT_EQ(memberText(n, "ip"), c.host) << c.moved.toStdString();
    EXPECT_EQ(memberText(n, "port"), c.port) << c.moved.toStdString();
  }
  // What would change more than the address, or cannot be a link's address, is refused.
  const struct {
    QString link, host, port;
  } refused[] = {
      {"socks5://u:p@127.0.0.1:1080", "evil@10.0.0.1", "1080"},
      {"socks5://u:p@127.0.0.1:1080", "10.0.0.1/x", "1080"},
      {"socks5://u:p@127.0.0.1:1080", "10.0.0.1#y", "1080"},
      {"socks5://u:p@127.0.0.1:1080", "10.0.0.1", "0"},
      {"socks5://u:p@127.0.0.1:1080", "10.0.0.1", "65536"},
      {"socks5://u:p@127.0.0.1:1080", "10.0.0.1", "80a"},
      {"socks5://u:p@127.0.0.1:1080", "", "1080"},
      {"ss://" + b64("aes-256-gcm:pw@a.example:8388"), "2001:db8::1", "8388"},  // the legacy form has no room
      {"bbb://abc", "10.0.0.1", "1"},
  };
  for (const auto& r : refused)
    EXPECT_NE(failure([&] { withAddress(r.link, r.host, r.port); }), "no failure")
        << r.link.toStdString() << " " << r.host.toStdString() << ":" << r.port.toStdString();
}

TEST(ClashLinks, ShadowsocksReadsBackToTheSameNode) {
  ProxyMap m = _parseInlineYamlMap(
      "name: \"日本 01\", type: ss, server: 2001:db8::5, port: 8388, cipher: chacha20-ietf-poly1305, "
      "password: \"p@ss:w/rd+=\"");
  const auto link = _clashProxyToEndpoint(m);
  ASSERT_TRUE(link);
  const ParsedNode n = parseNodeText(*link, {}).at(0);
  EXPECT_EQ(n["ip"], "2001:db8::5");
  EXPECT_EQ(n["port"], "8388");
  EXPECT_EQ(n["user"], "chacha20-ietf-poly1305");
  EXPECT_EQ(n["pass"], "p@ss:w/rd+=");
  EXPECT_EQ(n["name"], "日本 01");
  EXPECT_EQ(n["protocol"], "ss");
}

TEST(ClashLinks, WhatTheCoreNeedsIsCarried) {
  auto link = [](const QString& inlineMap) {
    auto r = clashProxyLink(_parseInlineYamlMap(inlineMap));
    if (auto* l = std::get_if<QString>(&r)) return *l;
    return "refused: " + std::get<ParseError>(r).text();
  };
  EXPECT_EQ(link("name: R, type: vless, server: r.example, port: 443, uuid: id-1, flow: xtls-rprx-vision, "
                 "servername: www.example.com, client-fingerprint: chrome, "
                 "reality-opts: {public-key: PBK, short-id: ab12}"),
            "vless://id-1@r.example:443?security=reality&sni=www.example.com&fp=chrome&pbk=PBK&sid=ab12"
            "&flow=xtls-rprx-vision#R");
  EXPECT_EQ(
      link("name: G, type: vless, server: g.example, port: 443, uuid: id-2, tls: true, network: grpc, "
           "grpc-opts: {grpc-service-name: svc}, alpn: [h2, \"http/1.1\"], skip-cert-verify: true"),
      "vless://id-2@g.example:443?security=tls&type=grpc&serviceName=svc&alpn=h2%2Chttp%2F1.1&allowInsecure=1#G");
  EXPECT_EQ(
      link("name: T, type: trojan, server: t.example, port: 443, password: pw, sni: s.example, network: ws, "
           "ws-opts: {path: /p?ed=2048, headers: {Host: h.example}}"),
      "trojan://pw@t.example:443?sni=s.example&type=ws&path=%2Fp%3Fed%3D2048&host=h.example#T");
  const QString vm = link(
      "name: V, type: vmess, server: v.example, port: 443, uuid: id-3, alterId: 0, cipher: auto, "
      "tls: true, servername: sni.example, network: ws, client-fingerprint: chrome, "
      "ws-opts: {path: /w, headers: {Host: cdn.example}}");
  ASSERT_TRUE(vm.startsWith("vmess://"));
  EXPECT_EQ(
      _decodeShareBase64(vm.mid(8)),
      R"({"v":"2","ps":"V","add":"v.example","port":"443","id":"id-3","aid":"0","net":"ws","type":"none",)"
      R"("host":"cdn.example","path":"/w","tls":"tls","sni":"sni.example","scy":"auto","fp":"chrome"})");
  EXPECT_EQ(link("name: S, type: socks5, server: s.example, port: 1080, username: u, password: \"p w\""),
            "socks5://u:p%20w@s.example:1080#S");
  const struct {
    const char* map;
    const char* why;
  } refused[] = {
      {"name: O, type: ss, server: o, port: 1, cipher: aes-128-gcm, password: x, plugin: obfs, "
       "plugin-opts: {mode: tls}",
       "shadowsocks plugin is not supported"},
      {"name: S, type: socks5, server: s, port: 1080", "clash socks5 proxy has no user name or password"},
      {"name: H, type: vmess, server: h, port: 1, uuid: i, network: h2",
       "clash proxy network is not supported"},
      {"name: Y, type: hysteria2, server: y, port: 1, password: x", "clash proxy type is not supported"},
      {"name: N, type: vless, server: n, uuid: i", "clash proxy has no type, server or port"},
      {"name: B, type: vless, server: \"b/x@y\", port: 1, uuid: i",
       "clash proxy server is not a host name or address"},
      {"name: P, type: trojan, server: p, port: 70000, password: x", "clash proxy port is invalid"},
  };
  for (const auto& r : refused) EXPECT_EQ(link(r.map), QString("refused: ") + r.why) << r.map;
}

TEST(Extraction, LimitsOrderAndCleaning) {
  QStringList many;
  for (int i = 0; i < 250; ++i) many << QString("trojan://pw@h%1.example:443").arg(i);
  const QStringList first = _extractNodeEndpoints(many.join('\n'));
  ASSERT_EQ(first.size(), 200);
  EXPECT_EQ(first.back(), many[199]);
  EXPECT_EQ(_extractNodeEndpoints(QString::fromLatin1(many.join("\r\n").toUtf8().toBase64())).size(), 200);

  const QString body =
      "<a href=\"vless://id@a.example:1#A\">x</a>, socks5://u:p@b.example:2; "
      "'trojan://pw@c.example:3', vless://id@a.example:1#A "
      "http://not-a-node.example xss://id@d.example:4\n"
      "proxies:\n  - {name: E, type: trojan, server: e.example, port: 5, password: pw}\n";
  EXPECT_EQ(_extractNodeEndpoints(body),
            (QStringList{"vless://id@a.example:1#A", "socks5://u:p@b.example:2", "trojan://pw@c.example:3",
                         "ss://id@d.example:4", "trojan://pw@e.example:5#E"}));
}

}  // namespace
