// The flow handler against real proxies (microsocks for CONNECT, dante for
// CONNECT and UDP ASSOCIATE) inside a private namespace: routes, relays
// with half-close, UDP with real sources, QUIC refusal, dial strategies,
// dial slots, back-off and the stuck-dial clean-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <future>

#include "cmd/socks5tun/tests/manual_clock.h"
#include "cmd/socks5tun/tests/support.h"
#include "pkg/lifecycle/wait_group.h"
#include "brimo_gtest.h"

using namespace s5test;
using namespace socks5tun;

namespace {

std::string g_skip;
Lab* g_lab = nullptr;

std::shared_ptr<handler> Make(const std::string& proxy, const std::string& u, const std::string& p,
                              bool proxyAll = false, HandlerOptions o = {},
                              std::optional<IPv4> local = std::nullopt, int idx = 0) {
  handler::Params hp;
  hp.traceID = "socks-test";
  hp.proxyAddr = proxy;
  hp.user = u;
  hp.pass = p;
  hp.proxyAll = proxyAll;
  hp.attr = TestGeoIP();
  hp.localIP = local;
  hp.ifaceIdx = idx;
  hp.options = o;
  auto h = handler::New(hp);
  EXPECT_TRUE(h) << h.error().Text();
  return *h;
}

// Opens a relay through the handler on a thread of its own (as the stack
// does); the host application's end comes back.
struct Flow {
  std::shared_ptr<PairConn> conn;
  std::thread t;
  errs::Error err;
  Flow(std::shared_ptr<handler> h, Endpoint target) {
    conn = std::make_shared<PairConn>(EP("10.88.0.2", 50000), target);
    t = std::thread([this, h, target] { err = h->Handle(conn, target); });
  }
  ~Flow() {
    conn->Close();
    if (t.joinable()) t.join();
  }
  std::string Hello() {
    std::string s;
    char c;
    while (recv(conn->app, &c, 1, 0) == 1 && c != '\n') s.push_back(c);
    return s;
  }
};

#define SKIP_IF_NEEDED() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

TEST(FlowHandler, RouteDecisionTable) {
  SKIP_IF_NEEDED();
  auto split = Make("10.99.0.2:1", "u", "p");
  auto all = Make("10.99.0.2:1", "u", "p", true);
  struct Case {
    const char* ip;
    bool split, all;
  } cases[] = {{"192.168.1.10", false, false}, {"10.1.2.3", false, false},    {"172.20.0.1", false, false},
               {"127.0.0.1", false, false},    {"169.254.1.1", false, false}, {"224.0.0.251", false, false},
               {"0.0.0.0", false, false},      {"8.8.8.8", true, true},       {"198.51.100.7", true, true},
               {"192.0.2.55", false, true},    {"203.0.113.5", false, true}};
  for (auto& c : cases) {
    auto e = EP(c.ip, 80);
    EXPECT_EQ(split->shouldProxyTarget(std::span<const uint8_t>(e.ip.data(), 4)), c.split) << c.ip;
    EXPECT_EQ(all->shouldProxyTarget(std::span<const uint8_t>(e.ip.data(), 4)), c.all) << c.ip;
  }
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
  EXPECT_TRUE(split->shouldProxyTarget(v6));
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1};
  EXPECT_FALSE(split->shouldProxyTarget(mapped));
  // Without a classifier every public address goes through the proxy.
  handler::Params hp;
  hp.proxyAddr = "10.99.0.2:1";
  auto none = *handler::New(hp);
  auto cn = EP(Lab::kCN, 80);
  EXPECT_TRUE(none->shouldProxyTarget(std::span<const uint8_t>(cn.ip.data(), 4)));
}

