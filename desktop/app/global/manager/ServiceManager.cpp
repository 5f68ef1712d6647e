/*
 * Controls the core process through a helper library and small HTTP probes. Library calls block,
 * so they run on one long-lived worker thread: a request carries its action, paths and a reply
 * port through a queue, and the waiting coroutine gets the answer or a timeout. A worker that
 * misses the limit is abandoned and its queue moves to a new one, while kills get a thread of
 * their own. The probes run on the calling thread's event loop and need no library.
 */
#include "app/global/manager/ServiceManager.h"

#include <dlfcn.h>
#include <pthread.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/async/SharedCompletion.h"
#include "app/utils/log/P.h"
#include "platform/rundll/RunDll.h"

namespace {

int g_startMs = ServiceManager::kWorkerStartMs;
int g_callMs = ServiceManager::kCallMs;
QString g_programDir;

// One answer travelling from a worker thread to the UI thread. The waiter
// closes it when it stops waiting; a late answer is then dropped.
class ReplyPort {
 public:
  ReplyPort() : signal_(new CompletionSignal) {}

  // The first answer wins. The lock is held while the emission is queued, because close() deletes
  // signal_ under the same lock.
  void post(QVariant message) {
    std::lock_guard lock(mu_);
    if (closed_ || value_) return;
    value_ = std::move(message);
    CompletionSignal* s = signal_;
    // Queued, so the signal is emitted on the thread that created the port, not on the worker. Qt
    // drops the queued call if the object is deleted first.
    QMetaObject::invokeMethod(
        s, [s] { emit s->finished(); }, Qt::QueuedConnection);
  }

  // UI thread: the answer, or none after ms.
  // (Results leave by local copies: QCoro's return_value moves from lvalues.)
  QCoro::Task<std::optional<QVariant>> wait(int ms) {
    // The answer may already be there, and its signal would then have been emitted with nobody
    // listening. One that arrives after this check is not missed: its emission is queued to this
    // thread and cannot run before the coroutine suspends.
    std::optional<QVariant> got = value();
    if (got) co_return got;
    co_await qCoro(signal_, &CompletionSignal::finished, std::chrono::milliseconds(ms));
    // Read again whatever ended the wait, so an answer that lands just as the time runs out still
    // counts.
    got = value();
    co_return got;
  }

  std::optional<QVariant> value() {
    std::lock_guard lock(mu_);
    return value_;
  }

  // UI thread, right after the wait: the signal object goes at once. An
  // answer that came just before the wait timed out has left QCoro's queued
  // call to the awaiter (already gone) on this object, and only deleting the
  // object drops it; a deferred delete ran after it (a use after free).
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The signal object is freed nowhere else, so whoever creates a port has to close it after
    // waiting.
    delete signal_;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::optional<QVariant> value_;
  CompletionSignal* signal_;
};

// Worked out by the caller and sent with the request, so the worker does not read g_programDir
// while setProgramDir() may change it.
struct Paths {
  QString core, driver, library;
};

struct Request {
  QString action;
  std::optional<int> intArgument;
  std::shared_ptr<ReplyPort> reply;
  Paths paths;
};

// The worker's request queue.
class WorkerChannel {
 public:
  void send(Request r) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // Blocks for the next request; none once abandoned.
  std::optional<Request> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return abandoned_ || !queue_.empty(); });
    if (abandoned_) return std::nullopt;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  // Stops the worker after its current action and hands back what waits.
  std::deque<Request> abandon() {
    // Setting the flag and taking the queue happen under one lock, so each waiting request is
    // either already with the worker or handed back, never both.
    std::deque<Request> rest;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      rest.swap(queue_);
    }
    cv_.notify_all();
    return rest;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool abandoned_ = false;
};

// Wraps the pointer in a type known to the meta-object system, so the new worker can send its
// channel through a ReplyPort as a QVariant.
struct ChannelBox {
  std::shared_ptr<WorkerChannel> channel;
};

}  // namespace

