// Our hello towards IP-literal hosts, captured raw by the tunnel server's TCP
// front before its TLS layer, compared field by field with Chrome 133's. The
// fields the library cannot follow are listed in kKnownDifferences with the
// exact value we send instead; any other difference fails. The tunnel itself
// must work over the same connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cmd/service/tests/tunnel_peer.h"
#include "cmd/service/websocket_conn.h"
#include "pkg/packet/packet.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Handed to the peer as --custom-key and to Connect, so both ends work with the same key.
constexpr const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// GREASE values have two equal bytes, each ending in the digit A: 0x1a1a passes, while 0x1a2a
// passes the mask but fails the byte comparison.
bool IsGrease(unsigned v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// A bounded cursor over a buffer it does not own. pos and end are absolute offsets into b, also in
// sub-readers. Reading past end gives 0 and sets fail instead of throwing, so a parser can run to
// its end and check once.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  size_t end;
  unsigned U8() { return pos < end ? b[pos++] : (fail = true, 0); }
  unsigned U16() { return U8() << 8 | U8(); }
  unsigned U24() { return U8() << 16 | U16(); }
  // Cuts off the next n bytes as a reader of their own and moves this one past them. Too large an
  // n is clamped and marks this reader, not the new one: at pos 10 with end 20, Sub(15) covers 10
  // to 20 and sets fail here.
  Reader Sub(size_t n) {
    Reader r{b, pos, std::min(end, pos + n)};
    if (pos + n > end) fail = true;
    pos = r.end;
    return r;
  }
  bool More() const { return pos < end; }
  bool fail = false;
};

// GREASE values are picked at random, so they are replaced by one word to make hellos comparable.
Json Value(unsigned v) { return IsGrease(v) ? Json("GREASE") : Json(v); }

Json List16(Reader r) {
  Json out = Json::array();
  while (r.More()) out.push_back(Value(r.U16()));
  return out;
}

Json List8(Reader r) {
  Json out = Json::array();
  while (r.More()) out.push_back(r.U8());
  return out;
}

// The names are cut from the whole buffer b, because the reader's offsets are absolute.
Json Names(Reader r, const std::vector<uint8_t>& b) {
  Json out = Json::array();
  while (r.More()) {
    Reader p = r.Sub(r.U8());
    out.push_back(std::string(b.begin() + p.pos, b.begin() + p.end));
  }
  return out;
}

// The fields of the fixture, GREASE written as "GREASE".
Json Parse(const std::vector<uint8_t>& rec) {
  Json h;
  Reader r{rec, 0, rec.size()};
  r.U8();
  h["record_version"] = r.U16();
  // The argument is evaluated before Sub runs, so the length prefix is consumed first and the
  // sub-reader starts right behind it. The same form is used for the length-prefixed fields below.
  Reader body = r.Sub(r.U16());
  body.U8();
  Reader hello = body.Sub(body.U24());
  h["legacy_version"] = hello.U16();
  // Skips the client random, which differs on each connection. Of the session id only the length
  // is kept, for the same reason.
  hello.Sub(32);
  unsigned sidLen = hello.U8();
  hello.Sub(sidLen);
  h["session_id_length"] = sidLen;
  h["cipher_suites"] = List16(hello.Sub(hello.U16()));
  h["compression_methods"] = List8(hello.Sub(hello.U8()));
  Reader exts = hello.Sub(hello.U16());
  Json list = Json::array();
  while (exts.More()) {
    unsigned type = exts.U16();
    Reader d = exts.Sub(exts.U16());
    // Each type is listed in the order sent, including those the switch does not decode, so an
    // unexpected extension still shows up in the comparison.
    list.push_back(Value(type));
    switch (type) {
      case 0: {
        Reader l = d.Sub(d.U16());
        l.U8();
        Reader name = l.Sub(l.U16());
        h["server_name"] = std::string(rec.begin() + name.pos, rec.begin() + name.end);
        break;
      }
      case 5: h["status_request_type"] = d.U8(); break;
      case 10: h["supported_groups"] = List16(d.Sub(d.U16())); break;
      case 11: h["ec_point_formats"] = List8(d.Sub(d.U8())); break;
      case 13: h["signature_algorithms"] = List16(d.Sub(d.U16())); break;
      case 16: h["alpn"] = Names(d.Sub(d.U16()), rec); break;
      case 27: h["compress_certificate_algorithms"] = List16(d.Sub(d.U8())); break;
      case 43: h["supported_versions"] = List16(d.Sub(d.U8())); break;
      case 45: h["psk_key_exchange_modes"] = List8(d.Sub(d.U8())); break;
      case 51: {
        Json g = Json::array();
        Reader l = d.Sub(d.U16());
        while (l.More()) {
          g.push_back(Value(l.U16()));
          // Skips the public key, which is new each time; only the group is comparable.
          l.Sub(l.U16());
        }
        h["key_share_groups"] = g;
        break;
      }
      case 17513:  // ALPS, old and new code point
      case 17613: h["application_settings"] = Names(d.Sub(d.U16()), rec); break;
      default: break;
    }
    // An overrun of the extension's own reader is noted by type, since the outer readers are
    // already past it and would not report it.
    if (d.fail) h["malformed_extension"].push_back(type);
  }
  h["extensions"] = list;
  EXPECT_FALSE(r.fail || body.fail || hello.fail || exts.fail) << "malformed hello";
  return h;
}

