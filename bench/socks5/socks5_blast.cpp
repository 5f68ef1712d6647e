// TCP blaster and sink for the SOCKS5 benchmark; every rate is counted
// where the bytes arrive, so that data waiting in some buffer on the way is
// not taken for speed.
//   socks5_blast sink IP PORT             counts what arrives and tells the sender
//   socks5_blast source IP PORT           writes to whoever connects, until they close
//   socks5_blast send IP:PORT SECONDS N [OMIT [PROXY USER PASS]]
//   socks5_blast recv IP:PORT SECONDS N [OMIT [PROXY USER PASS]]
//   socks5_blast hold IP:PORT N [PROXY USER PASS]
// "send" opens N streams to a sink (through the SOCKS5 proxy with CONNECT
// when one is given) and writes until the sink answers; the sink counts the
// bytes that reach it during SECONDS after the first OMIT seconds of the
// stream's data and sends that count back. "recv" reads from a source and
// counts the same window itself. Both print the streams' total in Mbit/s;
// every stream must have moved data. "hold" opens N streams to a sink,
// moves a little data on each, prints "open N" and keeps them until its
// standard input ends.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/socks5client/socks5.h"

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

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Bytes of a stream that arrive within [first byte + omit, + window]: the
// receiving side's own clock, whatever the sender's buffers hold.
class Window {
 public:
  Window(milliseconds omit, milliseconds window) : omit_(omit), window_(window) {}
  // Counts n bytes that arrived now; false once the window has passed.
  bool Add(size_t n) {
    auto now = steady_clock::now();
    if (!started_) {
      started_ = true;
      from_ = now + omit_;
      to_ = from_ + window_;
    }
    if (now >= to_) return false;
    if (now >= from_) bytes_ += n;
    return true;
  }
  bool Over() const { return started_ && steady_clock::now() >= to_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  milliseconds omit_, window_;
  bool started_ = false;
  steady_clock::time_point from_, to_;
  uint64_t bytes_ = 0;
};

// A sink's stream: an 8-byte header (omit and window in ms), then data.
// Once the window has passed the count goes back (8 bytes); the rest is
// read and dropped until the sender closes.
void SinkStream(int c) {
  uint8_t h[8];
  if (ReadFull(c, h, sizeof h)) {
    Window w(milliseconds(Get32(h)), milliseconds(Get32(h + 4)));
    timeval tv{0, 200000};  // wakes to see the window end on a stalled stream
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> b(1 << 18);
    bool told = false;
    for (;;) {
      ssize_t r = recv(c, b.data(), b.size(), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      bool in = r > 0 ? w.Add(size_t(r)) : !w.Over();
      if (!in && !told) {
        uint8_t out[8];
        Put32(out, uint32_t(w.Bytes() >> 32));
        Put32(out + 4, uint32_t(w.Bytes()));
        told = true;
        if (!WriteFull(c, out, sizeof out)) break;
      }
    }
  }
  close(c);
}

int Serve(const std::string& ip, int port, bool source) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Addr(ip + ":" + std::to_string(port));
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0 || listen(l, 4096) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c, source] {
      if (!source) return SinkStream(c);
      std::vector<char> b(1 << 18, 'y');
      while (send(c, b.data(), b.size(), MSG_NOSIGNAL) > 0) {
      }
      close(c);
    }).detach();
  }
}

int Dial(const std::string& target, const char* proxy, const char* user, const char* pass, seconds timeout) {
  auto dst = Addr(proxy ? proxy : target);
  auto fd = socks5tun::DialTCP(dst, duration_cast<milliseconds>(timeout));
  if (!fd) {
    std::fprintf(stderr, "dial: %s\n", fd.error().Text().c_str());
    return -1;
  }
  if (proxy) {
    auto b =
        socks5tun::clientHandshakeFd(*fd, *socks5tun::ParseAddr(target), socks5tun::kCmdConnect, user, pass);
    if (!b) {
      std::fprintf(stderr, "socks: %s\n", b.error().Text().c_str());
      close(*fd);
      return -1;
    }
  }
  return *fd;
}

