// A delaying, lossy Ethernet bridge between two interfaces of a namespace
// the benchmark made, where the kernel's own (tc netem) is missing:
//   bench_impair IF_A IF_B DELAY_MS LOSS_PERCENT
// Every frame that arrives on one interface leaves on the other DELAY_MS
// later, unless it is lost (each frame on its own, LOSS_PERCENT of them).
// Frames waiting are bounded; one past the bound is dropped and counted.
// Prints "ready" once both ways run; on SIGTERM prints what it passed.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_stop{false};
constexpr size_t kMaxFrame = 9216;
// 20 ms at several Gbit/s of MTU-size frames.
constexpr size_t kMaxWaiting = 200000;

int OpenPort(const char* name) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(if_nametoindex(name));
  int big = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  if (ll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Stats {
  std::atomic<uint64_t> passed{0}, lost{0}, overflow{0};
};

struct Frame {
  Clock::time_point due;
  std::vector<uint8_t> data;
};

void Way(int from, int to, Clock::duration delay, double loss, uint32_t seed, Stats& st) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 100);
  std::deque<Frame> waiting;
  std::vector<std::vector<uint8_t>> spare;
  std::vector<uint8_t> buf(kMaxFrame);
  while (!g_stop) {
    int timeout = 100;
    if (!waiting.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(waiting.front().due - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) break;
    // Everything that is there now, then whatever is due.
    for (int i = 0; i < 256 && (p.revents & POLLIN); i++) {
      sockaddr_ll src{};
      socklen_t sl = sizeof src;
      ssize_t n =
          recvfrom(from, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &sl);
      if (n <= 0) break;
      if (src.sll_pkttype == PACKET_OUTGOING) continue;  // what this bridge itself sent
      if (u(rng) < loss) {
        st.lost++;
        continue;
      }
      if (waiting.size() >= kMaxWaiting) {
        st.overflow++;
        continue;
      }
      std::vector<uint8_t> d;
      if (!spare.empty()) {
        d = std::move(spare.back());
        spare.pop_back();
      }
      d.assign(buf.begin(), buf.begin() + n);
      waiting.push_back({Clock::now() + delay, std::move(d)});
    }
    auto now = Clock::now();
    while (!waiting.empty() && waiting.front().due <= now) {
      auto& f = waiting.front();
      if (send(to, f.data.data(), f.data.size(), 0) > 0) st.passed++;
      if (spare.size() < 4096) spare.push_back(std::move(f.data));
      waiting.pop_front();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_impair IF_A IF_B DELAY_MS LOSS_PERCENT\n");
    return 2;
  }
  double delayMs = std::atof(argv[3]), loss = std::atof(argv[4]);
  if (delayMs < 0 || delayMs > 10000 || loss < 0 || loss > 100) {
    std::fprintf(stderr, "bench_impair: delay 0-10000 ms, loss 0-100 %%\n");
    return 2;
  }
  int a = OpenPort(argv[1]), b = OpenPort(argv[2]);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "bench_impair: cannot open %s and %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  auto delay =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(delayMs));
  Stats ab, ba;
  std::thread t1([&] { Way(a, b, delay, loss, 1, ab); });
  std::thread t2([&] { Way(b, a, delay, loss, 2, ba); });
  std::printf("ready\n");
  std::fflush(stdout);
  t1.join();
  t2.join();
  std::printf(
      "%s->%s passed %llu lost %llu overflow %llu; %s->%s passed %llu lost %llu overflow %llu\n", argv[1],
      argv[2], static_cast<unsigned long long>(ab.passed.load()),
      static_cast<unsigned long long>(ab.lost.load()), static_cast<unsigned long long>(ab.overflow.load()),
      argv[2], argv[1], static_cast<unsigned long long>(ba.passed.load()),
      static_cast<unsigned long long>(ba.lost.load()), static_cast<unsigned long long>(ba.overflow.load()));
  return 0;
}