TEST(FlowHandler, TcpThroughMicrosocksAndDirect) {
  SKIP_IF_NEEDED();
  TcpEcho echo;
  uint16_t port = g_lab->Microsocks("alice", "s3cret");
  auto h = Make(std::string(Lab::kProxy) + ":" + std::to_string(port), "alice", "s3cret");
  {
    // Foreign: through the proxy, which dials from its outgoing address.
    Flow f(h, EP(Lab::kUS, echo.port()));
    EXPECT_EQ(f.Hello(), std::string("peer=") + Lab::kOut);
    std::string blob(300000, 'x');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = char('a' + i % 23);
    std::thread w(
        [&] { ASSERT_EQ(send(f.conn->app, blob.data(), blob.size(), MSG_NOSIGNAL), ssize_t(blob.size())); });
    EXPECT_TRUE(ReadAll(f.conn->app, blob.size()) == blob);
    w.join();
    // microsocks ends both directions at the first end of stream.
    shutdown(f.conn->app, SHUT_WR);
    EXPECT_TRUE(SeesEnd(f.conn->app));
    f.t.join();
    EXPECT_FALSE(f.err);
  }
  {
    // China: straight from this host.
    Flow f(h, EP(Lab::kCN, echo.port()));
    EXPECT_NE(f.Hello(), std::string("peer=") + Lab::kOut);
  }
  auto s = h->Stats();
  EXPECT_EQ(s.tcpOpened, 2u);
  for (int i = 0; i < 100 && h->Stats().tcpClosed < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->Stats().tcpClosed, 2u);
  EXPECT_EQ(h->Stats().activeTCP, 0u);
  // The proxy's own address is refused without a dial.
  auto loop = std::make_shared<PairConn>(EP("10.88.0.2", 1), EP(Lab::kProxy, port));
  EXPECT_EQ(h->Handle(loop, EP(Lab::kProxy, port)).Text(), "socks5 proxy loop detected");
  // A wrong password is the handshake's error, counted.
  auto bad = Make(std::string(Lab::kProxy) + ":" + std::to_string(port), "alice", "nope");
  auto c = std::make_shared<PairConn>(EP("10.88.0.2", 2), EP(Lab::kUS, echo.port()));
  EXPECT_EQ(bad->Handle(c, EP(Lab::kUS, echo.port())).Text(), "auth failed");
  EXPECT_EQ(bad->Stats().tcpDialErrors, 1u);
}

TEST(FlowHandler, DialStrategiesRememberTheWinner) {
  SKIP_IF_NEEDED();
  TcpEcho echo;
  uint16_t port = g_lab->Microsocks("alice", "s3cret");
  std::string proxy = std::string(Lab::kProxy) + ":" + std::to_string(port);
  // No physical address, no index: only "host-route" can dial.
  auto h = Make(proxy, "alice", "s3cret");
  auto names = [](const std::vector<proxyDialStrategy>& v) {
    std::string s;
    for (auto& x : v) s += x.name + ",";
    return s;
  };
  EXPECT_EQ(names(h->proxyDialStrategies()), "local-ip+interface,interface-only,host-route,");
  ASSERT_FALSE(h->ProbeProxy("before-route"));
  EXPECT_EQ(h->RememberedStrategy(), 2);
  EXPECT_EQ(names(h->proxyDialStrategies()), "host-route,local-ip+interface,interface-only,");
  // With the physical address and index known, the first row wins.
  auto k = Make(proxy, "alice", "s3cret", false, {}, ParseIPv4(Lab::kOut), 7);
  ASSERT_FALSE(k->ProbeProxy("before-route"));
  EXPECT_EQ(k->RememberedStrategy(), 0);
  // A loopback proxy has the one "loopback" strategy.
  auto lo = Make("127.0.0.1:" + std::to_string(port), "alice", "s3cret");
  EXPECT_EQ(names(lo->proxyDialStrategies()), "loopback,");
}