Q_DECLARE_METATYPE(ChannelBox)

namespace {

// Used by the coroutines that start and abandon workers, not by the worker threads, which is why
// it has no lock.
std::shared_ptr<WorkerChannel> g_channel;

// The start flight carries no value: QCoro's return_value moves from an
// lvalue, so a shared flight result would reach only its first waiter.
SharedCompletion<void>& workerStart() {
  // Never deleted, so a start still under way at exit does not meet a destroyed static.
  static auto* s = new SharedCompletion<void>;
  return *s;
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void* openLibrary(const QString& path) {
  thread_local void* handle = nullptr;
  thread_local QString openedPath;
  // Only a changed path opens another library. The earlier handle is not closed, so function
  // pointers taken from it stay valid.
  if (handle && openedPath == path) return handle;
  const QByteArray native = QFile::encodeName(path);
  // RTLD_NOW resolves function symbols at once, so an unresolved one is reported here and not in
  // the middle of a later call. RTLD_LOCAL keeps the library's symbols out of those loaded after
  // it.
  void* h = ::dlopen(native.constData(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    throw ServiceStateError(("Failed to load dynamic library '" + path +
                             "': " + QString::fromLocal8Bit(why ? why : "unknown error"))
                                .toStdString());
  }
  // Each thread keeps its own handle for its life; a failed open keeps nothing.
  handle = h;
  openedPath = path;
  P::info("DynamicLibrary: " + path);
  return handle;
}

template <class Fn>
Fn lookup(const QString& libraryPath, const char* name) {
  void* h = openLibrary(libraryPath);
  ::dlerror();
  // The error state has just been cleared, so a message read after this lookup belongs to this
  // lookup.
  void* p = ::dlsym(h, name);
  if (!p) {
    const char* why = ::dlerror();
    throw ServiceStateError(std::string("Failed to lookup symbol '") + name +
                            "': " + (why ? why : "undefined symbol"));
  }
  return reinterpret_cast<Fn>(p);
}

QString callText(const Paths& p, const char* name, const QString& arg) {
  const QByteArray a = arg.toUtf8();  // a fresh NUL-terminated copy, freed after the call
  const char* r = lookup<RunDllTextFn>(p.library, name)(a.constData());
  return r ? QString::fromUtf8(r) : QString();  // the library owns the text
}

int callPath(const Paths& p, const char* name, const QString& arg) {
  const QByteArray a = arg.toUtf8();
  return lookup<RunDllPathFn>(p.library, name)(a.constData());
}

int requirePort(const Request& r) {
  if (!r.intArgument)
    throw ServiceStateError(("Missing port for Windows service action: " + r.action).toStdString());
  return *r.intArgument;
}

// Runs on the worker thread. The result type depends on the action: a bool for installTap and
// delTap, nothing for initTap and an int for the others. A thrown error becomes a failure reply in
// workerMain().
QVariant runAction(const Request& r) {
  const Paths& p = r.paths;
  const QString& a = r.action;
  if (a == "installTap") {
    const QString text = callText(p, "InstallTap", p.driver);
    P::info("InstallTap: " + text);
    return text.contains("tap0901");
  }
  if (a == "initTap") {
    // The removal's answer is ignored, so having no adapter to remove does not stop the
    // installation that follows.
    callText(p, "DelTap", p.driver);
    const QString text = callText(p, "InstallTap", p.driver);
    P::info("InstallTap: " + text);
    return QVariant();
  }
  if (a == "delTap") {
    const QString text = callText(p, "DelTap", p.driver);
    // Finding nothing to remove also counts as success, since the adapter is gone either way.
    return text.contains("NET") || text.contains("No devices were removed");
  }
  if (a == "portStatus") {
    const int port = requirePort(r);
    return lookup<RunDllPortFn>(p.library, "DecPort")(port);
  }
  if (a == "runServer") {
    P::info("RunServer Path: " + p.core);
    return callPath(p, "RunServer", p.core);
  }
  if (a == "repairLoopbackRoute") {
    const int n = lookup<RunDllVoidFn>(p.library, "RepairLoopbackRoute")();
    P::info("RepairLoopbackRoute result=" + QString::number(n));
    return n;
  }
  if (a == "ensurePortReserved") {
    const int port = requirePort(r);
    const int n = lookup<RunDllPortFn>(p.library, "EnsurePortReserved")(port);
    P::info("EnsurePortReserved(" + QString::number(port) + ") result=" + QString::number(n));
    return n;
  }
  if (a == "restartServer") {
    P::info("RestartService Path: " + p.core);
    return callPath(p, "RestartService", p.core);
  }
  throw ServiceStateError(("Unknown Windows service action: " + a).toStdString());
}

void workerMain(std::shared_ptr<ReplyPort> starter) {
  nameThread("brimovpn-winsvc");  // the kernel keeps 15 characters of kWorkerName
  auto channel = std::make_shared<WorkerChannel>();
  starter->post(QVariant::fromValue(ChannelBox{channel}));
  // Without this the worker would hold the start-up port for as long as it runs.
  starter.reset();
  while (std::optional<Request> r = channel->next()) {
    QVariantList reply;
    // An exception leaving a std::thread ends the whole process, so both kinds are caught and sent
    // back. A reply is [true, result] or [false, error text, place], the form _decodeReply() takes
    // apart.
    try {
      reply = {true, runAction(*r)};
    } catch (const std::exception& e) {
      reply = {false, QString::fromUtf8(e.what()),
               QStringLiteral("at %1 (%2)").arg(r->action, ServiceManager::kWorkerName)};
    } catch (...) {
      reply = {false, QStringLiteral("unknown error"),
               QStringLiteral("at %1 (%2)").arg(r->action, ServiceManager::kWorkerName)};
    }
    r->reply->post(reply);
  }
}

// The worker's request channel, starting the worker when there is none.
QCoro::Task<std::shared_ptr<WorkerChannel>> workerChannel() {
  if (std::shared_ptr<WorkerChannel> ready = g_channel) co_return ready;
  // Callers that arrive during a start wait for the same run, so one worker is created, not one
  // each. The channel is then read from g_channel.
  co_await workerStart().run([]() -> QCoro::Task<> {
    auto starter = std::make_shared<ReplyPort>();
    std::thread(workerMain, starter).detach();
    const std::optional<QVariant> first = co_await starter->wait(g_startMs);
    starter->close();
    if (!first) throw ServiceTimeoutError("Windows service worker did not start in time");
    if (!first->canConvert<ChannelBox>() || !first->value<ChannelBox>().channel) {
      throw ServiceStateError("Windows service worker returned an invalid port");
    }
    g_channel = first->value<ChannelBox>().channel;
  });
  std::shared_ptr<WorkerChannel> started = g_channel;
  if (!started) throw ServiceStateError("Windows service worker returned an invalid port");
  co_return started;
}

// A stuck worker is left to itself; what queued behind it moves to a fresh one.
QCoro::Task<> abandonWorker(std::shared_ptr<WorkerChannel> stuck) {
  // Several requests may time out on the same worker. The comparison keeps a later one from
  // dropping the replacement that an earlier one has already started.
  if (g_channel == stuck) g_channel.reset();
  std::deque<Request> rest = stuck->abandon();
  P::warning("Windows service worker abandoned; queued=" + QString::number(rest.size()));
  if (rest.empty()) co_return;
  try {
    std::shared_ptr<WorkerChannel> fresh = co_await workerChannel();
    // Each moved request keeps its reply port, so its caller goes on waiting under the original
    // limit; the time does not start again.
    for (Request& r : rest) fresh->send(std::move(r));
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("Windows service worker restart failed: ") + e.what());
  }
}

Paths currentPaths() {
  return {ServiceManager::getWinMaroPath(), ServiceManager::getWinDriverPath(),
          ServiceManager::libraryPath()};
}

// ---- HTTP probes ----------------------------------------------------------------

struct ProbeResult {
  int status = -1;
  bool closedBeforeHeader = false;
  QString error;
};

// One GET to the control endpoint over a direct connection: 1 s to connect,
// 1 s for the response head, then the body is read and discarded.
QCoro::Task<ProbeResult> probe(QString path) {
  // The path is taken by value because a reference could dangle once the coroutine has suspended.
  ProbeResult r;
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  // Declared after the socket and so destroyed before it: signals the socket emits while it is
  // being destroyed no longer find a receiver.
  CompletionSignal wake;
  // Four socket events feed one signal. It does not say which one came, so the loops below look at
  // the socket's state and data after each wake-up.
  auto kick = [&wake] { emit wake.finished(); };
  QObject::connect(&socket, &QTcpSocket::connected, &wake, kick);
  QObject::connect(&socket, &QTcpSocket::readyRead, &wake, kick);
  QObject::connect(&socket, &QTcpSocket::disconnected, &wake, kick);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, kick);
  // The limit covers a whole phase, not one event: with 1000 ms allowed and 300 gone, the next
  // wait gets at most 700. A true result may also follow a wait that ran out; the next call then
  // returns false.
  auto waitUntil = [&](QElapsedTimer& t, int limit) -> QCoro::Task<bool> {
    const qint64 left = limit - t.elapsed();
    if (left <= 0) co_return false;
    co_await qCoro(&wake, &CompletionSignal::finished, std::chrono::milliseconds(left));
    co_return true;
  };

  const quint16 port = quint16(Conf::controlPort());
  socket.connectToHost(Conf::controlHost(), port);
  QElapsedTimer t;
  t.start();
  while (socket.state() != QAbstractSocket::ConnectedState) {
    // Checked before waiting, so a refused connection returns its error at once and does not use
    // up the full second.
    if (socket.state() == QAbstractSocket::UnconnectedState) {
      r.error = socket.errorString();
      co_return r;
    }
    if (!co_await waitUntil(t, 1000)) {
      r.error = QStringLiteral("Connection timed out");
      socket.abort();
      co_return r;
    }
  }

  // "Connection: close" asks the server to hang up after its answer, which marks the end of a body
  // sent without a length.
  socket.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + Conf::controlHost().toUtf8() + ":" +
               QByteArray::number(port) + "\r\nConnection: close\r\n\r\n");
  QByteArray buf;
  t.restart();
  qsizetype headEnd = -1;
  for (;;) {
    // Reads before looking at the state, so a head that arrived together with the disconnect is
    // still used.
    buf += socket.readAll();
    headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd >= 0) break;
    if (socket.state() == QAbstractSocket::UnconnectedState) {
      r.closedBeforeHeader = true;
      r.error = QStringLiteral("Connection closed before full header was received");
      co_return r;
    }
    if (!co_await waitUntil(t, 1000)) {
      r.error = QStringLiteral("Response head timed out");
      socket.abort();
      co_return r;
    }
  }
  const QList<QByteArray> statusLine = buf.left(buf.indexOf("\r\n")).split(' ');
  bool ok = false;
  // "HTTP/1.1 200 OK" splits into three parts and gives 200. Without the HTTP prefix or a numeric
  // second part ok stays false, and the status is set to -1 below.
  r.status = statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/") ? statusLine[1].toInt(&ok) : -1;
  if (!ok) {
    r.status = -1;
    r.error = QStringLiteral("Invalid HTTP response");
    socket.abort();
    co_return r;
  }
  // Drain the body (Content-Length or the end of the connection), briefly.
  qint64 want = -1;
  for (const QByteArray& line : buf.left(headEnd).split('\n')) {
    // 15 is the length of "content-length:".
    if (line.toLower().startsWith("content-length:")) want = line.mid(15).trimmed().toLongLong();
  }
  // The blank line that ends the head takes 4 bytes: with headEnd at 80 and 100 bytes read, 16
  // belong to the body.
  qint64 have = buf.size() - (headEnd + 4);
  t.restart();
  // With no length given, want stays -1 and reading goes on until the connection closes. Running
  // out of time only stops the reading; the status already found is still returned.
  while ((want < 0 || have < want) && socket.state() == QAbstractSocket::ConnectedState) {
    if (!co_await waitUntil(t, 1000)) break;
    have += socket.readAll().size();
  }
  socket.abort();
  co_return r;
}

}  // namespace

