// Test parts for the SOCKS5 mode: the stack's two kinds of flow over plain
// sockets, real proxies from Debian and small echo peers, all inside a
// private network namespace with documentation addresses on "lo".
#pragma once

#include <cstring>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/socks5tun/handler.h"
#include "lwip/netstack.h"
#include "pkg/geoip/geoip.h"
#include "pkg/lifecycle/wait_group.h"
#include "netns.h"

namespace s5test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netstack::Endpoint;

inline Endpoint EP(const std::string& ip, uint16_t port) {
  Endpoint e;
  inet_pton(AF_INET, ip.c_str(), e.ip.data());
  e.port = port;
  return e;
}

inline sockaddr_in SA(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

inline uint16_t FreePort(const std::string& ip = "127.0.0.1", int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  auto a = SA(ip, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind: " << std::strerror(errno);
  uint16_t p = PortOf(fd);
  close(fd);
  return p;
}

// The stack's end of a TCP connection, over a socket pair: the test holds
// the other end as the host application.
class PairConn : public netstack::TcpConn {
 public:
  PairConn(Endpoint local, Endpoint remote) : local_(local), remote_(remote) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    mine_ = sv[0];
    app = sv[1];
  }
  ~PairConn() override {
    Close();
    // The relay may let go of its last reference from one of these
    // threads' callbacks; that thread has nothing left to do then.
    for (auto* t : {&sink_, &source_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id())
        t->detach();
      else
        t->join();
    }
    close(mine_);
    if (app >= 0) close(app);
  }
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = recv(mine_, buf.data(), buf.size(), 0);
    if (n < 0) return errs::Error("read: closed");
    return size_t(n);
  }
  errs::Result<size_t> ReadTo(int fd) override {
    uint8_t b[16384];
    ssize_t n = recv(mine_, b, sizeof b, 0);
    if (n < 0 || closed_) return errs::Error("read: use of closed network connection", errs::kClosed);
    if (n == 0) return size_t(0);
    size_t off = 0;
    while (off < size_t(n)) {
      ssize_t w = send(fd, b + off, size_t(n) - off, MSG_NOSIGNAL);
      if (w < 0) return errs::Error(std::string("write: ") + strerror(errno));
      off += size_t(w);
    }
    return size_t(n);
  }
  // Copies what the host application sends to fd on a thread, as the
  // stack does from its own loop.
  void SinkTo(int fd, std::function<void(bool)> done) override {
    sink_ = std::thread([this, fd, done = std::move(done)] {
      for (;;) {
        auto n = ReadTo(fd);
        if (!n) return done(false);
        if (*n == 0) return done(true);
      }
    });
  }
  errs::Error Write(std::span<const uint8_t> d) override {
    size_t off = 0;
    while (off < d.size()) {
      ssize_t w = send(mine_, d.data() + off, d.size() - off, MSG_NOSIGNAL);
      if (w < 0) return errs::Error("write: closed");
      off += size_t(w);
    }
    return {};
  }
  // Copies what fd has to the host application on a thread, as the stack
  // does from its own loop.
  void SourceFrom(int fd, std::function<void(size_t)> got, std::function<void(bool)> done) override {
    source_ = std::thread([this, fd, got = std::move(got), done = std::move(done)] {
      uint8_t b[16384];
      for (;;) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          shutdown(mine_, SHUT_WR);
          return done(true);
        }
        if (n < 0 || closed_) return done(false);
        if (got) got(size_t(n));
        if (Write(std::span<const uint8_t>(b, size_t(n)))) return done(false);
      }
    });
  }
  errs::Error CloseWrite() override {
    shutdown(mine_, SHUT_WR);
    return {};
  }
  void Close() override {
    closed_ = true;
    shutdown(mine_, SHUT_RDWR);
  }
  void Abort() override { Close(); }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  Endpoint LocalAddr() const override { return local_; }
  Endpoint RemoteAddr() const override { return remote_; }
  int app = -1;

 private:
  int mine_ = -1;
  std::atomic<bool> closed_{false};
  std::thread sink_, source_;
  Endpoint local_, remote_;
};

// The stack's side of a UDP flow: what is written back is queued here.
class RecFlow : public netstack::UdpFlow {
 public:
  struct Dgram {
    std::string data;
    Endpoint from;
  };
  errs::Error WriteFrom(std::span<const uint8_t> d, const Endpoint& src) override {
    std::lock_guard l(mu_);
    if (closed_) return errs::Error("use of closed network connection", errs::kClosed);
    q_.push_back({std::string(d.begin(), d.end()), src});
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Endpoint LocalAddr() const override { return EP("10.88.0.2", 40000); }
  std::optional<Dgram> Next(std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    auto d = q_.front();
    q_.pop_front();
    return d;
  }
  bool WaitClosed(std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, wait, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Dgram> q_;
  bool closed_ = false;
};

inline std::string ReadAll(int fd, size_t want, std::chrono::milliseconds wait = 5s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + wait;
  while (out.size() < want) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) break;
    char b[65536];
    ssize_t n = recv(fd, b, std::min(sizeof b, want - out.size()), 0);
    if (n <= 0) break;
    out.append(b, size_t(n));
  }
  return out;
}

