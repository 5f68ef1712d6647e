/*
 * Runs the service against a fake program and loopback sockets, and checks what a start, a stop, a
 * failure and an exit leave behind. The fixture gives each test its own temporary folder, ledger
 * path and listening server, hands the paths over in environment variables and rereads the
 * settings. A test then builds a service, usually from a link to that server, starts it, and
 * counts work folders and sometimes processes and ledger records. A test that wants other
 * behaviour from the program sets FAKE_MODE before the start.
 */
#include "cmd/thirdparty/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace fs = std::filesystem;
using namespace thirdparty;
using namespace std::chrono_literals;

namespace {

// A port on loopback: listening (the node's server, which the start checks
// first), only bound (a server that refuses) or listening with a full
// queue (a server that never answers: the kernel drops further SYNs).
struct LoopbackPort {
  enum Kind { kListen, kBound, kFull };
  int fd = -1, port = 0;
  std::vector<int> fillers;
  explicit LoopbackPort(Kind k) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    // The port in sa is 0, so the kernel picks a free one and getsockname reads it back. On a
    // failure the constructor returns with port still 0, which a user can test for.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (k != kBound && ::listen(fd, k == kFull ? 0 : 64) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
      return;
    port = ntohs(sa.sin_port);
    // With a backlog of 0 Linux still queues one connection, so the first connect fills the queue
    // and the second goes beyond it. They are non-blocking because a connect that finds no room
    // would hang here.
    for (int i = 0; k == kFull && i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(c);
    }
  }
  ~LoopbackPort() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

std::string FakePath() { return std::string(BRIMO_THIRDPARTY_TEST_DIR) + "/fake_singbox.py"; }

class ExternalCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel runs apart; the folder is removed first in case an
    // earlier process with the same pid left one.
    tmp = fs::path(::testing::TempDir()) / ("tp-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("BRIMO_SING_BOX", FakePath().c_str(), 1);
    ::setenv("FAKE_MODE", "serve", 1);
    ::setenv("BRIMO_LEDGER", LedgerPath().c_str(), 1);
    // Has to follow the setenv calls. A test that changes BRIMO_SING_BOX later repeats it, while
    // FAKE_MODE is changed without it.
    settings::Reload();
  }
  void TearDown() override {
    ::unsetenv("BRIMO_LEDGER");
    ::unsetenv("BRIMO_SING_BOX");
    ::unsetenv("FAKE_MODE");
    settings::Reload();
    fs::remove_all(tmp);
    // The ledger path is the folder's name plus a suffix, a sibling and not a file inside, so
    // remove_all does not cover it or its lock. Removing a file that does not exist is no error.
    fs::remove(LedgerPath());
    fs::remove(LedgerPath() + ".lock");
  }
  // Looks only at direct entries of tmp, the TMPDIR of the test, and only at names with the
  // prefix, so a port file or a planted program there does not count.
  int WorkDirs() {
    int n = 0;
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().rfind("brimo-sing-box-", 0) == 0) ++n;
    return n;
  }
  std::string Link() { return "ss://aes-256-gcm:pw@127.0.0.1:" + std::to_string(server.port); }
  // An empty link stands for the fixture's own server. The check is EXPECT because ASSERT cannot
  // be used in a function that returns a value; a refused link gives nullptr.
  std::shared_ptr<Service> Make(const std::string& link = "") {
    auto s = Service::NewService(link.empty() ? Link() : link);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : nullptr;
  }
  std::string LedgerPath() { return tmp.string() + ".ledger.json"; }
  // Processes running the fake program on a configuration under tmp. A
  // process may end while it is looked at: its /proc files are read with
  // plain calls, which fail quietly (a stream or a directory_iterator
  // throws there).
  std::vector<int> Programs() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmd(4096, '\0');
      ssize_t n = ::read(fd, cmd.data(), cmd.size());
      ::close(fd);
      // Arguments are separated by NUL bytes, which find on a std::string passes over. A failed or
      // empty read leaves an empty text, so a process that has ended but is not yet reaped does
      // not match.
      cmd.resize(n > 0 ? size_t(n) : 0);
      if (cmd.find(FakePath()) != std::string::npos && cmd.find(tmp.string()) != std::string::npos)
        out.push_back(std::atoi(name.c_str()));
    }
    ::closedir(d);
    return out;
  }
  fs::path tmp;
  // Built anew for each test with the fixture. Nothing accepts on it: the kernel completes the
  // handshake from the queue, which is all the check before the start needs.
  LoopbackPort server{LoopbackPort::kListen};
};