// ---- paths ----------------------------------------------------------------------

QString ServiceManager::programDir() {
  const QString dir = g_programDir.isEmpty() ? conf::programDir() : g_programDir;
  // canonicalFilePath() is empty for a path that does not exist; the directory is then returned
  // unresolved.
  const QString resolved = QFileInfo(dir).canonicalFilePath();
  return resolved.isEmpty() ? dir : resolved;
}

void ServiceManager::setProgramDir(const QString& dir) { g_programDir = dir; }

QString ServiceManager::getWinMaroPath() {
  QString path = QDir(programDir()).filePath(QStringLiteral("cmd"));
  P::info("Windows Cmd Path: " + path);
  return path;
}

QString ServiceManager::getWinDriverPath() { return QDir(programDir()).filePath(QStringLiteral("driver")); }

QString ServiceManager::libraryPath() { return QDir(programDir()).filePath(QStringLiteral("cmd/run.dll")); }

void* ServiceManager::getLib() { return openLibrary(libraryPath()); }

void ServiceManager::setLimits(int workerStartMs, int callMs) {
  g_startMs = workerStartMs;
  g_callMs = callMs;
}

// ---- worker requests --------------------------------------------------------------

QVariant ServiceManager::_decodeReply(const QVariant& reply) {
  // Both reply forms have at least two elements, so list[1] can be read below without another
  // check.
  if (reply.typeId() != QMetaType::QVariantList || reply.toList().size() < 2) {
    throw ServiceStateError("Windows service worker returned an invalid response");
  }
  const QVariantList list = reply.toList();
  if (list[0].typeId() != QMetaType::Bool || !list[0].toBool()) {
    const QString error = list[1].isNull() ? QStringLiteral("unknown error") : list[1].toString();
    const QString stack = list.size() > 2 ? list[2].toString() : QString();
    throw ServiceStateError((error + "\n" + stack).toStdString());
  }
  return list[1];
}

