// The supervisor against the real core and the run.dll stand-in: the three
// start paths read off the library's trace, the worker's ordering, time-outs
// and failures, and the "/exit" probe.
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include "CoreSandbox.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/utils/log/P.h"

namespace {

// Flushes first, so that lines the logger still holds are in the file when it is read.
QString clientLog() {
  P::flush();
  QFile f(P::logFilePath());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

template <class T>
QString failureOf(QCoro::Task<T> task) {
  // An empty result stands for success, so an exception with empty text would look the same.
  try {
    syncWait(std::move(task));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

// GUIDs of the TAP adapters in the simulated host.
QStringList tapGuids(const CoreSandbox& box) {
  QFile f(box.hostStatePath());
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList guids;
  const QJsonObject state = QJsonDocument::fromJson(f.readAll()).object();
  // Each registry key holds named values, and the text of a value sits under "str". Qt turns
  // absent members into empty objects and strings, so keys without a ComponentId simply do not
  // match.
  for (const QJsonValue& k : state["registry"].toArray()) {
    const QJsonObject values = k.toObject()["values"].toObject();
    if (values["ComponentId"].toObject()["str"].toString() == "tap0901") {
      guids << values["NetCfgInstanceId"].toObject()["str"].toString();
    }
  }
  return guids;
}

// Each enter is followed by its own leave on the same thread: no two calls overlap.
void expectSerial(const std::vector<TraceLine>& t) {
  // Walks the trace in pairs. An empty trace passes and an odd last line is not looked at, so
  // callers also compare the list of calls.
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    EXPECT_EQ(t[i].what, "enter") << i;
    EXPECT_EQ(t[i + 1].what, "leave") << i;
    EXPECT_EQ(t[i].name, t[i + 1].name) << i;
    EXPECT_EQ(t[i].tid, t[i + 1].tid) << i;
  }
}

// box comes before controller, so the environment is set before the controller exists and stays
// until it is gone. SetUp sets the limits every time because they outlast a test, and the
// hung-call test lowers one.
class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override { ServiceManager::setLimits(5000, 45000); }
  CoreSandbox box;
  ServiceController controller;
};

TEST_F(ServiceStart, FreePortStartsTheCoreThenReinstallsTheAdapter) {
  ASSERT_FALSE(syncWait(ServiceManager::isDaemonReady()));
  ASSERT_TRUE(syncWait(controller.startService()));
  // The adapter is reinstalled last, after the core answers; a core that never answers gets no
  // adapter calls.
  EXPECT_EQ(box.calls(),
            QStringList({"RepairLoopbackRoute", "DecPort", "RunServer", "DelTap", "InstallTap"}));
  expectSerial(box.trace());
  EXPECT_TRUE(CoreSandbox::alive(box.corePid()));
  // The default host's adapter was removed and a new one installed.
  const QStringList guids = tapGuids(box);
  ASSERT_EQ(guids.size(), 1);
  EXPECT_NE(guids[0], "{B1E2A3C4-D5F6-4A7B-8C9D-E0F1A2B3C4D5}");

  // Already answering: one library call, one probe, the adapter left alone.
  box.clearTrace();
  // A core that answers the probe ends the start before DecPort, so neither the process nor the
  // adapter is touched.
  EXPECT_TRUE(syncWait(controller.startService()));
  EXPECT_EQ(box.calls(), QStringList({"RepairLoopbackRoute"}));
  EXPECT_EQ(tapGuids(box), guids);
  EXPECT_TRUE(clientLog().contains("brimocore already ready"));
}

TEST_F(ServiceStart, OverlappingStartsShareOneRun) {
  // Both starts are under way before either is awaited. The second has to join the first run,
  // which is why the server and the adapter calls are counted once.
  auto a = controller.startService();
  auto b = controller.startService();
  EXPECT_TRUE(syncWait(std::move(a)));
  EXPECT_TRUE(syncWait(std::move(b)));
  EXPECT_EQ(box.calls().count("RunServer"), 1);
  EXPECT_EQ(box.calls().count("InstallTap"), 1);
}

TEST_F(ServiceStart, UnhealthyHolderIsRestartedNeverRunAgain) {
  ASSERT_TRUE(syncWait(controller.startService()));
  const int stuck = box.corePid();
  ASSERT_GT(stuck, 0);
  // A stopped process keeps its listening socket, so the port stays taken while no probe is
  // answered.
  ASSERT_TRUE(CoreSandbox::freeze(stuck));  // holds the port, answers nothing
  box.clearTrace();

  EXPECT_TRUE(syncWait(controller.startService()));
  EXPECT_EQ(box.calls(), QStringList({"RepairLoopbackRoute", "DecPort", "EnsurePortReserved",
                                      "RestartService", "DelTap", "InstallTap"}));
  const auto t = box.trace();
  // Calls come as enter and leave pairs: entries 0 and 1 are RepairLoopbackRoute, 2 and 3 are
  // DecPort, so entry 3 holds its result. 0 means the port is occupied and leads to the restart
  // path.
  EXPECT_EQ(t[3].rest, "0");  // DecPort's answer
  EXPECT_FALSE(CoreSandbox::alive(stuck));
  EXPECT_NE(box.corePid(), stuck);
  EXPECT_TRUE(CoreSandbox::alive(box.corePid()));
  EXPECT_TRUE(clientLog().contains(
      QStringLiteral("port %1 occupied but daemon unhealthy, force restart").arg(box.port())));
  QFile state(box.hostStatePath());
  ASSERT_TRUE(state.open(QIODevice::ReadOnly));
  // The reservation appears in the host state as a range from the port to itself, for example
  // "5000-5000" for port 5000.
  EXPECT_TRUE(
      state.readAll().contains(QByteArray::number(box.port()) + "-" + QByteArray::number(box.port())));
}

TEST_F(ServiceStart, AnyNonZeroPortStateRunsTheServerAndTheTapResultIsIgnored) {
  // Only 0 counts as occupied, so -5 takes the same path as the 1 of a free port. The text
  // returned by InstallTap must not turn the start into a failure.
  qputenv("BRIMO_RUNDLL_FAULT_DecPort", "return:-5");
  qputenv("BRIMO_RUNDLL_FAULT_InstallTap", "return:no adapter here");
  EXPECT_TRUE(syncWait(controller.startService()));
  EXPECT_EQ(box.calls(),
            QStringList({"RepairLoopbackRoute", "DecPort", "RunServer", "DelTap", "InstallTap"}));
  EXPECT_TRUE(clientLog().contains("brimocore start result port=-5 ready=true"));
}

TEST_F(ServiceStart, CoreThatNeverAnswersEndsNotReadyWithoutTapReinstall) {
  qputenv("BRIMO_RUNDLL_FAULT_RunServer", "return:0");  // the library claims a start, nothing runs
  EXPECT_FALSE(syncWait(controller.startService()));
  // The supervisor trusts its own probe rather than the library's result, and stops before DelTap
  // when the probe never succeeds.
  EXPECT_EQ(box.calls(), QStringList({"RepairLoopbackRoute", "DecPort", "RunServer"}));
}

TEST_F(ServiceStart, RequestsRunOneAfterAnotherInTheOrderSent) {
  // Holds the first call for 300 ms while the other two are already sent. If requests could
  // overlap, DecPort would enter the trace before the first call left it.
  qputenv("BRIMO_RUNDLL_FAULT_RepairLoopbackRoute", "hang:300");
  auto a = ServiceManager::repairLoopbackRoute();
  auto b = ServiceManager::portStatus();
  auto c = ServiceManager::ensurePortReserved();
  syncWait(std::move(a));
  EXPECT_EQ(syncWait(std::move(b)), 1);
  EXPECT_EQ(syncWait(std::move(c)), 1);
  EXPECT_EQ(box.calls(), QStringList({"RepairLoopbackRoute", "DecPort", "EnsurePortReserved"}));
  expectSerial(box.trace());
}

TEST_F(ServiceStart, HungCallTimesOutAndAFreshWorkerServesTheNext) {
  // Shortens the limit to 800 ms, since a plain "hang" does not return by itself.
  ServiceManager::setLimits(5000, 800);
  qputenv("BRIMO_RUNDLL_FAULT_DecPort", "hang");
  const QString err = failureOf(ServiceManager::portStatus());
  EXPECT_TRUE(err.contains("timed out")) << err.toStdString();
  qunsetenv("BRIMO_RUNDLL_FAULT_DecPort");

  EXPECT_EQ(syncWait(ServiceManager::repairLoopbackRoute()), 0);  // the loopback routes were intact
  const auto t = box.trace();
  // The three entries are DecPort's enter, then the enter and leave of RepairLoopbackRoute. The
  // differing thread ids show that the stuck worker is left behind and not used again.
  ASSERT_EQ(t.size(), 3u);  // the hung DecPort never leaves
  EXPECT_EQ(t[1].name, "RepairLoopbackRoute");
  EXPECT_NE(t[0].tid, t[1].tid);
}

TEST_F(ServiceStart, KillEndsTheCoreOnAOneShotThread) {
  ASSERT_TRUE(syncWait(controller.startService()));
  const int pid = box.corePid();
  // The first kill finds a core and gives 1; the second finds none and gives 0, which is the
  // result looked for in the log.
  EXPECT_EQ(syncWait(ServiceManager::killServiceProcessOnWorker()), 1);
  EXPECT_FALSE(CoreSandbox::alive(pid));
  EXPECT_EQ(syncWait(ServiceManager::killServiceProcessOnWorker()), 0);
  EXPECT_TRUE(clientLog().contains("KillServiceProcess result=0"));
}

TEST_F(ServiceStart, MissingLibraryOrExportFailsWithTheLoaderText) {
  QTemporaryDir empty;
  // The program folder is a process-wide setting; the next sandbox sets it back in its
  // constructor.
  ServiceManager::setProgramDir(empty.path());
  const QString noLib = failureOf(ServiceManager::repairLoopbackRoute());
  EXPECT_TRUE(noLib.startsWith("Failed to load dynamic library '" + empty.path() + "/cmd/run.dll'"))
      << noLib.toStdString();
  EXPECT_TRUE(noLib.contains('\n'));  // the worker's error text and its stack text

  // An older library without RepairLoopbackRoute: the start goes on without the repair.
  QTemporaryDir old;
  QDir(old.path()).mkpath("cmd");
  ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(qgetenv("BRIMO_RUNDLL_OLD")), old.path() + "/cmd/run.dll"));
  // A link is enough: /proc shows the resolved target as the executable, so the sandbox still
  // recognises this core and kills it.
  ASSERT_TRUE(QFile::link(CoreSandbox::distDir() + "/cmd/brimocore.exe", old.path() + "/cmd/brimocore.exe"));
  QDir(old.path()).mkpath("driver");
  ServiceManager::setProgramDir(old.path());
  const QString noExport = failureOf(ServiceManager::repairLoopbackRoute());
  EXPECT_TRUE(noExport.startsWith("Failed to lookup symbol 'RepairLoopbackRoute'")) << noExport.toStdString();
  EXPECT_TRUE(syncWait(controller.startService()));
  EXPECT_TRUE(
      clientLog().contains("loopback repair skipped (run.dll may be outdated): Failed to lookup symbol"));
  // The failed symbol lookup comes before any call, so RepairLoopbackRoute leaves no trace line.
  EXPECT_EQ(box.calls(), QStringList({"DecPort", "RunServer", "DelTap", "InstallTap"}));
}

