// HTTP/3 tunnel server for tests: answers the POST handshake (headers and
// proof checked), opens the tunnel stream and exchanges framed packets
// (clear 16-byte header, AES-CFB encrypted and framed payload).
//
//   h3-tunnel-server --cert C --key K [--port 0] [--session-key B64]
//                    [--password P] [--token T] [--status N] [--no-stream]
//                    [--clock-skew S] [--frame-type T] [--alloc-ip IP] [--mode M]
//                    [--host ADDR] [--tun NAME]
//
// With --tun the server is the tunnel's far end: data packets go into that
// Linux TUN device (made when missing) instead of being echoed, and what
// the device gives back goes down the newest tunnel stream.
//
// Prints "PORT n" and "CONTROL n" on stdout. The control port (TCP, 127.0.0.1)
// takes one command per line and answers one line starting with "OK" or "ERR":
//   mode normal|silence|stall   status N   nostream 0|1   close-stream
//   stop-reading   close-conn   bad-frame LEN   send CMD HEX   flood N SIZE   stats   lastreq
//   ("stats" also gives held=, the tunnel bytes received while stalled and
//   not yet read, and stream_window=, the initial window of a stream)
//   skew S   quit
#include "server.h"

namespace h3server {

Config cfg;
int tun_fd = -1;

namespace {
std::mutex tun_mu;
std::condition_variable tun_cv;
std::deque<std::string> tun_q;
std::atomic<uint64_t> tun_fail{0};
constexpr size_t kTunQueue = 4096;
}  // namespace

void TunWrite(std::string pkt) {
  {
    std::lock_guard lk(tun_mu);
    if (tun_q.size() >= kTunQueue) {
      ++tun_fail;
      return;
    }
    tun_q.push_back(std::move(pkt));
    if (tun_q.size() > 1) return;  // the writer is awake already
  }
  tun_cv.notify_one();
}

uint64_t TunWriteFailures() { return tun_fail.load(); }

// The TUN device's packets are read and framed (and so encrypted) on a
// thread of their own; the QUIC loop takes the ready frames when the pipe
// wakes it. A full queue makes the reader wait: the device's own queue
// then drops, as a link would.
namespace {
std::mutex rd_mu;
std::condition_variable rd_room;
std::deque<std::string> rd_q;
int rd_wake[2] = {-1, -1};
constexpr size_t kReadQueue = 4096;

void StartTunReader() {
  if (pipe2(rd_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    perror("pipe");
    exit(1);
  }
  std::thread([] {
    pthread_setname_np(pthread_self(), "h3s-tun-read");
    std::vector<char> pkt(65536);
    for (;;) {
      pollfd p{tun_fd, POLLIN, 0};
      if (poll(&p, 1, -1) <= 0) continue;
      for (int i = 0; i < 256; ++i) {
        ssize_t n = read(tun_fd, pkt.data(), pkt.size());
        if (n <= 0) break;
        std::string f = Frame(2, pkt.data(), static_cast<size_t>(n));
        std::unique_lock lk(rd_mu);
        rd_room.wait(lk, [] { return rd_q.size() < kReadQueue; });
        rd_q.push_back(std::move(f));
        if (rd_q.size() == 1) (void)!write(rd_wake[1], "x", 1);
      }
    }
  }).detach();
}

// The frames read so far, for the connection that carries the tunnel.
void TakeTunFrames() {
  char b[256];
  while (read(rd_wake[0], b, sizeof b) > 0) {
  }
  std::deque<std::string> got;
  {
    std::lock_guard lk(rd_mu);
    got.swap(rd_q);
  }
  rd_room.notify_one();
  Handler* to = nullptr;
  for (auto& h : handlers)
    if (!h->dead && h->tun >= 0) to = h.get();
  if (!to) return;
  for (auto& f : got) {
    to->Queue(std::move(f));
    ++stats.frames_out;
  }
}
}  // namespace

void StartTunWriter() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "h3s-tun-write");
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lk(tun_mu);
        tun_cv.wait(lk, [] { return !tun_q.empty(); });
        batch.swap(tun_q);
      }
      for (auto& enc : batch) {
        auto p = DecodePayload(enc);
        if (!p || write(tun_fd, p->data(), p->size()) < 0) ++tun_fail;
      }
      batch.clear();
    }
  }).detach();
}
Stats stats;
std::string last_request_json = "{}";

uint64_t Now() {
  timespec tp{};
  clock_gettime(CLOCK_MONOTONIC, &tp);
  return static_cast<uint64_t>(tp.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(tp.tv_nsec);
}

}  // namespace h3server