TEST(FlowHandler, RefusingProxyBacksOffThenRecovers) {
  SKIP_IF_NEEDED();
  HandlerOptions o;
  o.backoff = 1500ms;
  auto clock =
      std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::now());
  o.backoffClock = [clock] { return clock->load(); };
  uint16_t port = FreePort(Lab::kProxy);
  auto h = Make(std::string(Lab::kProxy) + ":" + std::to_string(port), "u", "p", false, o);
  auto e1 = h->ProbeProxy("before-route");
  ASSERT_TRUE(e1);
  EXPECT_NE(e1.Text().find("onnection refused"), std::string::npos) << e1.Text();
  EXPECT_EQ(h->Stats().proxyDialErrors, 1u);
  // Within the back-off a new dial fails at once.
  auto t0 = std::chrono::steady_clock::now();
  auto e2 = h->ProbeProxy("again");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(e2.Text().rfind("socks5 proxy temporarily unavailable until ", 0), 0u) << e2.Text();
  EXPECT_NE(e2.Text().find(": " + e1.Text()), std::string::npos);
  EXPECT_EQ(h->Stats().proxyDialErrors, 1u);
  auto c = std::make_shared<PairConn>(EP("10.88.0.2", 3), EP(Lab::kUS, 80));
  EXPECT_EQ(
      h->Handle(c, EP(Lab::kUS, 80)).Text().rfind("connect socks5 proxy " + std::string(Lab::kProxy), 0), 0u);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = SA(Lab::kProxy, port);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(l, 8);
  // To its last moment the back-off holds, even with the proxy back.
  *clock = clock->load() + 1500ms;
  EXPECT_EQ(h->ProbeProxy("edge").Text().rfind("socks5 proxy temporarily unavailable until ", 0), 0u);
  // After it, a listening proxy is reached again.
  *clock = clock->load() + 1ms;
  EXPECT_FALSE(h->ProbeProxy("later"));
  EXPECT_FALSE(h->ProbeProxy("later"));
  close(l);
}

// A listener whose queue is full drops new SYNs: connects to it hang.
struct BlackHole {
  int l = -1, filler = -1;
  uint16_t port = 0;
  BlackHole() {
    l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = SA(Lab::kProxy, 0);
    (void)bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 0);
    port = PortOf(l);
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto t = SA(Lab::kProxy, port);
    (void)connect(filler, reinterpret_cast<sockaddr*>(&t), sizeof t);
  }
  ~BlackHole() {
    close(filler);
    close(l);
  }
};

TEST(FlowHandler, DialSlotsWaitThenTimeOut) {
  SKIP_IF_NEEDED();
  BlackHole hole;
  HandlerOptions o;
  o.dialSlots = 2;
  o.slotWait = 300ms;
  o.proxyConnect = 3000ms;
  o.stuckConnect = 60s;
  auto h = Make(std::string(Lab::kProxy) + ":" + std::to_string(hole.port), "u", "p", false, o);
  // Two dials hold both slots (one probes, one waits for the probe lock
  // while keeping its slot); the third gives up after the slot wait.
  std::thread a([&] { (void)h->ProbeProxy("a"); });
  std::thread b([&] { (void)h->ProbeProxy("b"); });
  for (int i = 0; i < 200 && h->Stats().dialQueue < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h->Stats().dialQueue, 2u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h->ProbeProxy("c").Text(), "socks5 proxy dial queue timeout");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 2500ms);
  a.join();
  b.join();
  EXPECT_EQ(h->Stats().dialQueue, 0u);
}

TEST(FlowHandler, StuckProxyDialClosesTheRelays) {
  SKIP_IF_NEEDED();
  TcpEcho echo;
  BlackHole hole;
  HandlerOptions o;
  o.proxyConnect = 300ms;
  o.stuckConnect = 200ms;
  auto h = Make(std::string(Lab::kProxy) + ":" + std::to_string(hole.port), "u", "p", false, o);
  Flow direct(h, EP(Lab::kCN, echo.port()));
  EXPECT_EQ(direct.Hello().rfind("peer=", 0), 0u);
  EXPECT_EQ(h->Stats().activeTCP, 1u);
  auto e = h->ProbeProxy("stuck");
  EXPECT_NE(e.Text().find("i/o timeout"), std::string::npos) << e.Text();
  // The open relay was cut.
  EXPECT_TRUE(SeesEnd(direct.conn->app));
}

