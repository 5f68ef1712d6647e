// Throughput of the direct path and packets per second of the pump's
// classification, each printed as a ratio against references measured in
// the same run:
//   - iperf3 over the plain veth pair (kernel only);
//   - iperf3 through a bare TUN-to-socket forwarder written for this
//     benchmark (TUN -> raw socket -> veth, and the replies back into the
//     TUN from a packet socket): the cost of TUN and one user-space hop,
//     without a TCP stack. It has a veth pair of its own with every
//     offload off, so that it moves MTU-size packets both ways, one per
//     read and write, as the core does;
//   - one stream each way (upload, and download with -R) and four streams
//     (-P 4).
// The rounds alternate the three paths so that load on the machine hits
// them alike; the median ratios are printed, and download against upload
// of the direct path. Beside each direct-path run the CPU of every thread
// of the core is printed, as a share of one core and in microseconds per
// packet through the adapter (both directions counted), and at the end the
// peak RSS and the RSS with 1,000 flows open.
//
// Needs root and ethtool. Run: build/bench/tun/bench_tun [SECONDS] [ROUNDS] [CONGESTION_CONTROL]
// (the last, e.g. cubic, is passed to every iperf3 run; default the system's).
#include <arpa/inet.h>
#include <linux/filter.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tun/tunio.h"
#include "netns.h"
#include "pkg/ipv4/ipv4.h"
#include "pkg/utils/geoip.h"
#include "platform/host.h"

namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The sender's congestion control for every path ("" = the system's).
std::string g_cc;

// Receiver-side bits per second from iperf3's JSON ("sum_received").
double Iperf(const std::string& server, int seconds, const std::string& mode) {
  std::string cc = g_cc.empty() ? "" : " -C " + g_cc;
  std::string j = Run("iperf3 -J --connect-timeout 3000 -c " + server + " -t " + std::to_string(seconds) +
                      " " + mode + cc + " 2>/dev/null");
  auto at = j.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  auto bps = j.find("\"bits_per_second\"", at);
  if (bps == std::string::npos) return 0;
  return std::atof(j.c_str() + j.find(':', bps) + 1);
}

