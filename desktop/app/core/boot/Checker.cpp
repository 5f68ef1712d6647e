/*
 * Answers the questions that decide whether the client can start: rights, runtime files, the local
 * control service and the network. Every check is a coroutine that turns a failure into false, and
 * the log carries the detail. The service check polls over HTTP and looks at the process list only
 * when polling has run out, while the network wait repeats one round of TCP probes until it
 * succeeds or is cancelled.
 */
#include "app/core/boot/Checker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/core/async/SharedCompletion.h"
#include "app/i18n/AppTranslation.h"
#include "app/utils/log/P.h"

using namespace std::chrono_literals;

namespace {
// A TCP connect that ends at success, refusal or the time limit, whichever is first.
QCoro::Task<bool> connectWithin(QString host, quint16 port, int ms) {
  QTcpSocket socket;
  CompletionSignal done;
  bool ok = false;
  QObject::connect(&socket, &QTcpSocket::connected, &done, [&] {
    ok = true;
    emit done.finished();
  });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &done, [&] { emit done.finished(); });
  socket.connectToHost(host, port);
  // A connect that fails inside connectToHost() has already sent its signal, so waiting here would
  // use up the full time limit for nothing.
  if (socket.state() != QAbstractSocket::UnconnectedState) {
    co_await qCoro(&done, &CompletionSignal::finished, std::chrono::milliseconds(ms));
  }
  socket.abort();
  co_return ok;
}
}  // namespace

QString Checker::executableDir() { return conf::programDir(); }

QCoro::Task<bool> Checker::isWindowsAdmin() {
  QString error;
  const bool admin = platform::isAdministrator(&error);
  // A plain "no" stays silent; only one that comes with an error text is logged.
  if (!admin && !error.isEmpty()) P::info("isWindowsAdmin check failed: " + error);
  co_return admin;
}

QCoro::Task<bool> Checker::checkRuntimeFiles(QString exeDir) {
  const QString dir = exeDir.isEmpty() ? executableDir() : exeDir;
  for (const char* name : {"run.dll", "brimocore.exe"}) {
    const QString path = QDir(dir).absoluteFilePath(QStringLiteral("cmd/") + name);
    if (!QFileInfo::exists(path)) {
      P::info("Missing: " + QDir::toNativeSeparators(path));
      co_return false;
    }
  }
  co_return true;
}

// Polls until the service answers 200, pausing 500 ms between tries but not after the last. When
// connections are refused at once, 40 tries take 39 pauses, about 19.5 s; slow answers add up to
// about 2 s per try.
QCoro::Task<bool> Checker::checkDaemonReady(int tries) {
  for (int i = 0; i < tries; ++i) {
    const bool last = i == tries - 1;
    auto* nam = new QNetworkAccessManager;
    QNetworkRequest req(QUrl(Conf::controlBaseUrl() + QStringLiteral("/time")));
    req.setTransferTimeout(1000);
    // The manager owns the reply, so deleting it at the end of the try removes both. The guarded
    // pointer reads as null if the reply goes earlier.
    QPointer<QNetworkReply> reply = nam->get(req);
    // Connecting and answering get one second each.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply, [reply] {
      if (reply) reply->abort();
    });
    limit.start(2000);
    // This wait is longer than the 2000 ms limit, so that abort() normally ends the request first.
    co_await qCoro(reply.data()).waitForFinished(std::chrono::milliseconds(3000));
    limit.stop();
    const QVariant status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    // A valid status means that an HTTP answer arrived, even an error such as 503. Without one,
    // only the first and last tries are logged, which keeps a long poll from flooding the log.
    if (status.isValid()) {
      reply->readAll();
      const int code = status.toInt();
      P::info(QStringLiteral("[Splash] daemon health ") + (code == 200 ? "ok" : "bad") +
              " status=" + QString::number(code));
      if (code == 200) {
        delete nam;
        co_return true;
      }
    } else if (i == 0 || last) {
      P::info("[Splash] daemon health failed: " + (reply ? reply->errorString() : QStringLiteral("timeout")));
    }
    delete nam;  // drops the connection
    if (!last) co_await async::Clock::instance().sleep(500);
  }
  co_return false;
}

QCoro::Task<bool> Checker::checkBrimocoreProcessWin() {
  const platform::ProcessQuery q = platform::queryProcesses();
  if (q.exitCode != 0) {
    P::info("[Splash] checkBrimocoreProcessWin failed (timeout / error): exit code " +
            QString::number(q.exitCode));
    co_return false;
  }
  if (q.output.toLower().contains("brimocore.exe")) {
    P::info("[Splash] brimocore.exe is running");
    co_return true;
  }
  P::info("[Splash] brimocore.exe not running");
  co_return false;
}

// A silent service gets 20 more tries only if its process is listed, since it may still be
// starting. With no such process the answer is false at once.
QCoro::Task<bool> Checker::checkBrimocoreRunning() {
  // g++ 12: no co_await inside a condition (it can free the temporary twice).
  const bool ready = co_await checkDaemonReady(40);
  if (ready) co_return true;
  const bool process = co_await checkBrimocoreProcessWin();
  if (!process) co_return false;
  const bool late = co_await checkDaemonReady(20);
  co_return late;
}

QCoro::Task<bool> Checker::checkNetworkOnce() {
  P::info("[Splash] Checking network...");
  for (const QString& target : Conf::networkProbeTargets()) {
    // The last colon splits host from port: "host:443" gives port 443, and a bare "host" gets 53.
    const qsizetype colon = target.lastIndexOf(':');
    const QString host = colon > 0 ? target.left(colon) : target;
    const quint16 port = colon > 0 ? target.mid(colon + 1).toUShort() : 53;
    if (co_await connectWithin(host, port, 2000)) {
      P::info("[Splash] Network OK via " + host);
      co_return true;
    }
  }
  P::info("[Splash] Network unavailable");
  co_return false;
}

QCoro::Task<bool> Checker::waitNetworkReady(std::function<QCoro::Task<>(QString)> onStatus,
                                            std::function<bool()> isCancelled) {
  while (!isCancelled()) {
    const bool ok = co_await checkNetworkOnce();
    // Cancelling during the probe wins over its result, so a success that comes too late still
    // returns false. Cancelling during the pause is noticed up to 2 s later.
    if (isCancelled()) break;
    if (ok) {
      P::info("[Splash] Network recovered");
      co_return true;
    }
    co_await onStatus(Tr::t("splash_net_3"));
    P::info("[Splash] Network unavailable");
    co_await async::Clock::instance().sleep(2000);
  }
  P::info("[Splash] Network wait cancelled");
  co_return false;
}