// A proxy that checks one password at a time, each check taking a while
// (as dante does against the system's password hashes); after the
// negotiation it echoes.
struct SerialProxy {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread t;
  std::vector<std::thread> echoes;
  explicit SerialProxy(std::chrono::milliseconds check) {
    auto a = SA("127.0.0.1", 0);
    (void)bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 128);
    t = std::thread([this, check] {
      for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) return;
        uint8_t b[512];
        bool ok = recv(c, b, 3, MSG_WAITALL) == 3 && send(c, "\x05\x02", 2, MSG_NOSIGNAL) == 2 &&
                  recv(c, b, 2, MSG_WAITALL) == 2 && recv(c, b + 2, size_t(b[1]) + 1, MSG_WAITALL) > 0 &&
                  recv(c, b + 3 + b[1], b[2 + b[1]], MSG_WAITALL) >= 0;
        std::this_thread::sleep_for(check);
        ok = ok && send(c, "\x01\x00", 2, MSG_NOSIGNAL) == 2 && recv(c, b, 10, MSG_WAITALL) == 10 &&
             send(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10, MSG_NOSIGNAL) == 10;
        if (!ok) {
          close(c);
          continue;
        }
        echoes.emplace_back([c] {
          char e[4096];
          for (ssize_t n; (n = recv(c, e, sizeof e, 0)) > 0;)
            if (send(c, e, size_t(n), MSG_NOSIGNAL) != n) break;
          close(c);
        });
      }
    });
  }
  ~SerialProxy() {
    shutdown(l, SHUT_RDWR);
    t.join();
    for (auto& e : echoes) e.join();
    close(l);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(PortOf(l)); }
};