// True when the peer closed (EOF or reset) within wait.
inline bool SeesEnd(int fd, std::chrono::milliseconds wait = 5s) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) return false;
    char b[4096];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return true;
  }
}

// TCP: tells each client the address it came from ("peer=IP\n"), then
// echoes until the client half-closes, then closes.
struct TcpEcho {
  int fd = -1;
  std::mutex mu;
  std::vector<int> open;  // connections being served
  utils::WaitGroup served;
  std::thread t;
  explicit TcpEcho(const std::string& ip = "0.0.0.0") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = SA(ip, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind: " << std::strerror(errno);
    listen(fd, 64);
    t = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int c = accept(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
        if (c < 0) return;
        {
          std::lock_guard lk(mu);
          open.push_back(c);
        }
        served.Go([this, c, peer] {
          char ip[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
          std::string hello = std::string("peer=") + ip + "\n";
          (void)!send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
          char b[65536];
          ssize_t n;
          while ((n = recv(c, b, sizeof b, 0)) > 0) (void)!send(c, b, size_t(n), MSG_NOSIGNAL);
          {
            std::lock_guard lk(mu);  // out of the list before the number can be reused
            std::erase(open, c);
          }
          close(c);
        });
      }
    });
  }
  ~TcpEcho() {
    shutdown(fd, SHUT_RDWR);
    t.join();
    {
      std::lock_guard lk(mu);
      for (int c : open) shutdown(c, SHUT_RDWR);
    }
    served.Wait();
    close(fd);
  }
  uint16_t port() const { return PortOf(fd); }
};

// UDP: answers "echo:" + data from the address it was asked at.
struct UdpEcho {
  int fd = -1;
  std::thread t;
  explicit UdpEcho(const std::string& ip, uint16_t port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = SA(ip, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind: " << std::strerror(errno);
    t = std::thread([this] {
      char b[2048];
      for (;;) {
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&src), &sl);
        if (n <= 0) return;
        std::string r = "echo:" + std::string(b, size_t(n));
        sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&src), sl);
      }
    });
  }
  ~UdpEcho() {
    shutdown(fd, SHUT_RDWR);
    t.join();
    close(fd);
  }
  uint16_t port() const { return PortOf(fd); }
};

inline pid_t Spawn(std::vector<std::string> argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

inline bool WaitListening(const std::string& ip, uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = SA(ip, port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Proxies and the addresses they use, in the test's own namespace.
struct Lab {
  static constexpr const char* kUS = "198.51.100.1";   // a foreign target
  static constexpr const char* kUS2 = "198.51.100.2";  // a second one
  static constexpr const char* kCN = "192.0.2.1";      // in China by the test database
  static constexpr const char* kOut = "10.99.0.1";     // the proxies' outgoing address
  static constexpr const char* kProxy = "10.99.0.2";   // where the proxies listen

  fs::path dir;
  std::vector<pid_t> pids;
  std::string user, pass;

  // "" when ready; else why the test cannot run.
  std::string Enter() {
    if (geteuid() != 0) return "needs root";
    std::string why = netns::EnterPrivateNetns();
    if (!why.empty()) return why;
    for (auto a : {kUS, kUS2, kCN, kOut, kProxy})
      if (netns::Sh(std::string("ip addr add ") + a + "/32 dev lo") != 0) return "cannot add addresses";
    dir = fs::temp_directory_path() / ("brimo-s5h-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return "";
  }
  ~Lab() {
    for (pid_t p : pids) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    if (!user.empty()) (void)!std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  uint16_t Microsocks(const std::string& u, const std::string& p) {
    uint16_t port = FreePort(kProxy);
    pids.push_back(
        Spawn({"/usr/bin/microsocks", "-i", kProxy, "-p", std::to_string(port), "-b", kOut, "-u", u, "-P", p},
              (dir / "microsocks.log").string()));
    EXPECT_TRUE(WaitListening(kProxy, port));
    return port;
  }
  // dante with its username method: a throw-away system user.
  uint16_t Dante() {
    user = "brs5" + std::to_string(getpid() % 100000);
    pass = "Pw-" + std::to_string(getpid());
    if (std::system(("useradd -M -N -s /usr/sbin/nologin " + user + " >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("echo '" + user + ":" + pass + "' | chpasswd").c_str()) != 0) {
      ADD_FAILURE() << "useradd/chpasswd failed";
      user.clear();
      return 0;
    }
    uint16_t port = FreePort(kProxy);
    auto conf = dir / "danted.conf";
    std::ofstream(conf)
        << "logoutput: stderr\n"
        << "internal: " << kProxy << " port = " << port << "\n"
        << "external: " << kOut << "\n"
        << "clientmethod: none\nsocksmethod: username\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    pids.push_back(Spawn({"/usr/sbin/danted", "-f", conf.string(), "-p", (dir / "danted.pid").string()},
                         (dir / "danted.log").string()));
    EXPECT_TRUE(WaitListening(kProxy, port)) << Slurp(dir / "danted.log");
    return port;
  }
};

inline std::shared_ptr<ip::Ipaatr> TestGeoIP() {
  auto a = ip::NewIpaatr();
  if (a->InitGeoIP(BRIMO_TEST_MMDB)) return nullptr;
  return a;
}

}  // namespace s5test
