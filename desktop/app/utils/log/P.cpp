/*
 * Formats log lines and decides where each one goes. A line becomes a record that is first offered
 * to the installed remote writer; if that is absent, belongs to another thread or throws, the line
 * is appended to the log file and, when enabled, also posted to "/uilog". Writer, flags and file
 * share one process-wide state that is never destroyed, so flush has to be called before exit for
 * pending output to be completed.
 */
#include "app/utils/log/P.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <mutex>

#include "app/config/Conf.h"
#include "app/utils/log/LogFile.h"
#include "platform/Platform.h"

QJsonObject UILogRecord::toJson() const {
  return {{"level", level}, {"timestamp", timestamp}, {"location", location}, {"message", message}};
}

namespace {

// mu guards remote and remoteThread only; the other members are atomic or do their own locking.
struct State {
  std::mutex mu;
  P::RemoteWriter remote;
  QThread* remoteThread = nullptr;
  std::atomic<bool> daemon{false};
  std::atomic<int> posting{0};  // "/uilog" posts under way
  LogFile file{[] { return platform::appDataDir() + QStringLiteral("/logs"); }};
};

State& state() {
  static State* s = new State;  // lives to the end of the process; flushed by main
  return *s;
}

// Set while this thread is inside the remote writer, so a line logged by the writer itself takes
// the local way instead of recursing.
thread_local bool remoteWriting = false;

bool tryRemoteWrite(const UILogRecord& record) {
  State& s = state();
  P::RemoteWriter writer;
  {
    std::lock_guard lock(s.mu);
    if (!s.remote || s.remoteThread != QThread::currentThread()) return false;
    // Copied so that the writer runs without the lock; it may log or replace itself, and both lock
    // the same non-recursive mutex.
    writer = s.remote;
  }
  if (remoteWriting) return false;
  remoteWriting = true;
  try {
    writer(record);
  } catch (...) {
    // Must be cleared on this path too, or the thread would never use the remote writer again.
    remoteWriting = false;
    return false;
  }
  remoteWriting = false;
  return true;
}

void postToDaemon(const QByteArray& body) {
  static thread_local QPointer<QNetworkAccessManager> nam;
  // The manager is owned by the application object; when that deletes it, the QPointer turns null
  // and a later call creates a new one.
  if (!nam) nam = new QNetworkAccessManager(QCoreApplication::instance());
  QNetworkRequest req(QUrl(Conf::controlBaseUrl() + QStringLiteral("/uilog")));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // Milliseconds; kept below the 1000 that finishDaemonPosts waits, so a stalled post normally
  // ends within that wait.
  req.setTransferTimeout(800);
  QNetworkReply* reply = nam->post(req, body);
  state().posting.fetch_add(1);
  // finished is also emitted after an error or timeout, so the count comes back down for failed
  // posts too.
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
    state().posting.fetch_sub(1);
    reply->deleteLater();
  });
}

// A post still under way when the application ends is torn down by Qt with
// its transfer thread's objects left behind, and its line never reaches the
// core: the exit gives posts their transfer limit to finish.
void finishDaemonPosts() {
  QCoreApplication* app = QCoreApplication::instance();
  // The posts run on the application's thread, so only an event loop there can move them forward.
  if (!app || QThread::currentThread() != app->thread()) return;
  if (state().posting.load() > 0) {
    QEventLoop loop;
    QElapsedTimer waited;
    waited.start();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
      // The counter emits no signal, so it is polled every 10 ms, with one second as the upper
      // limit.
      if (state().posting.load() <= 0 || waited.elapsed() >= 1000) loop.quit();
    });
    tick.start(10);
    loop.exec();
  }
  // deleteLater needs an event loop to act; this deletes the finished replies even when no loop
  // will run again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tryDaemonHttpWrite(const UILogRecord& record) {
  if (!state().daemon.load()) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  const QByteArray body = QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact);
  if (QThread::currentThread() == app->thread()) {
    postToDaemon(body);
  } else {
    // Other threads hand the post over and return at once. The body is captured by value because
    // the record may be gone when the call runs.
    QMetaObject::invokeMethod(
        app, [body] { postToDaemon(body); }, Qt::QueuedConnection);
  }
}

}  // namespace

