// Our hello towards IP-literal hosts, captured by a raw TCP peer and
// compared field by field with Chrome 133's. What OpenSSL 3.0 cannot send is
// listed in kKnownDifferences; anything else that differs fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cmd/service/websocket_conn.h"

namespace {

using Json = nlohmann::json;

bool IsGrease(unsigned v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  size_t end;
  unsigned U8() { return pos < end ? b[pos++] : (fail = true, 0); }
  unsigned U16() { return U8() << 8 | U8(); }
  unsigned U24() { return U8() << 16 | U16(); }
  Reader Sub(size_t n) {
    Reader r{b, pos, std::min(end, pos + n)};
    if (pos + n > end) fail = true;
    pos = r.end;
    return r;
  }
  bool More() const { return pos < end; }
  bool fail = false;
};

// Values as the fixture writes them: GREASE as "GREASE".
Json Values16(Reader r) {
  Json out = Json::array();
  while (r.More()) {
    unsigned v = r.U16();
    out.push_back(IsGrease(v) ? Json("GREASE") : Json(v));
  }
  return out;
}

Json Parse(const std::vector<uint8_t>& rec) {
  Json h;
  Reader r{rec, 0, rec.size()};
  r.U8();
  h["record_version"] = r.U16();
  Reader body = r.Sub(r.U16());
  body.U8();
  Reader hello = body.Sub(body.U24());
  h["legacy_version"] = hello.U16();
  hello.Sub(32);
  unsigned sidLen = hello.U8();
  hello.Sub(sidLen);
  h["session_id_length"] = sidLen;
  h["cipher_suites"] = Values16(hello.Sub(hello.U16()));
  Json comp = Json::array();
  Reader cm = hello.Sub(hello.U8());
  while (cm.More()) comp.push_back(cm.U8());
  h["compression_methods"] = comp;
  Reader exts = hello.Sub(hello.U16());
  Json list = Json::array();
  while (exts.More()) {
    unsigned type = exts.U16();
    Reader d = exts.Sub(exts.U16());
    list.push_back(IsGrease(type) ? Json("GREASE") : Json(type));
    if (IsGrease(type)) h["grease_bodies"].push_back(d.end - d.pos);
    switch (type) {
      case 0: {
        Reader l = d.Sub(d.U16());
        l.U8();
        Reader name = l.Sub(l.U16());
        h["server_name"] = std::string(rec.begin() + name.pos, rec.begin() + name.end);
        break;
      }
      case 10: h["supported_groups"] = Values16(d.Sub(d.U16())); break;
      case 11: {
        Json f = Json::array();
        Reader l = d.Sub(d.U8());
        while (l.More()) f.push_back(l.U8());
        h["ec_point_formats"] = f;
        break;
      }
      case 13: h["signature_algorithms"] = Values16(d.Sub(d.U16())); break;
      case 16: {
        Json a = Json::array();
        Reader l = d.Sub(d.U16());
        while (l.More()) {
          Reader p = l.Sub(l.U8());
          a.push_back(std::string(rec.begin() + p.pos, rec.begin() + p.end));
        }
        h["alpn"] = a;
        break;
      }
      case 43: {
        Json v = Json::array();
        Reader l = d.Sub(d.U8());
        while (l.More()) {
          unsigned x = l.U16();
          v.push_back(IsGrease(x) ? Json("GREASE") : Json(x));
        }
        h["supported_versions"] = v;
        break;
      }
      case 45: {
        Json m = Json::array();
        Reader l = d.Sub(d.U8());
        while (l.More()) m.push_back(l.U8());
        h["psk_key_exchange_modes"] = m;
        break;
      }
      case 51: {
        Json g = Json::array();
        Reader l = d.Sub(d.U16());
        while (l.More()) {
          unsigned grp = l.U16();
          l.Sub(l.U16());
          g.push_back(IsGrease(grp) ? Json("GREASE") : Json(grp));
        }
        h["key_share_groups"] = g;
        break;
      }
      case 5: h["status_request_type"] = d.U8(); break;
      case 17613: {
        Json a = Json::array();
        Reader l = d.Sub(d.U16());
        while (l.More()) {
          Reader p = l.Sub(l.U8());
          a.push_back(std::string(rec.begin() + p.pos, rec.begin() + p.end));
        }
        h["application_settings"] = a;
        break;
      }
      default: break;
    }
  }
  h["extensions"] = list;
  EXPECT_FALSE(r.fail || body.fail || hello.fail || exts.fail) << "malformed hello";
  return h;
}

// One hello, as a raw TCP peer on loopback reads it.
std::vector<uint8_t> CaptureHello() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(ls, 1), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  auto captured = std::async(std::launch::async, [ls] {
    std::vector<uint8_t> rec;
    int s = accept(ls, nullptr, nullptr);
    uint8_t buf[4096];
    // Header first, then exactly the record's length.
    while (s >= 0) {
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      rec.insert(rec.end(), buf, buf + n);
      if (rec.size() >= 5 && rec.size() >= 5u + (rec[3] << 8 | rec[4])) break;
    }
    if (s >= 0) close(s);
    return rec;
  });
  auto gob = std::make_shared<encry::Gob>();
  service::WebSocketConn::Options o;
  o.serverName = "front.example.test";
  o.handshakeLimit = std::chrono::seconds(10);
  auto c = service::WebSocketConn::NewWebSocketConn(gob, o);
  auto err = c->Connect("wss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/t", "u", "p", "", "", "d", "v", {});
  EXPECT_EQ(err.Text(), "network error");
  auto rec = captured.get();
  close(ls);
  return rec;
}