QCoro::Task<QVariant> ServiceManager::_runWindowsWorker(QString action, std::optional<int> intArgument) {
  std::shared_ptr<WorkerChannel> channel = co_await workerChannel();
  auto reply = std::make_shared<ReplyPort>();
  QElapsedTimer stopwatch;
  stopwatch.start();
  channel->send(Request{action, intArgument, reply, currentPaths()});
  // The limit runs from the moment of sending, so time spent queued behind a slow action counts
  // too.
  const std::optional<QVariant> answer = co_await reply->wait(g_callMs);
  reply->close();
  if (!answer) {
    // Detached, so the caller gets its timeout error at once and does not wait for a replacement
    // worker to start.
    async::detach(abandonWorker(channel), QStringLiteral("abandon the Windows service worker"));
    throw ServiceTimeoutError(("Windows service worker action=" + action + " timed out after " +
                               QString::number(stopwatch.elapsed()) + " ms")
                                  .toStdString());
  }
  // Throws for a failure reply, so the elapsed time below is logged only for actions that
  // succeeded.
  QVariant result = _decodeReply(*answer);
  P::info("Windows service worker action=" + action + " elapsedMs=" + QString::number(stopwatch.elapsed()));
  co_return result;
}

QCoro::Task<int> ServiceManager::repairLoopbackRoute() {
  co_return (co_await _runWindowsWorker(QStringLiteral("repairLoopbackRoute"))).toInt();
}

