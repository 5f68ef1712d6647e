// Http3Conn (the HTTP/3 tunnel transport) against h3-tunnel-server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "cmd/service/handshake.h"
#include "cmd/service/http3_conn.h"
#include "peer_process.h"
#include "pkg/elog/elog.h"

using namespace std::chrono_literals;
using service::Http3Conn;

namespace {

h3peer::CertDir& Certs() {
  static h3peer::CertDir c;
  return c;
}

const std::string kSig = "q83vEjRWeJASNFZ4kKvN7xI0VniQEjRWeJCrze8SNFY=";  // 32 key bytes
const std::string kPassword = "pw-123";

std::vector<std::string> PeerArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--session-key", kSig, "--password", kPassword};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Packets handed to the session's handlers, by command.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<packet::Packet>> got;

  void Attach(Http3Conn& c) {
    for (uint16_t cmd : {1, 2, 4, 5})
      // The transport's threads may outlive the test body: keep the inbox.
      c.SetHandler(cmd, [self = shared_from_this(), cmd](packet::Packet p, service::ServeConn&) {
        std::lock_guard lk(self->mu);
        self->got[cmd].push_back(std::move(p));
        self->cv.notify_all();
      });
  }
  size_t Count(int cmd) {
    std::lock_guard lk(mu);
    return got[cmd].size();
  }
  // A copy: the reader may append (and move the vector) meanwhile.
  packet::Packet At(int cmd, size_t i) {
    std::lock_guard lk(mu);
    return got[cmd].at(i);
  }
  bool Wait(int cmd, size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got[cmd].size() >= n; });
  }
};

// Every thread of the transport (reader, writer, a close notification on its
// way) holds the object while it runs: once only `extra` of them remain, what
// the others were to deliver has been delivered.
bool ThreadsDownTo(const std::shared_ptr<Http3Conn>& c, long extra, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (c.use_count() > 1 + extra) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return c.use_count() == 1 + extra;
}

struct Fixture {
  std::shared_ptr<encry::Gob> gobp = std::make_shared<encry::Gob>();
  encry::Gob& gob = *gobp;
  Http3Conn::Options opt;
  std::shared_ptr<Http3Conn> conn;
  explicit Fixture(std::chrono::milliseconds readIdle = 30s, std::chrono::milliseconds streamLimit = 15s) {
    opt.serverName = "tunnel.test";
    opt.readIdle = readIdle;
    opt.streamLimit = streamLimit;
    conn = Http3Conn::NewHttp3Conn(gobp, opt);
  }
  std::shared_ptr<Inbox> box = std::make_shared<Inbox>();
  Inbox& inbox = *box;
  ~Fixture() { conn->Close(false); }

  errs::Error Connect(h3peer::TunnelServer& srv, std::string user = "alice", std::string pwd = kPassword,
                      std::string sig = kSig, std::string token = "") {
    service::HeaderSet h{{"Host", "tunnel.test"}};
    return conn->Connect(srv.Url(), user, pwd, sig, token, "device-1", "1.3.20.1", h);
  }
  void Start() {
    inbox.Attach(*conn);
    conn->StartProcess();
  }
};

packet::Packet Up(const std::string& payload) {
  return packet::WrapIPPacket(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                              true, "8.8.8.8");
}

std::string PayloadText(const packet::Packet& p) {
  auto s = packet::Payload(p);
  return std::string(s.begin(), s.end());
}

TEST(Http3Conn, HandshakeStatusesMapToSessionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--status", "400"}, "reconnect ip is not exist"},
      {{"--status", "403"}, "login verify fail"},
      {{"--status", "428"}, "system clock incorrect"},  // still 428 after the correction
      {{"--status", "502"}, "network error"},
      {{"--status", "504"}, "network error"},
      {{"--status", "503"}, "exceeding the maximum number of connections"},
      {{"--status", "404"}, "server unknown error"},
  };
  for (const auto& c : cases) {
    h3peer::TunnelServer srv(Certs(), PeerArgs(c.args));
    Fixture f;
    EXPECT_EQ(f.Connect(srv).Text(), c.err) << c.args[1];
    EXPECT_TRUE(f.conn->IsClosed());
    EXPECT_EQ(f.conn->String(), "<nil-h3conn>");
  }
  // The peer checks the proof: a wrong password is refused.
  {
    h3peer::TunnelServer srv(Certs(), PeerArgs());
    Fixture f;
    EXPECT_EQ(f.Connect(srv, "alice", "wrong").Text(), "login verify fail");
  }
  // No server at all.
  {
    Fixture f;
    service::HeaderSet h{{"Host", "tunnel.test"}};
    auto e = f.conn->Connect("https://127.0.0.1:" + std::to_string(h3peer::FreeUdpPort()) + "/", "alice",
                             kPassword, kSig, "", "device-1", "1.3.20.1", h);
    EXPECT_EQ(e, service::ErrNetworkError());
  }
}