// What the library cannot send as Chrome 133 does: the field, why, and the
// value we send instead. Extensions are compared as a set (both sides
// shuffle them).
struct Difference {
  // field is the key used by Parse and the fixture. ours stays null for "extensions", whose
  // expected set the test derives from Chrome's.
  const char* field;
  const char* why;
  Json ours;
};

const std::vector<Difference>& KnownDifferences() {
  // Static because the test keeps pointers to the elements.
  static const std::vector<Difference> d = {
      {"supported_groups", "no X25519MLKEM768 (4588): this BoringSSL has no ML-KEM",
       Json::array({"GREASE", 29, 23, 24})},
      {"key_share_groups", "no X25519MLKEM768 (4588) share, for the same reason",
       Json::array({"GREASE", 29})},
      // As a set: Chrome's, with 17513 in place of 17613, and 21 on some
      // connections (checked below).
      {"extensions",
       "ALPS under its old code point 17513 where Chrome 133 uses 17613: this BoringSSL knows only the old one; "
       "padding (21) when the hello would be 256 to 511 bytes long: without the 1.2 KB ML-KEM share it sometimes is "
       "(the GREASE ECH payload varies), and BoringSSL then pads it to 512 bytes, as Chrome did before ML-KEM",
       Json()},
      {"alpn", "\"http/1.1\" only, by decision: the tunnel speaks HTTP/1.1 WebSocket",
       Json::array({"http/1.1"})},
  };
  return d;
}

// Duplicates collapse, so the GREASE entries at both ends count as one here; the test checks their
// places separately.
std::set<Json> AsSet(const Json& list) { return std::set<Json>(list.begin(), list.end()); }

Json Fixture() {
  const char* src = std::getenv("BRIMO_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") +
                  "/core/cmd/service/tests/fixtures/chrome133_client_hello.json");
  EXPECT_TRUE(f.good());
  // Without the file the empty object makes the caller's ASSERT stop the test before any
  // comparison.
  return f.good() ? Json::parse(f) : Json::object();
}

std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  // Two digits make one byte, "1603" giving 0x16 and 0x03. An odd last digit is ignored, and text
  // that is not hex makes stoul throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Counts allocation replies. The lock lets the handler and the waiting test run on different
// threads. The handler holds a plain this, so the object has to outlive the connection's use of
// it.
struct Alloc {
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
  void Attach(service::WebSocketConn& c) {
    c.SetHandler(packet::kCmdAllocAddress, [this](packet::Packet, service::ServeConn&) {
      std::lock_guard lk(mu);
      ++replies;
      cv.notify_all();
    });
    for (uint16_t cmd : {2, 4, 5}) c.SetHandler(cmd, [](packet::Packet, service::ServeConn&) {});
  }
  bool Wait(int n) {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so a reply that came before the call is not missed.
    return cv.wait_for(lk, 10s, [&] { return replies >= n; });
  }
};