QCoro::Task<int> ServiceManager::portStatus() {
  co_return (co_await _runWindowsWorker(QStringLiteral("portStatus"), Conf::controlPort())).toInt();
}

QCoro::Task<int> ServiceManager::runServer() {
  co_return (co_await _runWindowsWorker(QStringLiteral("runServer"))).toInt();
}

QCoro::Task<int> ServiceManager::ensurePortReserved() {
  co_return (co_await _runWindowsWorker(QStringLiteral("ensurePortReserved"), Conf::controlPort())).toInt();
}

QCoro::Task<int> ServiceManager::restartServer() {
  co_return (co_await _runWindowsWorker(QStringLiteral("restartServer"))).toInt();
}

QCoro::Task<> ServiceManager::initTap() { co_await _runWindowsWorker(QStringLiteral("initTap")); }

// ---- kill -------------------------------------------------------------------------

int ServiceManager::killServiceProcess() {
  // Runs on the calling thread and blocks it until the library returns;
  // killServiceProcessOnWorker() is the form that does not.
  const int n = lookup<RunDllVoidFn>(libraryPath(), "KillServiceProcess")();
  P::info("KillServiceProcess result=" + QString::number(n));
  return n;
}

QCoro::Task<int> ServiceManager::killServiceProcessOnWorker() {
  auto reply = std::make_shared<ReplyPort>();
  const QString library = libraryPath();
  // Uses a new thread for each kill and not the request queue, so a stuck worker cannot hold it
  // up. The path is copied in beforehand and the reply port is shared, so the thread may outlast
  // the caller.
  std::thread([reply, library] {
    nameThread("brimovpn-kill");
    QVariantList r;
    try {
      const int n = lookup<RunDllVoidFn>(library, "KillServiceProcess")();
      P::info("KillServiceProcess result=" + QString::number(n));
      r = {true, n};
    } catch (const std::exception& e) {
      r = {false, QString::fromUtf8(e.what()), QStringLiteral("at killServiceProcess")};
    }
    reply->post(r);
  }).detach();
  // A kill that never returns would keep the restart button busy for good.
  const std::optional<QVariant> answer = co_await reply->wait(g_callMs);
  reply->close();
  if (!answer) throw ServiceTimeoutError("KillServiceProcess timed out");
  co_return _decodeReply(*answer).toInt();
}

