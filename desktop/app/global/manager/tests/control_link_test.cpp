// The control link against the real core: encrypted frames both ways, the
// heartbeat and its time-outs on a clock the test moves, the log sink, the
// log request, and recovery from a killed or frozen core.
#include <signal.h>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "CoreSandbox.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/utils/encrtpt/Encrypt.h"
#include "app/utils/log/P.h"

namespace {

QString clientLog() {
  P::flush();
  QFile f(P::logFilePath());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class ControlLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceManager::setLimits(5000, 45000);
    ASSERT_TRUE(syncWait(controller.startService()));
    link.reset(new WebSocketManager(clock));
    WebSocketManager::Hooks hooks;
    hooks.startService = [this]() -> QCoro::Task<bool> {
      ++starts;
      const bool ok = co_await controller.startService();
      ++startsDone;
      co_return ok;
    };
    hooks.runtimeFilesPresent = [this]() -> QCoro::Task<bool> { co_return filesPresent; };
    hooks.openSplash = [this] { ++splash; };
    link->setHooks(hooks);
    link->messageCallback = [this](const QString& f) { frames << f; };
    link->connectedCallback = [this] { ++connects; };
    link->linkLostCallback = [this] { ++losses; };
    link->closedCallback = [this] { ++closes; };
  }
  void TearDown() override {
    link.reset();
    P::setRemoteWriter({});
  }

  bool connectNow() {
    link->connect();
    return pumpUntil([&] { return link->isConnected(); }, 10000);
  }
  int framesWith(const QString& event) const {
    return int(std::count_if(frames.begin(), frames.end(),
                             [&](const QString& f) { return f.contains("\"event\":\"" + event + "\""); }));
  }
  // Connected and staying so. A core resumed from SIGSTOP may still serve the
  // upgrade of a socket the client abandoned; that upgrade replaces the new
  // link, and the loss handler connects again 3 s later.
  bool settleConnected() {
    for (int round = 0; round < 4; ++round) {
      if (pumpUntil([&] { return link->isConnected(); }, 3000)) {
        pumpFor(500);
        if (link->isConnected()) return true;
      }
      pumpUntil([&] { return startsDone == starts; }, 10000);
      clock.advance(WebSocketManager::kLinkLossReconnectMs);
    }
    return false;
  }
  // One heartbeat period; the core's answer is read before the next.
  void beat() {
    clock.advance(WebSocketManager::kHeartbeatMs);
    pumpFor(150);
  }

  CoreSandbox box;
  ServiceController controller;
  ManualLinkClock clock;
  async::KeptPtr<WebSocketManager> link;
  QStringList frames;
  int connects = 0, losses = 0, closes = 0, splash = 0, starts = 0, startsDone = 0;
  bool filesPresent = true;
};

TEST_F(ControlLink, FramesBothWaysAndPongStaysInside) {
  ASSERT_TRUE(connectNow());
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(link->url(), QStringLiteral("ws://127.0.0.1:%1").arg(box.port()));
  // The core's once-a-second "service" frames are binary JSON; they arrive as text.
  ASSERT_TRUE(pumpUntil([&] { return framesWith("service") > 0; }, 5000));

  EXPECT_TRUE(
      link->sendMessage(encrtpt::Encrypt::controlFrame("getstate", nlohmann::ordered_json::object())));
  ASSERT_TRUE(pumpUntil([&] { return framesWith("getstate") > 0; }, 5000));
  EXPECT_TRUE(frames.filter("getstate").first().contains("\"state\":0"));

  const qint64 before = link->lastPongAt();
  beat();
  ASSERT_TRUE(pumpUntil([&] { return link->lastPongAt() > before; }, 5000));
  EXPECT_EQ(framesWith("pong"), 0);
  EXPECT_TRUE(link->isConnected());
}

TEST_F(ControlLink, LogLinesGoToTheCoreWhileConnectedAndToTheFileOtherwise) {
  ASSERT_TRUE(connectNow());
  P::info("marker-over-the-link");
  // The core writes the line into its own log, which the log request returns.
  QString coreLog;
  ASSERT_TRUE(pumpUntil([&] { return box.coreLog().contains("marker-over-the-link"); }, 10000));
  coreLog = syncWait(link->requestLogs());
  EXPECT_TRUE(coreLog.contains("[UI]")) << coreLog.toStdString();
  EXPECT_TRUE(coreLog.contains("marker-over-the-link"));
  EXPECT_FALSE(clientLog().contains("marker-over-the-link"));

  link->close();
  EXPECT_EQ(closes, 1);
  P::info("marker-in-the-file");
  EXPECT_TRUE(clientLog().contains("marker-in-the-file"));

  // Closed for good: no wait, no connect.
  EXPECT_FALSE(syncWait(link->waitUntilConnected()));
  link->connect();
  EXPECT_FALSE(link->isConnecting());
}