TEST(FlowHandler, ManyStreamsWaitForAProxyThatAuthenticatesOneAtATime) {
  SKIP_IF_NEEDED();
  // Together the checks take twice the negotiation's quiet time: the last
  // streams wait that long for their turn, while the proxy answers others.
  constexpr int kStreams = 16;
  SerialProxy proxy(250ms);
  HandlerOptions o;
  o.handshake = 2s;
  auto h = Make(proxy.Addr(), "u", "p", true, o);
  std::vector<std::unique_ptr<Flow>> flows;
  for (int i = 0; i < kStreams; ++i) flows.push_back(std::make_unique<Flow>(h, EP(Lab::kUS, 80)));
  for (int i = 0; i < kStreams; ++i) {
    auto& f = *flows[size_t(i)];
    std::string msg = "stream " + std::to_string(i);
    ASSERT_EQ(send(f.conn->app, msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
    EXPECT_EQ(ReadAll(f.conn->app, msg.size(), 10s), msg) << i;
    f.t.join();
    EXPECT_FALSE(f.err) << i << ": " << f.err.Text();
  }
  EXPECT_EQ(h->Stats().tcpDialErrors, 0u);
  // A proxy that takes connections and answers nothing still fails the
  // negotiation after the quiet time.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = SA("127.0.0.1", 0);
  (void)bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(silent, 8);
  o.handshake = 300ms;
  auto hs = Make("127.0.0.1:" + std::to_string(PortOf(silent)), "u", "p", true, o);
  {
    Flow f(hs, EP(Lab::kUS, 80));
    f.t.join();
    EXPECT_EQ(f.err.Text(), "i/o timeout");
  }
  close(silent);
}

// The user-space stack fed by a TUN device the test's own host sockets
// reach (203.0.113.0/24 routed into it): relays between real stack
// connections and the proxy, as the mode runs them.
struct TunStack {
  int tun = -1;
  std::atomic<bool> stop{false};
  std::thread pump;
  std::string why;  // set when the device cannot be made
  TunStack() {
    tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::string name = "s5h" + std::to_string(getpid() % 100000);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0 ||
        netns::Sh("ip addr add 10.88.0.2/30 dev " + name + " && ip link set " + name +
                  " up && ip route add 203.0.113.0/24 dev " + name) != 0) {
      why = "cannot set up a TUN device";
      return;
    }
    auto st = netstack::Stack::New();
    int fd = tun;
    netstack::RegisterOutputFn(
        [fd](std::span<const uint8_t> p) { return int(write(fd, p.data(), p.size())); });
    pump = std::thread([this, st] {
      std::vector<uint8_t> buf(65536);
      while (!stop) {
        pollfd p{tun, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(tun, buf.data(), buf.size());
        if (n > 0) (void)st->Write(std::span<const uint8_t>(buf.data(), size_t(n)));
      }
    });
  }
  ~TunStack() {
    netstack::RegisterTcpHandler(nullptr);
    netstack::RegisterUdpHandler(nullptr);
    netstack::Stack::New()->CloseAll();
    stop = true;
    if (pump.joinable()) pump.join();
    netstack::RegisterOutputFn([](std::span<const uint8_t> p) { return int(p.size()); });
    if (tun >= 0) close(tun);
  }
};

TEST(FlowHandler, ForceCloseEndsStackRelays) {
  SKIP_IF_NEEDED();
  TunStack ts;
  if (!ts.why.empty()) GTEST_SKIP() << ts.why;
  SerialProxy proxy(0ms);
  auto h = Make(proxy.Addr(), "u", "p", true);
  h->Register();
  // Quiet relays, each moving data once; then closed from outside, as the
  // recovery after a network change and the stall rules do.
  constexpr size_t kRelays = 12;
  std::vector<int> apps;
  for (size_t i = 0; i < kRelays; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = SA("203.0.113.1", 80);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    apps.push_back(c);
    ASSERT_EQ(send(c, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadAll(c, 4), "ping") << i;
  }
  EXPECT_EQ(h->Stats().activeTCP, kRelays);
  // Bounded: a close that waits for itself never returns.
  auto closing = std::async(std::launch::async, [h] { return h->CloseActiveTCP("windows-sleep-recover"); });
  if (closing.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "CloseActiveTCP did not return";
    std::_Exit(1);
  }
  EXPECT_EQ(closing.get(), kRelays);
  for (size_t i = 0; i < kRelays; ++i) EXPECT_TRUE(SeesEnd(apps[i])) << i;
  // Both directions ended: the relays leave the table.
  for (int i = 0; i < 500 && h->Stats().activeTCP > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h->Stats().activeTCP, 0u);
  EXPECT_EQ(h->Stats().tcpClosed, kRelays);
  EXPECT_EQ(h->CloseActiveTCP("windows-sleep-recover"), 0u);
  for (int c : apps) close(c);
}

TEST(FlowHandler, StalledRelaysCloseIdleOnesAndMovingUploadsStay) {
  SKIP_IF_NEEDED();
  // A far end that reads and never answers.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = SA(Lab::kCN, 0);
  (void)bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 8);
  utils::WaitGroup readers;  // each ends once the relay it serves is closed
  std::thread sink([l, &readers] {
    for (;;) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) return;
      readers.Go([c] {
        char b[4096];
        while (recv(c, b, sizeof b, 0) > 0) {
        }
        close(c);
      });
    }
  });
  TcpEcho echo;
  auto h = Make("10.99.0.2:1", "u", "p");
  Flow stalled(h, EP(Lab::kCN, PortOf(l)));
  Flow idle(h, EP(Lab::kCN, echo.port()));
  // A bulk upload to the same far end: no answer comes until it ends, but
  // the far end keeps taking it.
  Flow upload(h, EP(Lab::kCN, PortOf(l)));
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    std::vector<char> b(16384, 'x');
    while (sending && send(upload.conn->app, b.data(), b.size(), MSG_NOSIGNAL) > 0)
      std::this_thread::sleep_for(10ms);
  });
  EXPECT_EQ(idle.Hello().rfind("peer=", 0), 0u);
  ASSERT_EQ(send(stalled.conn->app, "GET /\r\n", 7, MSG_NOSIGNAL), 7);
  for (int i = 0; i < 100 && h->Stats().activeTCP < 3; ++i) std::this_thread::sleep_for(10ms);
  // Once the request has left and stayed unanswered for the quiet time,
  // only that relay counts as stalled; the moving upload stays through
  // many more quiet times.
  size_t closed = 0;
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(50ms);
    closed = h->CloseStalledTCP("no-traffic-active-tcp", 200ms);
  }
  EXPECT_EQ(closed, 1u);
  EXPECT_TRUE(SeesEnd(stalled.conn->app));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h->CloseStalledTCP("upload-downstream-asymmetry", 200ms), 0u) << i;
  }
  // The keep-alive connection still answers.
  ASSERT_EQ(send(idle.conn->app, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadAll(idle.conn->app, 4), "ping");
  // An upload that stops moving with no answer is a stalled relay too.
  sending = false;
  sender.join();
  closed = 0;
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(50ms);
    closed = h->CloseStalledTCP("upload-downstream-asymmetry", 200ms);
  }
  EXPECT_EQ(closed, 1u);
  EXPECT_TRUE(SeesEnd(upload.conn->app));
  // The closed relays leave the table once their threads have ended.
  for (int i = 0; i < 200 && h->Stats().activeTCP > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h->CloseActiveTCP("windows-sleep-recover"), 1u);
  EXPECT_TRUE(SeesEnd(idle.conn->app));
  {
    // Through a proxy, a relay whose host has sent nothing yet is idle as
    // well: the negotiation's bytes went up, but they ask for no answer.
    SerialProxy proxy(0ms);
    auto hp = Make(proxy.Addr(), "u", "p", true);
    Flow quiet(hp, EP(Lab::kUS, 80));
    for (int i = 0; i < 200 && hp->Stats().activeTCP < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hp->Stats().activeTCP, 1u);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(hp->CloseStalledTCP("no-traffic-active-tcp", 200ms), 0u) << i;
    }
    ASSERT_EQ(send(quiet.conn->app, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadAll(quiet.conn->app, 4), "ping");
    EXPECT_EQ(hp->CloseActiveTCP("windows-sleep-recover"), 1u);
  }
  shutdown(l, SHUT_RDWR);
  sink.join();
  readers.Wait();
  close(l);
}