TEST(Http3Conn, ConnectsWithDigitOneAndVersionOneAfterWebSocket) {
  h3peer::TunnelServer srv(Certs(), PeerArgs());
  Fixture f;
  f.gob.SetProtocolVersion(2);  // as a WebSocket session leaves it
  ASSERT_FALSE(f.Connect(srv)) << "handshake refused";
  EXPECT_EQ(f.gob.GetProtocolVersion(), 1);
  EXPECT_TRUE(f.gob.NoCompress());
  EXPECT_FALSE(f.conn->IsClosed());
  EXPECT_EQ(f.conn->String().substr(f.conn->String().find("->")), "->127.0.0.1:" + std::to_string(srv.port));
  std::string req = srv.Control("lastreq");
  EXPECT_NE(req.find("\"authorization\":\"Bearer 1"), std::string::npos) << req;
  EXPECT_NE(req.find("\"user\":\"alice\""), std::string::npos) << req;
  EXPECT_EQ(req.find("\"token\""), std::string::npos) << req;
}

// With trust anchors configured the server's certificate is checked.
TEST(Http3Conn, ConfiguredTrustAnchorsAreEnforced) {
  h3peer::TunnelServer srv(Certs(), PeerArgs());
  h3peer::CertDir other;
  struct Case {
    std::string ca, sni;
    bool ok;
  } cases[] = {
      {Certs().cert, "tunnel.test", true},
      {other.cert, "tunnel.test", false},   // another issuer
      {Certs().cert, "other.test", false},  // name does not match
  };
  for (const auto& c : cases) {
    Fixture f;
    f.opt.caFile = c.ca;
    f.opt.serverName = c.sni;
    f.conn = Http3Conn::NewHttp3Conn(f.gobp, f.opt);
    auto e = f.Connect(srv);
    EXPECT_EQ(!e, c.ok) << c.sni << " " << e.Text();
    if (!c.ok) {
      EXPECT_EQ(e, service::ErrNetworkError());
    }
  }
}

TEST(Http3Conn, ClockCorrectionIsLearntOnce) {
  h3peer::TunnelServer srv(Certs(), PeerArgs({"--clock-skew", "7200"}));
  Fixture f;
  ASSERT_FALSE(f.Connect(srv));
  EXPECT_NEAR(static_cast<double>(f.conn->ClockOffsetSeconds()), 7200, 5);
  EXPECT_EQ(srv.Stats()["handshakes"], 2);
  // A reconnect of the same object goes through at once.
  ASSERT_FALSE(f.Connect(srv));
  EXPECT_EQ(srv.Stats()["handshakes"], 3);
}

// Without a session key frames carry the payload in clear.
TEST(Http3Conn, NoKeyMeansClearPayload) {
  h3peer::TunnelServer srv(Certs(), {"--token", "tok"});
  Fixture f;
  ASSERT_FALSE(f.Connect(srv, "", "", "", "tok"));
  f.Start();
  f.conn->Send(Up(std::string(100, 'x')));
  ASSERT_TRUE(f.inbox.Wait(2, 1));
  EXPECT_EQ(PayloadText(f.inbox.At(2, 0)), std::string(100, 'x'));
  EXPECT_EQ(srv.Stats()["bytes_in"], 116);
  EXPECT_EQ(f.conn->GetUpDownBytes().first, 100u);
  EXPECT_EQ(f.conn->GetUpDownBytes().second, 116u);

  // A payload whose own first two bytes give a shorter length is cut there.
  srv.Control("send 2 0014" + std::string(36, 'a') + std::string(20, 'f'));
  ASSERT_TRUE(f.inbox.Wait(2, 2));
  const auto p = f.inbox.At(2, 1);
  EXPECT_EQ(packet::Payload(p).size(), 20u);
  EXPECT_EQ(packet::Len(p), 36);
}