TEST(ClientHello, MatchesChrome133WhereTheLibraryCan) {
  Json chrome = Fixture();
  ASSERT_FALSE(chrome.empty());
  TunnelPeer peer({"--capture-hello", "--custom-key", kKeyB64, "--user", "alice:pw"});
  // Two tunnels over the browser hello, each answering an allocation.
  for (int i = 0; i < 2; ++i) {
    auto gob = std::make_shared<encry::Gob>();
    service::WebSocketConn::Options o;
    o.serverName = "front.example.test";
    auto c = service::WebSocketConn::NewWebSocketConn(gob, o);
    Alloc a;
    a.Attach(*c);
    auto err = c->Connect("wss://127.0.0.1:" + std::to_string(peer.port) + "/t", "alice", "pw", kKeyB64, "",
                          "dev-1", "1.0.0.1", {});
    ASSERT_FALSE(err) << err.Text();
    c->StartProcess();
    c->Send(packet::NewRequest(packet::kCmdAllocAddress, true, "8.8.8.8"));
    EXPECT_TRUE(a.Wait(1)) << "no tunnel over connection " << i;
    c->Close(false);
    // Gives the connection's tasks up to 5 seconds (100 times 50 ms) to end, because their handler
    // points into a, which is destroyed at the end of this iteration.
    for (int k = 0; k < 100 && service::WebSocketConn::LiveTasks() > 0; ++k)
      std::this_thread::sleep_for(50ms);
  }
  auto hellos = peer.Ask({{"op", "hellos"}})["hellos"];
  // One hello per tunnel; an extra connection attempt would show up here.
  ASSERT_EQ(hellos.size(), 2u);
  Json first = Parse(FromHex(hellos[0]));
  Json second = Parse(FromHex(hellos[1]));
  EXPECT_FALSE(first.contains("malformed_extension")) << first.dump();

  std::map<std::string, const Difference*> known;
  for (const auto& d : KnownDifferences()) {
    known[d.field] = &d;
    // Puts the reason for each accepted difference into the test report.
    RecordProperty(d.field, d.why);
  }
  // The capture is hex text, so half its length is the record's size, including the 5-byte record
  // header.
  first["record_bytes"] = hellos[0].get<std::string>().size() / 2;
  second["record_bytes"] = hellos[1].get<std::string>().size() / 2;
  std::vector<Json> orders;
  for (Json ours : {first, second}) {
    // BoringSSL's padding goes last and fills the handshake message to 512.
    bool padded = ours["extensions"].back() == 21;
    if (padded) {
      // 512 bytes of handshake message and the 5-byte record header make 517. The padding is then
      // removed so that the set comparison and the check for GREASE in last place hold for padded
      // hellos too.
      EXPECT_EQ(ours["record_bytes"], 5 + 512);
      ours["extensions"].erase(ours["extensions"].size() - 1);
    }
    for (const auto& [field, want] : chrome.items()) {
      if (field == "about") continue;
      // A field missing from our hello reads as null through operator[], so it counts as a
      // difference instead of throwing.
      bool same = field == "extensions" ? AsSet(ours[field]) == AsSet(want) : ours[field] == want;
      auto it = known.find(field);
      if (it == known.end()) {
        EXPECT_TRUE(same) << field << ": ours " << ours[field].dump() << ", Chrome 133 " << want.dump();
        continue;
      }
      // A listed difference has to remain one, so an entry that no longer applies fails the test.
      EXPECT_FALSE(same) << field << " now matches Chrome 133: take it off the list of differences";
      if (field == "extensions") {
        // Starting from Chrome's own set and swapping one code point keeps every other extension
        // strictly checked.
        std::set<Json> expect = AsSet(want);
        expect.erase(17613);
        expect.insert(17513);
        EXPECT_EQ(AsSet(ours[field]), expect) << ours[field].dump() << (padded ? " and padding" : "");
      } else {
        EXPECT_EQ(ours[field], it->second->ours) << field;
      }
    }
    EXPECT_EQ(ours["server_name"], "front.example.test");
    // GREASE extensions first and last, as Chrome places them.
    EXPECT_EQ(ours["extensions"].front(), "GREASE");
    EXPECT_EQ(ours["extensions"].back(), "GREASE");
    orders.push_back(ours["extensions"]);
  }
  // Chrome shuffles its extensions on every connection: same set, new order.
  EXPECT_EQ(AsSet(orders[0]), AsSet(orders[1]));
  // GREASE values are already unified and padding removed, so only the shuffle can make the two
  // lists differ.
  EXPECT_NE(orders[0], orders[1]) << orders[0].dump();
}

}  // namespace
