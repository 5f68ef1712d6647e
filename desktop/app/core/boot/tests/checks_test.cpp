/*
 * Runs the boot checks against local sockets and temporary folders, then the startup diagnostics
 * and the repair of a damaged preferences file. Coroutines are driven to their end with
 * QCoro::waitFor, which keeps the event loop turning so that the fake server can answer in the
 * same thread. Ports, probe addresses and the data folder reach the checks through environment
 * variables, so the tests share process state and cannot run in parallel within one process. Much
 * of the behaviour is read back from the log: a test notes the log's length, acts, and counts the
 * lines added since.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <chrono>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "app/core/boot/Checker.h"
#include "app/core/async/SharedCompletion.h"
#include "app/utils/cache/PreferencesFile.h"
#include "app/utils/log/P.h"
#include "reserved_port.h"

namespace {

// The flush comes first so that lines still waiting to be written are in the file when it is read.
// A file that cannot be opened counts as an empty log.
QString logText() {
  P::flush();
  QFile f(P::logFilePath());
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// `from` is a length taken from logText() before the action. It counts characters of the decoded
// text, not bytes of the file, so it must not be replaced by the file size.
int countSince(qsizetype from, const QString& needle) { return logText().mid(from).count(needle); }

// A stand-in for the core's "/time": answers every request with one status.
class FakeCore : public QObject {
 public:
  explicit FakeCore(int status) {
    // Port 0 lets the system choose a free port; the constructor publishes it in the environment
    // below, so a FakeCore must exist before the check runs.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this, status] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s, status] {
          // A request may arrive in pieces. peek() leaves the bytes in the socket, so an
          // incomplete header is looked at again on the next readyRead.
          if (!s->peek(4096).contains("\r\n\r\n")) return;
          const QByteArray line = s->readAll().split('\r').first();
          paths << line;
          // Content-Length must match the body: "2026-01-01 00:00:00" is 19 bytes. Change both
          // together.
          s->write("HTTP/1.1 " + QByteArray::number(status) +
                   " X\r\nContent-Length: 19\r\nConnection: close\r\n\r\n2026-01-01 00:00:00");
          s->disconnectFromHost();
        });
      }
    });
    qputenv("BRIMO_CONTROL_PORT", QByteArray::number(server.serverPort()));
  }
  ~FakeCore() override { qunsetenv("BRIMO_CONTROL_PORT"); }
  QTcpServer server;
  QList<QByteArray> paths;
};

// Held for the whole run: refuses connections, and no other program can take it.
quint16 closedPort() {
  // Static, so each caller gets the same port and the reservation lasts until the process ends.
  static brimo_gtest::ReservedPort closed;
  return closed.port();
}

TEST(Checks, DaemonProbeCountsAndLogs) {
  {
    // The first good answer ends the probing: five tries are allowed, yet one request arrives.
    FakeCore core(200);
    const qsizetype mark = logText().size();
    EXPECT_TRUE(QCoro::waitFor(Checker::checkDaemonReady(5)));
    EXPECT_EQ(core.paths, QList<QByteArray>({"GET /time HTTP/1.1"}));
    EXPECT_EQ(countSince(mark, "[Splash] daemon health ok status=200"), 1);
  }
  {
    // A bad status uses up the tries, and each of the three is logged. Refused connections below
    // are logged more sparingly: four tries, two lines.
    FakeCore core(500);
    const qsizetype mark = logText().size();
    EXPECT_FALSE(QCoro::waitFor(Checker::checkDaemonReady(3)));
    EXPECT_EQ(core.paths.size(), 3);
    EXPECT_EQ(countSince(mark, "[Splash] daemon health bad status=500"), 3);
  }
  {
    qputenv("BRIMO_CONTROL_PORT", QByteArray::number(closedPort()));
    const qsizetype mark = logText().size();
    EXPECT_FALSE(QCoro::waitFor(Checker::checkDaemonReady(4)));
    EXPECT_EQ(countSince(mark, "[Splash] daemon health failed: "), 2);  // first and last try only
    qunsetenv("BRIMO_CONTROL_PORT");
  }
}

TEST(Checks, NetworkProbesInOrder) {
  QTcpServer open;
  open.listen(QHostAddress::LocalHost, 0);
  const QString closed = QStringLiteral("127.0.0.1:%1").arg(closedPort());
  const QString good = QStringLiteral("127.0.0.1:%1").arg(open.serverPort());

  // The closed address comes first, so success shows that the pass goes on to the next probe after
  // a refusal.
  qputenv("BRIMO_NET_PROBES", (closed + "," + good).toUtf8());
  qsizetype mark = logText().size();
  EXPECT_TRUE(QCoro::waitFor(Checker::checkNetworkOnce()));
  EXPECT_EQ(countSince(mark, "[Splash] Network OK via 127.0.0.1"), 1);

  qputenv("BRIMO_NET_PROBES", closed.toUtf8());
  mark = logText().size();
  EXPECT_FALSE(QCoro::waitFor(Checker::checkNetworkOnce()));
  EXPECT_EQ(countSince(mark, "[Splash] Network unavailable"), 1);

  // The wait reports each failed pass and stops once cancelled.
  QStringList statuses;
  int asked = 0;
  mark = logText().size();
  const bool up = QCoro::waitFor(Checker::waitNetworkReady(
      [&](QString s) -> QCoro::Task<> {
        statuses << s;
        co_return;
      },
      [&] { return ++asked > 3; }));
  EXPECT_FALSE(up);
  EXPECT_EQ(statuses.size(), 1);
  EXPECT_EQ(countSince(mark, "[Splash] Network wait cancelled"), 1);
  qunsetenv("BRIMO_NET_PROBES");
}

TEST(Checks, RuntimeFiles) {
  QTemporaryDir dir;
  EXPECT_FALSE(QCoro::waitFor(Checker::checkRuntimeFiles(dir.path())));
  QDir().mkpath(dir.path() + "/cmd");
  // Opening for writing creates an empty file, and the temporary QFile closes it at the end of the
  // statement. Existence is what counts here, not contents.
  QFile(dir.path() + "/cmd/run.dll").open(QIODevice::WriteOnly);
  const qsizetype mark = logText().size();
  EXPECT_FALSE(QCoro::waitFor(Checker::checkRuntimeFiles(dir.path())));
  EXPECT_EQ(countSince(mark, "Missing: " + dir.path() + "/cmd/brimocore.exe"), 1);
  QFile(dir.path() + "/cmd/brimocore.exe").open(QIODevice::WriteOnly);
  EXPECT_TRUE(QCoro::waitFor(Checker::checkRuntimeFiles(dir.path())));
}

TEST(Diagnostics, FactsAndTypes) {
  const BootError daemon("core did not answer", BootErrorType::daemonStart,
                         QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
  struct Case {
    const char* name;
    BootError error;
    bool filesPresent;
    platform::ProcessQuery query;
    BootErrorType type;
    QString tail;
    bool queried;
  };
  // Missing files settle the type as runtimeMissing without a process query. With the files
  // present, a daemonStart error becomes daemonNotResponding if the process is found, and keeps
  // its type if it is absent or the query fails. An error of another type gains the file facts but
  // causes no query.
  const Case cases[] = {
      {"missing files",
       daemon,
       false,
       {0, ""},
       BootErrorType::runtimeMissing,
       "\nFile absence alone does not confirm antivirus quarantine.",
       false},
      {"process found (capitals)",
       daemon,
       true,
       {0, "  \"BRIMOCORE.EXE\",\"4312\"\n"},
       BootErrorType::daemonNotResponding,
       "brimocore.exe process name: found\nProcess query exit code: 0\n",
       true},
      {"process missing",
       daemon,
       true,
       {0, "\"other.exe\",\"1\"\n"},
       BootErrorType::daemonStart,
       "brimocore.exe process name: not found\n",
       true},
      {"query failed",
       daemon,
       true,
       {1, ""},
       BootErrorType::daemonStart,
       "brimocore.exe process name: unknown\nProcess query exit code: 1\n",
       true},
      {"other type",
       BootError("db", BootErrorType::sqliteInit),
       true,
       {0, ""},
       BootErrorType::sqliteInit,
       "db\nRuntime files: present when diagnostics ran\nSecurity software involvement has not been confirmed.",
       false},
  };
  for (const Case& c : cases) {
    WindowsStartupDiagnostics d;
    d.executablePath = "/opt/brimo/desktop";
    bool queried = false;
    QStringList probed;
    // The probes capture locals by reference. That holds because waitFor() returns before these
    // locals go out of scope.
    d.fileExistsProbe = [&](QString path) -> QCoro::Task<bool> {
      probed << path;
      co_return c.filesPresent;
    };
    d._queryWindowsCore = [&]() -> QCoro::Task<platform::ProcessQuery> {
      queried = true;
      co_return c.query;
    };
    const BootError out = QCoro::waitFor(d.collect(c.error));
    EXPECT_EQ(out.type, c.type) << c.name;
    EXPECT_TRUE(out.message.startsWith(c.error.message)) << c.name;
    // The expected text may stand anywhere in the message, while the original error text must come
    // first.
    EXPECT_TRUE(out.message.contains(c.tail)) << c.name << ": " << out.message.toStdString();
    EXPECT_EQ(out.occurredAt, c.error.occurredAt) << c.name;
    EXPECT_EQ(queried, c.queried) << c.name;
    // Both paths are probed in this order even when the first file is missing, and they are built
    // from the folder of executablePath.
    EXPECT_EQ(probed, QStringList({"/opt/brimo/cmd/run.dll", "/opt/brimo/cmd/brimocore.exe"})) << c.name;
  }
  // Out of time: the error keeps its type and says why nothing was added.
  // The probe is released only after the diagnostics object is gone.
  auto release = std::make_shared<CompletionWaiters>();
  bool finished = false;
  BootError out;
  {
    WindowsStartupDiagnostics slow;
    slow.budgetMs = 200;
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. Writing
    // `finished` after the wait therefore needs a copy of this probe that outlives `slow`.
    // `release` is shared for the same reason.
    slow.fileExistsProbe = [release, &finished](QString) -> QCoro::Task<bool> {
      co_await release->wait();
      finished = true;
      co_return true;
    };
    out = QCoro::waitFor(slow.collect(daemon));
  }
  // No event loop runs between this call and the check of `finished`, so finish() has to resume
  // the waiting probe directly.
  release->finish();
  EXPECT_TRUE(finished);
  EXPECT_EQ(out.type, BootErrorType::daemonStart);
  EXPECT_EQ(out.message,
            "core did not answer\nAdditional diagnostics unavailable: TimeoutException\n"
            "Security software involvement has not been confirmed.");
}

TEST(PreferencesRepair, DamagedFilesTable) {
  // Builds UTF-16LE by putting a zero byte after each character: "{" becomes 7B 00. This works for
  // plain ASCII text only.
  const QByteArray utf16 = [] {
    QByteArray b;
    for (char ch : QByteArray(R"({"V_APP_LANGUAGE":"ru"})")) b += QByteArray(1, ch) + QByteArray(1, '\0');
    return b;
  }();
  struct Case {
    const char* name;
    std::optional<QByteArray> contents;  // absent: no file
    bool repaired;
    QJsonObject after;
    bool backup;
  };
  // A valid or absent file is left alone. A readable one in the wrong encoding keeps its values,
  // and one that holds no JSON object ends up empty; both of these leave a backup.
  const Case cases[] = {
      {"valid", QByteArray(R"({"V_A":"1"})"), false, {{"V_A", "1"}}, false},
      {"no file", std::nullopt, false, {}, false},
      {"utf-8 mark", QByteArray("\xEF\xBB\xBF{\"V_A\":\"1\"}"), true, {{"V_A", "1"}}, true},
      {"utf-16le without mark", utf16, true, {{"V_APP_LANGUAGE", "ru"}}, true},
      {"utf-16le with mark", QByteArray("\xFF\xFE", 2) + utf16, true, {{"V_APP_LANGUAGE", "ru"}}, true},
      {"white space", QByteArray(" \r\n\t "), true, {}, true},
      {"garbage", QByteArray("\x01\x02garbage{"), true, {}, true},
      {"json list", QByteArray("[1,2]"), true, {}, true},
  };
  const QByteArray oldAppData = qgetenv("BRIMO_APPDATA_DIR");
  for (const Case& c : cases) {
    QTemporaryDir dir;
    qputenv("BRIMO_APPDATA_DIR", dir.path().toUtf8());
    // Comes after the variable is switched, so that the path and the instance used below belong to
    // this row's folder and not to the previous one.
    PreferencesFile::forget();
    const QString path = PreferencesFile::defaultFilePath();
    if (c.contents) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*c.contents);
    }
    EXPECT_EQ(QCoro::waitFor(PreferencesRecovery::repairWindowsPreferencesIfNeeded()), c.repaired) << c.name;
    EXPECT_EQ(PreferencesFile::instance().all(), c.after) << c.name;
    const QStringList backups = QDir(dir.path()).entryList({"shared_preferences.json.corrupt.*.bak"});
    EXPECT_EQ(backups.size(), c.backup ? 1 : 0) << c.name;
    if (c.backup) {
      QFile b(dir.path() + "/" + backups.first());
      ASSERT_TRUE(b.open(QIODevice::ReadOnly));
      // The backup must hold the damaged bytes unchanged, byte order mark included.
      EXPECT_EQ(b.readAll(), *c.contents) << c.name;
    }
  }
  PreferencesFile::forget();
  qputenv("BRIMO_APPDATA_DIR", oldAppData);
}

}  // namespace