TEST(Http3Conn, ThousandsOfPacketsBothWaysArriveIntact) {
  h3peer::TunnelServer srv(Certs(), PeerArgs());
  Fixture f;
  ASSERT_FALSE(f.Connect(srv));
  f.Start();

  // Header-only requests are answered (allocation, heartbeat).
  f.conn->Send(packet::NewRequest(packet::kCmdAllocAddress, true, "8.8.8.8"));
  f.conn->Send(packet::NewRequest(packet::kCmdHeartbeat, true, "8.8.8.8"));
  ASSERT_TRUE(f.inbox.Wait(1, 1));
  ASSERT_TRUE(f.inbox.Wait(4, 1));
  EXPECT_EQ(PayloadText(f.inbox.At(1, 0)), "{\"ip\":\"10.8.0.2\",\"route\":[]}");

  // Up: data packets echoed back as data down, checked in order. At most 50
  // in flight so the 100-packet queue never overflows.
  std::mt19937 rng(7);
  const int kUp = 3000;
  std::vector<std::string> sent;
  for (int i = 0; i < kUp; ++i) {
    std::string p(20 + rng() % 1380, '\0');
    for (auto& ch : p) ch = static_cast<char>(rng());
    p[0] = 0x45;  // IPv4: bytes 0..1 never read as a shorter own length
    p[1] = 0;
    sent.push_back(p);
    ASSERT_TRUE(f.inbox.Wait(2, i >= 50 ? static_cast<size_t>(i - 50) : 0));
    f.conn->Send(Up(p));
  }
  ASSERT_TRUE(f.inbox.Wait(2, kUp, 60s))
      << f.inbox.Count(2) << " dropped=" << f.conn->Dropped() << " " << srv.Control("stats");
  EXPECT_EQ(f.conn->Dropped(), 0u);
  for (int i = 0; i < kUp; ++i) ASSERT_EQ(PayloadText(f.inbox.At(2, i)), sent[i]) << i;

  // Down: a burst the server sends on its own.
  const int kDown = 3000;
  srv.Control("flood " + std::to_string(kDown) + " 900");
  ASSERT_TRUE(f.inbox.Wait(2, kUp + kDown, 60s)) << f.inbox.Count(2);
  for (int i = 0; i < kDown; ++i) {
    std::string p = PayloadText(f.inbox.At(2, kUp + i));
    ASSERT_EQ(p.size(), 900u);
    uint32_t idx = (uint8_t(p[0]) << 24) | (uint8_t(p[1]) << 16) | (uint8_t(p[2]) << 8) | uint8_t(p[3]);
    ASSERT_EQ(idx, static_cast<uint32_t>(i));
    for (size_t j = 4; j < p.size(); ++j) ASSERT_EQ(uint8_t(p[j]), uint8_t((i + j) & 0xff)) << i;
    const auto pk = f.inbox.At(2, kUp + i);
    ASSERT_EQ(packet::Len(pk), pk.size());  // rebuilt header: Len and Cmd only
    ASSERT_EQ(packet::GRule(pk), 0);
  }
  auto st = srv.Stats();
  EXPECT_EQ(st["decode_fail"], 0);
  EXPECT_EQ(st["cmd3"], kUp);
  // Up counts the encrypted payloads, the peer whole frames.
  EXPECT_EQ(static_cast<uint64_t>(st["bytes_in"]), f.conn->GetUpDownBytes().first + 16u * (kUp + 2));
  EXPECT_EQ(f.inbox.Count(5), 0u);
}

