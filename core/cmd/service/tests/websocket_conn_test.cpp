#include "cmd/service/websocket_conn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "cmd/service/tests/tunnel_peer.h"
#include "cmd/service/ws_link.h"
#include "pkg/elog/elog.h"
#include "pkg/packet/packet.h"
#include "base/settings.h"

namespace {

using namespace std::chrono_literals;
using service::HeaderSet;
using service::WebSocketConn;

const char* kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// What the session's handlers would see.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<packet::Packet> data, alloc;
  int closed = 0;

  void Attach(WebSocketConn& c) {
    c.SetHandler(packet::kCmdDataDown,
                 [this](packet::Packet p, service::ServeConn&) { Add(data, std::move(p)); });
    c.SetHandler(packet::kCmdAllocAddress,
                 [this](packet::Packet p, service::ServeConn&) { Add(alloc, std::move(p)); });
    c.SetHandler(packet::kCmdHeartbeat, [](packet::Packet, service::ServeConn&) {});
    c.SetHandler(packet::kCmdConnClosed, [this](packet::Packet p, service::ServeConn&) {
      std::lock_guard lk(mu);
      EXPECT_EQ(p, packet::ConnClosedNotice());
      ++closed;
      cv.notify_all();
    });
  }
  void Add(std::vector<packet::Packet>& v, packet::Packet p) {
    std::lock_guard lk(mu);
    v.push_back(std::move(p));
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
  int Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The transport's tasks (reader loops, close notifications) are counted while
// they run: once none runs, every notification that was coming has come.
bool TasksEnded(std::chrono::milliseconds limit = 20s) {
  return WaitUntil([] { return WebSocketConn::LiveTasks() == 0; }, limit);
}

class WebSocketConnTest : public testing::Test {
 protected:
  void SetUp() override {
    elog::Global().SetLogToStderr(true);
    peer =
        std::make_unique<TunnelPeer>(std::vector<std::string>{"--custom-key", kKeyB64, "--user", "alice:pw"});
    endpoint = "wss://127.0.0.1:" + std::to_string(peer->port) + "/tunnel";
    gob = std::make_shared<encry::Gob>();
  }
  void TearDown() override {
    for (auto& c : conns) c->Close(false);
    conns.clear();
    EXPECT_TRUE(TasksEnded(10s));
    // A task ends before it lets go of its link: wait for those too.
    EXPECT_TRUE(WaitUntil([] { return WebSocketConn::LiveLinks() == 0; }, 10s)) << WebSocketConn::LiveLinks();
    peer.reset();
  }
  std::shared_ptr<WebSocketConn> Make(WebSocketConn::Options o = {}) {
    if (!o.serverName) o.serverName = "front.example.test";
    conns.push_back(WebSocketConn::NewWebSocketConn(gob, o));
    return conns.back();
  }
  errs::Error ConnectCustom(WebSocketConn& c, const std::string& ep = "") {
    return c.Connect(ep.empty() ? endpoint : ep, "alice", "pw", kKeyB64, "tok", "dev-7", "1.0.0.1",
                     HeaderSet{{"Host", "node.example.test"}});
  }

  // A member, not a local of the test: the links' threads may call its
  // handlers until TearDown has closed them and waited for their tasks.
  Received r;
  std::unique_ptr<TunnelPeer> peer;
  std::string endpoint;
  std::shared_ptr<encry::Gob> gob;
  std::vector<std::shared_ptr<WebSocketConn>> conns;
};

packet::Packet Payload(int i) {
  packet::Packet ip(20 + (i * 37) % 1400);
  ip[0] = 0x45;
  for (size_t k = 1; k < ip.size(); ++k) ip[k] = static_cast<uint8_t>(i * 13 + k);
  return ip;
}

TEST_F(WebSocketConnTest, ThousandsOfPacketsBothWaysIntact) {
  auto c = Make();
  c->Send(packet::WrapIPPacket(Payload(0), true, "8.8.8.8"));  // before Connect: dropped, not counted
  EXPECT_EQ(c->Dropped(), 0u);
  EXPECT_EQ(c->String(), "<nil-conn>");
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  c->StartProcess();
  EXPECT_FALSE(c->IsClosed());
  EXPECT_NE(c->String().find("->127.0.0.1:" + std::to_string(peer->port)), std::string::npos) << c->String();

  c->Send(packet::NewRequest(packet::kCmdAllocAddress, true, "8.8.8.8"));
  ASSERT_TRUE(r.WaitFor([&] { return r.alloc.size() == 1; }));
  auto reply = nlohmann::json::parse(packet::Payload(r.alloc[0]).begin(), packet::Payload(r.alloc[0]).end());
  EXPECT_EQ(reply["ip"], "10.8.0.6");

  const int n = 3000;
  std::thread sender([&] {
    for (int i = 0; i < n; ++i) c->Send(packet::WrapIPPacket(Payload(i), true, "8.8.8.8"));
  });
  sender.join();
  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() == n; })) << r.data.size();
  for (int i = 0; i < n; ++i) {
    auto pl = packet::Payload(r.data[i]);
    ASSERT_EQ(packet::Packet(pl.begin(), pl.end()), Payload(i)) << i;
  }
  auto st = peer->Ask({{"op", "stats"}});
  EXPECT_EQ(st["data_packets"], n);
  EXPECT_EQ(st["decrypt_failures"], 0);
  // Rule word and DNS of what the core sent.
  auto last = st["headers"].back();
  EXPECT_EQ(last[2], 8);
  EXPECT_EQ(last[3], "8.8.8.8");
  auto [up, down] = c->GetUpDownBytes();
  EXPECT_GT(up, 0u);
  EXPECT_GT(down, 0u);

  auto hs = peer->Ask({{"op", "handshakes"}})["handshakes"];
  ASSERT_EQ(hs.size(), 1u);
  auto h = hs[0]["headers"];
  EXPECT_EQ(h["Host"], "node.example.test");
  EXPECT_EQ(h["User"], "alice");
  EXPECT_FALSE(h.contains("Token"));
  EXPECT_EQ(h["X-Device-ID"], "dev-7");
  EXPECT_EQ(hs[0]["path"], "/tunnel");
  EXPECT_EQ(hs[0]["alpn"], "http/1.1");
  EXPECT_EQ(hs[0]["sni"], "front.example.test");  // IP literal: the configured name
}

