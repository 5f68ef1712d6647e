// The SOCKS5 runtime with a stand-in adapter and a recording network
// manager, against microsocks on loopback: start and stop in order, the
// failures that stop it, a hanging adapter close, and the sleep self-exit on
// an injected boot clock.
#include <cstring>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/socks5tun/service.h"
#include "cmd/packetpath/tunio.h"
#include "lwip/netstack.h"
#include "pkg/ipv4/ipv4.h"
#include "pkg/water/water.h"

using namespace socks5tun;
using namespace std::chrono_literals;

namespace {

// An adapter whose reads wait until it is closed.
class FakeIface : public water::Interface {
 public:
  explicit FakeIface(Ms closeDelay = Ms(0)) : closeDelay_(closeDelay) {}
  errs::Error SetTunNetwork(const std::string& cidr) override {
    cidr_ = cidr;
    return {};
  }
  errs::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return size_t{0};
  }
  errs::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  errs::Error Close() override {
    std::this_thread::sleep_for(closeDelay_);
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    closes_++;
    return {};
  }
  std::string cidr_;
  std::atomic<int> closes_{0};

 private:
  Ms closeDelay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  std::atomic<long> stackThreadsAtRestore{-1};
  void Add(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return log;
  }
};

class RecordingManager : public networkManager {
 public:
  RecordingManager(std::shared_ptr<Calls> c, errs::Error fail) : c_(std::move(c)), fail_(std::move(fail)) {}
  void RestoreNetwork() override {
    c_->stackThreadsAtRestore = long(netstack::Stack::New()->SmallThreads());
    c_->Add("restore");
  }
  errs::Result<networkConfig> SetNetwork(const std::string&, const std::string& tunIP,
                                         const std::string& proxyIP, const std::vector<std::string>& bypass,
                                         const anyvalue::AnyValue*, const std::string& dns) override {
    std::string b;
    for (auto& x : bypass) b += x + ",";
    c_->Add("set " + tunIP + " " + proxyIP + " [" + b + "] dns=" + dns);
    if (fail_) return fail_;
    return networkConfig{"198.18.0.53", "9.9.9.9"};
  }

 private:
  std::shared_ptr<Calls> c_;
  errs::Error fail_;
};

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind: " << std::strerror(errno);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

class SocksRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_).c_str(), "-u",
            "alice", "-P", "s3cret", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    {
      std::lock_guard l(hooks_->exitMu);
      hooks_->cleanup = nullptr;  // it may hold the run, which holds the hooks
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServiceOptions Options(errs::Error fail = {}, Ms closeDelay = Ms(0)) {
    ServiceOptions o;
    iface_ = std::make_shared<FakeIface>(closeDelay);
    auto ice = iface_;
    o.newTunDevice = [ice]() -> errs::Result<std::shared_ptr<tun::Device>> {
      return std::make_shared<tun::Device>(ice);
    };
    auto calls = calls_;
    o.newNetworkManager = [calls, fail] { return std::make_unique<RecordingManager>(calls, fail); };
    o.defaultInterfaceIP = [] { return std::optional<IPv4>(); };
    o.geoIP = [] { return std::shared_ptr<ip::Ipaatr>(); };
    auto hooks = hooks_;
    o.bootClock = [hooks] {
      auto now = std::chrono::nanoseconds(hooks->boot.load());
      {
        std::lock_guard l(hooks->exitMu);
        hooks->bootReads++;
      }
      hooks->exitCv.notify_all();
      return now;
    };
    o.sleepTick = 30ms;
    o.monitorEvery = 50ms;
    o.closeStepLimit = 300ms;
    o.selfExit = [hooks](Ms d, std::function<void()> cleanup) {
      std::lock_guard l(hooks->exitMu);
      hooks->exitDelay = d;
      hooks->cleanup = std::move(cleanup);
      hooks->exitCv.notify_all();
    };
    return o;
  }
  std::shared_ptr<Service> Make(ServiceOptions o, uint16_t port = 0) {
    auto s = Service::NewService("socks5://alice:s3cret@127.0.0.1:" + std::to_string(port ? port : port_), "",
                                 "", {}, false, "1.1.1.1", {"203.0.113.77"}, "socks-svc", std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<FakeIface> iface_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  // The clock and the self-exit hook: the run's detached monitors may read
  // them after the test has ended, so the options hold them, not the test.
  struct Hooks {
    std::atomic<int64_t> boot{1000000000};
    std::mutex exitMu;
    std::condition_variable exitCv;
    Ms exitDelay{-1};
    std::function<void()> cleanup;
    int bootReads = 0;  // under exitMu
  };
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  std::atomic<int64_t>& boot_ = hooks_->boot;
  std::mutex& exitMu_ = hooks_->exitMu;
  std::condition_variable& exitCv_ = hooks_->exitCv;
  Ms& exitDelay_ = hooks_->exitDelay;
  std::function<void()>& cleanup_ = hooks_->cleanup;
  int& bootReads_ = hooks_->bootReads;

  // Only the sleep monitor reads the boot clock, once a tick before its
  // decision: the second read from now on saw the clock as it is now, and a
  // third means that tick decided. True when it did without a self-exit.
  // The monitor took its first reading (its starting point).
  bool MonitorStarted() {
    std::unique_lock l(exitMu_);
    return exitCv_.wait_for(l, 5s, [&] { return bootReads_ > 0; });
  }
  bool TickPassedWithoutExit() {
    std::unique_lock l(exitMu_);
    int from = bootReads_;
    exitCv_.wait_for(l, 5s, [&] { return cleanup_ || bootReads_ >= from + 3; });
    return !cleanup_ && bootReads_ >= from + 3;
  }
};

TEST_F(SocksRuntime, StartsThenStopsInOrder) {
  auto s = Make(Options());
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(s->GetState(), 1);
  EXPECT_EQ(s->DNSIP(), "198.18.0.53");
  EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(iface_->cidr_, "10.88.0.2/30");
  EXPECT_EQ(s->Handler()->DNSUpstream(), "9.9.9.9");
  EXPECT_EQ(calls_->Get(), std::vector<std::string>{"set 10.88.0.2 127.0.0.1 [203.0.113.77,] dns=1.1.1.1"});
  // Just started: traffic is recent, nothing is recovered.
  EXPECT_FALSE(s->RecoverNetworkOnUIConnected());
  EXPECT_EQ(calls_->Get().size(), 1u);
  EXPECT_EQ(s->Start().Text(), "socks5 service already started or closed");
  s->Stop();
  EXPECT_EQ(s->GetState(), 2);
  EXPECT_EQ(iface_->closes_.load(), 1);
  EXPECT_EQ(calls_->Get().back(), "restore");
  s->Stop();
  EXPECT_EQ(calls_->Get().size(), 2u);
  EXPECT_FALSE(s->RecoverNetworkOnUIConnected());  // not running: success, nothing done
}

// A UDP flow's reader waits for its far end up to the idle limit (30 s):
// the stop ends it, and no thread of the stack's runs on by the time the
// network is restored.
TEST_F(SocksRuntime, StopEndsTheStackThreadsBeforeTheNetworkIsRestored) {
  int far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // takes the datagram, never answers
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(far, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(far, reinterpret_cast<sockaddr*>(&a), &al);
  timeval tv{10, 0};
  setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto s = Make(Options());
  ASSERT_FALSE(s->Start());
  auto st = netstack::Stack::New();
  const uint8_t payload[] = {'h', 'i'};
  ASSERT_TRUE(st->Write(ipv4::BuildUdp({10, 88, 0, 2}, 40000, {127, 0, 0, 1}, ntohs(a.sin_port), payload)));
  char got[8];
  ASSERT_EQ(recv(far, got, sizeof got, 0), 2) << "the flow did not reach its far end";
  // The connect's thread ends; the reader's stays.
  for (int i = 0; i < 1000 && st->SmallThreads() != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(st->SmallThreads(), 1u);
  s->Stop();
  EXPECT_EQ(calls_->stackThreadsAtRestore.load(), 0);
  close(far);
}

TEST_F(SocksRuntime, NetworkFailureRestoresThatManagerAndStops) {
  auto s = Make(Options(errs::Error("set socks5 dns fail,exit status 1,boom")));
  EXPECT_EQ(s->Start().Text(), "set socks5 dns fail,exit status 1,boom");
  EXPECT_EQ(s->GetState(), 2);
  EXPECT_EQ(calls_->Get(),
            (std::vector<std::string>{"set 10.88.0.2 127.0.0.1 [203.0.113.77,] dns=1.1.1.1", "restore"}));
  EXPECT_EQ(iface_->closes_.load(), 1);
}

TEST_F(SocksRuntime, UnreachableProxyStopsBeforeAnyRoute) {
  auto s = Make(Options(), FreePort());
  auto e = s->Start();
  EXPECT_EQ(e.Text().rfind("socks5 proxy is unreachable before route setup: dial tcp 127.0.0.1:", 0), 0u)
      << e.Text();
  EXPECT_EQ(s->GetState(), 2);
  EXPECT_TRUE(calls_->Get().empty());
  EXPECT_EQ(iface_->closes_.load(), 1);
}

TEST_F(SocksRuntime, HangingAdapterCloseIsAbandonedThenTheNetworkRestored) {
  auto s = Make(Options({}, Ms(2000)));
  ASSERT_FALSE(s->Start());
  auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 280ms);
  EXPECT_EQ(calls_->Get().back(), "restore");
  // The abandoned close still ends, in the background.
  for (int i = 0; i < 500 && iface_->closes_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(iface_->closes_.load(), 1);
}

TEST_F(SocksRuntime, SleepGapSchedulesTheSelfExitWithStop) {
  auto s = Make(Options());
  ASSERT_FALSE(s->Start());
  // Exactly 10 s between two ticks is not sleep.
  ASSERT_TRUE(MonitorStarted());
  boot_ += 10'000'000'000;
  EXPECT_TRUE(TickPassedWithoutExit());
  boot_ += 10'500'000'000;
  std::function<void()> cleanup;
  {
    std::unique_lock l(exitMu_);
    ASSERT_TRUE(exitCv_.wait_for(l, 2s, [&] { return bool(cleanup_); }));
    EXPECT_EQ(exitDelay_, 500ms);
    cleanup = cleanup_;
  }
  EXPECT_EQ(s->GetState(), 1);
  cleanup();  // what the self-exit runs: the run's own Stop
  EXPECT_EQ(s->GetState(), 2);
  EXPECT_EQ(calls_->Get().back(), "restore");
}

}  // namespace