using namespace h3server;

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no server behind
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "missing value for %s\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert")
      cfg.cert = next();
    else if (a == "--key")
      cfg.key = next();
    else if (a == "--port")
      cfg.port = std::atoi(next().c_str());
    else if (a == "--session-key") {
      auto k = UnB64(next());
      if (!k) {
        fprintf(stderr, "bad --session-key\n");
        return 2;
      }
      cfg.session_key = *k;
      cfg.has_key = true;
    } else if (a == "--password")
      cfg.password = next();
    else if (a == "--token")
      cfg.token = next();
    else if (a == "--status")
      cfg.status = std::atoi(next().c_str());
    else if (a == "--no-stream")
      cfg.no_stream = true;
    else if (a == "--clock-skew")
      cfg.clock_skew = std::atol(next().c_str());
    else if (a == "--frame-type")
      cfg.frame_type = std::strtoull(next().c_str(), nullptr, 0);
    else if (a == "--alloc-ip")
      cfg.alloc_ip = next();
    else if (a == "--mode")
      cfg.mode = next();
    else if (a == "--host")
      cfg.host = next();
    else if (a == "--tun")
      cfg.tun = next();
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (cfg.cert.empty() || cfg.key.empty()) {
    fprintf(stderr, "--cert and --key are required\n");
    return 2;
  }
  gnutls_certificate_allocate_credentials(&cred);
  if (int rv =
          gnutls_certificate_set_x509_key_file(cred, cfg.cert.c_str(), cfg.key.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0) {
    fprintf(stderr, "certificate: %s\n", gnutls_strerror(rv));
    return 1;
  }
  gnutls_anti_replay_init(&anti_replay);

  udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, cfg.host.c_str(), &sa.sin_addr) != 1) {
    fprintf(stderr, "bad --host\n");
    return 2;
  }
  sa.sin_port = htons(static_cast<uint16_t>(cfg.port));
  if (!cfg.tun.empty()) {
    tun_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, cfg.tun.c_str(), IFNAMSIZ - 1);
    if (tun_fd < 0 || ioctl(tun_fd, TUNSETIFF, &ifr) != 0) {
      perror("tun");
      return 1;
    }
    StartTunWriter();
    StartTunReader();
  }
  int big = 4 << 20;
  setsockopt(udp_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(udp_fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  int one_gro = 1;  // runs of datagrams in one read where the kernel offers it
  setsockopt(udp_fd, SOL_UDP, UDP_GRO, &one_gro, sizeof(one_gro));
  if (bind(udp_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    perror("bind");
    return 1;
  }
  local_len = sizeof(local_addr);
  getsockname(udp_fd, reinterpret_cast<sockaddr*>(&local_addr), &local_len);

  int ctl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ctl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in ca{};
  ca.sin_family = AF_INET;
  ca.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ctl, reinterpret_cast<sockaddr*>(&ca), sizeof(ca)) != 0 || listen(ctl, 8) != 0) {
    perror("control");
    return 1;
  }
  socklen_t clen = sizeof(ca);
  getsockname(ctl, reinterpret_cast<sockaddr*>(&ca), &clen);
  printf("PORT %d\nCONTROL %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&local_addr)->sin_port),
         ntohs(ca.sin_port));
  fflush(stdout);

  std::vector<Control> controls;
  for (;;) {
    uint64_t now = Now();
    uint64_t next = now + NGTCP2_SECONDS;
    for (auto& h : handlers)
      if (!h->dead) next = std::min(next, ngtcp2_conn_get_expiry(h->conn));
    // To the nanosecond: the sender's pacing timer comes due in microseconds,
    // and a poll rounded up to a millisecond would idle the link between.
    uint64_t wait = next > now ? next - now : 0;
    timespec timeout{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
    std::vector<pollfd> fds = {{udp_fd, POLLIN, 0}, {ctl, POLLIN, 0}};
    for (auto& c : controls) fds.push_back({c.fd, POLLIN, 0});
    fds.push_back({rd_wake[0], POLLIN, 0});  // ignored by poll while -1
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (fds[0].revents & POLLIN) OnUdp();
    if (fds.back().revents & POLLIN) TakeTunFrames();
    if (fds[1].revents & POLLIN) {
      int c = accept4(ctl, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) controls.push_back({c, ""});
    }
    for (size_t i = 2; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      Control& c = controls[i - 2];
      char b[4096];
      ssize_t n = read(c.fd, b, sizeof(b));
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(b, static_cast<size_t>(n));
      size_t nl;
      while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c.in.erase(0, nl + 1);
        std::string reply = Command(line) + "\n";
        ssize_t w = write(c.fd, reply.data(), reply.size());
        (void)w;
      }
    }
    controls.erase(
        std::remove_if(controls.begin(), controls.end(), [](const Control& c) { return c.fd < 0; }),
        controls.end());
    now = Now();
    for (auto& h : handlers) {
      if (h->dead) continue;
      if (ngtcp2_conn_get_expiry(h->conn) <= now) {
        if (ngtcp2_conn_handle_expiry(h->conn, now) != 0) {
          h->dead = true;
          continue;
        }
      }
      h->Write();
    }
    // Finished connections are kept for a while so late packets still find them.
    for (auto it = handlers.begin(); it != handlers.end();) {
      if ((*it)->dead && handlers.size() > 64)
        it = handlers.erase(it);
      else
        ++it;
    }
  }
}
