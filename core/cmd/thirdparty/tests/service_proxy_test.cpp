// The external-core process end to end: the sing-box stand-in (which carries
// the outbound through v2ray 4.34) against real VLESS/VMess/Trojan/Shadowsocks
// servers on loopback, with a real HTTP fetch through the local inbound.
// REALITY, uTLS fingerprints, gRPC and HTTP upgrade cannot be carried by the
// stand-in's v2ray; they are covered by its validation tests only.
#include "cmd/thirdparty/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "pkg/elog/elog.h"
#include "base/settings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace thirdparty;
using namespace std::chrono_literals;

namespace {

// The proxy servers helper, for the whole suite: its stdin closing stops it.
struct Servers {
  pid_t pid = 0;
  int in = -1;
  json info;
};
Servers* gServers = nullptr;
std::string gSkip;

std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  return out;
}

// Parent pid and state from /proc; nullopt once the process is gone. One
// plain read: std::ifstream throws when the process ends during the read.
std::optional<std::pair<int, char>> ProcStat(int pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char b[1024];
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  const std::string s = n > 0 ? std::string(b, size_t(n)) : std::string();
  auto rp = s.rfind(')');
  if (rp == std::string::npos || rp + 2 >= s.size()) return std::nullopt;
  char state = s[rp + 2];
  int ppid = std::atoi(s.c_str() + rp + 4);
  return std::make_pair(ppid, state);
}
bool Gone(int pid) {
  auto s = ProcStat(pid);
  return !s || s->second == 'Z' || s->second == 'X';
}

int PortOf(const LocalSocks& l) { return std::atoi(l.Endpoint.substr(l.Endpoint.rfind(':') + 1).c_str()); }

// The stand-in and its v2ray: v2ray owns the listener, the stand-in is its parent.
std::pair<int, int> ProgramPids(const LocalSocks& l) {
  auto owner = ListenerOwner(PortOf(l));
  if (!owner || *owner <= 0) return {0, 0};
  auto st = ProcStat(*owner);
  return {st ? st->first : 0, *owner};
}

class ExternalCoreProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    elog::Global().SetLogToStderr(true);  // the program's own output is logged: shown on failure
    std::string missing = Shell(std::string("/usr/bin/python3 ") + BRIMO_PROXY_SERVERS + " --missing");
    while (!missing.empty() && missing.back() == '\n') missing.pop_back();
    if (!missing.empty()) {
      gSkip = "missing programs: " + missing;
      return;
    }
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", BRIMO_PROXY_SERVERS, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    gServers = new Servers{pid, in[1], json()};
    std::string line = ReadLine(out[0], 30s);
    ::close(out[0]);
    gServers->info = json::parse(line, nullptr, false);
    ASSERT_TRUE(gServers->info.is_object() && gServers->info.contains("links")) << "proxy servers: " << line;
  }
  static void TearDownTestSuite() {
    if (!gServers) return;
    ::close(gServers->in);
    int st;
    ::waitpid(gServers->pid, &st, 0);
    delete gServers;
    gServers = nullptr;
  }

  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    ASSERT_TRUE(gServers && gServers->info.contains("links"));
    tmp = fs::path(::testing::TempDir()) / ("tpp-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    const char* outer = std::getenv("TMPDIR");
    outerTmp = outer ? std::optional<std::string>(outer) : std::nullopt;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("BRIMO_SING_BOX", BRIMO_STANDIN, 1);
    ::setenv("SSL_CERT_FILE", gServers->info["ca"].get<std::string>().c_str(), 1);
    ::unsetenv("SING_BOX_STANDIN_MODE");
    ::unsetenv("SING_BOX_STANDIN_VERSION");
    settings::Reload();
  }
  void TearDown() override {
    for (auto* v : {"BRIMO_SING_BOX", "SSL_CERT_FILE", "SING_BOX_STANDIN_MODE", "SING_BOX_STANDIN_VERSION"})
      ::unsetenv(v);
    if (!tmp.empty()) {
      // The next test's folder goes beside this one, not inside it.
      if (outerTmp)
        ::setenv("TMPDIR", outerTmp->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
      fs::remove_all(tmp);
    }
    settings::Reload();
  }

  std::string Link(const std::string& name) { return gServers->info["links"][name].get<std::string>(); }
  std::string Body() { return gServers->info["body"].get<std::string>(); }
  // A GET of the loopback HTTP server through the local inbound.
  std::string Fetch(const LocalSocks& l, const std::string& user, const std::string& pass) {
    return Shell("curl -sS --max-time 5 --proxy 'socks5h://" + user + ":" + pass +
                 "@127.0.0.1:" + std::to_string(PortOf(l)) +
                 "' http://127.0.0.1:" + std::to_string(gServers->info["http"].get<int>()) + "/ 2>&1");
  }
  std::vector<fs::path> WorkDirs() {
    std::vector<fs::path> d;
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().rfind("brimo-sing-box-", 0) == 0) d.push_back(e.path());
    return d;
  }
  std::shared_ptr<Service> Started(const std::string& link) {
    auto s = Service::NewService(link);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    auto e = s.value()->Start();
    EXPECT_FALSE(e) << e.Text();
    return e ? nullptr : s.value();
  }
  fs::path tmp;
  std::optional<std::string> outerTmp;
};

