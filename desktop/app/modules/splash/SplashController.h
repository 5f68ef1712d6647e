// The first route's controller: walks the start-up checks in order (network,
// runtime files, core, API domain, device session), then starts the poll
// and replaces the root stack with "/home". One run at a time; a start
// during a run invalidates it and queues exactly one more.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"
#include "app/core/boot/BootError.h"

class QVariantAnimation;

// Its start-up loop and probes are kept flows: a close ends them (cancelled_).
class SplashController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
  Q_PROPERTY(bool hasBootError READ hasBootError NOTIFY bootErrorChanged)
  Q_PROPERTY(QObject* bootErrorModel READ bootErrorModel NOTIFY bootErrorChanged)
  Q_PROPERTY(qreal logoScale READ logoScale NOTIFY animationTick)
  Q_PROPERTY(qreal logoOpacity READ logoOpacity NOTIFY animationTick)
  Q_PROPERTY(qreal textOpacity READ textOpacity NOTIFY animationTick)

 public:
  // The steps the sequence calls outside itself; the defaults are the real
  // ones. Tests replace the last two to see where the walk ends.
  struct Hooks {
    std::function<QCoro::Task<bool>()> checkRuntimeFiles;
    std::function<QCoro::Task<bool>()> checkCoreRunning;
    std::function<QCoro::Task<>()> startService;  // the supervisor's start (single flight)
    std::function<void()> startPolling;           // toHeadbeat of AppController
    std::function<void()> navigateHome;           // root stack -> "/home"
    std::function<QString()> osVersion;
    std::function<QString()> programDir;  // where the diagnostics look for the program
  };

  SplashController();
  explicit SplashController(Hooks hooks);
  ~SplashController() override;

  void onInit();   // logo animation, then start()
  void onClose();  // cancels everything for good
  Q_INVOKABLE void onReady();

  Q_INVOKABLE void start();
  Q_INVOKABLE void next();
  Q_INVOKABLE void skip();

  QString statusText() const { return statusText_; }
  QString errorText() const { return errorText_; }
  bool hasBootError() const { return bootError_.has_value(); }
  const std::optional<BootError>& bootError() const { return bootError_; }
  QObject* bootErrorModel() const { return bootErrorModel_; }
  qreal logoScale() const;
  qreal logoOpacity() const;
  qreal textOpacity() const;

  bool running() const { return running_; }
  bool cancelled() const { return cancelled_; }
  bool homeNavigationStarted() const { return homeNavigationStarted_; }
  int runGeneration() const { return runGeneration_; }
  int runsStarted() const { return runsStarted_; }  // sequences begun (tests)

  // Phase limits in ms (tests shorten them).
  static void setProbeLimits(int localMs, int remoteMs);

  // Start-up API domains: trimmed, scheme and path dropped, first occurrence kept.
  static QStringList startupDomains(const QString& current, const QStringList& local,
                                    const QStringList& builtin);
  static QString cutOsVersion(const QString& text);  // first 20 characters
  static Hooks defaultHooks();

 signals:
  void statusTextChanged();
  void errorTextChanged();
  void bootErrorChanged();
  void animationTick();

 private:
  bool isCurrent(int gen) const;
  void setStatus(const QString& s);
  void setError(const QString& s);
  void setBootError(std::optional<BootError> e);

  QCoro::Task<void> runLoop();
  QCoro::Task<void> _runStartup(int gen);
  QCoro::Task<bool> checkFiles(int gen);
  QCoro::Task<bool> checkBrimocore(int gen);
  QCoro::Task<bool> checkApi(int gen);
  QCoro::Task<void> checkDevice(int gen);
  QCoro::Task<bool> _runProbePhase(QString name, int attempt, int limitMs,
                                   std::function<QCoro::Task<bool>()> probe);
  QCoro::Task<void> sessionWithFallback(int gen);
  QCoro::Task<void> deviceSession();
  QCoro::Task<BootError> diagnose(BootError e);

  Hooks hooks_;
  QString statusText_ = QStringLiteral("Initializing...");
  QString errorText_;
  std::optional<BootError> bootError_;
  QObject* bootErrorModel_ = nullptr;
  bool cancelled_ = false;
  bool running_ = false;
  bool restartQueued_ = false;
  bool homeNavigationStarted_ = false;
  int runGeneration_ = 0;
  int runsStarted_ = 0;
  QVariantAnimation* animation_ = nullptr;
};