TEST(FlowHandler, UdpThroughDanteAndDirectKeepRealSources) {
  SKIP_IF_NEEDED();
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "dante-server is not installed";
  uint16_t port = g_lab->Dante();
  ASSERT_NE(port, 0);
  UdpEcho one(Lab::kUS), two(Lab::kUS2), cn(Lab::kCN);
  auto h = Make(std::string(Lab::kProxy) + ":" + std::to_string(port), g_lab->user, g_lab->pass);
  {
    // CONNECT with a half-close: the host's end of stream reaches the far
    // end, and what it still sends comes back.
    TcpEcho echo;
    Flow f(h, EP(Lab::kUS, echo.port()));
    EXPECT_EQ(f.Hello(), std::string("peer=") + Lab::kOut) << Slurp(g_lab->dir / "danted.log");
    std::string blob(200000, 'y');
    ASSERT_EQ(send(f.conn->app, blob.data(), blob.size(), MSG_NOSIGNAL), ssize_t(blob.size()));
    shutdown(f.conn->app, SHUT_WR);
    EXPECT_TRUE(ReadAll(f.conn->app, blob.size()) == blob);
    EXPECT_TRUE(SeesEnd(f.conn->app));
  }
  // Through the association: each datagram to its own destination, each
  // reply with the source it really has.
  auto flow = std::make_shared<RecFlow>();
  auto t1 = EP(Lab::kUS, one.port()), t2 = EP(Lab::kUS2, two.port());
  ASSERT_FALSE(h->Connect(flow, t1)) << Slurp(g_lab->dir / "danted.log");
  std::optional<RecFlow::Dgram> d;
  for (int i = 0; i < 5 && !d; ++i) {
    ASSERT_FALSE(h->ReceiveTo(flow, std::span<const uint8_t>((const uint8_t*)"one", 3), t1));
    d = flow->Next(1s);
  }
  ASSERT_TRUE(d) << Slurp(g_lab->dir / "danted.log");
  EXPECT_EQ(d->data, "echo:one");
  EXPECT_EQ(d->from, t1);
  d.reset();
  for (int i = 0; i < 5 && !d; ++i) {
    ASSERT_FALSE(h->ReceiveTo(flow, std::span<const uint8_t>((const uint8_t*)"two", 3), t2));
    d = flow->Next(1s);
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "echo:two");
  EXPECT_EQ(d->from, t2);
  // A datagram to port 443 on this flow ends it.
  EXPECT_EQ(h->ReceiveTo(flow, std::span<const uint8_t>((const uint8_t*)"q", 1), EP(Lab::kUS, 443)).Text(),
            "udp/443 disabled to force browser tcp fallback");
  EXPECT_TRUE(flow->WaitClosed(1s));
  auto s = h->Stats();
  EXPECT_EQ(s.quicPackets, 1u);
  EXPECT_EQ(s.udpOpened, 1u);
  EXPECT_EQ(s.udpClosed, 1u);
  // Direct for China.
  auto direct = std::make_shared<RecFlow>();
  auto tc = EP(Lab::kCN, cn.port());
  ASSERT_FALSE(h->Connect(direct, tc));
  ASSERT_FALSE(h->ReceiveTo(direct, std::span<const uint8_t>((const uint8_t*)"cn", 2), tc));
  auto r = direct->Next(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "echo:cn");
  EXPECT_EQ(r->from, tc);
  // A new flow to port 443 is refused and counted.
  auto quic = std::make_shared<RecFlow>();
  EXPECT_EQ(h->Connect(quic, EP(Lab::kUS, 443)).Text(), "udp/443 disabled to force browser tcp fallback");
  EXPECT_EQ(h->Stats().quicFlows, 1u);
  EXPECT_TRUE(quic->Closed());
  // A flow whose remote side is gone answers with its fixed text.
  auto ghost = std::make_shared<RecFlow>();
  EXPECT_EQ(h->ReceiveTo(ghost, std::span<const uint8_t>((const uint8_t*)"x", 1), t1).Text(),
            "udp proxy connection 10.88.0.2:40000->" + t1.String() + " does not exist");
}

