// The session against the scripted tunnel server (WebSocket transport):
// the first handshake's answers, allocation replies, packets both ways
// through the adapter's pump, the DNS hook, and the ways a link is lost.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/service/service.h"
#include "cmd/service/tests/tunnel_peer.h"
#include "cmd/service/websocket_conn.h"
#include "cmd/packetpath/tunio.h"
#include "pkg/elog/elog.h"
#include "platform/host.h"
#include "platform/tap/tap.h"

namespace {

using namespace std::chrono_literals;
using anyvalue::AnyValue;
using service::Service;

// The peer gets this as --custom-key and Start() passes it as the default sig, so both ends work
// with the same key.
const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// What the session's event handler has reported so far. The handler from Make() appends under mu
// on whatever thread raises the event, while the test thread waits on cv. Nothing is taken out by
// waiting, so tests that run several cases clear the vectors between them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  std::vector<std::string> errors;
  std::vector<std::string> allocs;
  // Counts from the start of the recording, not from the call: an event that has already come
  // satisfies it at once, and a second occurrence has to be asked for as n = 2. Returns false when
  // the limit passes first.
  bool WaitCount(int code, size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return size_t(std::count(codes.begin(), codes.end(), code)) >= n; });
  }
  size_t Count(int code) {
    std::lock_guard lk(mu);
    return std::count(codes.begin(), codes.end(), code);
  }
};

// Internet checksum over big-endian 16-bit words. An odd last byte counts as the high half of a
// word, and carries are folded back in until the sum fits: 0x2fffd becomes 0xfffd + 2 = 0xffff,
// whose complement is 0.
uint16_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// One IPv4/UDP packet.
std::vector<uint8_t> Udp(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t sport,
                         uint16_t dport, const std::vector<uint8_t>& payload) {
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header. A 1200-byte payload makes 1228
  // bytes, stored in the total length as 0x04 0xcc.
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64, p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Has to follow the other header fields and run while bytes 10 and 11 are still zero, since the
  // checksum covers itself as zero. The UDP checksum stays zero, which IPv4 reads as "not used".
  uint16_t c = Sum(p.data(), 20);
  p[10] = c >> 8, p[11] = c & 0xff;
  p[20] = sport >> 8, p[21] = sport & 0xff, p[22] = dport >> 8, p[23] = dport & 0xff;
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8), p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