// CPU ticks of each thread of this process, by thread id (name, ticks).
std::map<int, std::pair<std::string, long>> ThreadTicks() {
  std::map<int, std::pair<std::string, long>> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto l = s.find('('), r = s.rfind(')');
    if (l == std::string::npos || r == std::string::npos) continue;
    std::istringstream rest(s.substr(r + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    out[std::atoi(e->d_name)] = {s.substr(l + 1, r - l - 1), utime + stime};
  }
  closedir(d);
  return out;
}

// CPU % per thread name between two samples (threads that came and went
// count from zero).
std::string CpuByName(const std::map<int, std::pair<std::string, long>>& a,
                      const std::map<int, std::pair<std::string, long>>& b, double secs, double packets) {
  std::map<std::string, std::pair<double, int>> by;
  long hz = sysconf(_SC_CLK_TCK);
  for (auto& [tid, v] : b) {
    long before = a.count(tid) ? a.at(tid).second : 0;
    double pct = 100.0 * double(v.second - before) / double(hz) / secs;
    if (pct < 0.5 || v.first.rfind("fwd-", 0) == 0) continue;  // the forwarder is not the core
    by[v.first].first += pct;
    by[v.first].second++;
  }
  std::string out;
  for (auto& [name, v] : by) {
    char buf[128];
    double usPerPkt = packets > 0 ? v.first / 100.0 * secs * 1e6 / packets : 0;
    std::snprintf(buf, sizeof buf, " %s%s=%.0f%% %.2fus/pkt", name.c_str(),
                  v.second > 1 ? ("x" + std::to_string(v.second)).c_str() : "", v.first, usPerPkt);
    out += buf;
  }
  return out;
}

// MTU-size packets through a device of this namespace so far, both
// directions: its bytes over 1,500 (the adapter's reads may be whole
// super-packets, which the driver cuts to MTU size for the core; and
// acknowledgements are not counted as packets). /proc/net/dev follows
// the namespace; /sys would show the host's.
double DevPackets(const std::string& dev) {
  std::ifstream f("/proc/self/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream in(line.substr(c + 1));
    double v[10] = {};
    for (auto& x : v) in >> x;
    return (v[0] + v[8]) / 1500;  // received and sent bytes
  }
  return 0;
}

// Packets a device dropped so far, both directions.
double DevDrops(const std::string& dev) {
  std::ifstream f("/proc/self/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream in(line.substr(c + 1));
    double v[12] = {};
    for (auto& x : v) in >> x;
    return v[3] + v[11];
  }
  return 0;
}

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// The reference forwarder: packets the host routes into its TUN device go
// out through a raw socket (marked, so they leave by the veth); replies for
// the TUN's network are taken off the veth by a packet socket (the kernel
// itself drops them by a blackhole rule) and written into the TUN.
// The virtio header a TUN with IFF_VNET_HDR puts before each packet.
struct VnetHdr {
  uint8_t flags, gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t kNeedsCsum = 1, kGsoTcpV4 = 1, kGsoEcn = 0x80;

class BareForwarder {
  // The peer's veth leaves TCP/UDP checksums to offload, so a packet taken
  // off the wire needs its checksum before the TUN takes it.
  static void FixL4Checksum(uint8_t* p, size_t n) {
    size_t ihl = (p[0] & 0x0f) * 4u;
    size_t total = std::min<size_t>(n, ipv4::Be16(p + 2));
    if (ihl < 20 || total <= ihl || ((p[6] & 0x3f) | p[7])) return;
    size_t off = p[9] == ipv4::kTCP ? 16 : p[9] == ipv4::kUDP ? 6 : 0;
    if (!off || total - ihl < off + 2) return;
    ipv4::Addr src, dst;
    std::memcpy(src.data(), p + 12, 4);
    std::memcpy(dst.data(), p + 16, 4);
    uint16_t len = static_cast<uint16_t>(total - ihl);
    p[ihl + off] = p[ihl + off + 1] = 0;
    uint16_t ck =
        ipv4::Checksum(std::span<const uint8_t>(p + ihl, len), ipv4::PseudoSum(src, dst, p[9], len));
    if (p[9] == ipv4::kUDP && ck == 0) ck = 0xffff;
    ipv4::Put16(p + ihl + off, ck);
  }

 public:
  bool Start(const std::string& tunName, const std::string& link) {
    tun_ = OpenOffloadTun(tunName);
    raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    pkt_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (tun_ < 0 || raw_ < 0 || pkt_ < 0) return false;
    int mark = 7;
    setsockopt(raw_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(link.c_str()));
    // Only the replies for the TUN side's network (10.9/16).
    sock_filter code[] = {{BPF_LD | BPF_W | BPF_ABS, 0, 0, 16},
                          {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0xffff0000u},
                          {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x0a090000u},
                          {BPF_RET | BPF_K, 0, 0, 0x40000},
                          {BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (setsockopt(pkt_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return false;
    if (bind(pkt_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return false;
    int big = 4 << 20;
    setsockopt(pkt_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    for (int fd : {tun_, pkt_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    up_ = std::thread([this] { Up(); });
    down_ = std::thread([this] { Down(); });
    return true;
  }
  ~BareForwarder() {
    stop_ = true;
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    for (int fd : {tun_, raw_, pkt_})
      if (fd >= 0) close(fd);
  }

 private:
  // As the adapter's driver on this system: the TUN hands over whole
  // super-packets with a virtio header, cut here into MTU-size packets.
  static int OpenOffloadTun(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    int hdr = sizeof(VnetHdr);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 ||
        ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Reads first and waits only when there is nothing, as the core's reader.
  ssize_t ReadOrWait(int fd, uint8_t* b, size_t n) {
    for (;;) {
      ssize_t r = read(fd, b, n);
      if (r >= 0 || (errno != EAGAIN && errno != EINTR) || stop_) return r;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 200);
    }
  }

  void Send(uint8_t* p, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, p + 16, 4);
    sendto(raw_, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void Up() {
    pthread_setname_np(pthread_self(), "fwd-up");
    std::vector<uint8_t> b(sizeof(VnetHdr) + 65536), seg(2048);
    while (!stop_) {
      ssize_t r = ReadOrWait(tun_, b.data(), b.size());
      if (r < ssize_t(sizeof(VnetHdr) + 20)) continue;
      VnetHdr h;
      std::memcpy(&h, b.data(), sizeof h);
      uint8_t* p = b.data() + sizeof h;
      size_t n = size_t(r) - sizeof h;
      size_t ihl = (p[0] & 0x0f) * 4u;
      if ((h.gso_type & ~kGsoEcn) != kGsoTcpV4 || p[9] != ipv4::kTCP || n < ihl + 20) {
        if (h.flags & kNeedsCsum) FixL4Checksum(p, n);
        Send(p, n);
        continue;
      }
      size_t hl = ihl + (p[ihl + 12] >> 4) * 4u, mss = h.gso_size;
      if (hl >= n || mss == 0) continue;
      uint32_t seq = (uint32_t(p[ihl + 4]) << 24) | (p[ihl + 5] << 16) | (p[ihl + 6] << 8) | p[ihl + 7];
      uint16_t id = ipv4::Be16(p + 4);
      for (size_t off = 0, i = 0; hl + off < n; off += mss, i++) {
        size_t len = std::min(mss, n - hl - off);
        bool last = hl + off + len >= n;
        std::memcpy(seg.data(), p, hl);
        std::memcpy(seg.data() + hl, p + hl + off, len);
        uint8_t* q = seg.data();
        ipv4::Put16(q + 2, static_cast<uint16_t>(hl + len));
        ipv4::Put16(q + 4, static_cast<uint16_t>(id + i));
        uint32_t s = seq + static_cast<uint32_t>(off);
        q[ihl + 4] = uint8_t(s >> 24), q[ihl + 5] = uint8_t(s >> 16), q[ihl + 6] = uint8_t(s >> 8),
                q[ihl + 7] = uint8_t(s);
        if (!last) q[ihl + 13] &= static_cast<uint8_t>(~0x09);  // FIN and PSH only on the last
        if (i > 0) q[ihl + 13] &= static_cast<uint8_t>(~0x80);  // CWR only on the first
        FixL4Checksum(q, hl + len);
        Send(q, hl + len);
      }
    }
  }
  void Down() {
    pthread_setname_np(pthread_self(), "fwd-down");
    std::vector<uint8_t> b(65536);
    VnetHdr none{};
    while (!stop_) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      ssize_t n;
      for (;;) {
        n = recvfrom(pkt_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0 || (errno != EAGAIN && errno != EINTR) || stop_) break;
        pollfd p{pkt_, POLLIN, 0};
        poll(&p, 1, 200);
      }
      if (n < 20 || from.sll_pkttype != PACKET_HOST) continue;
      if (b[16] != 10 || b[17] != 9) continue;  // only the TUN side's network
      FixL4Checksum(b.data(), size_t(n));
      iovec iov[2] = {{&none, sizeof none}, {b.data(), size_t(n)}};
      (void)!writev(tun_, iov, 2);
    }
  }
  int tun_ = -1, raw_ = -1, pkt_ = -1;
  std::atomic<bool> stop_{false};
  std::thread up_, down_;
};

void ClassificationRate(tun::TunIO& io) {
  std::mt19937 rng(1);
  std::vector<tun::Packet> pkts(4096);
  for (auto& p : pkts) {
    p.assign(60, 0);
    p[0] = 0x45;
    p[9] = (rng() % 2) ? 6 : 17;
    uint8_t dst[4] = {static_cast<uint8_t>(rng() % 2 ? 192 : 198), static_cast<uint8_t>(rng() % 2 ? 0 : 51),
                      static_cast<uint8_t>(rng() % 2 ? 2 : 100), static_cast<uint8_t>(rng())};
    memcpy(&p[16], dst, 4);
  }
  const int rounds = 500;
  std::vector<double> ratios;
  for (int rep = 0; rep < 3; rep++) {
    auto t0 = std::chrono::steady_clock::now();
    size_t direct = 0;
    for (int r = 0; r < rounds; r++)
      for (auto& p : pkts) direct += io.Classify(p) == tun::Route::kDirect;
    auto t1 = std::chrono::steady_clock::now();
    size_t sum = 0;
    for (int r = 0; r < rounds; r++)
      for (auto& p : pkts) {
        tun::Packet copy(p.begin(), p.end());  // what the read loop does per packet anyway
        sum += copy[16];
      }
    auto t2 = std::chrono::steady_clock::now();
    double n = double(rounds) * pkts.size();
    double cls = n / std::chrono::duration<double>(t1 - t0).count();
    double ref = n / std::chrono::duration<double>(t2 - t1).count();
    std::printf(
        "classification: %.2f Mpps (%zu direct), packet copy reference: %.2f Mpps (sum %zu), ratio %.3f\n",
        cls / 1e6, direct, ref / 1e6, sum, cls / ref);
    ratios.push_back(cls / ref);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("classification/copy median ratio: %.3f\n", ratios[1]);
}

// Opens n connections through the direct path to a server that holds them
// and returns the RSS (kB) while they are all relayed.
long RssWithFlows(tun::TunIO& io, const char* server, uint16_t port, int n) {
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, server, &to.sin_addr);
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    // Non-blocking: the handshake finishes later, a failure shows as a missing flow below.
    (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  for (int i = 0; i < 3000 && io.Conns()->TCP()->Active() < size_t(n); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A little data each way, so that every relay has touched its buffers.
  for (int fd : fds) (void)!send(fd, "ping", 4, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss = StatusKb("VmRSS:");
  std::printf("flows open through the direct path: %zu of %d\n", io.Conns()->TCP()->Active(), n);
  for (int fd : fds) close(fd);
  return rss;
}

// The machine's load average, printed with the figures.
std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (argc > 3) {
    g_cc = argv[3];
    if (g_cc.empty() || g_cc.size() > 16 ||
        g_cc.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
      std::fprintf(stderr, "bench_tun: congestion control must be a name like cubic or bbr\n");
      return 2;
    }
  }
  std::string why = netns::EnterPrivateNetns();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_tun: %s\n", why.c_str());
    return 1;
  }
  struct rlimit rl {
    16384, 16384
  };
  setrlimit(RLIMIT_NOFILE, &rl);
  netns::Named far("brimo-tapbench-" + std::to_string(getpid()));
  if (!far.ok() ||
      netns::Sh("ip link add vlan0 type veth peer name vfar0 && ip link set vfar0 netns " + far.name() +
                " && ip addr add 192.168.77.1/24 dev vlan0 && ip link set vlan0 up") != 0 ||
      far.Exec("sh -c 'ip addr add 192.168.77.2/24 dev vfar0 && ip link set vfar0 up && "
               "ip addr add 192.0.2.10/32 dev lo && ip addr add 198.18.0.10/32 dev lo'") != 0) {
    std::fprintf(stderr, "bench_tun: cannot wire the namespaces\n");
    return 1;
  }
  setenv("BRIMO_HOST_STATE", ("/tmp/brimo-tapbench-" + std::to_string(getpid()) + ".json").c_str(), 1);
  // The simulated physical adapter is the veth end the relays leave from.
  setenv("BRIMO_HOST_LAN_ADDR", "192.168.77.1/24", 1);
  setenv("BRIMO_HOST_LAN_GATEWAY", "192.168.77.2", 1);
  platform::Host::Get().Reset();
  std::string guid = platform::Host::Get().Read(
      [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
  if (auto e = platform::tap::AttachLinuxTun(guid, "btun0")) {
    std::fprintf(stderr, "bench_tun: %s\n", e.Text().c_str());
    return 1;
  }
  netns::Sh(
      "ip addr add 10.8.0.2/16 dev btun0 && ip link set btun0 up && ip route add 192.0.2.0/24 dev btun0 && "
      "ip rule add from 192.168.77.1 lookup 100 && ip route add 192.0.2.0/24 via 192.168.77.2 dev vlan0 table 100");
  // The forwarder's side: its own TUN and veth pair (no offloads: the
  // kernel hands it MTU-size packets as it does to the core), its raw
  // socket's marked packets out of that veth, and the kernel kept from
  // taking the replies itself.
  BareForwarder fwd;
  if (netns::Sh("ip link add vlan1 type veth peer name vfar1 && ip link set vfar1 netns " + far.name() +
                " && ip addr add 192.168.78.1/24 dev vlan1 && ip link set vlan1 up && "
                "ethtool -K vlan1 tso off gso off gro off tx off rx off >/dev/null") != 0 ||
      far.Exec("sh -c 'ip addr add 192.168.78.2/24 dev vfar1 && ip link set vfar1 up && "
               "ethtool -K vfar1 tso off gso off gro off tx off rx off >/dev/null && "
               "ip route add 10.9.0.0/16 via 192.168.78.1'") != 0) {
    std::fprintf(stderr, "bench_tun: cannot wire the forwarder's veth (needs ethtool: scripts/setup.sh)\n");
    return 1;
  }
  if (!fwd.Start("bfwd0", "vlan1") ||
      netns::Sh(
          "ip addr add 10.9.0.2/16 dev bfwd0 && ip link set bfwd0 up && ip route add 198.18.0.10/32 dev bfwd0 && "
          "ip rule add fwmark 7 lookup 101 && ip route add 198.18.0.10/32 via 192.168.78.2 dev vlan1 table 101 && "
          "ip rule add pref 100 lookup local && ip rule del pref 0 && "
          "ip rule add pref 10 iif vlan1 to 10.9.0.0/16 blackhole") != 0) {
    std::fprintf(stderr, "bench_tun: cannot set up the bare forwarder\n");
    return 1;
  }
  far.Exec("iperf3 -s -D >/dev/null 2>&1");
  // Holds connections open for the RSS figure.
  far.Exec(
      "/usr/bin/python3 -c \"import socket,threading\n"
      "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('0.0.0.0',7002));s.listen(4096)\n"
      "k=[]\nwhile True:\n c,_=s.accept();k.append(c)\" >/dev/null 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  auto dev = tun::NewTunDevice();
  auto geo = ip::NewIpaatr();
  if (!dev.ok() || geo->InitGeoIP(BRIMO_BENCH_MMDB)) {
    std::fprintf(stderr, "bench_tun: adapter or GeoIP database missing\n");
    return 1;
  }
  auto io = tun::TunIO::NewTunIO(4096, {}, {});
  io->SetPacketHandler([](std::optional<tun::Packet>) {});
  io->AttachDevice(*dev, geo, false);
  io->StartProcess();
  for (int i = 0; i < 500 && !io->CurrentIP(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  struct Mode {
    const char* name;
    const char* flags;
    std::vector<double> vsVeth, vsFwd, direct;
  } modes[] = {{"1 stream", "", {}, {}, {}},
               {"1 stream -R", "-R", {}, {}, {}},
               {"4 streams -P 4", "-P 4", {}, {}, {}}};
  std::vector<double> downVsUp;
  bool lost = false;
  std::printf("load average at start: %s\n", LoadAvg().c_str());
  for (int r = 0; r < rounds; r++) {
    for (auto& m : modes) {
      auto t0 = ThreadTicks();
      double k0 = DevPackets("btun0");
      auto c0 = std::chrono::steady_clock::now();
      // Relay threads end with their connection: sample while it runs and
      // keep each thread's last figure.
      std::atomic<bool> running{true};
      auto t1 = t0;
      std::thread sampler([&] {
        while (running) {
          for (auto& [tid, v] : ThreadTicks()) t1[tid] = v;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      double pump = Iperf("192.0.2.10", seconds, m.flags);  // TUN -> pump -> lwIP -> relay -> veth
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
      running = false;
      sampler.join();
      double packets = DevPackets("btun0") - k0;
      double fd0 = DevDrops("bfwd0");
      double bare = Iperf("198.18.0.10", seconds, m.flags);  // TUN -> forwarder -> veth
      double fwdDrops = DevDrops("bfwd0") - fd0;
      double plain = Iperf("192.168.77.2", seconds, m.flags);  // the veth pair, kernel only
      lost |= pump <= 0 || bare <= 0 || plain <= 0;
      std::printf(
          "round %d %-15s direct %.2f Gbit/s, bare TUN forwarder %.2f, veth %.2f: "
          "ratio/forwarder %.3f, ratio/veth %.3f; forwarder drops %.0f; %.0f adapter packets of 1500 B; core CPU:%s\n",
          r + 1, m.name, pump / 1e9, bare / 1e9, plain / 1e9, bare > 0 ? pump / bare : 0.0,
          plain > 0 ? pump / plain : 0.0, fwdDrops, packets, CpuByName(t0, t1, secs, packets).c_str());
      std::fflush(stdout);
      m.direct.push_back(pump);
      if (bare > 0) m.vsFwd.push_back(pump / bare);
      if (plain > 0) m.vsVeth.push_back(pump / plain);
    }
  }
  for (auto& m : modes)
    std::printf(
        "median %-15s direct/forwarder %.3f, direct/veth %.3f (target >= 0.3 for 1 stream each way)\n",
        m.name, Median(m.vsFwd), Median(m.vsVeth));
  // Upload and download of the same round stand next to each other.
  for (size_t i = 0; i < modes[0].direct.size() && i < modes[1].direct.size(); i++)
    if (modes[0].direct[i] > 0) downVsUp.push_back(modes[1].direct[i] / modes[0].direct[i]);
  std::printf("median direct path download/upload (1 stream, same round): %.3f (target >= 0.9)\n",
              Median(downVsUp));
  std::printf("load average at end: %s\n", LoadAvg().c_str());
  ClassificationRate(*io);
  long peak = StatusKb("VmHWM:");
  long rss = RssWithFlows(*io, "192.0.2.10", 7002, 1000);
  std::printf(
      "core peak RSS during the throughput runs: %.1f MB; RSS with 1,000 flows open: %.1f MB (target < 32)\n",
      peak / 1024.0, rss / 1024.0);
  io->Close();
  std::string state = "/tmp/brimo-tapbench-" + std::to_string(getpid()) + ".json";
  unlink(state.c_str());
  unlink((state + ".lock").c_str());
  return lost ? 1 : 0;
}
