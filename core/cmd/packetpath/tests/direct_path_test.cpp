// The direct path end to end with real traffic: the test process lives in
// a private network namespace whose adapter is a Linux TUN device; the
// servers run in a second namespace behind a veth pair. A client socket
// reaches them through TUN -> pump -> lwIP -> relay, and the relay's own
// sockets leave from the simulated host's LAN address (set by the settings
// to an address of the veth end) by a policy route.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "brimo_gtest.h"

#include "cmd/packetpath/tunio.h"
#include "netns.h"
#include "pkg/geoip/geoip.h"
#include "platform/host.h"

namespace {

std::string g_skip;
std::unique_ptr<netns::Named> g_far;
std::shared_ptr<tun::TunIO> g_io;
std::atomic<int> g_toTunnel{0};
std::string g_state;

constexpr const char* kServer = "192.0.2.10";  // "CN" in the test database
constexpr uint16_t kTcpPort = 7000, kUdpPort = 7001, kClosedPort = 7999;

// TCP: reads until the client half-closes, then answers with what it got
// (reversed) and closes. UDP: echoes every datagram.
const char* kPeers = R"PY(
import socket, threading
def tcp():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 7000)); s.listen(2048)
    def one(c):
        data = b""
        while True:
            b = c.recv(65536)
            if not b: break
            data += b
        c.sendall(data[::-1]); c.close()
    while True:
        c, _ = s.accept(); threading.Thread(target=one, args=(c,), daemon=True).start()
def udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("192.0.2.10", 7001))  # replies leave from the served address
    while True:
        d, a = u.recvfrom(65536); u.sendto(d, a)
