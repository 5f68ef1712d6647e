// The Linux TUN device behind the simulated adapter, with the kernel's
// offloads on and off: what the core reads is one packet of at most the MTU
// with complete checksums, what it writes in overlapped runs reaches the
// host merged (with offloads), and a bulk TCP stream and UDP datagrams
// cross it intact both ways. The test relays between the adapter and a plain TUN
// device in a second namespace, whose kernel checks every checksum.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brimo_gtest.h"
#include "thread_wait.h"
#include "netns.h"
#include "base/settings.h"
#include "platform/host.h"
#include "platform/tap/tap.h"

namespace tap = platform::tap;

namespace {

std::string g_skip, g_guid, g_state;
std::unique_ptr<netns::Named> g_far;
int g_farTun = -1;

const char* kPeers = R"PY(
import socket, threading
def one(c):
    while True:
        b = c.recv(65536)
        if not b: break
        c.sendall(b)
    c.close()
def tcp():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("192.0.2.20", 7000)); s.listen(8)
    while True:
        c, _ = s.accept(); threading.Thread(target=one, args=(c,), daemon=True).start()
def udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("192.0.2.20", 7001))
    while True:
        d, a = u.recvfrom(65536); u.sendto(d, a)
threading.Thread(target=udp, daemon=True).start()
tcp()
)PY";

std::string Setup() {
  std::string why = netns::EnterPrivateNetns();
  if (!why.empty()) return why;
  g_far = std::make_unique<netns::Named>("brimo-tapgso-" + std::to_string(getpid()));
  if (!g_far->ok()) return "cannot make a named network namespace (ip netns add)";
  g_state = "/tmp/brimo-tapgso-host-" + std::to_string(getpid()) + ".json";
  setenv("BRIMO_HOST_STATE", g_state.c_str(), 1);
  platform::Host::Get().Reset();
  g_guid = platform::Host::Get().Read(
      [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
  // A persistent device, so that each case can attach to it anew.
  if (netns::Sh(
          "ip tuntap add dev tgso0 mode tun && ip addr add 10.77.1.1/24 dev tgso0 && ip link set tgso0 up && "
          "ip route add 192.0.2.0/24 dev tgso0") != 0)
    return "no TUN devices here";
  g_farTun = netns::OpenTun("tgsof0", &why);
  if (g_farTun < 0) return why;
  if (netns::Sh("ip link set tgsof0 netns " + g_far->name()) != 0 ||
      g_far->Exec("sh -c 'ip link set lo up && ip addr add 192.0.2.20/32 dev lo && ip link set tgsof0 up && "
                  "ip route add 10.77.1.0/24 dev tgsof0'") != 0)
    return "cannot wire the far namespace";
  std::string script = "/tmp/brimo-tapgso-peers-" + std::to_string(getpid()) + ".py";
  FILE* f = fopen(script.c_str(), "w");
  if (!f) return "cannot write the peer script";
  fputs(kPeers, f);
  fclose(f);
  g_far->Exec("/usr/bin/python3 " + script + " >/dev/null 2>&1 &");
  return "";
}

sockaddr_in Addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "192.0.2.20", &a.sin_addr);
  return a;
}

// Reads from the adapter as the core does and hands each packet to the far
// kernel; what that kernel sends back goes into the adapter.
struct Relay {
  tap::Handle h = tap::kInvalidHandle;
  std::atomic<bool> stop{false};
  std::atomic<size_t> largest{0}, packets{0}, written{0}, writeFailures{0};
  std::thread up, down;

