// The start-up walk of the splash: end to end against the fake service on
// loopback and the real core started through the run.dll stand-in, and the
// ways it stops (runtime files, core, API domains, device session, restarts).
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/config/Conf.h"
#include "app/core/appservices/AppServices.h"
#include "app/core/async/Clock.h"
#include "app/core/boot/Checker.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/net/EndFlows.h"
#include "app/core/net/NetClient.h"
#include "app/core/net/testing/FakeServiceProcess.h"
#include "app/core/services/Api.h"
#include "app/core/services/Apiurl.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/global/manager/tests/CoreSandbox.h"
#include "app/modules/splash/SplashController.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"

using nettest::FakeServiceProcess;
using Json = net::Json;

namespace {

// The program ends as the client does (main.cpp), the application last.
class EndLikeTheClient : public ::testing::Environment {
 public:
  // The order matters: network flows end and the services are reset while the application still
  // exists, then events settle and the log is flushed before the application is deleted.
  void TearDown() override {
    if (!QCoreApplication::instance()) return;
    net::endWaitingFlows();
    ServiceLocator::instance().reset();
    services::Api::resetForTests();
    net::settleEvents();
    P::flush();
    // Its children: the log's transfer client to the core among them.
    delete QCoreApplication::instance();
  }
};
[[maybe_unused]] const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new EndLikeTheClient);

// The hooks keep a reference to this struct, so it must be declared before the controller and
// outlive it.
struct Ends {
  int polls = 0;
  int homes = 0;
  int starts = 0;
};

class Splash : public ::testing::Test {
 protected:
  // Runs once for the suite. AppServices starts only after the sandbox, the data directory and the
  // fake service are in place, so that it does not start on the real user's state.
  static void SetUpTestSuite() {
    nettest::ensureApp();
    sandbox = new CoreSandbox;  // its own port, host state and HOME before any setting is read
    static QTemporaryDir data;
    sql::Dbase::instance().setAppSupportDir(data.path());
    FakeServiceProcess::instance();
    AppServices::instance().start();
    netProbe = new QTcpServer;
    netProbe->listen(QHostAddress::LocalHost, 0);
    qputenv("BRIMO_NET_PROBES", ("127.0.0.1:" + QString::number(netProbe->serverPort())).toUtf8());
    services::Apiurl::setLimits(1500, 3000, 1500);
    SplashController::setProbeLimits(4000, 4000);
  }

  void SetUp() override {
    FakeServiceProcess::instance().reset();
    AppServices::instance().store().clearDeviceTokenAndSession();
    // Starting from the fourth built-in entry lets a test see that the walk moved the current
    // domain to the fake host or to the first built-in one.
    net::currentApiDomain() = Conf::builtinDomains().value(3);
    Conf::domainloca() = {FakeServiceProcess::instance().hosts.first()};
    Conf::domainList().clear();
    P::setDaemonLogEnabled(false);
  }

  // Hooks that end the walk in counters instead of the real home page.
  SplashController::Hooks hooks(Ends& e, bool coreUp = true) {
    SplashController::Hooks h;
    h.checkRuntimeFiles = [] { return Checker::checkRuntimeFiles(CoreSandbox::distDir()); };
    if (coreUp) h.checkCoreRunning = []() -> QCoro::Task<bool> { co_return true; };
    h.startService = [&e]() -> QCoro::Task<> {
      ++e.starts;
      co_return;
    };
    h.startPolling = [&e] { ++e.polls; };
    h.navigateHome = [&e] { ++e.homes; };
    h.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12 (bookworm)"); };
    h.programDir = [] { return CoreSandbox::distDir(); };
    return h;
  }

  // start() only begins the run, and the event loop must be pumped for it to go on. False means
  // the run was still going after ms milliseconds, not that it ended in an error.
  static bool walk(SplashController& c, int ms) {
    c.start();
    return pumpUntil([&] { return !c.running(); }, ms);
  }

  static inline CoreSandbox* sandbox = nullptr;
  static inline QTcpServer* netProbe = nullptr;
};