TEST(ServiceWorker, RepliesAndActionsItRefuses) {
  // A reply is a list of a success flag and a value, or of a flag, an error text and a stack text.
  // A plain 5 is no list and {true} lacks its value, so both are invalid. The flag must be a real
  // boolean: in {"true", 1} the string counts as failure and 1 becomes the error text. A null
  // error reads "unknown error", and a missing stack leaves the line break at the end.
  struct Case {
    QVariant reply;
    QString error;  // empty: accepted
  } cases[] = {
      {QVariant(5), "Windows service worker returned an invalid response"},
      {QVariantList{true}, "Windows service worker returned an invalid response"},
      {QVariantList{false, "boom", "at x"}, "boom\nat x"},
      {QVariantList{false, QVariant()}, "unknown error\n"},
      {QVariantList{"true", 1}, "1\n"},
      {QVariantList{true, 7}, ""},
  };
  for (const Case& c : cases) {
    QString got;
    try {
      EXPECT_EQ(ServiceManager::_decodeReply(c.reply).toInt(), 7);
    } catch (const std::exception& e) {
      got = QString::fromUtf8(e.what());
    }
    // got stays empty when the reply is accepted, which matches the empty error of the last case.
    EXPECT_EQ(got, c.error);
  }

  // The sandbox supplies an empty trace, so the last check can show that refused actions never
  // reach the library.
  CoreSandbox box;
  EXPECT_TRUE(failureOf(ServiceManager::_runWindowsWorker("bogus"))
                  .startsWith("Unknown Windows service action: bogus\n"));
  EXPECT_TRUE(failureOf(ServiceManager::_runWindowsWorker("portStatus")).startsWith("Missing port"));
  EXPECT_TRUE(box.calls().isEmpty());
}