// Several senders at once, a peer that stops reading until the queue is
// full, and the peer's pings in between: each sender's packets arrive
// complete and in its order, the blocked senders go on once the peer reads
// again (nothing dropped), and the pongs are answered through the same queue.
TEST_F(WebSocketConnTest, ConcurrentSendersKeepOrderThroughBackPressureAndPings) {
  WebSocketConn::Options o;
  o.queueCap = 64;
  o.sendWait = 20s;
  auto c = Make(o);
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  c->StartProcess();
  ASSERT_TRUE(peer->Wait("conns", 1));

  const int senders = 4, n = 3000;
  auto make = [](int who, int seq) {
    packet::Packet ip(1400, static_cast<uint8_t>(seq));
    ip[0] = 0x45;
    ip[1] = static_cast<uint8_t>(who);
    std::memcpy(ip.data() + 2, &seq, sizeof seq);
    return ip;
  };
  peer->Ask({{"op", "mode"}, {"stall", true}});
  std::vector<std::thread> threads;
  for (int w = 0; w < senders; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < n; ++i) c->Send(packet::WrapIPPacket(make(w, i), false, ""));
    });
  size_t most = 0;
  for (int i = 0; i < 400 && most < o.queueCap; ++i) {
    most = std::max(most, c->Queued());
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(most, o.queueCap);  // the senders wait for room now
  std::this_thread::sleep_for(300ms);
  peer->Ask({{"op", "mode"}, {"stall", false}});
  // Three round trips, one after another, while the backlog drains: each
  // pong waits behind what was queued before it, so only the count is waited
  // for, once the data is through.
  peer->Ask({{"op", "ping"}, {"n", 3}});
  for (auto& t : threads) t.join();

  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() == senders * n; })) << r.data.size();
  EXPECT_TRUE(peer->Wait("pongs", 3));
  std::vector<int> next(senders, 0);
  for (const auto& d : r.data) {
    auto pl = packet::Payload(d);
    ASSERT_EQ(pl.size(), 1400u);
    int who = pl[1], seq;
    std::memcpy(&seq, pl.data() + 2, sizeof seq);
    ASSERT_LT(who, senders);
    ASSERT_EQ(seq, next[who]) << "sender " << who;
    ASSERT_EQ(packet::Packet(pl.begin(), pl.end()), make(who, seq));
    ++next[who];
  }
  EXPECT_EQ(c->Dropped(), 0u);
  EXPECT_EQ(c->Queued(), 0u);
  EXPECT_EQ(r.Closed(), 0);
  EXPECT_EQ(peer->Ask({{"op", "stats"}})["decrypt_failures"], 0);
}

