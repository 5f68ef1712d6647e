// Starts the Python tunnel server (testing/peers/tunnel-server) and talks to
// its control port. Shared by the transport tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// A test peer process: its first line of standard output is kept; it ends
// when its standard input closes.
class PeerProcess {
 public:
  // Starts args[0] with the rest as its arguments and blocks until the child has written a line or
  // closed its output.
  explicit PeerProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    // Built before the fork: the child of a threaded test must not allocate.
    std::vector<char*> argv;
    // The pointers refer to args, which stays alive until the constructor returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // With its own copy of the write end open, the child would never see its standard input
      // close.
      close(in[1]);
      close(out[0]);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the
      // test; the parent reads end of file and firstLine stays empty.
      _exit(127);
    }
    close(in[0]);
    // Otherwise the read below would not end if the child died without writing a line.
    close(out[1]);
    stdin_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') firstLine += c;
    close(out[0]);
  }
  ~PeerProcess() {
    close(stdin_);
    int st = 0;
    // Allows 100 waits of 50 ms, about five seconds, for the child to end by itself before it is
    // killed and reaped.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) return;
      usleep(50000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  static std::string Script(const std::string& rel) {
    const char* src = std::getenv("BRIMO_SOURCE_DIR");
    return std::string(src ? src : ".") + "/" + rel;
  }
  std::string firstLine;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

class TunnelPeer {
 public:
  explicit TunnelPeer(std::vector<std::string> extra = {}) : proc_(Args(extra)) {
    // The server's first line is JSON naming both ports; parse throws if it is anything else, such
    // as empty after a failed start.
    auto j = nlohmann::json::parse(proc_.firstLine);
    port = j["port"];
    int ctlPort = j["control"];
    ctl_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ctlPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("control connect");
  }
  ~TunnelPeer() { close(ctl_); }

  // Sends one line of JSON and blocks for one line back. Replies carry nothing that matches them
  // to requests here, so only one thread may ask at a time.
  nlohmann::json Ask(const nlohmann::json& req) {
    std::string s = req.dump() + "\n";
    if (write(ctl_, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("control write");
    std::string line;
    char c;
    while (read(ctl_, &c, 1) == 1 && c != '\n') line += c;
    return nlohmann::json::parse(line);
  }
  // The server does the waiting, for at most timeout seconds, and the control connection is busy
  // until it answers.
  bool Wait(const std::string& what, int n, double timeout = 20) {
    return Ask({{"op", "wait"}, {"what", what}, {"n", n}, {"timeout", timeout}})["ok"];
  }

  int port = 0;

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"/usr/bin/python3",
                                  PeerProcess::Script("testing/peers/tunnel-server/tunnel_server.py")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  PeerProcess proc_;
  int ctl_ = -1;
};