TEST(FlowHandler, SilentUdpRemoteEndsTheFlowQuietly) {
  SKIP_IF_NEEDED();
  HandlerOptions o;
  o.udpTimeout = 300ms;
  auto h = Make("10.99.0.2:1", "u", "p", false, o);
  auto flow = std::make_shared<RecFlow>();
  auto target = EP(Lab::kCN, FreePort(Lab::kCN, SOCK_DGRAM));
  ASSERT_FALSE(h->Connect(flow, target));
  EXPECT_EQ(h->Stats().activeUDP, 1u);
  EXPECT_TRUE(flow->WaitClosed(2s));
  for (int i = 0; i < 100 && h->Stats().activeUDP; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h->Stats().activeUDP, 0u);
  EXPECT_EQ(h->Stats().udpClosed, 1u);
}

// The flow's life runs on a clock of the test's: how slowly the machine runs
// the steps between changes nothing.
TEST(FlowHandler, DnsFlowsOpenNoSocketAndEndOnTime) {
  SKIP_IF_NEEDED();
  auto clock = std::make_shared<ManualClock>();
  HandlerOptions o;
  o.dnsFlowLife = 300ms;
  o.dnsClock = ClockOf(clock);
  auto h = Make("10.99.0.2:1", "u", "p", false, o);
  auto flow = std::make_shared<RecFlow>();
  ASSERT_FALSE(h->Connect(flow, EP(kCaptureDNS, 53)));
  EXPECT_EQ(h->Stats().activeUDP, 1u);
  // An AAAA query is answered at once, from the address asked.
  const uint8_t q[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0, 0, 0,  0, 3,
                       'w',  'w',  'w',  4,    't', 'e', 's', 't', 0, 0, 28, 0, 1};
  ASSERT_FALSE(h->ReceiveTo(flow, q, EP(kCaptureDNS, 53)));
  auto a = flow->Next(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->from, EP(kCaptureDNS, 53));
  EXPECT_EQ(h->Stats().dnsQueries, 1u);
  // Just short of its life: the timer has looked at that time (two turns)
  // and left the flow open.
  auto seen = clock->Advance(299ms);
  ASSERT_TRUE(clock->AwaitReads(seen, 2));
  EXPECT_FALSE(flow->Closed());
  EXPECT_EQ(h->Stats().activeUDP, 1u);
  clock->Advance(1ms);
  EXPECT_TRUE(flow->WaitClosed(10s));
}