TEST_F(WebSocketConnTest, ServiceKeyFormWithToken) {
  auto sig = peer->Ask({{"op", "service_key"}, {"core_pub", gob->PubKey()}});
  gob->ForPub(sig["sig"].get<std::string>());
  ASSERT_TRUE(gob->GetsharedKey().has_value());
  auto c = Make();
  // A sig without a user name keeps the key agreed from the server's key.
  ASSERT_FALSE(
      c->Connect(endpoint, "", "", "c2lnbm90dXNlZA==", "service-token", "dev-1", "2.0.1", {{"Host", "h"}}));
  r.Attach(*c);
  c->StartProcess();
  c->Send(packet::NewRequest(packet::kCmdAllocAddress, false, ""));
  ASSERT_TRUE(r.WaitFor([&] { return r.alloc.size() == 1; }));
  auto h = peer->Ask({{"op", "handshakes"}})["handshakes"][0]["headers"];
  EXPECT_EQ(h["Token"], "service-token");
  EXPECT_FALSE(h.contains("User"));
}

TEST_F(WebSocketConnTest, HandshakeStatusesAndClockCorrection) {
  struct Case {
    nlohmann::json script;  // scripted answers, in order
    int peerClockOffset;
    std::string layout;
    std::string error;  // empty: success
    size_t attempts;
  };
  const Case cases[] = {
      {{{{"status", 400}}}, 0, "imf", "reconnect ip is not exist", 1},
      {{{{"status", 403}}}, 0, "imf", "login verify fail", 1},
      {{{{"status", 502}}}, 0, "imf", "network error", 1},
      {{{{"status", 504}}}, 0, "imf", "network error", 1},
      {{{{"status", 503}}}, 0, "imf", "exceeding the maximum number of connections", 1},
      {{{{"status", 404}}}, 0, "imf", "server unknown error", 1},
      {{{{"status", 200}}}, 0, "imf", "server unknown error", 1},
      {{{{"status", 428}, {"date", nullptr}}}, 0, "imf", "system clock incorrect", 1},
      {{{{"status", 428}}, {{"status", 428}}}, 0, "imf", "system clock incorrect", 2},
      {nlohmann::json::array(), 1000, "imf", "", 2},
      {nlohmann::json::array(), -5000, "rfc850", "", 2},
      {nlohmann::json::array(), 86400, "asctime", "", 2},
      {nlohmann::json::array(), 1000, "none", "system clock incorrect", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump() + " offset " + std::to_string(c.peerClockOffset) + " " + c.layout);
    peer->Ask({{"op", "reset"}});
    peer->Ask({{"op", "clock"}, {"offset", c.peerClockOffset}, {"layout", c.layout}});
    peer->Ask({{"op", "script"}, {"answers", c.script}});
    auto conn = Make();
    auto err = ConnectCustom(*conn);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    auto hs = peer->Ask({{"op", "handshakes"}})["handshakes"];
    ASSERT_EQ(hs.size(), c.attempts);
    if (c.error.empty()) {
      EXPECT_FALSE(conn->IsClosed());
      EXPECT_NEAR(conn->ClockOffsetSeconds(), c.peerClockOffset, 5);
      double peerTime = hs[1]["time"];
      EXPECT_NEAR(std::stod(hs[1]["headers"]["Timestamp"].get<std::string>()), peerTime, 5);
      // A later handshake of the same object keeps the correction.
      peer->Ask({{"op", "reset"}});
      ASSERT_FALSE(ConnectCustom(*conn));
      EXPECT_EQ(peer->Ask({{"op", "handshakes"}})["handshakes"].size(), 1u);
    } else {
      EXPECT_TRUE(conn->IsClosed());
    }
  }
  // Nothing listening: no HTTP answer at all.
  peer.reset();
  auto conn = Make();
  EXPECT_EQ(ConnectCustom(*conn).Text(), "network error");
  peer = std::make_unique<TunnelPeer>();
}