TEST_F(ExternalCore, NewServiceChecksTheLink) {
  EXPECT_EQ(Service::NewService("  ").error().Text(), "proxy endpoint is empty");
  EXPECT_EQ(Service::NewService("socks5://h:1").error().Text(), "unsupported proxy protocol: socks5");
  auto s = Make();
  std::string id = s->TraceID();
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id.rfind("tp-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 3),
            std::string::npos);
  // The sizes are those of unpadded base64 at 6 bits a character: 12 bytes are 96 bits or 16
  // characters, 18 bytes are 144 bits or 24.
  EXPECT_EQ(randomToken(12).size(), 16u);
  EXPECT_EQ(randomToken(18).size(), 24u);
  EXPECT_NE(randomToken(12), randomToken(12));
}

TEST_F(ExternalCore, ProgramLookupNeverUsesTheWorkingDirectory) {
  // A planted program in the working directory is never found.
  fs::path planted = tmp / "sing-box.exe";
  std::ofstream(planted) << "#!/bin/sh\n";
  fs::permissions(planted, fs::perms::owner_all);
  auto cwd = fs::current_path();
  fs::current_path(tmp);
  ::unsetenv("BRIMO_SING_BOX");
  settings::Reload();
  auto r = findSingBoxBinary();
  // Put back before the first assertion that can leave the test; otherwise later tests would run
  // in a folder that TearDown deletes.
  fs::current_path(cwd);
  ASSERT_FALSE(r.ok());
  std::string text = r.error().Text();
  EXPECT_EQ(text.rfind("sing-box binary not found, searched=", 0), 0u) << text;
  EXPECT_EQ(text.find(tmp.string()), std::string::npos) << text;
  // six candidates beside the core, each once (one more comma in the text itself)
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 6) << text;

  // A folder named by the variable is passed over; a file is taken.
  ::setenv("BRIMO_SING_BOX", tmp.c_str(), 1);
  settings::Reload();
  EXPECT_FALSE(findSingBoxBinary().ok());
  ::setenv("BRIMO_SING_BOX", ("  " + FakePath() + " ").c_str(), 1);
  settings::Reload();
  EXPECT_EQ(findSingBoxBinary().value(), FakePath());
}

TEST_F(ExternalCore, ServerAddressIsIPv4Only) {
  EXPECT_EQ(resolveRemoteIPv4(" 192.0.2.7 ").value(), "192.0.2.7");
  EXPECT_EQ(resolveRemoteIPv4("::ffff:198.51.100.1").value(), "198.51.100.1");
  EXPECT_EQ(resolveRemoteIPv4("2001:db8::1").error().Text(),
            "proxy host only supports IPv4 for desktop TUN: 2001:db8::1");
  EXPECT_EQ(resolveRemoteIPv4("").error().Text(), "proxy host is empty");
  EXPECT_EQ(resolveRemoteIPv4("localhost").value(), "127.0.0.1");
  // The link itself is accepted; the address is refused in Start, before a work folder is made.
  auto s = Make("vless://u@[2001:db8::1]:443");
  EXPECT_EQ(s->Start().Text(), "proxy host only supports IPv4 for desktop TUN: 2001:db8::1");
  EXPECT_EQ(WorkDirs(), 0);
}

TEST_F(ExternalCore, StartsStopsAndLeavesNothingBehind) {
  auto s = Make();
  // The returned error tests as true on a failure, so false means the program is up.
  ASSERT_FALSE(s->Start());
  auto local = s->GetLocalSocks();
  EXPECT_EQ(local.Endpoint.rfind("socks5://127.0.0.1:", 0), 0u);
  EXPECT_EQ(local.User.size(), 16u);
  EXPECT_EQ(local.Password.size(), 24u);
  EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
  ASSERT_EQ(WorkDirs(), 1);
  for (auto& e : fs::directory_iterator(tmp)) {
    auto cfg = e.path() / "config.json";
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(cfg);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(local.Password), std::string::npos);
  }
  EXPECT_EQ(s->Start().Text(), "third-party proxy already started");
  // Taken before Stop and kept, so that the exit can still be awaited after the cleanup.
  auto done = s->Done();
  ASSERT_TRUE(done);
  s->Stop();
  EXPECT_TRUE(s->Stopped());
  EXPECT_EQ(WorkDirs(), 0);
  EXPECT_TRUE(done->Wait(3s).has_value());  // the controller still learns of the exit
  s->Stop();                                // a second stop returns at once
  // A service is good for one start: once started it reports that even after a Stop, and only one
  // stopped before its start says "already stopped".
  EXPECT_EQ(s->Start().Text(), "third-party proxy already started");

  auto never = Make();
  never->Stop();
  EXPECT_EQ(never->Start().Text(), "third-party proxy already stopped");
}

