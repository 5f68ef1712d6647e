// Starts h3-tunnel-server (or another UDP server) for a test and talks to its
// control port. Header-only; used by the transport tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a server as a child process and drives it from a test. A certificate folder is made first,
// then TunnelServer spawns the binary through Process, reads the two port lines from its stdout,
// and sends later commands over a TCP connection to the control port. Failures in starting or
// talking to the child are thrown as std::runtime_error, and destructors stop the child and delete
// the folder. The CertDir has to exist until the server has loaded its files.
extern char** environ;

namespace h3peer {

// A self-signed P-256 certificate in a fresh temporary folder.
struct CertDir {
  std::string dir, cert, key;
  CertDir() {
    char tmpl[] = "/tmp/h3peer-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    dir = d;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=tunnel.test -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    // openssl's output is discarded, so the exit status is the only sign of failure.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }
  ~CertDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// A free UDP port on 127.0.0.1 (for servers that cannot report their own).
inline int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // The socket is closed before returning, so the port is not reserved and the server should bind
  // it soon. 0 means failure.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// Owns one child and the parent's ends of its stdin and stdout pipes. Copying is deleted because
// two owners would signal the same pid and close the same descriptors twice.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  // Starts argv; its stdout is readable through ReadLine. Its stdin is a
  // pipe held open until Stop (some peers end when their stdin closes).
  void Start(const std::vector<std::string>& args, bool quiet_stderr = true) {
    int p[2], in[2];
    // Close-on-exec keeps these descriptors out of other children. The copies that dup2 puts on 0
    // and 1 lack the flag, so they survive the exec.
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> av;
    // The pointers refer to the strings in args, which outlive the spawn call. The array must end
    // with a null pointer.
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a path to the binary.
    if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      throw std::runtime_error("cannot start " + args[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its copy of the write end, or read would never report end of file
    // after the child exits.
    close(p[1]);
    close(in[0]);
    out_ = p[0];
    in_ = in[1];
  }

  // One line of the child's stdout, waiting at most timeout.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before waiting, because one read may bring several lines. With
      // "PORT 5\nCON" buffered, "PORT 5" is returned and "CON" stays for the next call.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer said nothing in time");
      pollfd f{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, so the total wait stays
      // bounded by the fixed end time.
      if (poll(&f, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      ssize_t n = read(out_, b, sizeof(b));
      if (n <= 0) throw std::runtime_error("peer exited");
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }

  // Can be called repeatedly: pid and descriptors are reset to -1, so the destructor does nothing
  // after an explicit Stop.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      // Reaps the child so no zombie remains, and blocks until it has really exited.
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    out_ = in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

// The h3-tunnel-server with its ports and control connection.
class TunnelServer {
 public:
  explicit TunnelServer(const CertDir& c, std::vector<std::string> extra = {}) {
    const char* bin = std::getenv("H3_TUNNEL_SERVER");
    if (!bin) throw std::runtime_error("H3_TUNNEL_SERVER not set");
    std::vector<std::string> args = {bin, "--cert", c.cert, "--key", c.key, "--port", "0"};
    // Extra options come last, and the server lets a later option overwrite an earlier one, so a
    // test can replace these defaults.
    args.insert(args.end(), extra.begin(), extra.end());
    proc_.Start(args);
    // The server prints PORT before CONTROL, so the reads must keep this order. If either throws,
    // proc_ is already constructed and its destructor stops the child.
    port = ParsePort(proc_.ReadLine(), "PORT ");
    control_port_ = ParsePort(proc_.ReadLine(), "CONTROL ");
  }
  ~TunnelServer() {
    if (ctl_ >= 0) close(ctl_);
  }

  std::string Url(const std::string& path = "/tunnel") const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // Sends one control command and returns the answer line.
  std::string Control(const std::string& cmd) {
    // Connects on first use and keeps the socket for later commands.
    if (ctl_ < 0) {
      ctl_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(control_port_));
      if (connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("control connect");
    }
    std::string line = cmd + "\n";
    if (write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("control write");
    std::string reply;
    char ch;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd f{ctl_, POLLIN, 0};
      if (poll(&f, 1, 1000) <= 0) continue;
      // Reading one byte at a time stops exactly at the newline, so no leftover needs to be kept
      // between calls.
      if (read(ctl_, &ch, 1) != 1) throw std::runtime_error("control closed");
      if (ch == '\n') return reply;
      reply += ch;
    }
    throw std::runtime_error("control timeout");
  }

  // "stats" as a map of numbers.
  std::map<std::string, long> Stats() {
    std::map<std::string, long> m;
    std::istringstream is(Control("stats"));
    std::string tok;
    while (is >> tok) {
      auto eq = tok.find('=');
      // Tokens without '=', such as the leading OK, are skipped. "held=12" becomes m["held"] = 12.
      if (eq != std::string::npos) m[tok.substr(0, eq)] = std::atol(tok.c_str() + eq + 1);
    }
    return m;
  }

  // Polls stats until pred holds (bounded).
  template <class P>
  bool WaitStats(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The predicate gets a fresh map each round, and the limit is checked only between rounds.
      if (pred(Stats())) return true;
      usleep(20000);
    }
    return false;
  }

  pid_t pid() const { return proc_.pid(); }

  int port = 0;

 private:
  static int ParsePort(const std::string& line, const std::string& prefix) {
    // rfind from position 0 matches only at the start of the line, so "PORT 4433" yields 4433 and
    // a line with another beginning throws.
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected peer line: " + line);
    return std::atoi(line.c_str() + prefix.size());
  }
  Process proc_;
  int control_port_ = 0;
  int ctl_ = -1;
};

}  // namespace h3peer