  bool Start() {
    if (tap::CreateFileW("\\\\.\\Global\\" + g_guid + ".tap", tap::kGenericRead | tap::kGenericWrite, 0,
                         tap::kOpenExisting, 0, &h) != 0)
      return false;
    up = std::thread([this] {
      std::vector<uint8_t> b(1504);
      for (;;) {
        uint32_t n = 0;
        if (tap::ReadFile(h, b, &n) != 0) break;
        if (n > largest) largest = n;
        packets++;
        (void)!::write(g_farTun, b.data(), n);
      }
    });
    // What the far kernel sent meanwhile goes in as overlapped writes, as
    // the core's writer hands over a turn's packets.
    down = std::thread([this] {
      std::vector<std::vector<uint8_t>> b(tap::kWritesInFlight, std::vector<uint8_t>(2048));
      std::vector<tap::Overlapped> ov(b.size());
      while (!stop) {
        pollfd p{g_farTun, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        size_t got = 0;
        for (; got < b.size(); got++) {
          pollfd more{g_farTun, POLLIN, 0};
          if (got > 0 && poll(&more, 1, 0) <= 0) break;  // the descriptor blocks
          ssize_t n = ::read(g_farTun, b[got].data(), b[got].size());
          if (n <= 0) break;
          uint32_t rc = tap::WriteFile(h, std::span<const uint8_t>(b[got].data(), size_t(n)), &ov[got]);
          if (rc != tap::kErrorIoPending) writeFailures++;
        }
        for (size_t i = 0; i < got; i++) {
          uint32_t w = 0;
          if (tap::GetOverlappedResult(h, &ov[i], &w) != 0 || w == 0) writeFailures++;
        }
        written += got;
      }
    });
    return true;
  }
  ~Relay() {
    tap::CloseHandle(h);
    stop = true;
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
  }
};

bool EchoStream(size_t size) {
  // Bounded: a dropped packet (a bad checksum) stalls the stream.
  auto open = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  };
  int fd = open();
  bool ok = false;
  for (int i = 0; i < 100 && !ok; i++) {  // the peer may still be starting
    auto a = Addr(7000);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) {
      bool refused = errno == ECONNREFUSED;
      close(fd);
      if (!refused) return false;
      fd = open();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!ok) {
    close(fd);
    return false;
  }
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  std::thread w([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(fd, data.data() + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> got;
  got.reserve(size);
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  w.join();
  close(fd);
  return got == data;
}

std::vector<size_t> EchoDatagrams() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = Addr(7001);
  std::vector<size_t> back;
  for (size_t size : {1, 1000, 1472}) {
    std::vector<uint8_t> d(size, static_cast<uint8_t>(size));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    back.push_back(n == ssize_t(size) && std::memcmp(buf, d.data(), size) == 0 ? size : 0);
  }
  close(fd);
  return back;
}

// The adapter device's counters (/proc/net/dev is this namespace's;
// /sys/class/net is not): packets the host took from it, one per write into
// it, and packets the host meant for it but dropped.
struct DeviceCounters {
  unsigned long long received = 0, sendDropped = 0;
};
DeviceCounters Counters() {
  DeviceCounters c;
  FILE* f = fopen("/proc/net/dev", "r");
  if (!f) return c;
  char line[512];
  unsigned long long rxBytes = 0, skip = 0;
  while (fgets(line, sizeof line, f))
    if (const char* at = strstr(line, "tgso0:");
        at &&
        sscanf(at + 6, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &rxBytes, &c.received,
               &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &c.sendDropped) == 12)
      break;
  fclose(f);
  return c;
}
size_t HostReceived() { return size_t(Counters().received); }

// The kernel switches the device's queue on a moment after the adapter
// attached it, later still on a loaded machine; until then it drops what
// the host sends there. A probe datagram (to a port no case reads) per try
// until one is not dropped.
bool HostSendsIntoTheDevice() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto a = Addr(7299);
  bool carried = false;
  for (int i = 0; i < 200 && !carried; i++) {
    auto before = Counters().sendDropped;
    uint32_t probe = 0;
    sendto(fd, &probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    carried = Counters().sendDropped == before;
    if (!carried) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  return carried;
}

// Closes the handle when the scope outlasts its limit: a read waiting for a
// packet that never comes then ends, and the case fails instead of hanging.
class CloseAfter {
 public:
  CloseAfter(tap::Handle h, std::chrono::seconds limit)
      : t_([this, h, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) tap::CloseHandle(h);
        }) {}
  CloseAfter(const CloseAfter&) = delete;
  CloseAfter& operator=(const CloseAfter&) = delete;
  ~CloseAfter() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

TEST(LinuxTunTest, PacketsStayWithinTheMtuWithCompleteChecksums) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  for (const char* offload : {"1", "0"}) {
    SCOPED_TRACE(std::string("offload ") + offload);
    setenv("BRIMO_TAP_LINUX_TUN_OFFLOAD", offload, 1);
    tap::AttachPipe(g_guid);  // lets go of the previous descriptor
    ASSERT_FALSE(tap::AttachLinuxTun(g_guid, "tgso0"));
    size_t before = HostReceived();
    Relay r;
    ASSERT_TRUE(r.Start());
    EXPECT_TRUE(EchoStream(8 << 20));
    EXPECT_EQ(EchoDatagrams(), (std::vector<size_t>{1, 1000, 1472}));
    EXPECT_LE(r.largest.load(), 1500u);
    EXPECT_GT(r.packets.load(), size_t(8 << 20) / 1500);
    EXPECT_EQ(r.writeFailures.load(), 0u);
    // With offloads, runs of one stream's segments reach the host merged;
    // without, one by one.
    size_t host = HostReceived() - before;
    EXPECT_GT(host, 0u);
    if (std::string(offload) == "1")
      EXPECT_LT(host, r.written.load() * 3 / 4);
    else
      EXPECT_GE(host, r.written.load());
  }
  unsetenv("BRIMO_TAP_LINUX_TUN_OFFLOAD");
}

// A crafted TCP segment from the far peer to the adapter's host address.
std::vector<uint8_t> Segment(uint16_t srcPort, uint32_t seq, size_t payload, uint8_t flags = 0x10) {
  std::vector<uint8_t> p(40 + payload, 0x5a);
  size_t total = p.size();
  const uint8_t ip[20] = {
      0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 20, 10, 77, 1, 1};
  std::memcpy(p.data(), ip, 20);
  uint8_t* t = p.data() + 20;
  std::memset(t, 0, 20);
  t[0] = uint8_t(srcPort >> 8), t[1] = uint8_t(srcPort), t[2] = 0x9c, t[3] = 0x40;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  t[11] = 1, t[12] = 0x50, t[13] = flags, t[14] = 0x10;
  return p;
}

// The adapter backed by the test's TUN device, offloads on ("1") or off ("0").
void OpenAdapter(const char* offload, tap::Handle* h) {
  setenv("BRIMO_TAP_LINUX_TUN_OFFLOAD", offload, 1);
  tap::AttachPipe(g_guid);
  ASSERT_FALSE(tap::AttachLinuxTun(g_guid, "tgso0"));
  ASSERT_EQ(tap::CreateFileW("\\\\.\\Global\\" + g_guid + ".tap", tap::kGenericRead | tap::kGenericWrite, 0,
                             tap::kOpenExisting, 0, h),
            0u);
}

// Which overlapped writes the driver merges: the host takes one packet per
// super-packet (or per packet written alone).
TEST(LinuxTunTest, OverlappedWritesMergeOnlyWhatContinuesOneStream) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  tap::Handle h = tap::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(OpenAdapter("1", &h));
  auto udp = Segment(5000, 0, 100);
  udp[9] = 17;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    size_t hostPackets;
  };
  std::vector<std::vector<uint8_t>> big;
  for (uint32_t i = 0; i < 48; i++) big.push_back(Segment(5000, i * 1400, 1400));  // 67,200 bytes
  const Case cases[] = {
      {"one stream, contiguous",
       {Segment(5000, 0, 1000), Segment(5000, 1000, 1000), Segment(5000, 2000, 1000),
        Segment(5000, 3000, 400, 0x18)},
       1},
      {"PSH ends a run",
       {Segment(5000, 0, 1000), Segment(5000, 1000, 1000, 0x18), Segment(5000, 2000, 1000)},
       2},
      {"a gap in sequence",
       {Segment(5000, 0, 1000), Segment(5000, 1500, 1000), Segment(5000, 2500, 1000)},
       2},
      {"a short segment ends a run",
       {Segment(5000, 0, 1000), Segment(5000, 1000, 500), Segment(5000, 1500, 1000)},
       2},
      {"another stream between",
       {Segment(5000, 0, 1000), Segment(5001, 1000, 1000), Segment(5000, 1000, 1000)},
       3},
      {"a datagram between", {Segment(5000, 0, 1000), udp, Segment(5000, 1000, 1000)}, 3},
      {"a SYN is never merged", {Segment(5000, 0, 1000, 0x02), Segment(5000, 1000, 1000)}, 2},
      {"at most 64 KiB per super-packet", big, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = HostReceived();
    std::vector<tap::Overlapped> ov(c.packets.size());
    for (size_t i = 0; i < c.packets.size(); i++)
      EXPECT_EQ(tap::WriteFile(h, c.packets[i], &ov[i]), tap::kErrorIoPending);
    for (size_t i = 0; i < c.packets.size(); i++) {
      uint32_t w = 0;
      EXPECT_EQ(tap::GetOverlappedResult(h, &ov[i], &w), 0u);
      EXPECT_EQ(w, c.packets[i].size());
    }
    EXPECT_EQ(HostReceived() - before, c.hostPackets);
  }
  // Writes still in flight when the handle closes are cancelled.
  tap::Overlapped late;
  auto p = Segment(5000, 0, 100);
  EXPECT_EQ(tap::WriteFile(h, p, &late), tap::kErrorIoPending);
  EXPECT_EQ(tap::CloseHandle(h), 0u);
  uint32_t w = 1;
  EXPECT_EQ(tap::GetOverlappedResult(h, &late, &w), tap::kErrorOperationAborted);
  EXPECT_EQ(w, 0u);
  unsetenv("BRIMO_TAP_LINUX_TUN_OFFLOAD");
}

// A datagram from the far peer to the adapter's host address, numbered.
std::vector<uint8_t> Datagram(uint32_t n, uint16_t port) {
  std::vector<uint8_t> p(20 + 8 + 4, 0);
  const uint8_t ip[20] = {0x45, 0, 0, uint8_t(p.size()), 0, 1, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 20, 10,
                          77,   1, 1};
  std::memcpy(p.data(), ip, 20);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8), p[11] = uint8_t(~sum);
  uint8_t* u = p.data() + 20;  // no UDP checksum
  u[0] = 0x13, u[1] = 0x88, u[2] = uint8_t(port >> 8), u[3] = uint8_t(port), u[5] = 12;
  std::memcpy(u + 8, &n, 4);
  return p;
}