TEST_F(WebSocketConnTest, ServerCloseNotifiesOnceAndSameObjectReconnects) {
  auto c = Make();
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  c->StartProcess();
  for (const char* how : {"close", "drop"}) {
    SCOPED_TRACE(how);
    int before = r.Closed();
    peer->Ask({{"op", how}});
    ASSERT_TRUE(r.WaitFor([&] { return r.closed == before + 1; }));
    EXPECT_TRUE(c->IsClosed());
    c->Send(packet::WrapIPPacket(Payload(1), false, ""));  // closed: dropped silently
    EXPECT_EQ(c->Dropped(), 0u);
    ASSERT_FALSE(ConnectCustom(*c));
    c->StartProcess();
    size_t got = r.data.size();
    c->Send(packet::WrapIPPacket(Payload(2), false, ""));
    ASSERT_TRUE(r.WaitFor([&] { return r.data.size() == got + 1; }));  // handlers survived
    EXPECT_EQ(r.Closed(), before + 1);
  }
  // Two closes with notify: one notification.
  int before = r.Closed();
  c->Close(true);
  c->Close(true);
  ASSERT_TRUE(r.WaitFor([&] { return r.closed == before + 1; }));
  ASSERT_TRUE(TasksEnded());
  EXPECT_EQ(r.Closed(), before + 1);
  // The transport's own count: once waited for, no task of it holds it.
  c->Wait();
  EXPECT_EQ(c.use_count(), 2);  // this test's and the fixture's
}

TEST_F(WebSocketConnTest, ReadIdleTimeoutNotifiesOnce) {
  WebSocketConn::Options o;
  o.readIdle = 1500ms;
  auto c = Make(o);
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  peer->Ask({{"op", "mode"}, {"silent", true}});
  c->StartProcess();
  ASSERT_TRUE(r.WaitFor([&] { return r.closed == 1; }));
  EXPECT_TRUE(c->IsClosed());
  ASSERT_TRUE(TasksEnded());
  EXPECT_EQ(r.Closed(), 1);
}

TEST_F(WebSocketConnTest, TextGarbageAndPaddingFromServer) {
  auto c = Make();
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  c->StartProcess();
  ASSERT_TRUE(peer->Wait("conns", 1));
  auto down0 = c->GetUpDownBytes().second;
  peer->Ask({{"op", "text"}});
  peer->Ask({{"op", "garbage"}, {"size", 100}});
  peer->Ask({{"op", "garbage"}, {"size", 5}});
  // A packet with 7 bytes of padding after its Len.
  peer->Ask({{"op", "send"}, {"cmd", 2}, {"payload_hex", "45000102"}, {"pad", 7}});
  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() == 1; }));
  EXPECT_EQ(r.data[0].size(), 20u);
  // Text not counted; both binary messages and the packet are.
  EXPECT_EQ(c->GetUpDownBytes().second - down0, 100u + 5u + (12 + 16 + 4 + 7 + 16));
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(r.Closed(), 0);
  // Len below 16 or beyond the message: handed on whole.
  peer->Ask({{"op", "send"}, {"cmd", 2}, {"payload_hex", "45000102"}, {"pad", 3}, {"len", 10}});
  peer->Ask({{"op", "send"}, {"cmd", 2}, {"payload_hex", "45000102"}, {"pad", 3}, {"len", 400}});
  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() == 3; }));
  EXPECT_EQ(r.data[1].size(), 23u);
  EXPECT_EQ(r.data[2].size(), 23u);
  // A command without handler is dropped; the connection stays.
  peer->Ask({{"op", "send"}, {"cmd", 9}});
  peer->Ask({{"op", "send"}, {"cmd", 2}, {"payload_hex", "4500"}});
  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() == 4; }));
}

// The server's messages however they are cut: frames behind the opening
// response in the same write, messages in up to four fragments with pings
// between them, text in between, sizes from one byte to past the link's
// read buffer, all in one write. Each data message arrives whole, once and
// in order.
TEST_F(WebSocketConnTest, ServerMessagesArriveWholeAndInOrderHoweverCut) {
  peer->Ask({{"op", "mode"}, {"greet", 3}});
  auto c = Make();
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  c->StartProcess();
  ASSERT_TRUE(peer->Wait("conns", 1));
  const int n = 400;
  peer->Ask({{"op", "frames"}, {"from", 3}, {"n", n}, {"fragments", 4}, {"pings", true}, {"text_every", 7}});
  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() >= size_t(3 + n); })) << r.data.size();
  const size_t sizes[] = {1, 100, 1400, 3000, 20000, 70000, 300000};  // the peer's numbered_packet
  ASSERT_EQ(r.data.size(), size_t(3 + n));
  for (int i = 0; i < 3 + n; ++i) {
    const auto& p = r.data[i];
    size_t size = sizes[i % 7];
    ASSERT_EQ(p.size(), 16 + 4 + size) << i;
    uint32_t seq = (uint32_t{p[16]} << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
    ASSERT_EQ(seq, uint32_t(i));
    for (size_t k = 0; k < size; ++k) ASSERT_EQ(p[20 + k], uint8_t(i * 7 + k)) << i << " at " << k;
  }
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(r.Closed(), 0);
}