// Several Send callers at once: the writer takes whatever is queued as one
// batch and the stream write puts many frames into one buffer, so a frame
// split or interleaved with another, or a caller's packets reordered, would
// show here as a decode failure or a sequence going backwards.
TEST(Http3Conn, ConcurrentSendersKeepFramesWholeAndInOrder) {
  h3peer::TunnelServer srv(Certs(), PeerArgs());
  Fixture f;
  ASSERT_FALSE(f.Connect(srv));
  f.Start();
  const int kThreads = 4, kEach = 600;
  std::atomic<int> sent{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kEach; ++i) {
        // At most ~90 in flight overall, so the 100-packet queue rarely fills.
        while (sent.load() - static_cast<int>(f.inbox.Count(2)) > 90) std::this_thread::sleep_for(100us);
        std::string p(24 + rng() % 1300, static_cast<char>(t * 31 + i));
        p[0] = 0x45;
        p[1] = 0;
        p[2] = static_cast<char>(t);
        p[3] = static_cast<char>(i >> 8);
        p[4] = static_cast<char>(i);
        ++sent;
        f.conn->Send(Up(p));
      }
    });
  for (auto& t : ts) t.join();
  const size_t want = kThreads * kEach - f.conn->Dropped();
  ASSERT_TRUE(f.inbox.Wait(2, want, 60s)) << f.inbox.Count(2) << " of " << want;
  std::vector<int> last(kThreads, -1);
  for (size_t k = 0; k < want; ++k) {
    std::string p = PayloadText(f.inbox.At(2, k));
    ASSERT_GE(p.size(), 24u);
    int t = uint8_t(p[2]), i = (uint8_t(p[3]) << 8) | uint8_t(p[4]);
    ASSERT_TRUE(t >= 0 && t < kThreads) << k;
    ASSERT_GT(i, last[t]) << "thread " << t;
    last[t] = i;
    for (size_t j = 5; j < p.size(); ++j) ASSERT_EQ(p[j], static_cast<char>(t * 31 + i)) << k;
  }
  EXPECT_EQ(srv.Stats()["decode_fail"], 0);
  EXPECT_LT(f.conn->Dropped(), 50u);
}

TEST(Http3Conn, ReconnectReplacesStreamAndKeepsHandlers) {
  h3peer::TunnelServer srv(Certs(), PeerArgs());
  Fixture f;
  ASSERT_FALSE(f.Connect(srv));
  f.Start();
  f.conn->Send(Up("first"));
  ASSERT_TRUE(f.inbox.Wait(2, 1));

  // The server ends the stream: one close notification, then the session
  // reconnects through the same object.
  srv.Control("close-stream");
  ASSERT_TRUE(f.inbox.Wait(5, 1));
  const auto n = f.inbox.At(5, 0);
  EXPECT_EQ(n.size(), 16u);
  EXPECT_EQ(packet::GetCmd(n), 5);
  EXPECT_EQ(packet::Len(n), 0);
  EXPECT_TRUE(f.conn->IsClosed());
  f.conn->Send(Up("dropped while closed"));
  EXPECT_EQ(f.conn->Dropped(), 0u);

  ASSERT_FALSE(f.Connect(srv));
  f.conn->StartProcess();
  f.conn->Send(Up("second"));
  ASSERT_TRUE(f.inbox.Wait(2, 2));
  EXPECT_EQ(PayloadText(f.inbox.At(2, 1)), "second");

  // Connect on an open object replaces the stream without a notification.
  ASSERT_FALSE(f.Connect(srv));
  f.conn->StartProcess();
  f.conn->Send(Up("third"));
  ASSERT_TRUE(f.inbox.Wait(2, 3));
  EXPECT_EQ(PayloadText(f.inbox.At(2, 2)), "third");
  // The replaced stream's reader and writer have ended; only the new ones run.
  ASSERT_TRUE(ThreadsDownTo(f.conn, 2)) << f.conn.use_count();
  EXPECT_EQ(f.inbox.Count(5), 1u);

  // Closing without notify (session stop) hands nothing to the session.
  EXPECT_FALSE(f.conn->Close(false));
  EXPECT_FALSE(f.conn->Close(true));  // already closed: no second close
  ASSERT_TRUE(ThreadsDownTo(f.conn, 0)) << f.conn.use_count();
  EXPECT_EQ(f.inbox.Count(5), 1u);
}