// Writes until the sink sends its count: the bytes it received in the window.
uint64_t SendStream(int fd, const uint8_t* header, steady_clock::time_point deadline, bool& failed) {
  std::vector<char> b(1 << 17, 'x');
  if (!WriteFull(fd, header, 8)) {
    failed = true;
    return 0;
  }
  uint8_t got[8];
  size_t have = 0;
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if (p.revents & POLLIN) {
      ssize_t r = recv(fd, got + have, sizeof got - have, 0);
      if (r <= 0) break;
      have += size_t(r);
      if (have == sizeof got) return (uint64_t(Get32(got)) << 32) | Get32(got + 4);
    } else if (p.revents & POLLOUT) {
      if (send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        std::fprintf(stderr, "send: %s\n", std::strerror(errno));
        break;
      }
    } else if (p.revents & (POLLERR | POLLHUP)) {
      break;
    }
  }
  failed = true;
  return 0;
}

uint64_t RecvStream(int fd, Window& w, steady_clock::time_point deadline, bool& failed) {
  std::vector<char> b(1 << 17);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (steady_clock::now() < deadline) {
    ssize_t r = recv(fd, b.data(), b.size(), 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) {
      if (r < 0) std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
      break;
    }
    if (!w.Add(size_t(r))) return w.Bytes();
  }
  failed = true;
  return 0;
}

int Blast(bool down, const std::string& target, int secs, int n, int omit, const char* proxy,
          const char* user, const char* pass) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(target, proxy, user, pass, seconds(secs + omit + 10));
    if (fd < 0) return 1;
    fds.push_back(fd);
  }
  uint8_t header[8];
  Put32(header, uint32_t(omit * 1000));
  Put32(header + 4, uint32_t(secs * 1000));
  // A stalled stream fails the run instead of hanging it. Each stream's window opens when its first byte
  // arrives, which behind a proxy that checks a password per connection may be a while for the last of many.
  auto deadline = steady_clock::now() + seconds(secs + omit + 15 + n / 10);
  std::atomic<uint64_t> total{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int fd : fds) {
    ts.emplace_back([&, fd] {
      bool failed = false;
      Window w{seconds(omit), seconds(secs)};
      uint64_t got = down ? RecvStream(fd, w, deadline, failed) : SendStream(fd, header, deadline, failed);
      if (failed || got == 0) bad++;
      total += got;
      // Reset, not close: what this stream still has in its buffers would
      // otherwise go on through the path and into the next figure.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(fd);
    });
  }
  for (auto& t : ts) t.join();
  if (bad)
    std::fprintf(stderr, "streams: %d of %d moved no data to the receiver in the window\n", bad.load(), n);
  std::printf("%.1f\n", double(total) * 8 / secs / 1e6);
  return bad ? 1 : 0;
}

int Hold(const std::string& target, int n, const char* proxy, const char* user, const char* pass) {
  std::vector<int> fds;
  uint8_t header[8];
  Put32(header, 0);
  Put32(header + 4, 3600 * 1000);
  std::vector<uint8_t> some(1024, 'h');
  for (int i = 0; i < n; ++i) {
    int fd = Dial(target, proxy, user, pass, seconds(20));
    if (fd < 0 || !WriteFull(fd, header, sizeof header) || !WriteFull(fd, some.data(), some.size())) return 1;
    fds.push_back(fd);
  }
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Many streams: one descriptor each.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string cmd = argc > 1 ? argv[1] : "";
  if (argc >= 4 && (cmd == "sink" || cmd == "source"))
    return Serve(argv[2], std::atoi(argv[3]), cmd == "source");
  bool proxied = argc >= 9;
  if (argc >= 5 && (cmd == "send" || cmd == "recv"))
    return Blast(cmd == "recv", argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                 argc >= 6 ? std::atoi(argv[5]) : 0, proxied ? argv[6] : nullptr, proxied ? argv[7] : nullptr,
                 proxied ? argv[8] : nullptr);
  if (argc >= 4 && cmd == "hold")
    return Hold(argv[2], std::atoi(argv[3]), argc >= 7 ? argv[4] : nullptr, argc >= 7 ? argv[5] : nullptr,
                argc >= 7 ? argv[6] : nullptr);
  std::fprintf(
      stderr,
      "usage: socks5_blast sink|source IP PORT | send|recv IP:PORT SECONDS N [OMIT [PROXY USER PASS]] | "
      "hold IP:PORT N [PROXY USER PASS]\n");
  return 2;
}