TEST_F(ExternalCoreProxy, EveryLinkKindCarriesAFetchThroughTheRealServer) {
  struct Case {
    const char* link;
    bool trustCA;         // SSL_CERT_FILE names the test CA
    const char* version;  // the stand-in's sing-box rules
    bool fetches;
  };
  const Case cases[] = {
      {"vless-tcp", true, "1.12", true},
      {"vless-tls", true, "1.12", true},
      {"vless-ws-tls", true, "1.12", true},  // its uTLS fingerprint is validated and dropped
      {"vless-ws-insecure", false, "1.12", true},
      {"vless-tls", false, "1.12", false},  // certificate checks stay on without "insecure"
      {"vmess-tcp", true, "1.12", true},
      {"vmess-tcp", true, "1.13", true},  // the core enables the legacy domain strategy for 1.13
      {"vmess-ws-tls", true, "1.12", true},
      {"trojan-tls", true, "1.12", true},
      {"trojan-ws-tls", true, "1.12", true},
      {"trojan-gfw", true, "1.12", true},
      {"ss-plain-v2ray", true, "1.12", true},
      {"ss-base64-libev", true, "1.12", true},
      {"ss-legacy-libev", true, "1.12", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " trustCA=" + (c.trustCA ? "1" : "0") + " version=" + c.version);
    if (c.trustCA)
      ::setenv("SSL_CERT_FILE", gServers->info["ca"].get<std::string>().c_str(), 1);
    else
      ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    ::setenv("SING_BOX_STANDIN_VERSION", c.version, 1);
    auto s = Started(Link(c.link));
    if (!s) continue;
    auto l = s->GetLocalSocks();
    EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
    auto dirs = WorkDirs();
    ASSERT_EQ(dirs.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dirs[0] / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto [standin, v2ray] = ProgramPids(l);
    EXPECT_GT(standin, 0);
    EXPECT_GT(v2ray, 0);

    std::string got = Fetch(l, l.User, l.Password);
    if (c.fetches)
      EXPECT_EQ(got, Body());
    else
      EXPECT_EQ(got.rfind("curl: ", 0), 0u) << got;
    got = Fetch(l, l.User, "wrong-password");
    EXPECT_EQ(got.rfind("curl: ", 0), 0u) << "the inbound must check its credentials: " << got;

    s->Stop();
    EXPECT_TRUE(WorkDirs().empty());
    EXPECT_TRUE(Gone(standin)) << "stand-in pid " << standin;
    EXPECT_TRUE(Gone(v2ray)) << "v2ray pid " << v2ray;
    EXPECT_FALSE(ListenerOwner(PortOf(l)).has_value());
  }
}

TEST_F(ExternalCoreProxy, ProgramExitingOnItsOwnReachesDone) {
  auto s = Started(Link("ss-base64-libev"));
  ASSERT_TRUE(s);
  auto l = s->GetLocalSocks();
  auto [standin, v2ray] = ProgramPids(l);
  ASSERT_GT(standin, 0);
  EXPECT_EQ(Fetch(l, l.User, l.Password), Body());
  // It crashes once it has carried the fetch (a crash on a timer of its own
  // could come before a slow start was through).
  ASSERT_EQ(::kill(standin, SIGABRT), 0);
  auto done = s->Done();
  ASSERT_TRUE(done);
  auto r = done->Wait(10s);
  ASSERT_TRUE(r.has_value()) << "no exit result";
  EXPECT_EQ(r->err.Text(), "signal: Aborted");
  EXPECT_FALSE(s->Stopped());
  EXPECT_TRUE(WorkDirs().empty()) << "the configuration outlived the program";
  for (int i = 0; i < 50 && !Gone(v2ray); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Gone(standin));
  EXPECT_TRUE(Gone(v2ray)) << "v2ray outlived its parent";
  s->Stop();
}

TEST_F(ExternalCoreProxy, ProgramIgnoringTheInterruptIsKilledWithItsChildren) {
  ::setenv("SING_BOX_STANDIN_MODE", "ignore-int", 1);
  auto s = Started(Link("vmess-tcp"));
  ASSERT_TRUE(s);
  auto l = s->GetLocalSocks();
  auto [standin, v2ray] = ProgramPids(l);
  ASSERT_GT(standin, 0);
  ASSERT_GT(v2ray, 0);
  auto begin = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s) << "the interrupt should have been ignored";
  EXPECT_TRUE(Gone(standin));
  for (int i = 0; i < 50 && !Gone(v2ray); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Gone(v2ray)) << "the child was not killed with the tree";
  EXPECT_TRUE(WorkDirs().empty());
}

TEST_F(ExternalCoreProxy, FailedStartsLeaveNothingBehind) {
  struct Case {
    const char* mode;
    const char* link;
    const char* prefix;
  };
  const Case cases[] = {
      {"exit", "vless-tcp", "sing-box exited before ready: exit status 3"},
      {"no-listen", "vless-tcp", "sing-box local socks not ready: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("SING_BOX_STANDIN_MODE", c.mode, 1);
    auto s = Service::NewService(Link(c.link));
    ASSERT_TRUE(s.ok());
    auto e = s.value()->Start();
    EXPECT_EQ(e.Text().rfind(c.prefix, 0), 0u) << e.Text();
    EXPECT_TRUE(s.value()->Stopped());
    EXPECT_TRUE(WorkDirs().empty());
  }
  // A document the stand-in refuses (REALITY cannot be carried) fails the start
  // the same way, with the program's own message in the log.
  ::unsetenv("SING_BOX_STANDIN_MODE");
  // At a server that answers (the start checks that first).
  std::string live = Link("vless-tcp");
  std::string server = live.substr(live.find('@') + 1);
  server = server.substr(0, server.find_first_of("?#/"));
  auto s = Service::NewService("vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + server +
                               "?security=reality&sni=a.example&fp=chrome&pbk=" + std::string(43, 'A') +
                               "&sid=ab");
  ASSERT_TRUE(s.ok());
  auto e = s.value()->Start();
  EXPECT_EQ(e.Text(), "sing-box exited before ready: exit status 1");
  EXPECT_TRUE(WorkDirs().empty());
}

}  // namespace
