/*
 * Exercises the process-wide logger P and the LogFile class against a temporary directory and
 * small local TCP servers. main points the app data variable at that directory before the first
 * test, and the tests check the outcome by reading the log back after a flush. P's settings and
 * its log file are shared by the tests in this process, so a test that turns on the mirror, sets a
 * remote writer or exports a port undoes it at its end and looks only for messages of its own.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/utils/log/LogFile.h"
#include "app/utils/log/P.h"

namespace {

QTemporaryDir* appDir = nullptr;

// Flushes first, because lines may still be waiting to be written. A file that cannot be opened
// gives an empty text, so the callers' contains checks fail. The text can also hold lines of
// earlier tests.
QString readLog() {
  P::flush();
  QFile f(P::logFilePath());
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// A stand-in for the core's "/uilog" endpoint: collects the JSON bodies.
class FakeUilog : public QObject {
 public:
  FakeUilog() {
    // Port 0 lets the system pick a free port; the test reads it back with serverPort().
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          // One request may arrive in several pieces, so bytes are gathered per socket until head
          // and body are both whole.
          buffers[s] += s->readAll();
          const QByteArray& b = buffers[s];
          const qsizetype end = b.indexOf("\r\n\r\n");
          if (end < 0) return;
          // The lower-cased copy has the same length, so the offset also fits b. The header's name
          // takes 15 bytes: from "Content-Length: 27" the cut leaves " 27", trimmed to 27.
          const qsizetype lenAt = b.toLower().indexOf("content-length:");
          const int len =
              lenAt < 0 ? 0 : b.mid(lenAt + 15, b.indexOf("\r\n", lenAt) - lenAt - 15).trimmed().toInt();
          // The body starts 4 bytes after end. With end at 100 and a length of 27, nothing is
          // recorded before 131 bytes are in.
          if (b.size() < end + 4 + len) return;
          bodies << QJsonDocument::fromJson(b.mid(end + 4, len)).object();
          paths << b.left(b.indexOf("\r\n"));
          s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
          s->disconnectFromHost();
        });
      }
    });
  }
  // Runs a local event loop, since the server's slots need one in this thread. It looks every 10
  // ms and gives up after 20 s without saying which of the two happened, so the caller checks the
  // count itself.
  void waitFor(int n) {
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
      if (bodies.size() >= n) loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  QTcpServer server;
  QHash<QTcpSocket*, QByteArray> buffers;
  QList<QJsonObject> bodies;
  QList<QByteArray> paths;
};

TEST(Logger, RoutesBySinkAndMirror) {
  FakeUilog core;
  qputenv("BRIMO_CONTROL_PORT", QByteArray::number(core.server.serverPort()));

  P::info("before-mirror");  // the mirror is off: the file only
  P::setDaemonLogEnabled(true);
  P::info(42);  // not a text: logged in its text form
  core.waitFor(1);
  // Exactly one body shows that "before-mirror" was not posted. It is an ASSERT because the next
  // lines index element 0.
  ASSERT_EQ(core.bodies.size(), 1);
  EXPECT_EQ(core.paths[0], "POST /uilog HTTP/1.1");
  EXPECT_EQ(core.bodies[0]["message"].toString(), "42");
  EXPECT_EQ(core.bodies[0]["level"].toString(), "INFO");
  P::setDaemonLogEnabled(false);

  QList<UILogRecord> sent;
  P::setRemoteWriter([&](const UILogRecord& r) {
    // The writer holds sent by reference, so it has to be replaced before sent goes out of scope.
    sent << r;
    P::info("from-inside-sink");  // must take the local way
  });
  P::warning("to-socket");
  // A writer that throws must neither pass its exception to the caller nor lose the line, which is
  // looked for in the file below.
  P::setRemoteWriter([](const UILogRecord&) { throw std::runtime_error("link down"); });
  P::warning("sink-failed");
  P::setRemoteWriter({});

  ASSERT_EQ(sent.size(), 1);
  // The record says "WARN", while the file's tag for the same level is "[WARNING]".
  EXPECT_EQ(sent[0].level, "WARN");
  EXPECT_EQ(sent[0].message, "to-socket");
  EXPECT_TRUE(sent[0].location.contains("log_test.cpp")) << sent[0].location.toStdString();

  const QString log = readLog();
  EXPECT_TRUE(log.contains("[INFO] ") && log.contains("\nbefore-mirror\n"));
  EXPECT_TRUE(log.contains("\n42\n"));
  EXPECT_TRUE(log.contains("\nfrom-inside-sink\n"));
  // A line the remote writer took is not written to the file as well.
  EXPECT_FALSE(log.contains("to-socket"));
  EXPECT_TRUE(
      log.contains(QRegularExpression(R"(\[WARNING\] \[[^\]]+ @ [^\]]+log_test\.cpp:\d+\]\nsink-failed\n)")))
      << log.toStdString();
  qunsetenv("BRIMO_CONTROL_PORT");
}

// The exit's flush lets a "/uilog" post under way finish (Qt leaves a
// transfer it tears down half done behind), and does not wait forever for a
// core that never answers.
TEST(Logger, FlushLetsAPostUnderWayFinish) {
  struct Case {
    int answerAfterMs;  // < 0: never answers
  };
  for (const Case c : {Case{300}, Case{-1}}) {
    SCOPED_TRACE(c.answerAfterMs);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    bool answered = false;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        held.push_back(s);
        QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
          // readyRead can fire more than once for one request; the property keeps it to a single
          // answer timer. In the never-answering case the connection just stays open.
          if (c.answerAfterMs < 0 || s->property("timed").toBool()) return;
          s->setProperty("timed", true);
          QTimer::singleShot(c.answerAfterMs, s, [&, s] {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
            s->disconnectFromHost();
            answered = true;
          });
        });
      }
    });
    qputenv("BRIMO_CONTROL_PORT", QByteArray::number(server.serverPort()));
    P::setDaemonLogEnabled(true);
    P::info("last-line");
    // Switching the mirror off must not cancel the post of "last-line", which the flush below
    // still has to wait for.
    P::setDaemonLogEnabled(false);

    QElapsedTimer took;
    took.start();
    P::flush();
    const qint64 ms = took.elapsed();
    if (c.answerAfterMs >= 0) {
      EXPECT_TRUE(answered);
      // The slack allows for timer rounding: with 300 the flush has to last at least 250 ms.
      EXPECT_GE(ms, c.answerAfterMs - 50);
    } else {
      EXPECT_FALSE(answered);
    }
    EXPECT_LT(ms, 5000);
    qunsetenv("BRIMO_CONTROL_PORT");
  }
}

TEST(Logger, LinePieces) {
  // A default source_location names no file, so the line ends in a blank after the tag and carries
  // no location bracket.
  P::logs("no-location", LogLevel::error, std::source_location{});
  EXPECT_TRUE(readLog().contains(
      QRegularExpression(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? \[ERROR\] \nno-location\n)")));

  struct Case {
    const char* line;
    const char* location;
  };
  const Case cases[] = {
      {"#2      HomeController.onInit (package:app/home.dart:120:7)",
       "[HomeController.onInit @ package:app/home.dart:120]"},
      {"at something else", "[unknown]"},
  };
  for (const Case& c : cases) EXPECT_EQ(P::parseStackLine(c.line), c.location);

  // Both compilers' names give the same location text.
  const Case names[] = {
      {"virtual void Logger_X_Test::TestBody()", "Logger_X_Test::TestBody"},
      {"void {anonymous}::helper(int)", "{anonymous}::helper"},
      {"void (anonymous namespace)::helper(int)", "{anonymous}::helper"},
      {"Logger_X_Test::TestBody()::<lambda()>", "Logger_X_Test::TestBody"},
      {"auto Logger_X_Test::TestBody()::(anonymous class)::operator()() const", "Logger_X_Test::TestBody"},
      {"static QCoro::Task<void> net::NetClient::get(const QString&)", "net::NetClient::get"},
      {"main", "main"},
  };
  // Return type, parameters and lambda tail are dropped, so a line logged inside a lambda shows
  // the function around it.
  for (const Case& c : names) EXPECT_EQ(P::functionName(c.line), c.location) << c.line;
  EXPECT_EQ(P::recordLevel(LogLevel::warning), "WARN");
  EXPECT_EQ(P::lineTag(LogLevel::debug), "[DEBUG]");
}

TEST(Logger, ConcurrentCallersKeepWholeLinesInOrder) {
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        P::debug(QStringLiteral("worker %1 line %2 ").arg(t).arg(i) + QString(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const QStringList lines = readLog().split('\n');
  // The line number expected next from each worker. Workers may interleave freely; only the order
  // within one worker is fixed.
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  static const QRegularExpression re(QStringLiteral("^worker (\\d) line (\\d+) x{40}$"));
  for (const QString& l : lines) {
    if (!l.startsWith("worker ")) continue;
    const auto m = re.match(l);
    // A line torn by another thread breaks the pattern, which wants exactly 40 x at the end. A
    // line that lost its beginning is skipped above and shows up in the final count.
    ASSERT_TRUE(m.hasMatch()) << l.toStdString();
    const int t = m.captured(1).toInt();
    EXPECT_EQ(m.captured(2).toInt(), next[t]++);
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines);
}

TEST(LogFileRotation, DecidedOnceAtTheLimit) {
  struct Case {
    qint64 size;
    bool rotated;
  };
  // The limit itself does not rotate; one byte more does.
  for (const Case c : {Case{LogFile::kRotateAbove, false}, Case{LogFile::kRotateAbove + 1, true}}) {
    QTemporaryDir dir;
    QFile old(dir.path() + "/p.log.1");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("previous generation");
    old.close();
    QFile big(dir.path() + "/p.log");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(c.size, 'a'));
    big.close();
    {
      LogFile file([&] { return dir.path(); });
      // In the first case this append already takes the file past the limit, yet the second one
      // must not rotate: the decision is made once per LogFile.
      file.append("first\n");
      file.append("second\n");
      file.flush();
    }
    const qint64 newSize = QFileInfo(dir.path() + "/p.log").size();
    const qint64 genSize = QFileInfo(dir.path() + "/p.log.1").size();
    if (c.rotated) {
      // "first\n" and "second\n" are 6 + 7 = 13 bytes. After a rotation the big file has replaced
      // the old generation; without one that generation keeps its 19 bytes.
      EXPECT_EQ(newSize, 13);
      EXPECT_EQ(genSize, c.size);
    } else {
      EXPECT_EQ(newSize, c.size + 13);
      EXPECT_EQ(genSize, 19);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  appDir = &dir;
  qputenv("BRIMO_APPDATA_DIR", dir.path().toUtf8());
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // Flushed while the application object and the temporary directory still exist.
  P::flush();
  return rc;
}