std::vector<uint8_t> DnsQuery(const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Writes each label behind its length. For "local.test" the first round finds the dot at 5 and
  // writes 5 and "local"; the second starts at 6, takes the end (10) as its dot and writes 4 and
  // "test"; start is then 11 and the loop ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  // Type A, class IN.
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

class SessionServerTest : public testing::Test {
 protected:
  void SetUp() override {
    elog::Global().SetLogToStderr(true);
    // The host is shared by the whole process, so it is reset before the adapter's guid is read
    // and the pipe attached; otherwise a test would start from what the previous one left.
    platform::Host::Get().Reset();
    guid = platform::Host::Get().Read(
        [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
    pipe = platform::tap::AttachPipe(guid);
    peer =
        std::make_unique<TunnelPeer>(std::vector<std::string>{"--custom-key", kKeyB64, "--user", "alice:pw"});
    endpoint = "wss://127.0.0.1:" + std::to_string(peer->port) + "/tunnel";
  }
  void TearDown() override {
    // The handler captures this fixture and writes to ev, which is destroyed before s, so the
    // session has to be stopped while ev still exists. s is null if a test never called Make().
    if (s) s->Stop();
  }

  // A session wired as the request handler wires it: a new adapter at
  // codes 3 and 7.
  void Make(bool over = true, std::function<void(Service::Options&)> tune = nullptr) {
    Service::Options o;
    o.geoipPath = "/nonexistent/brimo.mmdb";
    // Runs the session's waits at a twentieth of their length: one second becomes 50 ms.
    o.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
    o.reachable = [] { return true; };
    // Applied after the defaults, so a test can override any of them.
    if (tune) tune(o);
    s = Service::NewService(gob, over, "1.0.0.1", o);
    s->SetEventHandler([this](int code, service::Session*, std::optional<AnyValue> v) {
      // The adapter is attached before the code is recorded, so a test that has seen 3 or 7 can
      // count on it. If no adapter can be made, the ASSERT returns from the handler, the code is
      // never recorded and a wait for it times out.
      if (code == 3 || code == 7) {
        auto d = tun::NewTunDevice();
        ASSERT_TRUE(d.ok()) << d.error().Text();
        s->AttachTunDevice(*d, {"10.9.9.9 local.test"}, {});
      }
      std::lock_guard lk(ev.mu);
      ev.codes.push_back(code);
      // Joined as "error/type", the form in which the tests' expected strings are written.
      if (code == 5 && v) ev.errors.push_back(v->Get("error").AsStr() + "/" + v->Get("type").AsStr());
      if (code == 1 && v) ev.allocs.push_back(v->Get("ip").AsStr());
      ev.cv.notify_all();
    });
  }
  errs::Error Start(const std::string& user = "alice", const std::string& sig = kKeyB64) {
    return s->Start(endpoint, user, "pw", sig, "tk", "dev-1", "1.3.20.1");
  }
  nlohmann::json Stats() { return peer->Ask({{"op", "stats"}}); }

  std::string guid;
  std::shared_ptr<platform::tap::Pipe> pipe;
  std::unique_ptr<TunnelPeer> peer;
  std::string endpoint;
  // Shared by every Service a test makes, so key material put into it outlives a single Make().
  std::shared_ptr<encry::Gob> gob = std::make_shared<encry::Gob>();
  std::shared_ptr<Service> s;
  Events ev;
};

// Answers of the first handshake and what the client is told.
TEST_F(SessionServerTest, FirstHandshakeTable) {
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string error;  // "" = connected
    int handshakes;
  };
  // Each script lists the peer's answers in order. A 428 that carries a Date allows one corrected
  // retry, hence two handshakes; a second 428 is final, and without a Date there is nothing to
  // correct from, so one handshake is all.
  const std::vector<Case> cases = {
      {"403", {{{"status", 403}}}, "user or password invalid/login", 1},
      {"428 twice", {{{"status", 428}}, {{"status", 428}}}, "system clock incorrect/clock", 2},
      {"428 without Date", {{{"status", 428}, {"date", "none"}}}, "system clock incorrect/clock", 1},
      {"502", {{{"status", 502}}}, "connet fail,network error/network", 1},
      {"503", {{{"status", 503}}}, "connet fail,exceeding the maximum number of connections/network", 1},
      {"404", {{{"status", 404}}}, "connet fail,server unknown error/network", 1},
      {"428 with Date: one clock correction", {{{"status", 428}, {"date", "rfc850"}}}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->Ask({{"op", "reset"}});
    peer->Ask({{"op", "script"}, {"answers", c.script}});
    ev.codes.clear(), ev.errors.clear();
    Make();
    errs::Error e = Start();
    EXPECT_EQ(peer->Ask({{"op", "handshakes"}})["handshakes"].size(), size_t(c.handshakes));
    if (c.error.empty()) {
      // An empty error converts to false. Start() returns before the address is set, so code 1
      // still has to be waited for.
      EXPECT_FALSE(e) << e.Text();
      EXPECT_TRUE(ev.WaitCount(1, 1));
    } else {
      EXPECT_TRUE(e);
      std::lock_guard lk(ev.mu);
      EXPECT_EQ(ev.errors, std::vector<std::string>{c.error});
      // The whole sequence: the error comes before the end, and no code 3 means that no adapter
      // was asked for.
      EXPECT_EQ(ev.codes, (std::vector<int>{5, 4}));
      EXPECT_EQ(s->GetState(), service::kStateNew);
    }
    s->Stop();
  }
  // Scheme is case-sensitive here (the handler sends upper-case SOCKS5 elsewhere).
  ev.codes.clear(), ev.errors.clear();
  Make();
  EXPECT_TRUE(s->Start("WSS://127.0.0.1:1/t", "alice", "pw", kKeyB64, "", "d", "v"));
  std::lock_guard lk(ev.mu);
  EXPECT_EQ(ev.errors, std::vector<std::string>{"invalid protocol/unknown"});
}

// User packets cross the pump and the tunnel both ways; DNS names of the
// host rules are answered locally; every packet carries rule word and DNS.
TEST_F(SessionServerTest, PacketsBothWays) {
  Make(true);
  ASSERT_FALSE(Start());
  ASSERT_TRUE(ev.WaitCount(1, 1));
  // The handler adds the code and the address under one lock, so the address is there once code 1
  // has been seen.
  EXPECT_EQ(ev.allocs, std::vector<std::string>{"10.8.0.6"});
  auto pkt = Udp({10, 8, 0, 6}, {10, 8, 0, 1}, 40000, 9000, std::vector<uint8_t>(1200, 0xab));
  pipe->Inject(pkt);
  auto back = pipe->Take(10s);  // the server echoes data up as data down
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pkt);

  // Sent to the DNS server given in Make(), for the name in the host rule that was attached with
  // the adapter.
  auto q = Udp({10, 8, 0, 6}, {1, 0, 0, 1}, 40001, 53, DnsQuery("local.test"));
  pipe->Inject(q);
  auto answer = pipe->Take(10s);
  ASSERT_TRUE(answer);
  ASSERT_GT(answer->size(), 28u);
  // The address is the tail of the answer record, so this also requires that nothing follows that
  // record. The size check above keeps the range inside the packet.
  EXPECT_EQ(std::vector<uint8_t>(answer->end() - 4, answer->end()), (std::vector<uint8_t>{10, 9, 9, 9}));
  auto st = Stats();
  EXPECT_EQ(st["data_packets"], 1);  // the query never went up
  EXPECT_EQ(st["decrypt_failures"], 0);
  auto last = st["headers"].back();  // [cmd, len, rule, dns]
  EXPECT_EQ(last[2], 8);
  EXPECT_EQ(last[3], "1.0.0.1");
  auto [up, down] = s->GetUpDownBytes();
  // The one echoed packet is 1228 bytes long, so each direction must exceed its 1200-byte payload.
  EXPECT_GT(up, 1200u);
  EXPECT_GT(down, 1200u);
}

// A sig no key can be made from: nothing reaches the server, in clear or
// otherwise.
TEST_F(SessionServerTest, UnusableSigSendsNothing) {
  for (const char* sig : {"", "not json", R"({"s":"nodot"})", R"({"s":"1.2"})"}) {
    SCOPED_TRACE(sig);
    ev.codes.clear(), ev.errors.clear();
    peer->Ask({{"op", "reset"}});
    // The gob sees the sig before Start(), and the empty user name keeps Start() from taking the
    // sig as the key itself.
    gob->ForPub(sig);
    Make();
    EXPECT_TRUE(Start("", sig));
    EXPECT_EQ(peer->Ask({{"op", "handshakes"}})["handshakes"].size(), 0u);
    EXPECT_EQ(Stats()["total_conns"], 0);
    std::lock_guard lk(ev.mu);
    EXPECT_EQ(ev.errors, std::vector<std::string>{"no session key: the sig cannot be used/unknown"});
  }
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned char in the loop matters: a byte of 0x80 or more in a signed char would give a
  // negative index.
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Replies that give no address the adapter may take: none, not JSON, not
// one unicast host address, or what the PC's LAN traffic needs (the default
// host is 192.168.1.100/24 via 192.168.1.1).
TEST_F(SessionServerTest, AllocationReplies) {
  struct Case {
    const char* name;
    std::string payload;
  };
  // Not reset per case, because the peer's total_conns keeps counting through the loop.
  int links = 0;
  for (const auto& c : std::vector<Case>{{"no ip", R"({"route":[]})"},
                                         {"not JSON", "not json"},
                                         {"not dotted", R"({"ip":"10.8.0.256"})"},
                                         {"leading zero", R"({"ip":"10.8.0.06"})"},
                                         {"IPv6", R"({"ip":"fd00::6"})"},
                                         {"this network", R"({"ip":"0.0.0.0"})"},
                                         {"in 0/8", R"({"ip":"0.1.2.3"})"},
                                         {"loopback", R"({"ip":"127.0.0.1"})"},
                                         {"multicast", R"({"ip":"224.0.0.1"})"},
                                         {"reserved", R"({"ip":"240.0.0.1"})"},
                                         {"broadcast", R"({"ip":"255.255.255.255"})"},
                                         {"the LAN gateway", R"({"ip":"192.168.1.1"})"},
                                         {"the PC's own address", R"({"ip":"192.168.1.100"})"}}) {
    SCOPED_TRACE(c.name);
    ev.codes.clear(), ev.errors.clear();
    // Keeps the peer from answering the address request itself, so the reply sent below is the
    // only one.
    peer->Ask({{"op", "mode"}, {"silent", true}});
    Make();
    ASSERT_FALSE(Start());
    // This case's link, not one of an earlier case still closing.
    ASSERT_TRUE(peer->Wait("total_conns", ++links));
    peer->Ask({{"op", "send"}, {"cmd", 1}, {"payload_hex", Hex(c.payload)}});
    // Code 4 comes last, so 3 and 5 are already recorded when this returns.
    ASSERT_TRUE(ev.WaitCount(4, 1));
    std::lock_guard lk(ev.mu);
    EXPECT_EQ(ev.errors, std::vector<std::string>{"alloc ip fail/alloc"});
    EXPECT_EQ(ev.codes, (std::vector<int>{3, 5, 4}));
  }
}

// Lost links: the server's command 5 (twice: one reconnect), heartbeats
// that stop, a send that sticks, an address the server no longer knows.
TEST_F(SessionServerTest, LostLinksReconnect) {
  // Short times so that a silent peer is noticed quickly. The limit of 1500 ms is still five times
  // base plus jitter (300 ms), so one late reply does not cost the link.
  Make(false, [](Service::Options& o) {
    o.heartbeatBase = 200ms;
    o.heartbeatJitter = 100ms;
    o.tick = 100ms;
    o.heartbeatLimit = 1500ms;
  });
  ASSERT_FALSE(Start());
  ASSERT_TRUE(ev.WaitCount(1, 1));

  // Scripted before the link is lost, so that the answer is ready when the retry arrives.
  peer->Ask({{"op", "script"}, {"answers", {{{"status", 400}}}}});  // the first retry: address expired
  peer->Ask({{"op", "send"}, {"cmd", 5}});
  peer->Ask({{"op", "send"}, {"cmd", 5}});
  ASSERT_TRUE(ev.WaitCount(6, 1));
  ASSERT_TRUE(ev.WaitCount(1, 2));  // a new address asked for and set
  // The first connection, the retry refused with 400, and the one that succeeded. A second
  // reconnect for the repeated command 5 would add to this.
  EXPECT_EQ(peer->Ask({{"op", "handshakes"}})["handshakes"].size(), 3u);
  EXPECT_EQ(ev.Count(7), 1u);
  auto pkt = Udp({10, 8, 0, 6}, {10, 8, 0, 1}, 40000, 9000, {1, 2, 3});
  pipe->Inject(pkt);
  auto back = pipe->Take(10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pkt);

  peer->Ask({{"op", "mode"}, {"silent", true}});  // no heartbeat replies
  ASSERT_TRUE(peer->Wait("handshakes", 4, 30));
  // Switched back once the new handshake is seen, or the new link would be lost for the same
  // reason.
  peer->Ask({{"op", "mode"}, {"silent", false}});
  ASSERT_TRUE(ev.WaitCount(6, 2));

  peer->Ask({{"op", "mode"}, {"stall", true}});  // the server stops reading
  std::vector<uint8_t> big = Udp({10, 8, 0, 6}, {10, 8, 0, 1}, 40000, 9000, std::vector<uint8_t>(1400, 7));
  // The earlier losses may have recorded code 2 already, so only an increase counts.
  size_t lost = ev.Count(2);
  // Calls the handler directly instead of going through the pipe. The bound allows 40000 packets
  // of 1428 bytes, about 57 MB, to fill the buffers on the way; the loop ends as soon as the loss
  // is reported.
  for (int i = 0; i < 40000 && ev.Count(2) == lost; ++i) s->handleTunPacket(big);
  ASSERT_TRUE(ev.WaitCount(2, lost + 1, 30s));
  peer->Ask({{"op", "mode"}, {"stall", false}});
  ASSERT_TRUE(ev.WaitCount(6, 3, 30s));
  EXPECT_EQ(s->GetState(), service::kStateRunning);
  // None of the three losses may reach the client as an error.
  EXPECT_EQ(ev.Count(5), 0u);
}

}  // namespace