TEST_F(Splash, WalksToHomeAgainstTheRealCoreAndTheService) {
  // The core is not up: the splash asks the supervisor, which starts it
  // through run.dll, then finds an API domain and opens a device session.
  ServiceManager::setProgramDir(CoreSandbox::distDir());
  if (!Get::isRegistered<ServiceController>()) Get::put(std::make_unique<ServiceController>(), true);
  Ends e;
  SplashController::Hooks h = hooks(e, false);
  h.startService = [&e]() -> QCoro::Task<> {
    ++e.starts;
    co_await ServiceController::to().startService();
  };
  SplashController c(h);
  ASSERT_TRUE(walk(c, 90000));
  EXPECT_EQ(c.errorText(), "");
  EXPECT_FALSE(c.hasBootError());
  EXPECT_TRUE(c.homeNavigationStarted());
  EXPECT_EQ(e.polls, 1);
  EXPECT_EQ(e.homes, 1);
  EXPECT_EQ(e.starts, 1);
  EXPECT_TRUE(P::daemonLogEnabled());
  EXPECT_GT(sandbox->corePid(), 0);
  EXPECT_EQ(net::currentApiDomain(), FakeServiceProcess::instance().hosts.first());
  const auto regs = FakeServiceProcess::instance().requests("/cli/v2/device/register");
  ASSERT_FALSE(regs.empty());
  // The version is cut to 20 characters: "Debian GNU/Linux" has 16, a space and "12" make 19, and
  // the space before the bracket is the twentieth, so it stays at the end.
  EXPECT_EQ(regs.front()["body"]["os_ver"], "Debian GNU/Linux 12 ");
  EXPECT_FALSE(FakeServiceProcess::instance().requests("/cli/v2/device/handshake").empty());
  EXPECT_EQ(AppServices::instance().store().cachedApiDomain().value_or(""),
            FakeServiceProcess::instance().hosts.first());
  // Once home is opening, further starts are ignored.
  c.start();
  EXPECT_FALSE(c.running());
  // The next cases want no core on the port.
  const int pid = sandbox->corePid();
  ::kill(pid, SIGKILL);
  // kill() returns before the process is gone. Without this wait the "core down" case, which asks
  // the real Checker, could still find the old core.
  EXPECT_TRUE(pumpUntil([&] { return !CoreSandbox::alive(pid); }, 10000));
}