// What OpenSSL 3.0 cannot produce, per field: (fixture value, ours).
struct Difference {
  const char* field;
  const char* why;
};
const Difference kKnownDifferences[] = {
    {"cipher_suites", "no GREASE cipher suite; OpenSSL signals secure renegotiation with the SCSV 0x00ff"},
    {"extensions", "no renegotiation_info (65281: the SCSV instead); no compress_certificate (27): OpenSSL 3.0 cannot "
                   "decompress a certificate, so offering it would break servers that compress; OpenSSL's order is "
                   "fixed (its custom extensions first, so the second GREASE is not last) where Chrome shuffles"},
    {"supported_groups", "no GREASE group and no X25519MLKEM768 (4588)"},
    {"key_share_groups", "one x25519 share: no GREASE share and no X25519MLKEM768 share"},
    {"supported_versions", "no GREASE version"},
    {"alpn", "\"http/1.1\" only, by decision (the tunnel speaks HTTP/1.1 WebSocket)"},
    {"ec_point_formats", "OpenSSL offers uncompressed and both compressed forms (0, 1, 2); Chrome only 0"},
};

Json Without(const Json& list, const std::set<Json>& drop) {
  Json out = Json::array();
  for (const auto& v : list)
    if (!drop.count(v)) out.push_back(v);
  return out;
}

std::set<Json> AsSet(const Json& list) { return std::set<Json>(list.begin(), list.end()); }

TEST(ClientHello, MatchesChrome133WhereOpenSSLCan) {
  const char* src = std::getenv("BRIMO_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/core/cmd/service/tests/fixtures/chrome133_client_hello.json");
  ASSERT_TRUE(f.good());
  Json chrome = Json::parse(f);
  Json ours = Parse(CaptureHello());
  for (const auto& d : kKnownDifferences) {
    RecordProperty(d.field, d.why);
  }
  // Same as Chrome.
  for (const char* k : {"record_version", "legacy_version", "session_id_length", "compression_methods",
                        "signature_algorithms", "psk_key_exchange_modes", "status_request_type", "application_settings"}) {
    EXPECT_EQ(ours[k], chrome[k]) << k;
  }
  EXPECT_EQ(ours["server_name"], "front.example.test");
  // The known differences, exactly.
  Json suites = Without(chrome["cipher_suites"], {"GREASE"});
  suites.push_back(255);
  EXPECT_EQ(ours["cipher_suites"], suites);
  EXPECT_EQ(ours["supported_groups"], Without(chrome["supported_groups"], {"GREASE", 4588}));
  EXPECT_EQ(ours["key_share_groups"], Json::array({29}));
  EXPECT_EQ(ours["supported_versions"], Without(chrome["supported_versions"], {"GREASE"}));
  EXPECT_EQ(ours["alpn"], Json::array({"http/1.1"}));
  std::set<Json> wantExt = AsSet(chrome["extensions"]);
  wantExt.erase(27);
  wantExt.erase(65281);
  EXPECT_EQ(AsSet(ours["extensions"]), wantExt) << ours["extensions"].dump();
  // Two GREASE extensions, as Chrome sends, one of them first.
  EXPECT_EQ(std::count(ours["extensions"].begin(), ours["extensions"].end(), Json("GREASE")), 2);
  EXPECT_EQ(ours["extensions"].front(), "GREASE");
  EXPECT_EQ(ours["ec_point_formats"], Json::array({0, 1, 2}));
}

}  // namespace
