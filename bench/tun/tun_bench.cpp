// Throughput of the direct path and packets per second of the pump's
// classification, each printed as a ratio against references measured in
// the same rounds:
//   - iperf3 over the plain veth pair (kernel only);
//   - iperf3 through a bare TUN-to-socket forwarder written for this
//     benchmark (TUN -> raw socket -> veth, and the replies back into the
//     TUN from a packet socket): the cost of TUN and one user-space hop,
//     without a TCP stack;
//   - one stream each way (upload, and download with -R) and four streams
//     (-P 4).
// Every path runs under the same conditions, printed with the figures: MTU
// 1420 on every TUN and veth, the same offloads on the core's TUN and the
// forwarder's (and on both veth pairs), the same iperf3 parameters, the
// client side (core, forwarder, iperf3) pinned to the first half of --cpus
// and the far side (iperf3 -s, the flow sink) to the second half. The
// tables, each in a process of its own: headline (every offload off),
// offload (the Linux TUN offloads, which the Windows adapter lacks, and
// the veths' defaults), netem-0.1 and netem-1 (20 ms round trip and 0.1 %
// or 1 % loss each way: both veth pairs through a delaying, lossy bridge,
// bench/netpath, as the kernel here has no tc netem; offloads off). Each round runs
// every path, the order rotated by one each round; ratios are taken per
// round and printed as median, minimum and maximum; a failed run is left
// out and counted (a failed direct-path run makes the bench exit 1).
// The direct path runs in a core process of its own (the pump, the stack
// and the relays): beside each run the CPU of each of its threads, and the
// forwarder's, as a share of one core and in microseconds per MTU-size
// packet through the TUN (both directions counted); after the headline
// rounds the core process's VmRSS and VmHWM and /proc/net/sockstat with
// --flows connections open and idle, then with as many each moving data.
//
// Needs root, iperf3 and ethtool. Run: build/bench/tun/bench_tun [--seconds 20] [--omit 2]
//   [--rounds 7] [--cpus 4-7] [--tables headline,offload,netem-0.1,netem-1] [--flows 1000] [--cc cubic]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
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

#include "cmd/packetpath/tunio.h"
#include "netns.h"
#include "pkg/ipv4/ipv4.h"
#include "pkg/geoip/geoip.h"
#include "platform/host.h"

namespace {

constexpr int kMtu = 1420;

struct Options {
  int seconds = 20, omit = 2, rounds = 7, flows = 1000;
  std::string cpus = "4-7", tables = "headline,offload,netem-0.1,netem-1", cc, table;
};

struct TableKind {
  const char* key;
  const char* title;
  bool offload;
  const char* loss;  // nullptr: no netem
};
constexpr TableKind kTables[] = {
    {"headline", "headline: every TUN and veth offload off, no delay or loss", false, nullptr},
    {"offload",
     "Linux TUN offloads, not available to the Windows adapter: TSO and checksum offload on the core's TUN and "
     "the forwarder's, the veths' default offloads, no delay or loss",
     true, nullptr},
    {"netem-0.1",
     "20 ms round trip, 0.1 % loss each way (both veth pairs through a delaying, lossy bridge), offloads off",
     false, "0.1"},
    {"netem-1",
     "20 ms round trip, 1 % loss each way (both veth pairs through a delaying, lossy bridge), offloads off",
     false, "1"},
};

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

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<int> ParseCpus(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int lo = std::atoi(part.c_str()),
        hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi && c >= 0 && out.size() < 64; c++) out.push_back(c);
  }
  return out;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// One iperf3 run with the parameters every path gets: receiver-side bits