TEST_F(Splash, StopsAtTheFirstFailingPhase) {
  QTemporaryDir empty;
  async::ManualClock clock;
  clock.autoAdvance = true;
  std::vector<qint64> sleeps;
  clock.onSleep = [&](qint64 ms) { sleeps.push_back(ms); };
  async::ScopedClock use(clock);
  const QStringList dead = FakeServiceProcess::instance().deadBuiltins;

  struct Case {
    const char* name;
    std::function<void(SplashController::Hooks&)> setup;
    QString status, error;
    std::optional<BootErrorType> boot;
    int starts;
  };
  // The rows follow the order of the walk. Failures of the files or the core give a boot error
  // with diagnostics, later ones only an error text, hence nullopt. The service start is requested
  // only when the files are there and the core is not up.
  const std::vector<Case> cases = {
      {"runtime files missing",
       [&](SplashController::Hooks& h) {
         h.checkRuntimeFiles = [&] { return Checker::checkRuntimeFiles(empty.path()); };
         h.programDir = [&] { return empty.path(); };
       },
       "splash_files_2", "splash_err_2", BootErrorType::runtimeMissing, 0},
      {"core down", [](SplashController::Hooks& h) { h.checkCoreRunning = {}; }, "splash_core_2",
       "splash_err_3", BootErrorType::daemonStart, 1},
      {"no API domain answers", [&](SplashController::Hooks&) { Conf::domainloca() = dead; },
       "splash_inter_3", "splash_err_4", std::nullopt, 0},
      {"the service refuses the device",
       [](SplashController::Hooks&) {
         FakeServiceProcess::instance().script("/cli/v2/device/register",
                                               Json::array({{{"status", 500}, {"times", 50}}}));
       },
       "", "splash_err_6", std::nullopt, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // GoogleTest calls SetUp once per test, not per row. Without this call the dead domains of the
    // third row would still be set in the fourth, which would then fail in the wrong phase.
    SetUp();
    sleeps.clear();
    Ends e;
    SplashController::Hooks h = hooks(e);
    k.setup(h);
    // An empty hook marks the row that wants the real check; the start hook only counts, so the
    // core stays down.
    if (!h.checkCoreRunning) h.checkCoreRunning = [] { return Checker::checkBrimocoreRunning(); };
    SplashController c(h);
    ASSERT_TRUE(walk(c, 60000));
    EXPECT_EQ(c.statusText(), k.status);
    EXPECT_EQ(c.errorText(), k.error);
    EXPECT_EQ(c.hasBootError(), k.boot.has_value());
    if (k.boot) {
      // The diagnostics name it daemonNotResponding when some brimocore.exe runs
      // on this machine (other tests' cores do).
      const BootErrorType t = c.bootError()->type;
      EXPECT_TRUE(t == *k.boot ||
                  (*k.boot == BootErrorType::daemonStart && t == BootErrorType::daemonNotResponding))
          << bootErrorTypeName(t).toStdString();
      // The diagnostics add their facts below the first line.
      EXPECT_GT(c.bootError()->message.count('\n'), 0) << c.bootError()->message.toStdString();
    }
    EXPECT_EQ(e.starts, k.starts);
    EXPECT_EQ(e.homes, 0);
    EXPECT_EQ(e.polls, 0);
  }
  // The API case: one 3 s wait between the attempts, none after the second,
  // and the domain configuration back on the built-in domains.
}

TEST_F(Splash, TwoFailedApiAttemptsRestoreTheBuiltInDomains) {
  async::ManualClock clock;
  clock.autoAdvance = true;
  std::vector<qint64> sleeps;
  clock.onSleep = [&](qint64 ms) { sleeps.push_back(ms); };
  async::ScopedClock use(clock);
  // The domain sources are filled with entries that lead nowhere, so both attempts fail and the
  // checks at the end can see the values replaced.
  Conf::domainloca() = FakeServiceProcess::instance().deadBuiltins;
  Conf::domainList() = {"https://127.0.0.1:1/list.txt"};
  AppServices::instance().store().setCachedApiDomain("api.cached.test");
  Ends e;
  SplashController c(hooks(e));
  ASSERT_TRUE(walk(c, 60000));
  EXPECT_EQ(c.errorText(), "splash_err_4");
  // Two attempts have one gap, so one sleep of 3000 ms. A third attempt, or a wait after the last
  // one, would make it two; sleeps of other lengths are not counted.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 3000), 1);
  EXPECT_EQ(net::currentApiDomain(), Conf::builtinDomains().first());
  EXPECT_EQ(Conf::domainloca(), Conf::builtinDomains());
  EXPECT_TRUE(Conf::domainList().isEmpty());
  EXPECT_FALSE(AppServices::instance().store().cachedApiDomain().has_value());
}

TEST_F(Splash, StartsDuringARunQueueOneRestart) {
  // Without autoAdvance a run stays parked in its file check until the test moves the clock, so
  // the extra starts fall inside the run.
  async::ManualClock clock;
  async::ScopedClock use(clock);
  Ends e;
  SplashController::Hooks h = hooks(e);
  int fileChecks = 0;
  h.checkRuntimeFiles = [&]() -> QCoro::Task<bool> {
    ++fileChecks;
    co_await async::Clock::instance().sleep(1000);
    co_return false;
  };
  SplashController c(h);
  c.start();
  ASSERT_TRUE(pumpUntil([&] { return fileChecks == 1; }, 10000));
  for (int i = 0; i < 3; ++i) c.start();
  EXPECT_EQ(c.statusText(), "splash_net_1");
  EXPECT_EQ(c.errorText(), "");
  clock.advance(1000);  // the invalidated run returns without writing
  ASSERT_TRUE(pumpUntil([&] { return fileChecks == 2; }, 10000));
  EXPECT_FALSE(c.hasBootError());
  clock.advance(1000);
  ASSERT_TRUE(pumpUntil([&] { return !c.running(); }, 20000));
  // Four calls of start() give two runs: the first, and one restart that stands for the other
  // three.
  EXPECT_EQ(c.runsStarted(), 2);
  EXPECT_EQ(c.errorText(), "splash_err_2");
  // next() while an error shows starts a run; without one it only logs.
  SplashController idle(hooks(e));
  idle.next();
  EXPECT_FALSE(idle.running());
}

TEST_F(Splash, CloseDuringAProbeWritesNothingMore) {
  Ends e;
  SplashController::Hooks h = hooks(e);
  // The delayed answer holds the walk in the device phase long enough for the test to see its
  // status and close.
  FakeServiceProcess::instance().script("/cli/v2/device/register", Json::array({{{"delay", 1.5}}}));
  SplashController c(h);
  c.start();
  ASSERT_TRUE(pumpUntil([&] { return c.statusText() == "splash_device_1"; }, 30000));
  c.onClose();
  ASSERT_TRUE(pumpUntil([&] { return !c.running(); }, 30000));
  EXPECT_EQ(c.statusText(), "splash_device_1");
  EXPECT_EQ(c.errorText(), "");
  EXPECT_EQ(e.homes, 0);
  EXPECT_EQ(e.polls, 0);
}

TEST(SplashDomains, StartupListIsNormalisedAndDeduplicated) {
  struct Case {
    QString current;
    QStringList local, builtin, want;
  };
  // In the first row the local entry for api.a.test loses its scheme and path and then equals the
  // current domain, so it is listed once. In the second, the blank entry and the bare scheme drop
  // out; an upper-case scheme is not stripped, and the cut at the first slash leaves "HTTPS:".
  const std::vector<Case> cases = {
      {"api.a.test",
       {"https://api.a.test/v2", " http://api.b.test "},
       {"api.c.test"},
       {"api.a.test", "api.b.test", "api.c.test"}},
      {"", {"  ", "https://", "HTTPS://api.x.test"}, {}, {"HTTPS:"}},
      {"", {}, {}, {}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(SplashController::startupDomains(k.current, k.local, k.builtin), k.want);
  EXPECT_EQ(SplashController::cutOsVersion(QString(21, 'x')), QString(20, 'x'));
  EXPECT_EQ(SplashController::cutOsVersion(QString(20, 'y')), QString(20, 'y'));
}

}  // namespace