TEST_F(ExternalCore, StartFailures) {
  struct Case {
    const char* mode;
    const char* wantPrefix;
  } cases[] = {
      {"exit", "sing-box exited before ready: exit status 3"},
      {"silent", "sing-box local socks not ready: "},
  };
  // No clock here: a start that missed the exit would run into the ready
  // limit and report "not ready" instead, which the text tells apart.
  for (auto& c : cases) {
    ::setenv("FAKE_MODE", c.mode, 1);
    auto s = Make();
    auto e = s->Start();
    EXPECT_EQ(e.Text().rfind(c.wantPrefix, 0), 0u) << c.mode << ": " << e.Text();
    // A failed start leaves the service stopped, unlike an exit after a good start, where Stopped
    // stays false.
    EXPECT_TRUE(s->Stopped()) << c.mode;
    EXPECT_EQ(WorkDirs(), 0) << c.mode;
  }
}

TEST_F(ExternalCore, AServerThatDoesNotAnswerFailsTheStartBeforeTheProgram) {
  struct Case {
    LoopbackPort::Kind kind;
    const char* why;
  } cases[] = {{LoopbackPort::kBound, "connect: Connection refused"}, {LoopbackPort::kFull, "i/o timeout"}};
  for (const auto& c : cases) {
    LoopbackPort dead(c.kind);
    ASSERT_NE(dead.port, 0);
    std::string addr = "127.0.0.1:" + std::to_string(dead.port);
    for (const std::string& link :
         {"ss://aes-256-gcm:pw@" + addr, "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + addr,
          "trojan://pw@" + addr + "?security=tls&sni=a.example"}) {
      SCOPED_TRACE(link);
      auto s = Make(link);
      // The dial comes before any folder or process, so the two kinds of port differ only in the
      // reason at the end of the text.
      EXPECT_EQ(s->Start().Text(), "third-party server unreachable: dial tcp " + addr + ": " + c.why);
      EXPECT_EQ(WorkDirs(), 0);
      EXPECT_TRUE(Programs().empty());
      EXPECT_FALSE(s->Done());  // no program was started
    }
  }
}

TEST_F(ExternalCore, ForeignListenerOnThePortGetsNoCredentials) {
  std::string portFile = (tmp / "port").string();
  ::setenv("FAKE_MODE", "steal", 1);
  ::setenv("FAKE_PORT_FILE", portFile.c_str(), 1);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  // Waits up to 400 rounds of 20 ms, about 8 s, for a port number to appear in the file, then
  // listens on that port itself. A single accepted connection would mean the start had talked to a
  // listener that is not its program.
  std::thread thief([&] {
    int port = 0;
    for (int i = 0; i < 400 && !port && !stop; ++i) {
      std::ifstream(portFile) >> port;
      if (!port) std::this_thread::sleep_for(20ms);
    }
    if (!port) return;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd, 8);
    // accept gives up after 100 ms, so the loop notices stop even when nobody connects.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        ++accepted;
        ::close(c);
      }
    }
    ::close(fd);
  });
  // Destroying a joinable std::thread ends the process. The guard is declared after the thread, so
  // it is destroyed first and joins on a path that leaves the test early.
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{thief, stop};
  auto s = Make();
  auto e = s->Start();
  stop = true;
  thief.join();
  ::unsetenv("FAKE_PORT_FILE");
  EXPECT_EQ(e.Text().rfind("sing-box local socks not ready: ", 0), 0u) << e.Text();
  EXPECT_NE(e.Text().find("held by another process"), std::string::npos) << e.Text();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(WorkDirs(), 0);
}

TEST_F(ExternalCore, AProgramThatIgnoresTheInterruptIsKilled) {
  ::setenv("FAKE_MODE", "ignore-int", 1);
  auto s = Make();
  ASSERT_FALSE(s->Start());
  auto done = s->Done();
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  // A faster Stop would mean the program was killed without time to act on the interrupt.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(WorkDirs(), 0);
  auto r = done->Wait(2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err.Text(), "signal: Killed");
}