threading.Thread(target=udp, daemon=True).start()
tcp()
)PY";

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int Dial(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = Addr(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::string Setup() {
  std::string why = netns::EnterPrivateNetns();
  if (!why.empty()) return why;
  g_far = std::make_unique<netns::Named>("brimo-tap-" + std::to_string(getpid()));
  if (!g_far->ok()) return "cannot make a named network namespace (ip netns add)";
  const std::string far = g_far->name();
  // The simulated host's physical adapter is this veth end; it holds a
  // second address first, so a scan of the real interfaces would not find
  // the one the host reports.
  if (netns::Sh("ip link add vlan0 type veth peer name vfar0 && ip link set vfar0 netns " + far +
                " && ip addr add 192.168.77.9/24 dev vlan0 && ip addr add 192.168.77.1/24 dev vlan0 && "
                "ip link set vlan0 up") != 0 ||
      g_far->Exec("sh -c 'ip addr add 192.168.77.2/24 dev vfar0 && ip link set vfar0 up && "
                  "ip addr add 192.0.2.10/32 dev lo'") != 0)
    return "cannot wire the veth pair";

  g_state = "/tmp/brimo-tap-host-" + std::to_string(getpid()) + ".json";
  setenv("BRIMO_HOST_STATE", g_state.c_str(), 1);
  setenv("BRIMO_HOST_LAN_ADDR", "192.168.77.1/24", 1);
  setenv("BRIMO_HOST_LAN_GATEWAY", "192.168.77.2", 1);
  platform::Host::Get().Reset();
  std::string guid = platform::Host::Get().Read(
      [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
  if (auto e = platform::tap::AttachLinuxTun(guid, "btun0")) return "no TUN device: " + e.Text();
  // The host's routes while connected: the direct destination through the
  // adapter, and the relay's sockets (bound to the LAN address) out of the
  // physical link.
  if (netns::Sh("ip addr add 10.8.0.2/16 dev btun0 && ip link set btun0 up && "
                "ip route add 192.0.2.0/24 dev btun0 && ip rule add from 192.168.77.1 lookup 100 && "
                "ip route add 192.0.2.0/24 via 192.168.77.2 dev vlan0 table 100") != 0)
    return "cannot route through the TUN device";

  std::string script = "/tmp/brimo-tap-peers-" + std::to_string(getpid()) + ".py";
  FILE* f = fopen(script.c_str(), "w");
  fputs(kPeers, f);
  fclose(f);
  g_far->Exec("/usr/bin/python3 " + script + " >/dev/null 2>&1 &");
  bool up = false;
  for (int i = 0; i < 200 && !up; i++) {  // the server answers on the link address directly
    int fd = Dial("192.168.77.2", kTcpPort);
    if (fd >= 0) {
      shutdown(fd, SHUT_WR);
      close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) return "the test servers did not start";

  auto dev = tun::NewTunDevice();
  if (!dev.ok()) return "adapter: " + dev.error().Text();
  auto geo = ip::NewIpaatr();
  if (auto e = geo->InitGeoIP(BRIMO_TEST_MMDB)) return e.Text();
  g_io = tun::TunIO::NewTunIO(4096, {}, {});
  g_io->SetPacketHandler([](std::optional<tun::Packet> p) {
    if (p) g_toTunnel++;
  });
  g_io->AttachDevice(*dev, geo, false);
  g_io->StartProcess();
  for (int i = 0; i < 500 && !g_io->CurrentIP(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (g_io->CurrentIP() != tun::IPv4{192, 168, 77, 1}) return "the pump did not find the LAN address";
  return "";
}

class DirectPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// Sends data, half-closes, and reads the answer up to the server's close.
bool RoundTrip(size_t size, int seed) {
  int fd = Dial(kServer, kTcpPort);
  if (fd < 0) return false;
  auto data = Pattern(size, seed);
  std::thread w([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  w.join();
  close(fd);
  std::reverse(data.begin(), data.end());
  return got == data;
}

TEST_F(DirectPathTest, TcpWithHalfCloseAndManyConnections) {
  EXPECT_TRUE(RoundTrip(3 << 20, 1));
  std::vector<std::future<bool>> all;
  for (int i = 0; i < 32; i++)
    all.push_back(std::async(std::launch::async, [i] { return RoundTrip(5000 + i * 3001, i); }));
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_EQ(g_toTunnel.load(), 0);  // nothing took the tunnel side
}

// A limit on a stall, not on the whole run: it moves on whenever something
// progressed, so a slow machine (or ThreadSanitizer) only takes longer,
// while a path that stops moving still fails. It must outlast TCP's own
// retransmission back-off: a burst overflows the adapter's queue when the
// pump falls behind, and a segment dropped five times waits 30 s and more.
class Progress {
 public:
  explicit Progress(std::chrono::seconds stall) : stall_(stall) { Made(); }
  void Made() { until_ = std::chrono::steady_clock::now() + stall_; }
  bool Stalled() const { return std::chrono::steady_clock::now() > until_; }

 private:
  std::chrono::seconds stall_;
  std::chrono::steady_clock::time_point until_;
};

// 1,000 connections open at the same time, then each carries its own bytes
// both ways: one event loop in the test drives all client sockets.
TEST_F(DirectPathTest, ThousandConcurrentFlowsCarryTheirOwnBytes) {
  constexpr int kFlows = 1000;
  struct rlimit rl {
    16384, 16384
  };
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  struct Flow {
    int fd = -1;
    std::vector<uint8_t> out, in;
    size_t sent = 0;
    bool connected = false, shut = false, done = false;
  };
  std::vector<Flow> flows(kFlows);
  auto to = Addr(kServer, kTcpPort);
  for (int i = 0; i < kFlows; i++) {
    auto& f = flows[i];
    f.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(f.fd, 0);
    f.out = Pattern(1000 + (i * 37) % 20000, i);
    int rc = connect(f.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // Phase 1: every flow connected and relayed before any byte moves. Each
  // connect ends in the kernel's own time (SYN retries) either way.
  size_t connected = 0;
  while (connected < kFlows) {
    std::vector<pollfd> pf;
    std::vector<int> idx;
    for (int i = 0; i < kFlows; i++)
      if (!flows[i].connected) {
        pf.push_back({flows[i].fd, POLLOUT, 0});
        idx.push_back(i);
      }
    ASSERT_GE(poll(pf.data(), pf.size(), 1000), 0);
    for (size_t k = 0; k < pf.size(); k++) {
      if (!pf[k].revents) continue;
      int err = 0;
      socklen_t l = sizeof err;
      getsockopt(pf[k].fd, SOL_SOCKET, SO_ERROR, &err, &l);
      ASSERT_EQ(err, 0) << "flow " << idx[k] << ": " << std::strerror(err);
      flows[idx[k]].connected = true;
      connected++;
    }
  }
  Progress progress(std::chrono::seconds(60));
  for (size_t active = 0, last = 0;
       (active = g_io->Conns()->TCP()->Active()) < size_t(kFlows) && !progress.Stalled(); last = active) {
    if (active > last) progress.Made();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(g_io->Conns()->TCP()->Active(), size_t(kFlows));  // all open at once
  // Phase 2: send, half-close, read the reversed answer to its end.
  size_t done = 0;
  std::vector<uint8_t> buf(65536);
  progress.Made();
  while (done < kFlows && !progress.Stalled()) {
    std::vector<pollfd> pf;
    std::vector<int> idx;
    for (int i = 0; i < kFlows; i++) {
      auto& f = flows[i];
      if (f.done) continue;
      pf.push_back({f.fd, static_cast<short>(POLLIN | (f.shut ? 0 : POLLOUT)), 0});
      idx.push_back(i);
    }
    ASSERT_GE(poll(pf.data(), pf.size(), 1000), 0);
    for (size_t k = 0; k < pf.size(); k++) {
      auto& f = flows[idx[k]];
      if ((pf[k].revents & POLLOUT) && !f.shut) {
        ssize_t n = send(f.fd, f.out.data() + f.sent, f.out.size() - f.sent, MSG_NOSIGNAL);
        if (n > 0) {
          f.sent += size_t(n);
          progress.Made();
        }
        if (f.sent == f.out.size()) {
          shutdown(f.fd, SHUT_WR);
          f.shut = true;
        }
      }
      if (pf[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(f.fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          f.in.insert(f.in.end(), buf.begin(), buf.begin() + n);
          progress.Made();
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          f.done = true;
          done++;
        }
      }
    }
  }
  EXPECT_EQ(done, size_t(kFlows));
  int good = 0;
  for (auto& f : flows) {
    std::reverse(f.out.begin(), f.out.end());
    good += f.in == f.out;
    close(f.fd);
  }
  EXPECT_EQ(good, kFlows);
  progress.Made();
  for (size_t active = 0, last = SIZE_MAX;
       (active = g_io->Conns()->TCP()->Active()) > 0 && !progress.Stalled(); last = active) {
    if (active < last) progress.Made();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_io->Conns()->TCP()->Active(), 0u);  // every relay ended with its flow
}

TEST_F(DirectPathTest, UdpEchoComesBackFromTheServer) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = Addr(kServer, kUdpPort);
  for (size_t size : {1, 512, 1400}) {
    auto d = Pattern(size, int(size));
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(size));
    std::vector<uint8_t> buf(4096);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, ssize_t(size));
    buf.resize(size_t(n));
    EXPECT_EQ(buf, d);
    EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, to.sin_port);
  }
  close(fd);
}

// The pump reads what waits in the adapter in batches and feeds the
// stack's packets of each in one turn: bursts below, at and past a batch
// come back whole and in the order sent.
TEST_F(DirectPathTest, DatagramBurstsKeepTheirOrderAcrossReadBatches) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto to = Addr(kServer, kUdpPort);
  auto send = [&](uint32_t burst, uint32_t seq) {
    std::vector<uint8_t> d(200, uint8_t(seq));
    std::memcpy(d.data(), &burst, 4);
    std::memcpy(d.data() + 4, &seq, 4);
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(d.size());
  };
  // The flow opens first: datagrams that come while it connects wait in a
  // bounded queue. The bursts stay below what the UDP path holds for one
  // flow at once (about 160 datagrams here).
  ASSERT_TRUE(send(0, 0));
  uint8_t buf[2048];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 200);
  uint32_t id = 1;
  for (uint32_t n : {1u, 31u, 32u, 33u, 64u}) {
    for (uint32_t i = 0; i < n; i++) ASSERT_TRUE(send(id, i));
    std::vector<uint32_t> got;
    while (got.size() < n) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0) break;
      uint32_t b, seq;
      std::memcpy(&b, buf, 4);
      std::memcpy(&seq, buf + 4, 4);
      if (r == 200 && b == id) got.push_back(seq);
    }
    std::vector<uint32_t> want(n);
    for (uint32_t i = 0; i < n; i++) want[i] = i;
    EXPECT_EQ(got, want) << "burst of " << n << ", " << got.size() << " came back";
    id++;
  }
  close(fd);
  EXPECT_EQ(g_toTunnel.load(), 0);
}

TEST_F(DirectPathTest, RefusedDialResetsAndResetClosesRelays) {
  // The stack accepts first and the failed dial resets it; on a busy machine
  // the reset can land before connect() wakes up, which then reports it.
  int fd = Dial(kServer, kClosedPort);
  char b;
  if (fd < 0) {
    EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
  } else {
    EXPECT_LE(recv(fd, &b, 1, 0), 0);
    close(fd);
  }

  fd = Dial(kServer, kTcpPort);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(send(fd, "x", 1, 0), 1);
  for (int i = 0; i < 200 && g_io->Conns()->TCP()->Active() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(g_io->Conns()->TCP()->Active(), 1u);
  g_io->Reset();
  EXPECT_EQ(g_io->Conns()->TCP()->Active(), 0u);
  EXPECT_LE(recv(fd, &b, 1, 0), 0);  // closed on our side too
  close(fd);
}

uint16_t Csum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n % 2) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

TEST_F(DirectPathTest, IcmpEchoIsRelayed) {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) GTEST_SKIP() << "raw ICMP sockets are not permitted here";
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t req[16] = {8, 0, 0, 0, 0x4b, 0x1d, 0, 1, 'b', 'r', 'i', 'm', 'o', 0, 0, 0};
  uint16_t c = Csum(req, sizeof req);
  req[2] = uint8_t(c >> 8);
  req[3] = uint8_t(c);
  auto to = Addr(kServer, 0);
  ASSERT_EQ(sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof req));
  bool relayed = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!relayed && std::chrono::steady_clock::now() < until) {
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 28) continue;
    size_t ihl = (buf[0] & 0xf) * 4u;
    // The reply the relay wrote into the adapter: to the requester (the
    // adapter address), from the server, same identifier and data.
    uint8_t adapter[4] = {10, 8, 0, 2};
    if (buf[ihl] == 0 && memcmp(buf + 16, adapter, 4) == 0 && buf[ihl + 4] == 0x4b && buf[ihl + 5] == 0x1d &&
        memcmp(buf + ihl + 8, "brimo", 5) == 0) {
      EXPECT_EQ(memcmp(buf + 12, &to.sin_addr, 4), 0);
      relayed = true;
    }
  }
  EXPECT_TRUE(relayed);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_skip = Setup();
  if (!g_skip.empty()) std::fprintf(stderr, "skipping the direct-path tests: %s\n", g_skip.c_str());
  int rc = brimo_gtest::Finish(RUN_ALL_TESTS());
  if (g_io) g_io->Close();
  g_far.reset();
  unlink(("/tmp/brimo-tap-peers-" + std::to_string(getpid()) + ".py").c_str());
  if (!g_state.empty()) {
    unlink(g_state.c_str());
    unlink((g_state + ".lock").c_str());
  }
  return rc;
}