// Frames a server must not send end the connection with one notice each;
// the same object connects again.
TEST_F(WebSocketConnTest, ProtocolViolationsFromServerCloseOnce) {
  const char* bad[] = {
      "8281aabbccdd00",  // masked
      "c20100",          // reserved bit
      "800100",          // continuation without a message
      "8b00",            // unknown control opcode
      "0900",            // ping without FIN
      "897e007e",        // control frame longer than 125
      "827e0010",        // 16 in the two-byte length form
      "0201aa0201bb",    // a new message inside a fragmented one
  };
  auto c = Make();
  r.Attach(*c);
  int conns = 0;
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    ASSERT_FALSE(ConnectCustom(*c));
    c->StartProcess();
    ASSERT_TRUE(peer->Wait("total_conns", ++conns));
    int before = r.Closed();
    peer->Ask({{"op", "raw"}, {"hex", hex}});
    ASSERT_TRUE(r.WaitFor([&] { return r.closed == before + 1; }));
    ASSERT_TRUE(TasksEnded());
    EXPECT_EQ(r.Closed(), before + 1);
    EXPECT_TRUE(c->IsClosed());
  }
  EXPECT_TRUE(r.data.empty());
}

TEST_F(WebSocketConnTest, FullQueueForcesExactlyOneClose) {
  WebSocketConn::Options o;
  o.queueCap = 4;
  o.sendWait = 200ms;
  auto c = Make(o);
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  c->StartProcess();
  ASSERT_TRUE(peer->Wait("conns", 1));
  peer->Ask({{"op", "mode"}, {"stall", true}});
  packet::Packet big(60000, 0x45);
  for (int i = 0; i < 400 && !c->IsClosed(); ++i) c->Send(packet::WrapIPPacket(big, false, ""));
  ASSERT_TRUE(r.WaitFor([&] { return r.closed >= 1; }));
  EXPECT_GE(c->Dropped(), 1u);
  // The close ends the blocked write with a failure, the writer's last act;
  // a write limit cannot fire once no write is pending.
  ASSERT_TRUE(WaitUntil([&] { return c->WriteFailures() >= 1; }));
  ASSERT_TRUE(TasksEnded());
  EXPECT_EQ(c->WriteFailures(), 1u);
  EXPECT_EQ(r.Closed(), 1);
}

TEST_F(WebSocketConnTest, StaleWriterDoesNotCloseNewConnection) {
  WebSocketConn::Options o;
  o.queueCap = 4;
  o.sendWait = 30s;
  auto c = Make(o);
  ASSERT_FALSE(ConnectCustom(*c));
  r.Attach(*c);
  // The old connection's reader waits in the first packet's handler, so the
  // old link lives on while its write failure is handled.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
  };
  auto hold = std::make_shared<Hold>();
  c->SetHandler(packet::kCmdDataDown, [hold, rp = &r](packet::Packet p, service::ServeConn&) {
    {
      std::unique_lock lk(hold->mu);
      if (!hold->holding) {
        hold->holding = true;
        hold->cv.notify_all();
        hold->cv.wait(lk, [&] { return hold->release; });
      }
    }
    rp->Add(rp->data, std::move(p));
  });
  auto releaseHold = [&] {
    std::lock_guard lk(hold->mu);
    hold->release = true;
    hold->cv.notify_all();
  };
  c->StartProcess();
  ASSERT_TRUE(peer->Wait("conns", 1));
  const int links = WebSocketConn::LiveLinks();
  peer->Ask({{"op", "send"}, {"cmd", 2}, {"payload_hex", "4500"}});
  {
    std::unique_lock lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 20s, [&] { return hold->holding; }));
  }
  peer->Ask({{"op", "mode"}, {"stall", true}});
  // A sender that stays stuck on a full queue behind a peer that reads
  // nothing: the writer is blocked in the socket.
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::thread sender([&] {
    packet::Packet big(60000, 0x45);
    for (int i = 0; i < 1000 && !stop; ++i, ++pushed) c->Send(packet::WrapIPPacket(big, false, ""));
  });
  int still = 0, last = -1;
  bool stuck = WaitUntil([&] {
    int now = pushed.load();
    still = c->Queued() == o.queueCap && now == last ? still + 1 : 0;
    last = now;
    return still >= 40;  // 200 ms
  });
  stop = true;
  if (!stuck) releaseHold();
  ASSERT_TRUE(stuck);
  // Only the stalled connection stops reading; the new one is served, and
  // replacing the old one makes its blocked write fail (the sender gives up
  // with the old queue).
  ASSERT_FALSE(ConnectCustom(*c));
  sender.join();
  c->StartProcess();
  peer->Ask({{"op", "mode"}, {"stall", false}});
  bool failed = WaitUntil([&] { return c->WriteFailures() == 1; });
  releaseHold();
  EXPECT_TRUE(failed);
  // Once the old link is torn down, nothing more comes from it.
  ASSERT_TRUE(WaitUntil([&] { return WebSocketConn::LiveLinks() == links; }));
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(r.Closed(), 0);
  EXPECT_EQ(c->WriteFailures(), 1u);
  size_t got = r.data.size();
  c->Send(packet::WrapIPPacket(Payload(5), false, ""));
  ASSERT_TRUE(r.WaitFor([&] { return r.data.size() > got; }));
  EXPECT_EQ(r.Closed(), 0);
}