// per second (0 when it failed) and "mss N" or the error.
struct IperfResult {
  double bps = 0;
  std::string info;
};
IperfResult Iperf(const Options& o, const std::string& server, const std::string& mode) {
  std::string cc = o.cc.empty() ? "" : " -C " + o.cc;
  std::string j = Run("timeout " + std::to_string(o.seconds + o.omit + 30) +
                      " iperf3 -J --connect-timeout 5000 -c " + server + " -t " + std::to_string(o.seconds) +
                      " -O " + std::to_string(o.omit) + " " + mode + cc + " 2>/dev/null");
  IperfResult r;
  auto mss = j.find("\"tcp_mss_default\"");
  r.info = mss == std::string::npos ? "mss ?"
                                    : "mss " + std::to_string(std::atoi(j.c_str() + j.find(':', mss) + 1));
  auto at = j.find("\"sum_received\"");
  auto bps = at == std::string::npos ? at : j.find("\"bits_per_second\"", at);
  if (bps == std::string::npos) {
    auto e = j.find("\"error\"");
    r.info = e == std::string::npos ? "no result" : j.substr(e, std::min<size_t>(120, j.find('\n', e) - e));
    return r;
  }
  r.bps = std::atof(j.c_str() + j.find(':', bps) + 1);
  return r;
}

