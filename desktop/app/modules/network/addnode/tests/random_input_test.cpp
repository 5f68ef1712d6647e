// Bounded random input (built with ASan + UBSan) into the link dispatcher,
// the own node code decoders and the Clash YAML reader: mutated real inputs,
// also wrapped again in the outer layers (base64, vmess, legacy ss, code
// scrambling) so that the inner decoders see them. Nothing may crash, hang
// or throw anything but a ParseError.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <chrono>
#include <random>

#include "app/modules/network/addnode/ClashYaml.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/modules/network/addnode/Subscription.h"

using namespace addnode;

namespace {

const char* const kSeeds[] = {
    "vless://b0dd6ef5-36c3-4d7e-9b57-1f3c2e8a6d10@[2001:db8::1]:443?security=reality&pbk=K&sid=ab#%F0%9F%87%AD",
    "trojan://p%40ss@t.example:443?sni=x&type=ws&path=%2F#T",
    "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1",
    "ss://YmYtY2ZiOnRlc3RAMTkyLjE2OC4xMDAuMTo4ODg4#example-server",
    "vmess://eyJ2IjoiMiIsInBzIjoiYSIsImFkZCI6ImgiLCJwb3J0IjoiNDQzIiwiaWQiOiJpIn0",
    "socks5h://user:p%40ss@[::1]:1080#S",
    "sub://aHR0cHM6Ly9zdWIuZXhhbXBsZS94",
    "shadowrocket://add/https://sub.example/x?token=1",
    "proxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 1, cipher: x, password: \"p#1\", ws-opts: {headers: {Host: h}}}\n"
    "  - name: b\n    type: vless\n    uuid: x\n    server: h\n    port: 2\n    reality-opts:\n      public-key: k\n"
    "    alpn: [h2, 'http/1.1']\n",
    "{\"ip\":\"1.2.3.4\",\"port\":443,\"user\":\"u\",\"pass\":\"p\",\"endpoint\":\"wss://1.2.3.4/x\"}",
};
const char* const kTokens[] = {
    "://",   "@",  ":",   "[",           "]",          "{",    "}",    "#",        "%", "%2",     "\"",
    "'",     "\\", "\n",  "- ",          "proxies:\n", ",",    "?",    "=",        "&", "bbb://", "vmess://",
    "ss://", "\t", "\\u", "\\U0010FFFF", "~",          "null", "\xC3", "\xF0\x9F", "=="};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

  QByteArray mutate(QByteArray s) {
    const size_t rounds = 1 + below(6);
    for (size_t r = 0; r < rounds; ++r) {
      const qsizetype at = qsizetype(below(size_t(s.size()) + 1));
      switch (below(7)) {
        case 0:
          if (!s.isEmpty()) s[qsizetype(below(size_t(s.size())))] = char(below(256));
          break;
        case 1: s.insert(at, kTokens[below(std::size(kTokens))]); break;
        case 2: s.remove(at, qsizetype(below(8))); break;
        case 3: s.truncate(at); break;
        case 4: s.insert(at, s.mid(qsizetype(below(size_t(s.size()) + 1)), qsizetype(below(16)))); break;
        case 5: s += kSeeds[below(std::size(kSeeds))]; break;
        default: s.insert(at, char(below(128))); break;
      }
    }
    return s;
  }

  // The same bytes behind one of the outer layers.
  QString wrap(const QByteArray& inner) {
    switch (below(6)) {
      case 0:
        return "vmess://" + QString::fromLatin1(inner.toBase64(below(2) ? QByteArray::Base64UrlEncoding
                                                                        : QByteArray::Base64Encoding));
      case 1: return "ss://" + QString::fromLatin1(inner.toBase64()) + "#n";
      case 2: return "sub://" + QString::fromLatin1(inner.toBase64());
      case 3: {
        QByteArray scrambled = inner;
        for (char& c : scrambled) c = char(((uchar(c) << 3) | (uchar(c) >> 5)) ^ 0x5C);
        return "bbb://" + QString::fromLatin1(scrambled.toHex().toBase64());
      }
      case 4: return QString::fromLatin1(inner.toBase64());
      default: return QString::fromUtf8(inner);
    }
  }

 private:
  std::mt19937 rng_;
};

template <class F>
void noCrash(F&& f) {
  try {
    f();
  } catch (const ParseError&) {
  }
}

// Runs for at most `budget` or `count` inputs, whichever ends first.
template <class F>
void forInputs(uint32_t seed, int count, std::chrono::milliseconds budget, F&& each) {
  Mutator m(seed);
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < count && t.elapsed() < budget.count(); ++i) {
    const QByteArray base = kSeeds[m.below(std::size(kSeeds))];
    each(m, m.mutate(base));
  }
}

TEST(RandomInput, LinkDispatcher) {
  forInputs(0xB21A0001u, 40000, std::chrono::seconds(10), [](Mutator& m, const QByteArray& in) {
    const QString text = m.below(2) ? m.wrap(in) : QString::fromUtf8(in);
    noCrash([&] { parseNodeText(text, m.below(4) ? QString() : QStringLiteral("k")); });
    noCrash([&] { (void)_subscriptionURL(text); });
    (void)_extractNodeEndpoints(text);
    (void)_endpointName(text);
  });
}

TEST(RandomInput, OwnNodeCodeDecoders) {
  const QByteArray iv(16, '\x07');
  forInputs(0xB21A0002u, 30000, std::chrono::seconds(6), [&](Mutator& m, const QByteArray& in) {
    noCrash([&] { decodePlainNodeCode(m.wrap(in)); });
    const QString keyed = encodeKeyedNodeCode(Json(in.toStdString()), "k", iv);
    noCrash([&] { getSerAES(m.below(2) ? keyed : QString::fromLatin1(m.mutate(keyed.toLatin1())), "k"); });
    noCrash([&] { getSerAES(QString::fromLatin1(in.toBase64()), QString::fromUtf8(in)); });
  });
}

TEST(RandomInput, ClashYamlReader) {
  forInputs(0xB21A0003u, 30000, std::chrono::seconds(6), [](Mutator& m, const QByteArray& in) {
    const QString text = QString::fromUtf8(in);
    for (const ProxyMap& p : _extractClashProxyMaps(m.below(2) ? "proxies:\n" + text : text))
      (void)_clashProxyToEndpoint(p);
    (void)_parseInlineYamlMap(text);
    (void)_splitTopLevel(text);
    (void)_yamlScalar(text);
  });
  // Large inputs finish (the reader stays linear): deep braces, a huge inline
  // map, long lines of quotes and many items.
  const QString deep =
      "proxies:\n  - {a: " + QString("{b: ").repeated(200000) + QString("}").repeated(200000) + "}\n";
  EXPECT_LE(_extractClashProxyMaps(deep).size(), 1u);
  QString wide = "proxies:\n  - {";
  for (int i = 0; i < 100000; ++i) wide += QString("k%1: v, ").arg(i);
  wide += "type: ss}\n";
  EXPECT_EQ(_extractClashProxyMaps(wide).at(0).size(), 100001u);
  EXPECT_EQ(_extractClashProxyMaps("proxies:\n  - name: " + QString("\"'").repeated(500000) + "\n").size(),
            1u);
  EXPECT_EQ(_extractClashProxyMaps("proxies:\n" + QString("  - name: x\n").repeated(100000)).size(), 100000u);
  EXPECT_EQ(
      _extractNodeEndpoints("proxies:\n" +
                            QString("  - {type: trojan, server: h, port: 1, password: p}\n").repeated(5000))
          .size(),
      1u);
}

}  // namespace