size_t Threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

TEST(FlowHandler, DnsFloodWithSilentProxyKeepsThreadsBounded) {
  SKIP_IF_NEEDED();
  BlackHole hole;
  HandlerOptions o;
  o.proxyConnect = 300ms;
  o.dnsQueue = 64;
  // Proxy-all: every query goes by DoH through the proxy, which never answers.
  auto h = Make(std::string(Lab::kProxy) + ":" + std::to_string(hole.port), "u", "p", true, o);
  const size_t before = Threads();
  const Endpoint asked = EP(kCaptureDNS, 53);
  constexpr uint16_t kQueries = 5000;
  std::vector<std::shared_ptr<RecFlow>> flows;
  size_t most = before;
  for (uint16_t i = 0; i < kQueries; ++i) {
    // Each from a port of its own, as a flood from the PC would come.
    auto flow = std::make_shared<RecFlow>();
    ASSERT_FALSE(h->Connect(flow, asked));
    const uint8_t q[] = {uint8_t(i >> 8),
                         uint8_t(i),
                         0x01,
                         0x00,
                         0,
                         1,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         3,
                         'w',
                         'w',
                         'w',
                         4,
                         't',
                         'e',
                         's',
                         't',
                         0,
                         0,
                         1,
                         0,
                         1};
    ASSERT_FALSE(h->ReceiveTo(flow, q, asked));
    flows.push_back(flow);
    if (i % 500 == 0) most = std::max(most, Threads());
  }
  most = std::max(most, Threads());
  // The workers and the one timer of the flows, nothing per query or flow.
  EXPECT_LE(most, before + o.dnsThreads + 1) << "before " << before;
  auto st = h->Stats();
  EXPECT_EQ(st.dnsQueries, kQueries);
  EXPECT_GT(st.dnsRefused, 0u);
  // Past the queue a query is told SERVFAIL at once, from the address asked
  // (as is one that waited too long in it).
  uint64_t servfail = 0;
  for (uint16_t i = 0; i < kQueries; ++i) {
    auto d = flows[i]->Next(0ms);
    if (!d) continue;
    ++servfail;
    ASSERT_GE(d->data.size(), 12u);
    EXPECT_EQ(d->from, asked);
    EXPECT_EQ(uint8_t(d->data[0]), uint8_t(i >> 8));
    EXPECT_EQ(uint8_t(d->data[1]), uint8_t(i));
    EXPECT_EQ(uint8_t(d->data[2]) & 0x80, 0x80);  // a reply
    EXPECT_EQ(uint8_t(d->data[3]) & 0x0f, 2);     // SERVFAIL
  }
  EXPECT_GE(servfail, st.dnsRefused);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Lab lab;
  g_skip = lab.Enter();
  if (g_skip.empty() && access("/usr/bin/microsocks", X_OK) != 0) g_skip = "microsocks is not installed";
  g_lab = &lab;
  return brimo_gtest::Finish(RUN_ALL_TESTS());
}