TEST_F(ExternalCore, AnExitWhileRunningReachesDoneAndRemovesTheFolder) {
  // The program ends once it is running, when told to: an exit on a timer of
  // its own could come before a slow start was through.
  ::setenv("FAKE_MODE", "exit-on-request", 1);
  auto s = Make();
  ASSERT_FALSE(s->Start());
  ASSERT_EQ(WorkDirs(), 1);
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ep = s->GetLocalSocks().Endpoint;
    sa.sin_port = htons(uint16_t(std::atoi(ep.substr(ep.rfind(':') + 1).c_str())));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // MSG_NOSIGNAL turns a closed connection into an error from send; without it SIGPIPE would end
    // the test program.
    ASSERT_EQ(::send(fd, "bye", 3, MSG_NOSIGNAL), 3);
    ::close(fd);
  }
  auto r = s->Done()->Wait(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err.Text(), "exit status 7");
  EXPECT_FALSE(s->Stopped());
  EXPECT_EQ(WorkDirs(), 0);
  s->Stop();
}

TEST_F(ExternalCore, FoldersOfADeadRunAreRemoved) {
  fs::create_directories(tmp / "brimo-sing-box-42");
  std::ofstream(tmp / "brimo-sing-box-42" / "config.json") << "{}";
  fs::create_directories(tmp / "unrelated");
  RemoveStaleWorkDirs();
  EXPECT_EQ(WorkDirs(), 0);
  EXPECT_TRUE(fs::exists(tmp / "unrelated"));
}

}  // namespace

namespace {

// A Stop at any point of the Start: the start gives up or ends what it
// started; no program, folder or ledger record is left.
TEST_F(ExternalCore, AStopDuringTheStartLeavesNoProgram) {
  // Which step a delay hits depends on the machine, so the checks accept a start that gave up, one
  // that lost its program and one that succeeded before the Stop.
  for (int delayMs : {0, 1, 3, 8, 20, 60}) {
    SCOPED_TRACE(delayMs);
    auto s = Make();
    errs::Error startErr;
    std::thread start([&] { startErr = s->Start(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    s->Stop();
    start.join();
    // Given up at a step, or the program ended under the readiness wait.
    if (startErr) {
      EXPECT_TRUE(startErr.Text() == "third-party proxy already stopped" ||
                  startErr.Text().rfind("sing-box exited before ready", 0) == 0)
          << startErr.Text();
    }
    // Polls for up to 6 s, since a program may take a moment to disappear; the comparison below
    // then prints the pids that are left.
    auto end = std::chrono::steady_clock::now() + 6s;
    while (!Programs().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Programs(), std::vector<int>{});
    EXPECT_EQ(WorkDirs(), 0);
    EXPECT_FALSE(fs::exists(LedgerPath()));
  }
}

// The program inherits only the standard streams: a descriptor the core
// opened without close-on-exec stays with the core.
TEST_F(ExternalCore, TheProgramGetsOnlyTheStandardStreams) {
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The link text of a socket or pipe holds its inode, as in "socket:[1234]", so the same object
  // is recognised in another process under another descriptor number. readlink adds no NUL, hence
  // the length.
  auto link = [](int pid, int fd) {
    char b[128];
    ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), b, sizeof b - 1);
    return n > 0 ? std::string(b, size_t(n)) : std::string();
  };
  std::vector<std::string> mine = {link(::getpid(), leaky), link(::getpid(), p[0]), link(::getpid(), p[1])};
  auto s = Make();
  ASSERT_FALSE(s->Start());
  auto progs = Programs();
  ASSERT_EQ(progs.size(), 1u);
  // While it runs the ledger names it by pid and start time.
  auto owners = ledger::Ledger::Default()->Owners();
  ASSERT_EQ(owners.size(), 1u);
  ASSERT_EQ(owners[0].children.size(), 1u);
  EXPECT_EQ(owners[0].children[0].pid, progs[0]);
  // A pid can be reused; the start time beside it tells the recorded process from a later one.
  EXPECT_EQ(owners[0].children[0].start, ledger::StartTime(progs[0]).value_or(0));
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(progs[0]) + "/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd <= 2) continue;
    std::string l = link(progs[0], fd);
    EXPECT_EQ(std::find(mine.begin(), mine.end(), l), mine.end()) << "fd " << fd << " " << l;
  }
  s->Stop();
  EXPECT_FALSE(fs::exists(LedgerPath()));
  ::close(leaky);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