// ---- probes -----------------------------------------------------------------------

QCoro::Task<bool> ServiceManager::isDaemonReady() {
  const ProbeResult r = co_await probe(QStringLiteral("/time"));
  co_return r.status == 200;
}

QCoro::Task<bool> ServiceManager::waitUntilReady(int attempts) {
  // The pauses are only part of the time: a probe can take about 3 s, one each for connecting, the
  // head and the body.
  for (int i = 0; i < attempts; ++i) {
    if (co_await isDaemonReady()) co_return true;
    // The client's clock: a quit during the wait ends it (Cancelled).
    if (i + 1 < attempts) co_await async::Clock::instance().sleep(500);
  }
  co_return false;
}

QCoro::Task<bool> ServiceManager::exitDaemon() {
  const ProbeResult r = co_await probe(QStringLiteral("/exit"));
  // A real answer decides by its status, so a core that replies with anything but 200 has not
  // agreed to exit.
  if (r.status > 0) {
    const bool ok = r.status == 200;
    P::info("ExitDaemon status=" + QString::number(r.status) + " ok=" + (ok ? "true" : "false"));
    co_return ok;
  }
  // A core that is shutting down may drop the connection before answering, which counts as
  // success. A connection that was never made does not: it returns false, and the restart flow
  // goes on to the kill.
  if (r.closedBeforeHeader) {
    P::info("ExitDaemon closed connection during exit; treat as ok");
    co_return true;
  }
  P::info("ExitDaemon failed: " + r.error);
  co_return false;
}
