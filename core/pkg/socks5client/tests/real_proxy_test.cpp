// The SOCKS5 client against the proxies from Debian, on loopback: microsocks
// (CONNECT only, -u/-P) and dante with its username method (a system user
// made here) for CONNECT and UDP ASSOCIATE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/socks5client/socks5.h"
#include "reserved_port.h"

namespace fs = std::filesystem;
using namespace socks5tun;
using namespace std::chrono_literals;

namespace {

// Takes the port in host order. Port 0 is for bind, where the system then picks a free port that
// PortOf can read back.
sockaddr_storage Loop(uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return ss;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

bool Have(const char* path) { return access(path, X_OK) == 0; }

// Runs argv[0] without a search path, so it must be a full path. A failed exec shows up only as
// the child ending with 127; the callers notice it when WaitListening gives up.
pid_t Spawn(std::vector<std::string> argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    // execv needs a null at the end of the array. The pointers refer to the strings in argv, which
    // stay alive in the child until the exec.
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Not exit: the child must not run the test program's exit handlers or flush its copied output
    // buffers.
    _exit(127);
  }
  return pid;
}

// Tries up to 100 times with 50 ms between tries, so about 5 s when connections are refused at
// once, and up to about 25 s if each dial uses its full 200 ms. The probe connection is closed
// without sending anything.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    auto fd = DialTCP(Loop(port), 200ms);
    if (fd) {
      close(*fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// TCP echo (one connection at a time) and UDP echo on loopback.
struct Echo {
  int tcp = -1, udp = -1;
  std::atomic<bool> stop{false};
  std::thread t1, t2;
  Echo() {
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 for both binds. bind does not write the choice back into a, so each socket gets its
    // own port.
    auto a = Loop(0);
    EXPECT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    // Done before the constructor returns, so a client may connect before the thread reaches
    // accept; the connection waits in the queue.
    listen(tcp, 8);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    t1 = std::thread([this] {
      for (;;) {
        int c = accept(tcp, nullptr, nullptr);
        // The way out for this thread: the shutdown in the destructor makes accept fail.
        if (c < 0) return;
        char b[4096];
        ssize_t n;
        while ((n = read(c, b, sizeof b)) > 0) (void)!write(c, b, size_t(n));
        close(c);
      }
    });
    t2 = std::thread([this] {
      char b[2048];
      for (;;) {
        sockaddr_storage src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(udp, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&src), &sl);
        // A receive woken by shutdown can return 0, just as an empty datagram does. The flag tells
        // the two apart.
        if (n < 0 || stop) return;
        sendto(udp, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&src), sl);
      }
    });
  }
  ~Echo() {
    // Set before the shutdowns, or the UDP thread could wake, find it still false and treat the
    // wake-up as a datagram.
    stop = true;
    shutdown(tcp, SHUT_RDWR);
    shutdown(udp, SHUT_RDWR);
    // The descriptors are closed only after both joins. Closed earlier, their numbers could be
    // reused while a thread still works on them.
    t1.join();
    t2.join();
    close(tcp);
    close(udp);
  }
  std::string TcpTarget() { return "127.0.0.1:" + std::to_string(PortOf(tcp)); }
  std::string UdpTarget() { return "127.0.0.1:" + std::to_string(PortOf(udp)); }
};

// Holds what a test leaves outside the process: proxy children, a scratch directory, held ports
// and perhaps a system user. Tests only add to it; TearDown undoes it whether they passed or not.
class RealProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("brimo-socks5-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      // Waits for the proxy to end before its user and its directory are removed, and leaves no
      // zombie behind.
      waitpid(p, nullptr, 0);
    }
    if (!user_.empty()) (void)!std::system(("userdel " + user_ + " >/dev/null 2>&1").c_str());
    std::error_code ec;
    // The error_code form does not throw when removal fails.
    fs::remove_all(dir_, ec);
  }
  // A port held for the run: no other program can take it before the proxy
  // listens on it (the proxies bind with SO_REUSEADDR), and nobody else
  // answers on it.
  uint16_t HeldPort() { return reserved_.emplace_back().port(); }
  uint16_t StartMicrosocks(const std::string& u, const std::string& p) {
    uint16_t port = HeldPort();
    pids_.push_back(
        Spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", u, "-P", p},
              (dir_ / "microsocks.log").string()));
    EXPECT_TRUE(WaitListening(port));
    return port;
  }
  // A throw-away system user, since dante's username method checks the
  // system's password database.
  bool MakeUser(const std::string& pass) {
    user_ = "brsk" + std::to_string(getpid());
    if (std::system(("useradd -M -N -s /usr/sbin/nologin " + user_ + " >/dev/null 2>&1").c_str()) != 0) {
      // An empty name tells TearDown that there is no account to delete, so a failed useradd never
      // leads to a userdel.
      user_.clear();
      return false;
    }
    // If only the password step fails, user_ stays set and TearDown still removes the account.
    return std::system(("echo '" + user_ + ":" + pass + "' | chpasswd").c_str()) == 0;
  }
  uint16_t StartDante() {
    uint16_t port = HeldPort();
    auto conf = dir_ / "danted.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before danted starts and reads it.
    std::ofstream(conf) << "logoutput: stderr\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\nsocksmethod: username\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 "
                        << "command: connect udpassociate udpreply }\n";
    pids_.push_back(Spawn({"/usr/sbin/danted", "-f", conf.string(), "-p", (dir_ / "danted.pid").string()},
                          (dir_ / "danted.log").string()));
    EXPECT_TRUE(WaitListening(port)) << "danted did not listen";
    return port;
  }
  // Gives an empty string when the file is missing, so it can be appended to any failure message.
  std::string Log(const char* name) {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Destroyed with the fixture, after TearDown, so the ports stay held until the proxies have
  // ended.
  std::vector<brimo_gtest::ReservedPort> reserved_;
  fs::path dir_;
  std::vector<pid_t> pids_;
  std::string user_;
};