// CPU ticks of each thread of a process, by thread id (name, ticks).
using Ticks = std::map<int, std::pair<std::string, long>>;
Ticks ThreadTicks(pid_t pid) {
  Ticks out;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(base + "/" + e->d_name + "/stat");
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

// Samples a process's threads while a run goes (relay threads end with
// their connection: each keeps its last figure).
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), first_(ThreadTicks(pid)), last_(first_) {
    th_ = std::thread([this] {
      while (running_) {
        for (auto& [tid, v] : ThreadTicks(pid_)) last_[tid] = v;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    running_ = false;
    if (th_.joinable()) th_.join();
  }
  // CPU % and us per packet per thread name (prefix: only those threads).
  std::string Text(double secs, double packets, const std::string& prefix = "") {
    Stop();
    std::map<std::string, std::pair<double, int>> by;
    long hz = sysconf(_SC_CLK_TCK);
    for (auto& [tid, v] : last_) {
      if (v.first.rfind(prefix, 0) != 0) continue;
      long before = first_.count(tid) ? first_.at(tid).second : 0;
      double pct = 100.0 * double(v.second - before) / double(hz) / secs;
      if (pct < 0.5) continue;
      by[v.first].first += pct;
      by[v.first].second++;
    }
    std::string out;
    for (auto& [name, v] : by) {
      char buf[128];
      double us = packets > 0 ? v.first / 100.0 * secs * 1e6 / packets : 0;
      std::snprintf(buf, sizeof buf, " %s%s=%.0f%% %.2fus/pkt", name.c_str(),
                    v.second > 1 ? ("x" + std::to_string(v.second)).c_str() : "", v.first, us);
      out += buf;
    }
    return out.empty() ? " -" : out;
  }

 private:
  pid_t pid_;
  Ticks first_, last_;
  std::atomic<bool> running_{true};
  std::thread th_;
};

// A device's counters of this namespace (/proc/net/dev follows the
// namespace; /sys would show the host's): field 0 rx bytes, 3 rx drops,
// 8 tx bytes, 11 tx drops.
std::vector<double> DevCounters(const std::string& dev) {
  std::ifstream f("/proc/self/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream in(line.substr(c + 1));
    std::vector<double> v(16);
    for (auto& x : v) in >> x;
    return v;
  }
  return std::vector<double>(16);
}
// MTU-size packets through a device so far, both directions (its bytes over
// the MTU: an offload read may be a whole super-packet, and acknowledgements
// are not counted as packets).
double DevPackets(const std::string& dev) {
  auto v = DevCounters(dev);
  return (v[0] + v[8]) / kMtu;
}
double DevDrops(const std::string& dev) {
  auto v = DevCounters(dev);
  return v[3] + v[11];
}

long StatusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

std::string Sockstat() {
  std::ifstream f("/proc/self/net/sockstat");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("TCP:", 0) == 0) {
      std::istringstream in(line.substr(4));
      std::map<std::string, long> v;
      std::string k;
      long x;
      while (in >> k >> x) v[k] = x;
      char buf[160];
      std::snprintf(buf, sizeof buf, "sockstat TCP inuse %ld, orphan %ld, tw %ld, mem %.1f MB", v["inuse"],
                    v["orphan"], v["tw"], double(v["mem"]) * double(sysconf(_SC_PAGESIZE)) / 1048576.0);
      return buf;
    }
  return "sockstat ?";
}

std::string Offloads(const std::string& dev) {
  std::string out = Run("ethtool -k " + dev + " 2>/dev/null");
  std::string s;
  for (auto [key, shortName] : {std::pair{"tx-checksumming:", "tx-csum"},
                                {"tcp-segmentation-offload:", "tso"},
                                {"generic-segmentation-offload:", "gso"},
                                {"generic-receive-offload:", "gro"}}) {
    auto at = out.find(key);
    std::string v = "?";
    if (at != std::string::npos) {
      std::istringstream in(out.substr(at + std::strlen(key)));
      in >> v;
    }
    s += std::string(s.empty() ? "" : " ") + shortName + " " + v;
  }
  return s;
}

// The reference forwarder: packets the host routes into its TUN device go
// out through a raw socket (marked, so they leave by the veth); replies for
// the TUN's network are taken off the veth by a packet socket (the kernel
// itself drops them by a blackhole rule) and written into the TUN. With
// offloads its TUN hands over super-packets with a virtio header, cut here
// into MTU-size packets as the core's adapter does, and the packet socket
// passes the virtio header of what the veth merged on to the TUN.
struct VnetHdr {
  uint8_t flags, gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr uint8_t kNeedsCsum = 1, kGsoTcpV4 = 1, kGsoEcn = 0x80;
constexpr uint32_t kEth = 14;  // an Ethernet header

class BareForwarder {
  // A packet whose checksum was left to offload gets it here.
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
  bool Start(const std::string& tunName, const std::string& link, bool offload) {
    vnet_ = offload;
    tun_ = OpenTun(tunName, offload);
    raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    // Whole frames (a virtio header comes only with them), the link header cut off here.
    pkt_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (tun_ < 0 || raw_ < 0 || pkt_ < 0) return false;
    int mark = 7;
    setsockopt(raw_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    int one = 1;
    if (vnet_ && setsockopt(pkt_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) return false;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(link.c_str()));
    // Only the replies for the TUN side's network (10.9/16).
    sock_filter code[] = {{BPF_LD | BPF_W | BPF_ABS, 0, 0, kEth + 16},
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
  static int OpenTun(const std::string& name, bool offload) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    int hdr = sizeof(VnetHdr);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 ||
        (offload &&
         (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0))) {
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
    size_t hs = vnet_ ? sizeof(VnetHdr) : 0;
    std::vector<uint8_t> b(hs + 65536), seg(2048);
    while (!stop_) {
      ssize_t r = ReadOrWait(tun_, b.data(), b.size());
      if (r < ssize_t(hs + 20)) continue;
      VnetHdr h{};
      if (vnet_) std::memcpy(&h, b.data(), sizeof h);
      uint8_t* p = b.data() + hs;
      size_t n = size_t(r) - hs;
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
    size_t hs = vnet_ ? sizeof(VnetHdr) : 0;
    std::vector<uint8_t> b(hs + kEth + 65536);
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
      if (n < ssize_t(hs + kEth + 20) || from.sll_pkttype != PACKET_HOST) continue;
      uint8_t* p = b.data() + hs + kEth;
      size_t len = size_t(n) - hs - kEth;
      if (p[16] != 10 || p[17] != 9) continue;  // only the TUN side's network
      VnetHdr h{};
      if (vnet_) std::memcpy(&h, b.data(), sizeof h);
      // A checksum left to offload is completed by the TUN's receive path when the header says so;
      // its offsets count from the link header, the TUN's from the IP header.
      if (h.flags & kNeedsCsum)
        h.csum_start = static_cast<uint16_t>(h.csum_start - kEth);
      else
        FixL4Checksum(p, len);
      if (h.hdr_len > kEth) h.hdr_len = static_cast<uint16_t>(h.hdr_len - kEth);
      iovec iov[2] = {{&h, sizeof h}, {p, len}};
      (void)!writev(tun_, vnet_ ? iov : iov + 1, vnet_ ? 2 : 1);
    }
  }
  bool vnet_ = false;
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
  std::fflush(stdout);
}

// The core process: the adapter, the pump, the stack and the relays, and
// nothing of the bench. It answers one-byte commands on `in` with `out`:
// 'a' the relays' active TCP flows (8 bytes), 'c' the classification rate
// (printed; answers 'k'), 'q' closes and ends.
[[noreturn]] void CoreProcess(bool offload, int in, int out) {
  setenv("BRIMO_TAP_LINUX_TUN_OFFLOAD", offload ? "1" : "0", 1);
  setenv("BRIMO_HOST_STATE", ("/tmp/brimo-tapbench-" + std::to_string(getpid()) + ".json").c_str(), 1);
  // The simulated physical adapter is the veth end the relays leave from.
  setenv("BRIMO_HOST_LAN_ADDR", "192.168.77.1/24", 1);
  setenv("BRIMO_HOST_LAN_GATEWAY", "192.168.77.2", 1);
  auto fail = [out](const std::string& why) {
    std::fprintf(stderr, "bench_tun: %s\n", why.c_str());
    (void)!write(out, "F", 1);
    _exit(1);
  };
  platform::Host::Get().Reset();
  std::string guid = platform::Host::Get().Read(
      [](const platform::HostState& s) { return s.ByAlias("Local Area Connection")->guid; });
  if (auto e = platform::tap::AttachLinuxTun(guid, "btun0")) fail(e.Text());
  auto dev = tun::NewTunDevice();
  auto geo = ip::NewIpaatr();
  if (!dev.ok() || geo->InitGeoIP(BRIMO_BENCH_MMDB)) fail("adapter or GeoIP database missing");
  if (netns::Sh("ip addr add 10.8.0.2/16 dev btun0 && ip link set btun0 mtu " + std::to_string(kMtu) +
                " up && ip route add 192.0.2.0/24 dev btun0") != 0)
    fail("cannot address the adapter's TUN");
  auto io = tun::TunIO::NewTunIO(4096, {}, {});
  io->SetPacketHandler([](std::optional<tun::Packet>) {});
  io->AttachDevice(*dev, geo, false);
  io->StartProcess();
  for (int i = 0; i < 500 && !io->CurrentIP(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)!write(out, "R", 1);
  char c;
  while (read(in, &c, 1) == 1) {
    if (c == 'a') {
      uint64_t n = io->Conns()->TCP()->Active();
      (void)!write(out, &n, sizeof n);
    } else if (c == 'c') {
      ClassificationRate(*io);
      (void)!write(out, "k", 1);
    } else {
      break;
    }
  }
  io->Close();
  std::string state = "/tmp/brimo-tapbench-" + std::to_string(getpid()) + ".json";
  unlink(state.c_str());
  unlink((state + ".lock").c_str());
  _exit(0);
}

class CoreChild {
 public:
  bool Start(bool offload) {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(a[1]);
      close(b[0]);
      CoreProcess(offload, a[0], b[1]);
    }
    close(a[0]);
    close(b[1]);
    to_ = a[1], from_ = b[0];
    char c = 0;
    return pid_ > 0 && read(from_, &c, 1) == 1 && c == 'R';
  }
  uint64_t Active() {
    uint64_t n = 0;
    if (write(to_, "a", 1) != 1 || read(from_, &n, sizeof n) != sizeof n) return 0;
    return n;
  }
  void Classify() {
    char c;
    if (write(to_, "c", 1) == 1) (void)!read(from_, &c, 1);
  }
  int Stop() {
    if (pid_ <= 0) return 1;
    (void)!write(to_, "q", 1);
    close(to_);
    close(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  ~CoreChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The core process's memory with n connections through the direct path:
// open and idle, then each moving data for the run's seconds.
void Memory(CoreChild& core, const char* server, uint16_t port, int n, int seconds) {
  pid_t pid = core.pid();
  std::printf("\ncore memory (the core process, pid %d) before the flows: VmRSS %.1f MB, VmHWM %.1f MB; %s\n",
              pid, StatusKb(pid, "VmRSS:") / 1024.0, StatusKb(pid, "VmHWM:") / 1024.0, Sockstat().c_str());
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
  for (int i = 0; i < 3000 && core.Active() < size_t(n); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A little data each way, so that every relay has touched its buffers.
  for (int fd : fds) (void)!send(fd, "ping", 4, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf(
      "%d flows idle (%llu open through the direct path): core VmRSS %.1f MB, VmHWM %.1f MB "
      "(target < 32 MB); %s\n",
      n, static_cast<unsigned long long>(core.Active()), StatusKb(pid, "VmRSS:") / 1024.0,
      StatusKb(pid, "VmHWM:") / 1024.0, Sockstat().c_str());
  std::fflush(stdout);
  std::vector<char> chunk(16384, 'd');
  std::vector<uint64_t> moved(fds.size());
  std::vector<pollfd> ps(fds.size());
  long peak = 0;
  std::string atPeak;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto nextSample = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < fds.size(); i++) ps[i] = {fds[i], POLLOUT, 0};
    if (poll(ps.data(), ps.size(), 100) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); i++)
      if (ps[i].revents & POLLOUT) {
        ssize_t w = send(fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) moved[i] += uint64_t(w);
      }
    if (std::chrono::steady_clock::now() >= nextSample) {
      nextSample += std::chrono::milliseconds(200);
      long rss = StatusKb(pid, "VmRSS:");
      if (rss > peak) peak = rss, atPeak = Sockstat();
    }
  }
  size_t moving = size_t(std::count_if(moved.begin(), moved.end(), [](uint64_t b) { return b > 0; }));
  uint64_t total = 0;
  for (auto b : moved) total += b;
  std::printf(
      "%d flows each sending (%zu moved data, %.1f MB written in all): core VmRSS at most %.1f MB, "
      "VmHWM %.1f MB; at the peak %s\n",
      n, moving, double(total) / 1048576.0, peak / 1024.0, StatusKb(pid, "VmHWM:") / 1024.0, atPeak.c_str());
  for (int fd : fds) close(fd);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// ratio "median (min X max Y, N rounds)" of the rounds where both ran.
std::string RatioText(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] > 0 && b[i] > 0) r.push_back(a[i] / b[i]);
  if (r.empty()) return "-";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f (min %.3f max %.3f, %zu rounds)", Median(r),
                *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), r.size());
  return buf;
}

// A veth pair from this namespace to the far one, MTU kMtu. Impaired: two
// pairs through the middle namespace, where bench_impair bridges them with
// the delay and loss (the kernel here has no tc netem).
bool Link(const std::string& near, const std::string& farDev, const netns::Named& far,
          const netns::Named* mid, int index) {
  std::string mtu = std::to_string(kMtu);
  if (!mid)
    return netns::Sh("ip link add " + near + " mtu " + mtu + " type veth peer name " + farDev + " mtu " +
                     mtu + " netns " + far.name()) == 0;
  std::string a = "m" + std::to_string(index) + "a", b = "m" + std::to_string(index) + "b";
  return netns::Sh("ip link add " + near + " mtu " + mtu + " type veth peer name " + a + " mtu " + mtu +
                   " netns " + mid->name()) == 0 &&
         mid->Exec("sh -c 'ip link add " + b + " mtu " + mtu + " type veth peer name " + farDev + " mtu " +
                   mtu + " netns " + far.name() + " && ip link set " + a + " up && ip link set " + b +
                   " up'") == 0;
}

// Starts the bridge of a middle pair; true once it runs.
bool Bridge(const netns::Named& mid, int index, const std::string& pin, const char* loss,
            const std::string& log) {
  std::string i = std::to_string(index);
  mid.Exec(pin + BRIMO_BENCH_IMPAIR " m" + i + "a m" + i + "b 10 " + loss + " >" + log + " 2>&1 &");
  for (int k = 0; k < 100; k++) {
    std::ifstream f(log);
    std::string line;
    if (std::getline(f, line) && line == "ready") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int RunTable(const Options& o, const TableKind& t) {
  auto cpus = ParseCpus(o.cpus);
  std::vector<int> cli(cpus.begin(), cpus.begin() + long(cpus.size() / 2)),
      srv(cpus.begin() + long(cpus.size() / 2), cpus.end());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cli) CPU_SET(c, &set);
  // The core process, the forwarder and iperf3's client all start from here.
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "bench_tun: cannot pin to cores %s\n", CpuList(cli).c_str());
    return 1;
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
  std::string mtu = std::to_string(kMtu);
  std::string off = " tso off gso off gro off tx off rx off >/dev/null";
  netns::Named far("brimo-tapbench-" + std::to_string(getpid()));
  std::unique_ptr<netns::Named> mid;
  if (t.loss) mid = std::make_unique<netns::Named>("brimo-tapmid-" + std::to_string(getpid()));
  if (!far.ok() || (mid && !mid->ok()) || !Link("vlan0", "vfar0", far, mid.get(), 0) ||
      netns::Sh("ip addr add 192.168.77.1/24 dev vlan0 && ip link set vlan0 up" +
                (t.offload ? "" : " && ethtool -K vlan0" + off)) != 0 ||
      far.Exec("sh -c 'ip addr add 192.168.77.2/24 dev vfar0 && ip link set vfar0 up && "
               "ip addr add 192.0.2.10/32 dev lo && ip addr add 198.18.0.10/32 dev lo" +
               (t.offload ? "" : " && ethtool -K vfar0" + off) + "'") != 0 ||
      netns::Sh("ip rule add from 192.168.77.1 lookup 100 && "
                "ip route add 192.0.2.0/24 via 192.168.77.2 dev vlan0 table 100") != 0) {
    std::fprintf(stderr, "bench_tun: cannot wire the namespaces (needs ethtool: scripts/setup.sh)\n");
    return 1;
  }
  CoreChild core;
  if (!core.Start(t.offload)) {
    std::fprintf(stderr, "bench_tun: the core process did not start\n");
    return 1;
  }
  // Without offloads the TUNs' own software ones go too (the host's GSO
  // would hand both readers segments it cut itself), the same on both.
  if (!t.offload && netns::Sh("ethtool -K btun0" + off) != 0) {
    std::fprintf(stderr, "bench_tun: cannot turn the core TUN's offloads off\n");
    return 1;
  }
  // The forwarder's side: its own TUN and veth pair with the same offloads,
  // its raw socket's marked packets out of that veth, and the kernel kept
  // from taking the replies itself.
  BareForwarder fwd;
  if (!Link("vlan1", "vfar1", far, mid.get(), 1) ||
      netns::Sh("ip addr add 192.168.78.1/24 dev vlan1 && ip link set vlan1 up" +
                (t.offload ? "" : " && ethtool -K vlan1" + off)) != 0 ||
      far.Exec("sh -c 'ip addr add 192.168.78.2/24 dev vfar1 && ip link set vfar1 up && "
               "ip route add 10.9.0.0/16 via 192.168.78.1" +
               (t.offload ? "" : " && ethtool -K vfar1" + off) + "'") != 0) {
    std::fprintf(stderr, "bench_tun: cannot wire the forwarder's veth\n");
    return 1;
  }
  if (!fwd.Start("bfwd0", "vlan1", t.offload) ||
      netns::Sh(
          "ip addr add 10.9.0.2/16 dev bfwd0 && ip link set bfwd0 mtu " + mtu +
          " up && ip route add 198.18.0.10/32 dev bfwd0 && "
          "ip rule add fwmark 7 lookup 101 && ip route add 198.18.0.10/32 via 192.168.78.2 dev vlan1 table 101 && "
          "ip rule add pref 100 lookup local && ip rule del pref 0 && "
          "ip rule add pref 10 iif vlan1 to 10.9.0.0/16 blackhole") != 0 ||
      (!t.offload && netns::Sh("ethtool -K bfwd0" + off) != 0)) {
    std::fprintf(stderr, "bench_tun: cannot set up the bare forwarder\n");
    return 1;
  }
  std::string pin = "taskset -c " + CpuList(srv) + " ";
  std::string logs[2];
  for (int i = 0; mid && i < 2; i++) {
    logs[i] = "/tmp/brimo-tapbench-" + std::to_string(getpid()) + "-impair" + std::to_string(i) + ".log";
    if (!Bridge(*mid, i, pin, t.loss, logs[i])) {
      std::fprintf(stderr, "bench_tun: the impaired link's bridge did not start\n");
      return 1;
    }
  }
  far.Exec(pin + "iperf3 -s -D >/dev/null 2>&1");
  far.Exec(pin + "/usr/bin/python3 " BRIMO_BENCH_FLOW_SINK " 7002 >/dev/null 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  std::printf("\n-- %s (load %s)\n", t.title, LoadAvg().c_str());
  std::printf(
      "pinned: core process, forwarder and iperf3 -c on cores %s; iperf3 -s and the flow sink on %s\n",
      CpuList(cli).c_str(), CpuList(srv).c_str());
  std::string cc;
  std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> cc;
  std::printf("iperf3 -t %d -O %d -J%s%s; %d rounds, order rotated each round; TCP congestion control %s\n",
              o.seconds, o.omit, o.cc.empty() ? "" : " -C ", o.cc.c_str(), o.rounds,
              o.cc.empty() ? cc.c_str() : o.cc.c_str());
  for (const char* d : {"btun0", "bfwd0", "vlan0", "vlan1"})
    std::printf("  %-6s mtu %d, %s\n", d, kMtu, Offloads(d).c_str());
  std::fflush(stdout);

  struct Mode {
    const char* name;
    const char* flags;
  } modes[] = {{"1 stream", ""}, {"1 stream -R", "-R"}, {"4 streams -P 4", "-P 4"}};
  const char* paths[] = {"direct", "forwarder", "veth"};
  const char* servers[] = {"192.0.2.10", "198.18.0.10", "192.168.77.2"};
  // bps[mode][path][round]; 0 = failed
  std::vector<std::vector<std::vector<double>>> bps(3, std::vector<std::vector<double>>(3));
  int directFailed = 0;
  for (int r = 0; r < o.rounds; r++) {
    for (int m = 0; m < 3; m++) {
      for (int k = 0; k < 3; k++) {
        int p = (k + r) % 3;
        std::string tunDev = p == 0 ? "btun0" : p == 1 ? "bfwd0" : "vlan0";
        Sampler s(p == 0 ? core.pid() : getpid());
        double k0 = DevPackets(tunDev), d0 = DevDrops(tunDev);
        auto c0 = std::chrono::steady_clock::now();
        IperfResult res = Iperf(o, servers[p], modes[m].flags);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
        double packets = DevPackets(tunDev) - k0, drops = DevDrops(tunDev) - d0;
        std::string cpu = p == 2 ? " -" : s.Text(secs, packets, p == 1 ? "fwd-" : "");
        bps[size_t(m)][size_t(p)].push_back(res.bps);
        if (p == 0 && res.bps <= 0) directFailed++;
        char rate[32] = "FAILED";
        if (res.bps > 0) std::snprintf(rate, sizeof rate, "%.2f Gbit/s", res.bps / 1e9);
        std::printf("  round %d %-15s %-9s %s, %s; %.0f packets of %d B, %.0f dropped; %s CPU:%s (load %s)\n",
                    r + 1, modes[m].name, paths[p], rate, res.info.c_str(), packets, kMtu, drops,
                    p == 0 ? "core" : "forwarder", cpu.c_str(), LoadAvg().c_str());
        std::fflush(stdout);
      }
    }
  }
  std::printf("\n== %s ==\n", t.title);
  for (int m = 0; m < 3; m++) {
    for (int p = 0; p < 3; p++) {
      auto& v = bps[size_t(m)][size_t(p)];
      std::vector<double> ok;
      for (double x : v)
        if (x > 0) ok.push_back(x / 1e9);
      if (ok.empty())
        std::printf("%-15s %-9s        - (no run), failed runs %zu\n", modes[m].name, paths[p], v.size());
      else
        std::printf("%-15s %-9s %6.2f (%.2f-%.2f) Gbit/s, %zu rounds, failed runs %zu\n", modes[m].name,
                    paths[p], Median(ok), *std::min_element(ok.begin(), ok.end()),
                    *std::max_element(ok.begin(), ok.end()), v.size(), v.size() - ok.size());
    }
  }
  bool head = std::string(t.key) == "headline";
  for (int m = 0; m < 3; m++) {
    std::printf("ratio %-15s direct/forwarder %s%s\n", modes[m].name,
                RatioText(bps[size_t(m)][0], bps[size_t(m)][1]).c_str(),
                head && m < 2 ? " (target >= 1.5)" : "");
    std::printf("ratio %-15s direct/veth      %s\n", modes[m].name,
                RatioText(bps[size_t(m)][0], bps[size_t(m)][2]).c_str());
  }
  std::printf("ratio direct download/upload (1 stream, same round) %s%s\n",
              RatioText(bps[1][0], bps[0][0]).c_str(), head ? " (target >= 0.9)" : "");
  std::printf("ratio forwarder download/upload (1 stream, same round) %s\n",
              RatioText(bps[1][1], bps[0][1]).c_str());
  std::printf("core peak RSS (VmHWM of the core process) after the throughput runs: %.1f MB\n",
              StatusKb(core.pid(), "VmHWM:") / 1024.0);
  if (head) {
    core.Classify();
    Memory(core, "192.0.2.10", 7002, o.flows, o.seconds);
  }
  if (directFailed) std::printf("%d direct-path runs failed\n", directFailed);
  std::printf("-- end of %s (load %s)\n", t.key, LoadAvg().c_str());
  std::fflush(stdout);
  int rc = core.Stop();
  // What this table started in the far and middle namespaces ends with it.
  netns::Sh("ip netns pids " + far.name() + " | xargs -r kill");
  if (mid) {
    netns::Sh("ip netns pids " + mid->name() + " | xargs -r kill");
    for (auto& log : logs) {
      for (int k = 0; k < 100; k++) {
        std::ifstream f(log);
        std::string line, counts;
        while (std::getline(f, line)) counts = line;
        if (counts != "ready" && !counts.empty()) {
          std::printf("impaired link: %s\n", counts.c_str());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      unlink(log.c_str());
    }
  }
  return directFailed || rc ? 1 : 0;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--seconds")
      o.seconds = std::atoi(v.c_str());
    else if (a == "--omit")
      o.omit = std::atoi(v.c_str());
    else if (a == "--rounds")
      o.rounds = std::atoi(v.c_str());
    else if (a == "--flows")
      o.flows = std::atoi(v.c_str());
    else if (a == "--cpus")
      o.cpus = v;
    else if (a == "--tables")
      o.tables = v;
    else if (a == "--table")
      o.table = v;
    else if (a == "--cc")
      o.cc = v;
    else
      return false;
  }
  if (!o.cc.empty() && (o.cc.size() > 16 ||
                        o.cc.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos))
    return false;
  auto cpus = ParseCpus(o.cpus);
  return o.seconds > 0 && o.omit >= 0 && o.rounds > 0 && o.flows > 0 && o.flows <= 10000 && cpus.size() >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_tun [--seconds 20] [--omit 2] [--rounds 7] [--cpus 4-7] "
                 "[--tables headline,offload,netem-0.1,netem-1] [--flows 1000] [--cc cubic]\n");
    return 2;
  }
  if (!o.table.empty()) {
    for (auto& t : kTables)
      if (o.table == t.key) return RunTable(o, t);
    return 2;
  }
  // Each table in a process of its own: a fresh namespace, core and devices.
  std::printf("load average at start: %s\n", LoadAvg().c_str());
  std::fflush(stdout);
  int worst = 0;
  std::stringstream in(o.tables);
  std::string key;
  while (std::getline(in, key, ',')) {
    bool known = false;
    for (auto& t : kTables) known |= key == t.key;
    if (!known) {
      std::fprintf(stderr, "bench_tun: unknown table %s\n", key.c_str());
      return 2;
    }
    std::vector<std::string> args(argv, argv + argc);
    args.push_back("--table");
    args.push_back(key);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execv("/proc/self/exe", cargs.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    if (rc) std::printf("table %s ended with %d\n", key.c_str(), rc);
    worst = std::max(worst, rc);
  }
  std::printf("load average at end: %s\n", LoadAvg().c_str());
  return worst;
}