// A listener that answers "/exit" the way the case asks.
class ExitPeer : public QObject {
 public:
  enum Mode { drop, ok, error };
  explicit ExitPeer(Mode mode) {
    // Port 0 lets the system pick a free port; the test reads it back from the server.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this, mode] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s, mode] {
          // The request may arrive in several pieces. peek leaves the bytes in the buffer, so the
          // next readyRead sees the headers from their start; the answer waits for the blank line
          // that ends them.
          if (!s->peek(4096).contains("\r\n\r\n")) return;
          s->readAll();
          if (mode == ok) s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
          if (mode == error) s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
          // In drop mode nothing was written, so the client sees the connection close without a
          // reply.
          s->disconnectFromHost();
        });
      }
    });
  }
  QTcpServer server;
};

// A core on its way out may close the connection before it answers, so a drop after connecting
// counts as a successful exit. A refused connection means nothing was there to stop, and a 403
// means the request was turned down; both give false.
TEST(ExitDaemon, DroppedConnectionCountsRefusedDoesNot) {
  struct Case {
    std::optional<ExitPeer::Mode> peer;  // none: nothing listens
    bool expected;
  } cases[] = {{ExitPeer::drop, true}, {ExitPeer::ok, true}, {ExitPeer::error, false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    std::unique_ptr<ExitPeer> peer;
    brimo_gtest::ReservedPort nobody;  // refuses every connection
    int port = nobody.port();
    if (c.peer) {
      peer = std::make_unique<ExitPeer>(*c.peer);
      port = peer->server.serverPort();
    }
    // Each case changes the port, so exitDaemon has to read the variable on every call. No sandbox
    // cleans up here, hence the unset after the loop.
    qputenv("BRIMO_CONTROL_PORT", QByteArray::number(port));
    EXPECT_EQ(syncWait(ServiceManager::exitDaemon()), c.expected) << (c.peer ? int(*c.peer) : -1);
  }
  qunsetenv("BRIMO_CONTROL_PORT");
  EXPECT_TRUE(clientLog().contains("ExitDaemon closed connection during exit; treat as ok"));
}

TEST_F(ServiceStart, ExitStopsTheRealCore) {
  ASSERT_TRUE(syncWait(controller.startService()));
  const int pid = box.corePid();
  EXPECT_TRUE(syncWait(ServiceManager::exitDaemon()));
  // A true result only means the request was taken; the process ends a little later, so its end is
  // awaited for up to 15 s.
  EXPECT_TRUE(pumpUntil([&] { return !CoreSandbox::alive(pid); }, 15000));
}

}  // namespace