TEST_F(WebSocketConnTest, HostNameUsesItsNameAsServerName) {
  // The name goes through the fixed resolver, here pointed at a DNS peer.
  PeerProcess dns(
      {"/usr/bin/python3", PeerProcess::Script("testing/dns/dns_peer.py"), "tunnel-node.test=A:127.0.0.1"});
  setenv("BRIMO_FIXED_RESOLVER", ("127.0.0.1:" + dns.firstLine).c_str(), 1);
  settings::Reload();
  auto c = Make();
  ASSERT_FALSE(ConnectCustom(*c, "wss://tunnel-node.test:" + std::to_string(peer->port) + "/t"));
  auto hs = peer->Ask({{"op", "handshakes"}})["handshakes"];
  EXPECT_EQ(hs[0]["sni"], "tunnel-node.test");
  EXPECT_EQ(hs[0]["alpn"], "http/1.1");
  // An IPv6 literal takes the configured name too (nothing listens there:
  // only the dial fails).
  auto c6 = Make();
  EXPECT_EQ(ConnectCustom(*c6, "wss://[::1]:1/t").Text(), "network error");
}

// Without a setting, connections to an address send the shipped server
// name; a deployment's setting replaces it.
TEST_F(WebSocketConnTest, AddressesGetTheShippedServerNameUnlessSet) {
  struct Case {
    const char* setting;  // nullptr: unset
    const char* sni;
  } cases[] = {{nullptr, "tunnel.brimovpn.com"}, {"edge.deploy.test", "edge.deploy.test"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sni);
    if (cases[i].setting)
      setenv("BRIMO_TUNNEL_TLS_SNI", cases[i].setting, 1);
    else
      unsetenv("BRIMO_TUNNEL_TLS_SNI");
    settings::Reload();
    conns.push_back(WebSocketConn::NewWebSocketConn(gob, WebSocketConn::Options{}));
    ASSERT_FALSE(ConnectCustom(*conns.back()));
    auto hs = peer->Ask({{"op", "handshakes"}})["handshakes"];
    ASSERT_EQ(hs.size(), i + 1);
    EXPECT_EQ(hs[i]["sni"], cases[i].sni);
  }
  unsetenv("BRIMO_TUNNEL_TLS_SNI");
  settings::Reload();
}

// When packets can no longer be encrypted, the cause is logged once per
// connection at ERROR, not left to the forced close that follows.
TEST_F(WebSocketConnTest, EncryptionFailureIsLoggedOncePerConnection) {
  WebSocketConn::Options o;
  o.sendWait = 100ms;
  auto c = Make(o);
  r.Attach(*c);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(ConnectCustom(*c));
    c->StartProcess();
    gob->SetsharedKey("AAEC");  // a 3-byte key: no cipher can be made
    for (int i = 0; i < 3; ++i) c->Send(packet::WrapIPPacket(Payload(i), false, ""));
  }
  std::string log = testing::internal::GetCapturedStderr();
  size_t n = 0;
  for (size_t at = log.find("ws_write encode fail"); at != std::string::npos;
       at = log.find("ws_write encode fail", at + 1)) {
    ++n;
    size_t bol = log.rfind('\n', at);
    std::string line = log.substr(bol == std::string::npos ? 0 : bol + 1, log.find('\n', at) - bol);
    EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_NE(line.find("v2 encode: GCM AEAD not initialized"), std::string::npos) << line;
  }
  EXPECT_EQ(n, 2u) << log;
}

}  // namespace
