// TCP blaster and sink for the SOCKS5 benchmark.
//   socks5_blast sink IP PORT             reads what arrives, forever
//   socks5_blast source IP PORT           writes to whoever connects, until they close
//   socks5_blast send IP:PORT SECONDS N [PROXY USER PASS]
//   socks5_blast recv IP:PORT SECONDS N [PROXY USER PASS]
// "send" opens N streams to the target (through the SOCKS5 proxy with
// CONNECT when one is given), writes for SECONDS and prints the total
// rate in Mbit/s; "recv" does the same reading from a source (the
// download direction). Every stream must have moved data.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/socks5tun/socks5.h"

using namespace std::chrono;

namespace {

sockaddr_storage Addr(const std::string& hostport) {
  auto a = socks5tun::ParseAddr(hostport);
  if (!a) {
    std::fprintf(stderr, "bad address %s\n", hostport.c_str());
    std::exit(2);
  }
  auto r = socks5tun::ResolveAddr(*a);
  if (!r) std::exit(2);
  return *r;
}

int Serve(const std::string& ip, int port, bool source) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Addr(ip + ":" + std::to_string(port));
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0 || listen(l, 512) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, source] {
      std::vector<char> b(1 << 18, 'y');
      if (source) {
        while (send(c, b.data(), b.size(), MSG_NOSIGNAL) > 0) {
        }
      } else {
        while (recv(c, b.data(), b.size(), 0) > 0) {
        }
      }
      close(c);
    }).detach();
  }
}

int Send(bool down, const std::string& target, int seconds, int n, const char* proxy, const char* user,
         const char* pass) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    auto dst = Addr(proxy ? proxy : target);
    auto fd = socks5tun::DialTCP(dst, seconds * 1000ms);
    if (!fd) {
      std::fprintf(stderr, "dial: %s\n", fd.error().Text().c_str());
      return 1;
    }
    if (proxy) {
      auto b = socks5tun::clientHandshakeFd(*fd, *socks5tun::ParseAddr(target), socks5tun::kCmdConnect, user,
                                            pass);
      if (!b) {
        std::fprintf(stderr, "socks: %s\n", b.error().Text().c_str());
        return 1;
      }
    }
    // A stalled stream fails the run instead of hanging it.
    timeval tv{seconds + 10, 0};
    setsockopt(*fd, SOL_SOCKET, down ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
    fds.push_back(*fd);
  }
  std::atomic<uint64_t> total{0};
  std::atomic<int> idle{0}, stalled{0};
  auto end = steady_clock::now() + seconds * 1s;
  std::vector<std::thread> ts;
  for (int fd : fds) {
    ts.emplace_back([&, fd] {
      std::vector<char> b(1 << 17, 'x');
      uint64_t mine = 0;
      while (steady_clock::now() < end) {
        ssize_t w = down ? recv(fd, b.data(), b.size(), 0) : send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (w <= 0) {
          if (w < 0) std::fprintf(stderr, "%s: %s\n", down ? "recv" : "send", std::strerror(errno));
          stalled++;
          break;
        }
        mine += uint64_t(w);
      }
      if (!mine) idle++;
      total += mine;
      close(fd);
    });
  }
  auto t0 = steady_clock::now();
  for (auto& t : ts) t.join();
  double secs = duration<double>(steady_clock::now() - t0).count();
  std::printf("%.1f\n", double(total) * 8 / secs / 1e6);
  return idle || stalled ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (argc >= 4 && (cmd == "sink" || cmd == "source"))
    return Serve(argv[2], std::atoi(argv[3]), cmd == "source");
  if (argc >= 5 && (cmd == "send" || cmd == "recv"))
    return Send(cmd == "recv", argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc >= 8 ? argv[5] : nullptr,
                argc >= 8 ? argv[6] : nullptr, argc >= 8 ? argv[7] : nullptr);
  std::fprintf(stderr,
               "usage: socks5_blast sink|source IP PORT | send|recv IP:PORT SECONDS N [PROXY USER PASS]\n");
  return 2;
}
