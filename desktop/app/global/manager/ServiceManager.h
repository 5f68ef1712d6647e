// The core supervisor's calls: the helper library "cmd/run.dll" (start,
// restart, kill, port, loopback route, TAP adapter) and the two HTTP probes
// of the core ("/time", "/exit").
//
// Library calls but the kill run one after another on one long-lived worker
// thread; the kill runs on a one-shot thread so a stuck worker cannot hold it
// back. A call that outlives its limit abandons the worker: later calls get a
// fresh one, and calls queued behind the stuck one move to it.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// A failed library call or a malformed worker answer.
class ServiceStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A worker start or a call that ran out of time.
class ServiceTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServiceManager {
 public:
  ServiceManager() = delete;

  static QCoro::Task<int> repairLoopbackRoute();
  static QCoro::Task<int> portStatus();
  static QCoro::Task<int> runServer();
  static QCoro::Task<int> ensurePortReserved();
  static QCoro::Task<int> restartServer();
  static QCoro::Task<> initTap();

  // One GET "/time"; never throws.
  static QCoro::Task<bool> isDaemonReady();
  // Probes until ready, 500 ms apart.
  static QCoro::Task<bool> waitUntilReady(int attempts = 30);
  // GET "/exit": true for 200, or when the core dropped the connection while exiting.
  static QCoro::Task<bool> exitDaemon();

  // KillServiceProcess in the calling thread (it opens the library there).
  static int killServiceProcess();
  // The same on a one-shot thread of its own.
  static QCoro::Task<int> killServiceProcessOnWorker();

  // The library handle of the calling thread, opened on first use; throws
  // ServiceStateError when the file or its loader fails.
  static void* getLib();
  static QString getWinMaroPath();    // <program folder>/cmd
  static QString getWinDriverPath();  // <program folder>/driver
  static QString libraryPath();       // <program folder>/cmd/run.dll
  // The folder the two above hang off: the program's, unless tests set another.
  static QString programDir();
  static void setProgramDir(const QString& dir);

  // One worker request; the action names are those of the worker's table.
  static QCoro::Task<QVariant> _runWindowsWorker(QString action,
                                                 std::optional<int> intArgument = std::nullopt);
  // The result of a worker reply [true, result] / [false, error, stack]; throws otherwise.
  static QVariant _decodeReply(const QVariant& reply);

  // Worker start (5 s) and per-call (45 s) limits; tests shorten them.
  static void setLimits(int workerStartMs, int callMs);
  static constexpr int kWorkerStartMs = 5000;
  static constexpr int kCallMs = 45000;
  static constexpr const char* kWorkerName = "brimovpn-windows-service-worker";
};