TEST_F(ControlLink, OneLogRequestAtATimeWithItsTimeLimit) {
  ASSERT_TRUE(connectNow());
  const int pid = box.corePid();
  ASSERT_TRUE(CoreSandbox::freeze(pid));  // the answer comes only after the time limit
  auto first = link->requestLogs();
  bool refused = false;
  try {
    syncWait(link->requestLogs());
  } catch (const LinkStateError& e) {
    refused = QString::fromUtf8(e.what()) == "Log request already running";
  }
  EXPECT_TRUE(refused);
  // 8 s pass before the answer is read.
  clock.advance(WebSocketManager::kLogRequestMs);
  QString err;
  try {
    syncWait(std::move(first));
  } catch (const LinkTimeoutError& e) {
    err = QString::fromUtf8(e.what());
  }
  EXPECT_EQ(err, "Get logs timeout");
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // The late answer still reaches the owner; a new request is accepted.
  ASSERT_TRUE(pumpUntil([&] { return framesWith("logs") == 1; }, 5000));
  EXPECT_NO_THROW(syncWait(link->requestLogs()));
}

TEST_F(ControlLink, WaitThatTimesOutRebuildsTheLink) {
  const int pid = box.corePid();
  ASSERT_TRUE(CoreSandbox::freeze(pid));  // the upgrade is never answered
  auto wait = link->waitUntilConnected(1000);
  const qint64 gen = link->generation();
  for (int i = 0; i < 5 && !wait.isReady(); ++i) {
    pumpFor(20);
    clock.advance(200);
  }
  ASSERT_TRUE(wait.isReady());
  EXPECT_FALSE(syncWait(std::move(wait)));
  EXPECT_TRUE(link->isReconnecting());  // forced: connects again 300 ms later
  EXPECT_NE(link->generation(), gen);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  clock.advance(WebSocketManager::kForcedReconnectMs);
  EXPECT_TRUE(settleConnected());
}

// The owner lets go of the link while a wait runs: the wait ends (false) at
// its next step instead of resuming on a freed link, which goes after it.
TEST_F(ControlLink, LinkLetGoWhileAWaitRunsEndsTheWaitAndGoesAfterIt) {
  const int pid = box.corePid();
  ASSERT_TRUE(CoreSandbox::freeze(pid));  // the link does not come up
  auto wait = link->waitUntilConnected(5000);
  const QPointer<WebSocketManager> let(link.get());
  link.reset();
  ASSERT_FALSE(let.isNull()) << "kept while its wait runs";
  clock.advance(200);
  ASSERT_TRUE(wait.isReady());
  EXPECT_FALSE(syncWait(std::move(wait)));
  pumpFor(20);
  EXPECT_TRUE(let.isNull());
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
}

TEST_F(ControlLink, KilledCoreIsStartedAgainAndTheLinkReturns) {
  ASSERT_TRUE(connectNow());
  const int first = box.corePid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] { return losses == 1; }, 5000));
  EXPECT_FALSE(link->isConnected());
  EXPECT_FALSE(P::hasRemoteWriter());
  // The line about the failed socket reaches the file, not the dead socket.
  EXPECT_TRUE(clientLog().contains("WebSocket 錯誤")) << clientLog().toStdString();
  ASSERT_TRUE(pumpUntil([&] { return startsDone == 1; }, 30000));
  EXPECT_NE(box.corePid(), first);
  EXPECT_EQ(box.calls().count("RunServer"), 2);

  clock.advance(WebSocketManager::kLinkLossReconnectMs);
  ASSERT_TRUE(pumpUntil([&] { return link->isConnected(); }, 10000));
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(losses, 1);  // the error and the end of the same socket count once
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(P::hasRemoteWriter());
}

TEST_F(ControlLink, LostLinkWithoutRuntimeFilesGoesBackToTheSplash) {
  ASSERT_TRUE(connectNow());
  filesPresent = false;
  ASSERT_EQ(::kill(box.corePid(), SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] { return splash == 1; }, 5000));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(link->shouldReconnect());
}

TEST_F(ControlLink, FrozenCoreIsDroppedThirtySecondsAfterItsLastPong) {
  ASSERT_TRUE(connectNow());
  beat();
  beat();
  ASSERT_TRUE(pumpUntil([&] { return clock.nowMs() - link->lastPongAt() < 1000; }, 5000));
  const qint64 lastPong = link->lastPongAt();
  const int pid = box.corePid();
  ASSERT_TRUE(CoreSandbox::freeze(pid));

  const qint64 gen = link->generation();
  int ticks = 0;
  while (link->generation() == gen && ticks < 10) {
    beat();
    ++ticks;
  }
  EXPECT_FALSE(link->isConnected());
  // The first tick more than 25 s after the last pong: the sixth, 30 s later.
  EXPECT_EQ(ticks, 6);
  EXPECT_EQ(clock.nowMs() - lastPong, 30000);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  clock.advance(WebSocketManager::kForcedReconnectMs);
  EXPECT_TRUE(settleConnected());
  EXPECT_GE(connects, 2);
}

TEST_F(ControlLink, TickAfterSleepIsSkippedAndTheNextReconnects) {
  ASSERT_TRUE(connectNow());
  beat();
  ASSERT_TRUE(pumpUntil([&] { return clock.nowMs() - link->lastPongAt() < 1000; }, 5000));
  const qint64 pong = link->lastPongAt();

  clock.sleep(31000);
  pumpFor(300);
  EXPECT_EQ(link->lastPongAt(), pong);  // no ping went out
  EXPECT_TRUE(link->isConnected());

  const qint64 gen = link->generation();
  beat();
  EXPECT_NE(link->generation(), gen);
  EXPECT_FALSE(link->isConnected());
}

}  // namespace