QString P::timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const qint64 us = duration_cast<microseconds>(now.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(us / 1000);
  QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  const int micros = int(us % 1000);
  // "zzz" already holds the milliseconds, so only the rest is appended, padded to three digits:
  // 1234567 us ends in ".234" plus "567", and a rest of 5 adds "005". A rest of 0 adds nothing, so
  // the fraction has three or six digits.
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return text;
}

QString P::lineTag(LogLevel level) {
  switch (level) {
    case LogLevel::info: return QStringLiteral("[INFO]");
    case LogLevel::warning: return QStringLiteral("[WARNING]");
    case LogLevel::error: return QStringLiteral("[ERROR]");
    case LogLevel::debug: return QStringLiteral("[DEBUG]");
  }
  return QStringLiteral("[INFO]");
}

// Differs from lineTag in more than the brackets: a warning is "WARN" in records but "[WARNING]"
// in the file.
QString P::recordLevel(LogLevel level) {
  switch (level) {
    case LogLevel::info: return QStringLiteral("INFO");
    case LogLevel::warning: return QStringLiteral("WARN");
    case LogLevel::error: return QStringLiteral("ERROR");
    case LogLevel::debug: return QStringLiteral("DEBUG");
  }
  return QStringLiteral("INFO");
}

QString P::locationText(const std::source_location& loc) {
  if (loc.line() == 0) return QString();
  QString file = QString::fromUtf8(loc.file_name());
  // Paths from the client's root, as a stack frame would name them.
  const qsizetype at = file.lastIndexOf(QStringLiteral("/desktop/"));
  // 9 is the length of "/desktop/": "/src/desktop/app/x.cpp" becomes "app/x.cpp". A path without
  // that folder stays whole.
  if (at >= 0) file = file.mid(at + 9);
  const QString fn = functionName(QString::fromUtf8(loc.function_name()));
  return QStringLiteral("[%1 @ %2:%3]").arg(fn, file).arg(loc.line());
}

QString P::functionName(QString fn) {
  // Clang names what GCC calls "{anonymous}" and "<lambda()>" in
  // parentheses; those are no parameter list.
  fn.replace(QStringLiteral("(anonymous namespace)"), QStringLiteral("{anonymous}"));
  fn.replace(QStringLiteral("(anonymous class)"), QStringLiteral("{lambda}"));
  // Parameters are cut before the return type because they may contain spaces themselves: "void
  // ns::A::f(int x)" becomes "void ns::A::f", then "ns::A::f".
  const qsizetype paren = fn.indexOf('(');
  if (paren > 0) fn = fn.left(paren);
  const qsizetype space = fn.lastIndexOf(' ');
  if (space >= 0) fn = fn.mid(space + 1);
  return fn;
}

// Turns "#1 Foo.bar (package:app/a.dart:12:5)" into "[Foo.bar @ package:app/a.dart:12]"; the
// column has to be present but is dropped.
QString P::parseStackLine(const QString& stackLine) {
  static const QRegularExpression re(QStringLiteral(R"(#\d+\s+(.+?) \((.+?):(\d+):(\d+)\))"));
  const QRegularExpressionMatch m = re.match(stackLine);
  if (!m.hasMatch()) return QStringLiteral("[unknown]");
  return QStringLiteral("[%1 @ %2:%3]").arg(m.captured(1), m.captured(2), m.captured(3));
}

void P::logs(const QString& message, LogLevel level, std::source_location loc) {
  const QString stamp = timestamp();
  const QString location = locationText(loc);
  const UILogRecord record{recordLevel(level), stamp, location, message};
  // A line the remote writer accepted ends here and is not written to the file.
  if (tryRemoteWrite(record)) return;
  tryDaemonHttpWrite(record);
  const QString line = stamp + " " + lineTag(level) + " " + location + "\n" + message;
  state().file.append((line + "\n").toUtf8());
}

void P::setRemoteWriter(RemoteWriter writer) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.remote = std::move(writer);
  // Stored under the same lock as the writer, so tryRemoteWrite sees a matching pair. Install the
  // writer from the thread that is to run it.
  s.remoteThread = s.remote ? QThread::currentThread() : nullptr;
}

bool P::hasRemoteWriter() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return bool(s.remote);
}

void P::setDaemonLogEnabled(bool enabled) { state().daemon.store(enabled); }
bool P::daemonLogEnabled() { return state().daemon.load(); }

void P::flush() {
  // Comes first because its event loop may run code that logs; the file flush then covers those
  // lines too.
  finishDaemonPosts();
  state().file.flush();
}

QString P::logFilePath() { return state().file.path(); }