// Proves that a connection carries data both ways after the handshake. The fatal checks here leave
// only this function, not the calling test.
void EchoThrough(uint16_t proxyPort, const std::string& target, const std::string& u, const std::string& p) {
  auto fd = DialTCP(Loop(proxyPort), 2s);
  ASSERT_TRUE(fd) << fd.error().Text();
  tcpKeepAlive(*fd);
  auto bound = clientHandshakeFd(*fd, *ParseAddr(target), kCmdConnect, u, p);
  ASSERT_TRUE(bound) << bound.error().Text();
  // Larger than the echo's 4096-byte buffer, so the answer is written in at least three pieces and
  // ReadFull has to gather them.
  const std::string msg(10000, 'q');
  ASSERT_EQ(write(*fd, msg.data(), msg.size()), ssize_t(msg.size()));
  std::string back(msg.size(), '\0');
  FdStream s(*fd);
  // A point in time, not a duration: the 5 s cover the whole read, however many pieces it takes.
  s.SetDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(s.ReadFull(reinterpret_cast<uint8_t*>(back.data()), back.size()));
  EXPECT_EQ(back, msg);
  close(*fd);
}

// Returns "" when the handshake succeeds. The "dial: " prefix keeps a failed connection from
// passing for an answer of the proxy.
std::string HandshakeError(uint16_t proxyPort, const std::string& target, const std::string& u,
                           const std::string& p) {
  auto fd = DialTCP(Loop(proxyPort), 2s);
  if (!fd) return "dial: " + fd.error().Text();
  auto r = clientHandshakeFd(*fd, *ParseAddr(target), kCmdConnect, u, p);
  close(*fd);
  return r ? "" : r.error().Text();
}

TEST_F(RealProxy, MicrosocksConnect) {
  if (!Have("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  Echo echo;
  uint16_t port = StartMicrosocks("alice", "s3cret");
  EchoThrough(port, echo.TcpTarget(), "alice", "s3cret");
  EXPECT_EQ(HandshakeError(port, echo.TcpTarget(), "alice", "wrong"), "auth failed") << Log("microsocks.log");
  // A port nobody listens on: the proxy's refusal comes back as its code.
  std::string err = HandshakeError(port, "127.0.0.1:" + std::to_string(HeldPort()), "alice", "s3cret");
  // Checks only that the text starts this way; the number after it is the proxy's choice.
  EXPECT_EQ(err.rfind("SOCKS5 error: ", 0), 0u) << err;
}

TEST_F(RealProxy, DanteConnectAndUdpAssociate) {
  if (!Have("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make dante's system user";
  const std::string pass = "Pw-" + std::to_string(getpid());
  ASSERT_TRUE(MakeUser(pass)) << "useradd/chpasswd failed";
  Echo echo;
  uint16_t port = StartDante();
  EchoThrough(port, echo.TcpTarget(), user_, pass);
  EXPECT_EQ(HandshakeError(port, echo.TcpTarget(), user_, "not-it"), "auth failed") << Log("danted.log");

  // UDP ASSOCIATE: the control connection stays open while datagrams go
  // through the relay the reply names.
  auto ctl = DialTCP(Loop(port), 2s);
  ASSERT_TRUE(ctl);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto any = Loop(0);
  EXPECT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  // The request names the address the client will send its datagrams from, so the UDP socket has
  // to be bound before the handshake.
  auto bound = clientHandshakeFd(*ctl, *ParseAddr("127.0.0.1:" + std::to_string(PortOf(udp))),
                                 kCmdUDPAssociate, user_, pass);
  ASSERT_TRUE(bound) << bound.error().Text() << Log("danted.log");
  // The reply may leave the address unspecified; the proxy's own address is then used with the
  // port from the reply.
  auto relay = RelayAddress(*bound, Loop(port));
  ASSERT_TRUE(relay) << relay.error().Text();
  socksUDPConn conn(udp, *ctl, *ParseAddr(echo.UdpTarget()), *relay);
  const std::string q = "ping-over-udp";
  uint8_t buf[256];
  // Starts as an error so that the loop below runs at least once.
  errs::Result<socksUDPConn::Datagram> d = errs::Error::New("no reply");
  // Five rounds of at most a second each. A late answer to an earlier round does no harm, since
  // each round sends the same bytes.
  for (int i = 0; i < 5 && !d; ++i) {  // UDP: a few tries
    ASSERT_TRUE(conn.WriteTo(reinterpret_cast<const uint8_t*>(q.data()), q.size()));
    d = conn.ReadFrom(buf, sizeof buf, 1000ms);
  }
  ASSERT_TRUE(d) << d.error().Text() << Log("danted.log");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), d->n), q);
  // The source comes from the relay's header, so it must be the echo server and not the relay.
  EXPECT_EQ(AddrString(d->from), echo.UdpTarget());
  EXPECT_FALSE(conn.Close());
}

}  // namespace