TEST(Http3Conn, ConnectionLossClosesWithNotification) {
  struct Case {
    std::string command;
  } cases[] = {
      {"close-conn"},    // the server closes the QUIC connection
      {"bad-frame 10"},  // a length field below 16 ends the reader
      {"stop-reading"},  // the server stops reading: the write fails
  };
  for (const auto& c : cases) {
    h3peer::TunnelServer srv(Certs(), PeerArgs());
    Fixture f;
    ASSERT_FALSE(f.Connect(srv));
    f.Start();
    srv.Control(c.command);
    if (c.command == "stop-reading") {
      // Only the writer notices; it must not go on dropping silently.
      for (int i = 0; i < 400 && f.inbox.Count(5) == 0; ++i) {
        f.conn->Send(Up("after stop"));
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(f.inbox.Wait(5, 1)) << c.command;
    EXPECT_TRUE(f.conn->IsClosed()) << c.command;
    // Its threads are counted: once they are waited for, none holds it.
    f.conn->Wait();
    EXPECT_EQ(f.conn.use_count(), 1) << c.command;
    EXPECT_EQ(f.inbox.Count(5), 1u) << c.command;
  }
}

TEST(Http3Conn, FullQueueDropsAndWarnsEveryHundred) {
  h3peer::TunnelServer srv(Certs(), PeerArgs({"--mode", "stall"}));
  Fixture f;
  ASSERT_FALSE(f.Connect(srv));
  f.Start();
  std::string payload(1200, 'z');

  // The server reads nothing. Fill its stream window first, a few packets at a
  // time so none is dropped: from then on the writer is held up by flow
  // control, however the threads happen to be scheduled.
  const long window = srv.Stats()["stream_window"];
  ASSERT_GT(window, 0);
  uint64_t filled = 0;
  while (srv.Stats()["held"] < window) {
    ASSERT_LT(filled, 1000u) << "stream window never filled";
    for (int i = 0; i < 10; ++i, ++filled) f.conn->Send(Up(payload));
    // Every frame is longer than its payload: wait until these are in or the
    // window is full.
    ASSERT_TRUE(srv.WaitStats([&](auto st) {
      return st["held"] >= std::min<long>(window, static_cast<long>(filled * payload.size()));
    })) << srv.Control("stats");
  }
  ASSERT_EQ(f.conn->Dropped(), 0u);

  // The queue overflows; Send never waits.
  elog::Global().SetLogToStderr(true);
  testing::internal::CaptureStderr();
  const uint64_t kBurst = 6000;
  for (uint64_t i = 0; i < kBurst; ++i) f.conn->Send(Up(payload));
  elog::Flush();
  std::string err = testing::internal::GetCapturedStderr();
  elog::Global().SetLogToStderr(false);
  uint64_t drops = f.conn->Dropped();
  EXPECT_GE(drops, 3000u);
  std::regex line("h3 send drop: write channel full, dropped=(\\d+)");
  std::vector<uint64_t> logged;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    logged.push_back(std::stoull((*it)[1]));
  ASSERT_EQ(logged.size(), drops / 100);
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], (i + 1) * 100);
  EXPECT_EQ(f.inbox.Count(2), 0u);  // nothing read, nothing echoed
  EXPECT_EQ(srv.Stats()["held"], window);

  // Once the server reads again the stream flows: every packet the queue took
  // comes back, well past the first window.
  const uint64_t accepted = filled + kBurst - drops;
  srv.Control("mode normal");
  ASSERT_TRUE(f.inbox.Wait(2, accepted, 60s)) << f.inbox.Count(2) << " of " << accepted;
  EXPECT_GT(accepted * payload.size(), static_cast<uint64_t>(window));
  EXPECT_EQ(srv.Stats()["cmd3"], static_cast<long>(accepted));
  EXPECT_EQ(f.inbox.Count(5), 0u);
}

// A server silent past the read deadline (30 s when shipped) keeps the
// stream open.
TEST(Http3Conn, ReadDeadlineRearmsOnSilence) {
  h3peer::TunnelServer srv(Certs(), PeerArgs({"--mode", "silence"}));
  Fixture f(300ms);
  ASSERT_FALSE(f.Connect(srv));
  f.Start();
  f.conn->Send(packet::NewRequest(packet::kCmdHeartbeat, true, "8.8.8.8"));  // unanswered
  // Several deadlines pass; each is set anew by the reader, which closes
  // nothing on its way.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (f.conn->ReadRearms() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(f.conn->ReadRearms(), 3u);
  EXPECT_FALSE(f.conn->IsClosed());
  EXPECT_EQ(f.inbox.Count(5), 0u);
  srv.Control("mode normal");
  f.conn->Send(packet::NewRequest(packet::kCmdHeartbeat, true, "8.8.8.8"));
  EXPECT_TRUE(f.inbox.Wait(4, 1));
}

// 200 without a tunnel stream: the wait for it (15 s when shipped) ends as
// an unusable answer.
TEST(Http3Conn, AnswerWithoutStreamIsServerUnknownError) {
  h3peer::TunnelServer srv(Certs(), PeerArgs({"--no-stream"}));
  Fixture f(30s, 1s);
  EXPECT_EQ(f.Connect(srv).Text(), "server unknown error");
  EXPECT_TRUE(f.conn->IsClosed());
}

}  // namespace