// Without offloads a turn's writes go to the device through one submission:
// still one packet each, in order, and one the device refuses fails alone.
TEST(LinuxTunTest, PlainWritesInFlightKeepTheirOrderAndFailAlone) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  tap::Handle h = tap::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(OpenAdapter("0", &h));
  constexpr uint16_t kPort = 7100;
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, "10.77.1.1", &a.sin_addr);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{3, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct Case {
    const char* name;
    uint32_t count;
    std::vector<uint32_t> bad;  // not an IP packet: the device refuses it
  } cases[] = {
      {"a full turn", uint32_t(tap::kWritesInFlight), {}},
      {"one refused in the middle", 40, {17}},
      {"the first and the last refused", 40, {0, 39}},
      {"two writes", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> pkts;
    for (uint32_t i = 0; i < c.count; i++) {
      pkts.push_back(Datagram(i, kPort));
      if (std::count(c.bad.begin(), c.bad.end(), i)) pkts.back()[0] = 0;
    }
    std::vector<tap::Overlapped> ov(pkts.size());
    for (size_t i = 0; i < pkts.size(); i++)
      EXPECT_EQ(tap::WriteFile(h, pkts[i], &ov[i]), tap::kErrorIoPending);
    for (uint32_t i = 0; i < c.count; i++) {
      uint32_t w = 0;
      bool bad = std::count(c.bad.begin(), c.bad.end(), i) > 0;
      EXPECT_EQ(tap::GetOverlappedResult(h, &ov[i], &w), bad ? tap::kErrorGenFailure : 0u) << i;
      EXPECT_EQ(w, bad ? 0u : pkts[i].size()) << i;
    }
    std::vector<uint32_t> got, want;
    for (uint32_t i = 0; i < c.count; i++)
      if (!std::count(c.bad.begin(), c.bad.end(), i)) want.push_back(i);
    for (size_t i = 0; i < want.size(); i++) {
      uint32_t n = 0;
      if (recv(rx, &n, sizeof n, 0) != ssize_t(sizeof n)) break;
      got.push_back(n);
    }
    EXPECT_EQ(got, want);
  }
  close(rx);
  EXPECT_EQ(tap::CloseHandle(h), 0u);
  unsetenv("BRIMO_TAP_LINUX_TUN_OFFLOAD");
}

// Reads in flight: what waits in the device comes in one call, in the
// order the host sent it (a call with room left took all there was: the
// core's writer paces its acknowledgements by that), and a read that finds
// nothing waits until a Close cuts it short.
TEST(LinuxTunTest, PlainReadsInFlightKeepTheOrderAndACloseEndsTheWait) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  tap::Handle h = tap::kInvalidHandle;
  ASSERT_NO_FATAL_FAILURE(OpenAdapter("0", &h));
  ASSERT_TRUE(HostSendsIntoTheDevice());
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  auto a = Addr(7200);  // routed into the device; nobody answers
  constexpr uint32_t kCount = 40;
  for (uint32_t i = 0; i < kCount; i++)
    sendto(tx, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<std::vector<uint8_t>> bufs(tap::kWritesInFlight, std::vector<uint8_t>(1504));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<uint32_t> lens(bufs.size()), got;
  size_t largest = 0, first = 0;
  {
    CloseAfter bound(h, std::chrono::seconds(30));
    for (int calls = 0; got.size() < kCount && calls < 200; calls++) {
      size_t n = 0;
      ASSERT_EQ(tap::ReadFileBatch(h, spans, lens.data(), &n), 0u) << got.size() << " came";
      largest = std::max(largest, n);
      if (calls == 0) first = n;
      for (size_t i = 0; i < n; i++) {
        const auto& b = bufs[i];
        // Other packets of the host's (a router solicitation, the probe) may come between.
        if (lens[i] == 32 && b[9] == 17 && b[22] == 0x1c && b[23] == 0x20) {
          uint32_t v;
          std::memcpy(&v, b.data() + 28, 4);
          got.push_back(v);
        }
      }
    }
  }
  std::vector<uint32_t> want(kCount);
  for (uint32_t i = 0; i < kCount; i++) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_GT(largest, 1u) << "the datagrams waited together, and came one per call";
  EXPECT_GE(first, size_t(kCount)) << "the first call left datagrams in the device with room for them";
  // The close must wake a read that already sleeps, so it waits until the
  // reader is in poll; a stray packet of the host's may end a read first.
  std::atomic<pid_t> readerTid{0};
  uint32_t rc = 0;
  size_t n = 0;
  std::thread reader([&] {
    readerTid = gettid();
    for (int i = 0; i < 100 && (rc = tap::ReadFileBatch(h, spans, lens.data(), &n)) == 0; i++) {
    }
  });
  while (readerTid == 0) std::this_thread::yield();
  EXPECT_TRUE(brimo_gtest::WaitUntilInPoll(readerTid, std::chrono::seconds(10))) << "the read never waited";
  tap::CloseHandle(h);
  reader.join();
  EXPECT_EQ(rc, tap::kErrorOperationAborted);
  EXPECT_EQ(n, 0u);
  close(tx);
  unsetenv("BRIMO_TAP_LINUX_TUN_OFFLOAD");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_skip = Setup();
  if (!g_skip.empty()) std::fprintf(stderr, "skipping the Linux TUN tests: %s\n", g_skip.c_str());
  int rc = brimo_gtest::Finish(RUN_ALL_TESTS());
  tap::AttachPipe(g_guid);
  if (g_farTun >= 0) close(g_farTun);
  g_far.reset();
  netns::Sh("ip link del tgso0 2>/dev/null");
  unlink(("/tmp/brimo-tapgso-peers-" + std::to_string(getpid()) + ".py").c_str());
  if (!g_state.empty()) {
    unlink(g_state.c_str());
    unlink((g_state + ".lock").c_str());
  }
  return rc;
}
