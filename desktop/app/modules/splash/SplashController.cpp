/*
 * Runs the start-up sequence as a coroutine: start() launches runLoop(), and each pass of
 * _runStartup() awaits the checks in turn and leaves at the first that does not succeed. A pass
 * carries a generation number, and isCurrent() is asked again after waits, so a pass that was
 * replaced or closed stops without touching what is displayed. Progress and failure reach the page
 * as text keys, and missing files or a silent core add a boot error with collected facts. The API
 * check and the session step share net::currentApiDomain(): the first settles it, the second tries
 * it before the other known domains. Success sets homeNavigationStarted_, after which start() does
 * nothing.
 */
#include "app/modules/splash/SplashController.h"

#include <QElapsedTimer>
#include <QEasingCurve>
#include <QLocale>
#include <QOperatingSystemVersion>
#include <QRegularExpression>
#include <QSysInfo>
#include <QVariantAnimation>
#include <memory>

#include <qcoro/qcorosignal.h>

#include "app/config/Conf.h"
#include "app/core/appservices/AppServices.h"
#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/boot/Checker.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/net/NetClient.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/Api.h"
#include "app/core/services/Apiurl.h"
#include "app/global/controller/AppController.h"
#include "app/routes/AppPages.h"
#include "app/ui/BootErrorModel.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"
#include "app/utils/text/Text.h"
#include "platform/urlopen/UrlOpener.h"

namespace {
int gLocalLimitMs = 12000;
int gRemoteLimitMs = 22000;
// With the default limits a failing API check can last about 71 s: two attempts of 12 s local plus
// 22 s remote, and the 3 s pause between them.
constexpr int kApiAttempts = 2;

QString shortErr(std::exception_ptr e) { return text::shortText(net::errorText(e), 180); }
QString b(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

class PhaseTimeout : public std::runtime_error {
 public:
  PhaseTimeout() : std::runtime_error("TimeoutException: startup phase limit") {}
};

// Signals the waiter once: the probe ended or the limit passed.
class Race : public QObject {
  Q_OBJECT
 signals:
  void settled();
};

// Decides whether another domain is worth trying. An exception_ptr has to be rethrown to learn its
// type, and rethrowing a null one is undefined, so callers pass a captured failure.
bool isEndpointFailure(std::exception_ptr e) {
  if (handshake::isTransportFailure(e)) return true;
  try {
    std::rethrow_exception(e);
  } catch (const PhaseTimeout&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

// The limits are shared by the whole process, not kept per controller. checkApi() reads them as a
// phase begins, so a change does not affect a phase already waiting.
void SplashController::setProbeLimits(int localMs, int remoteMs) {
  gLocalLimitMs = localMs;
  gRemoteLimitMs = remoteMs;
}

SplashController::Hooks SplashController::defaultHooks() {
  Hooks h;
  h.checkRuntimeFiles = [] { return Checker::checkRuntimeFiles(); };
  h.checkCoreRunning = [] { return Checker::checkBrimocoreRunning(); };
  h.startService = []() -> QCoro::Task<> {
    // With no boot hook installed this finishes at once without an error, and checkBrimocore()
    // then just asks again whether the core runs.
    if (auto& s = BootHooks::instance().startService) co_await s();
  };
  h.startPolling = [] {
    if (auto* app = Get::find<AppController>()) app->toHeadbeat();
  };
  h.navigateHome = [] { Navigation::offAllNamed(QStringLiteral("/home")); };
  h.osVersion = [] { return QSysInfo::prettyProductName(); };
  h.programDir = [] { return Checker::executableDir(); };
  return h;
}

SplashController::SplashController() : SplashController(defaultHooks()) {}

SplashController::SplashController(Hooks hooks) : hooks_(std::move(hooks)) {
  // Callers may fill in some hooks and leave the rest empty. Calling an empty std::function
  // throws, so the gaps are closed here and the checks can call hooks without testing them.
  const Hooks d = defaultHooks();
  if (!hooks_.checkRuntimeFiles) hooks_.checkRuntimeFiles = d.checkRuntimeFiles;
  if (!hooks_.checkCoreRunning) hooks_.checkCoreRunning = d.checkCoreRunning;
  if (!hooks_.startService) hooks_.startService = d.startService;
  if (!hooks_.startPolling) hooks_.startPolling = d.startPolling;
  if (!hooks_.navigateHome) hooks_.navigateHome = d.navigateHome;
  if (!hooks_.osVersion) hooks_.osVersion = d.osVersion;
  if (!hooks_.programDir) hooks_.programDir = d.programDir;
}

SplashController::~SplashController() = default;

// ---- lifecycle

void SplashController::onInit() {
  animation_ = new QVariantAnimation(this);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(1200);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this] { emit animationTick(); });
  animation_->start();
  start();
}

void SplashController::onReady() {
  // Qt does not support exceptions passing through its event handling or QML calls, so a failed
  // show is logged here and the start-up checks carry on.
  try {
    UiShell::instance().showWindow();
  } catch (const std::exception& e) {
    P::error(QStringLiteral("splash: windowManager.show failed: ") + e.what());
  }
}

void SplashController::onClose() {
  // This flag is not reset anywhere, so a later start() only logs. A suspended pass is not torn
  // down here; it finds itself outdated at its next isCurrent() and returns.
  cancelled_ = true;
  ++runGeneration_;
  if (animation_) {
    animation_->stop();
    animation_->deleteLater();
    // With no animation the three getters use t = 1, so the logo and text stay in their final look
    // after a close.
    animation_ = nullptr;
  }
}

qreal SplashController::logoScale() const {
  const qreal t = animation_ ? animation_->currentValue().toReal() : 1.0;
  // OutBack runs about a tenth past its end before settling, so the scale goes from 0.6 to a peak
  // near 1.04 and back to 1.0.
  return 0.6 + 0.4 * QEasingCurve(QEasingCurve::OutBack).valueForProgress(t);
}
qreal SplashController::logoOpacity() const {
  const qreal t = animation_ ? animation_->currentValue().toReal() : 1.0;
  // Full opacity is reached at t = 0.6, which is 720 ms into the 1200 ms animation.
  return qMin(1.0, t / 0.6);
}
qreal SplashController::textOpacity() const {
  const qreal t = animation_ ? animation_->currentValue().toReal() : 1.0;
  // The text waits for the first half of the animation: t = 0.25 gives -0.5 and is held at 0, t =
  // 0.75 gives 0.5, and t = 1 gives 1.
  return qBound(0.0, (t - 0.5) / 0.5, 1.0);
}

// ---- state

bool SplashController::isCurrent(int gen) const {
  // Other code can run during a co_await, so an answer from before a wait is worthless after it.
  // Once home navigation has begun, even the successful pass no longer counts as current.
  return !cancelled_ && !homeNavigationStarted_ && gen == runGeneration_;
}

void SplashController::setStatus(const QString& s) {
  if (s == statusText_) return;
  statusText_ = s;
  emit statusTextChanged();
}

void SplashController::setError(const QString& s) {
  if (s == errorText_) return;
  errorText_ = s;
  emit errorTextChanged();
}

void SplashController::setBootError(std::optional<BootError> e) {
  // Clearing when nothing is set stays silent. Setting an error rebuilds the model even if the new
  // error equals the old one.
  if (!e && !bootError_) return;
  bootError_ = std::move(e);
  // Deletion is deferred because QML may still hold the old model until bootErrorChanged makes it
  // read the new pointer.
  if (bootErrorModel_) bootErrorModel_->deleteLater();
  bootErrorModel_ =
      bootError_ ? new BootErrorModel(*bootError_, QLocale::system().bcp47Name(), this) : nullptr;
  emit bootErrorChanged();
}

// ---- start, next, skip

void SplashController::start() {
  if (cancelled_ || homeNavigationStarted_) {
    P::info("[splash] startup request ignored: cancelled=" + b(cancelled_) +
            " homeNavigationStarted=" + b(homeNavigationStarted_));
    return;
  }
  if (running_) {
    // Several requests during one pass merge into a single rerun. If pass 1 is running and start()
    // is called twice, the generation becomes 3, pass 1 is outdated, and the rerun takes number 4.
    restartQueued_ = true;
    ++runGeneration_;
    // The first status is shown at once, since the outdated pass may still need time to return
    // from its current wait.
    setStatus(QStringLiteral("splash_net_1"));
    setError(QString());
    P::info("[splash] restart queued; current startup invalidated");
    return;
  }
  // Must be set before the launch: a QCoro task starts running as soon as it is called and
  // runLoop() clears the flag at its end. Set afterwards, it could stay true after a quick finish,
  // and later starts would merely queue.
  running_ = true;
  flows_.run([this] { return runLoop(); }, QStringLiteral("[splash] startup"));
}

QCoro::Task<void> SplashController::runLoop() {
  // Kept: the controller outlives the loop, and a close ends it (cancelled_).
  try {
    for (;;) {
      // Cleared before the pass, so that a request arriving during it is still seen by the test
      // below. Clearing it after the pass would lose that request.
      restartQueued_ = false;
      const int gen = ++runGeneration_;
      ++runsStarted_;
      co_await _runStartup(gen);
      if (!restartQueued_ || cancelled_ || homeNavigationStarted_) break;
    }
  } catch (...) {
    // Without this reset an escaped exception would leave the controller marked as running, and a
    // later start() would queue a rerun that no loop picks up.
    running_ = false;
    throw;
  }
  running_ = false;
}

void SplashController::next() {
  P::info("next");
  // Works only while an error is displayed, so a press during a normal check does not restart it.
  // The network error appears while its wait is still under way, and start() then takes the
  // queueing path.
  if (!errorText_.isEmpty()) start();
}

void SplashController::skip() {
  P::info("skip");
  QString site;
  if (auto* app = Get::find<AppController>()) site = app->getConf(QStringLiteral("website")).toString();
  if (site.isEmpty()) return;
  const QUrl url(site);
  // Other schemes could make the system launch some other program. QUrl lowercases the scheme, so
  // upper-case input passes, while a value without a scheme is refused here.
  if (url.scheme() != "http" && url.scheme() != "https") {
    P::warning("skip: website is not a web address");
    return;
  }
  platform::openUrl(url);
}

// ---- the run

QCoro::Task<void> SplashController::_runStartup(int gen) {
  setBootError(std::nullopt);
  setError(QString());
  setStatus(QStringLiteral("splash_net_1"));
  // A failed try only shows the wait: the core is left running (it may be
  // serving a tunnel, and nothing here would start it again).
  // Named std::function locals: g++ 12 frees a converted temporary inside a
  // co_await expression twice.
  std::function<QCoro::Task<>(QString)> onStatus = [this, gen](QString) -> QCoro::Task<> {
    if (isCurrent(gen)) {
      setStatus(QStringLiteral("splash_net_3"));
      setError(QStringLiteral("splash_err_1"));
    }
    co_return;
  };
  // Lets the network wait end early once this pass is replaced or closed; otherwise a queued rerun
  // would have to sit through it.
  std::function<bool()> stopped = [this, gen] { return !isCurrent(gen); };
  const bool ready = co_await Checker::waitNetworkReady(onStatus, stopped);
  if (!ready || !isCurrent(gen)) co_return;
  // g++ 12: a co_await inside a condition can free its temporary twice; keep results in locals.
  const bool files = co_await checkFiles(gen);
  if (!files) co_return;
  const bool core = co_await checkBrimocore(gen);
  if (!core) co_return;
  const bool api = co_await checkApi(gen);
  if (!api) co_return;
  co_await checkDevice(gen);
}

QCoro::Task<BootError> SplashController::diagnose(BootError e) {
  WindowsStartupDiagnostics d;
  d.executablePath = hooks_.programDir() + "/desktop";
  d.budgetMs = 3000;
  // The collector is a local of this coroutine, so it stays alive while collect() is suspended.
  // Callers publish the boot error after this returns, so the page keeps its checking status until
  // then.
  co_return co_await d.collect(std::move(e));
}

QCoro::Task<bool> SplashController::checkFiles(int gen) {
  if (!isCurrent(gen)) co_return false;
  setError(QString());
  setStatus(QStringLiteral("splash_files_1"));
  const bool present = co_await hooks_.checkRuntimeFiles();
  // Files being present is not enough: a pass replaced during the check also answers false, which
  // stops _runStartup() without an error text.
  if (present) co_return isCurrent(gen);
  BootError e(QStringLiteral("runtime files missing (Checker.checkRuntimeFiles returned false)"),
              BootErrorType::runtimeMissing);
  BootError withFacts = co_await diagnose(std::move(e));
  if (isCurrent(gen)) {
    setBootError(withFacts);
    setError(QStringLiteral("splash_err_2"));
    setStatus(QStringLiteral("splash_files_2"));
  }
  co_return false;
}

QCoro::Task<bool> SplashController::checkBrimocore(int gen) {
  if (!isCurrent(gen)) co_return false;
  setError(QString());
  setStatus(QStringLiteral("splash_core_1"));
  bool up = co_await hooks_.checkCoreRunning();
  if (!up && isCurrent(gen)) {
    // The boot's start may have failed or the core died since: one more
    // start through the supervisor, which serialises every core start.
    P::warning("[splash] core not answering; asking the supervisor to start it");
    // A failed start is logged and does not decide the result. The second probe does, because the
    // core may be up despite the exception.
    try {
      co_await hooks_.startService();
    } catch (...) {
      P::warning("[splash] startService failed: " + shortErr(std::current_exception()));
    }
    if (isCurrent(gen)) up = co_await hooks_.checkCoreRunning();
  }
  if (!isCurrent(gen)) co_return false;
  if (up) {
    P::setDaemonLogEnabled(true);
    P::info("[splash] daemon ready; startup logs will be mirrored to daemon");
    co_return true;
  }
  BootError e(QStringLiteral("daemon not ready (Checker.checkBrimocoreRunning returned false on windows)"),
              BootErrorType::daemonStart);
  BootError withFacts = co_await diagnose(std::move(e));
  if (isCurrent(gen)) {
    setBootError(withFacts);
    setStatus(QStringLiteral("splash_core_2"));
    setError(QStringLiteral("splash_err_3"));
  }
  co_return false;
}

// Runs one probe against a time limit. A timeout, an exception and a plain "no" all come back as
// false, so the caller needs a single failure path. The parameters are taken by value because a
// coroutine's reference parameters could dangle after a suspension.
QCoro::Task<bool> SplashController::_runProbePhase(QString name, int attempt, int limitMs,
                                                   std::function<QCoro::Task<bool>()> probe) {
  P::info("[splash] api phase start name=" + name + " attempt=" + QString::number(attempt) +
          " timeout=" + QString::number(limitMs / 1000) + "s");
  QElapsedTimer t;
  t.start();
  struct State {
    bool done = false;
    bool value = false;
    std::exception_ptr error;
    std::function<QCoro::Task<bool>()> probe;
    Race race;
  };
  // Shared by this call, the probe and the timer. After a timeout this call's frame is gone while
  // the probe still writes its result, so the state must not live in the frame.
  auto st = std::make_shared<State>();
  st->probe = probe;
  // Takes the state as a parameter instead of capturing it: parameters are copied into the
  // coroutine's frame, while captures belong to the lambda object, which dies when this function
  // returns on a timeout.
  auto runner = [](std::shared_ptr<State> st) -> QCoro::Task<void> {
    try {
      st->value = co_await st->probe();
    } catch (...) {
      st->error = std::current_exception();
    }
    // Set before the signal, because the waiter can resume inside the emit and reads this flag to
    // tell a finished probe from an expired limit.
    st->done = true;
    emit st->race.settled();
  };
  QCoro::Task<void> running = runner(st);
  // A probe past its limit runs on unawaited: it is kept like the loop.
  flows_.run(std::move(running), "[splash] probe " + name);
  // The probe may have finished during its launch, before anybody listened. Its signal would then
  // be missed, so the wait is entered only while it is still pending.
  if (!st->done) {
    async::Clock::instance().later(limitMs, &st->race, [st] {
      if (st->done) return;
      emit st->race.settled();
    });
    co_await qCoro(&st->race, &Race::settled);
    if (!st->done) {
      P::warning("[splash] api phase timeout name=" + name + " attempt=" + QString::number(attempt) +
                 " elapsed=" + QString::number(t.elapsed()) + "ms");
      co_return false;
    }
  }
  if (st->error) {
    P::warning("[splash] api phase failed name=" + name + " attempt=" + QString::number(attempt) +
               " elapsed=" + QString::number(t.elapsed()) + "ms err=" + shortErr(st->error));
    co_return false;
  }
  P::info("[splash] api phase done name=" + name + " attempt=" + QString::number(attempt) +
          " ok=" + b(st->value) + " elapsed=" + QString::number(t.elapsed()) + "ms");
  co_return st->value;
}

namespace {
// Writes in the caller's own turn. A failed save is only logged, because the domain already works
// for this run.
void saveCachedDomainInBackground() {
  const QString d = net::currentApiDomain();
  if (d.isEmpty() || !AppServices::instance().started()) return;
  try {
    AppServices::instance().store().setCachedApiDomain(d);
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[splash] background api cache save skipped: ") +
               text::shortText(e.what(), 180));
  }
}
// The text begins with a space so it can be appended directly to a log line; the final error line
// removes it with mid(1).
QString apiFigures() {
  return " current=" + net::currentApiDomain() +
         " localDomains=" + QString::number(Conf::domainloca().size()) +
         " remoteSources=" + QString::number(Conf::domainList().size());
}
}  // namespace

QCoro::Task<bool> SplashController::checkApi(int gen) {
  if (!isCurrent(gen)) co_return false;
  setError(QString());
  setStatus(QStringLiteral("splash_inter_1"));
  P::info("[splash] checkApi start maxAttempts=" + QString::number(kApiAttempts) + apiFigures());
  for (int n = 1; n <= kApiAttempts; ++n) {
    setStatus(QStringLiteral("splash_inter_1"));
    P::info("[splash] api check attempt " + QString::number(n) + "/" + QString::number(kApiAttempts));
    // A copy, because the probe can outlive its phase and the shared list may be replaced
    // meanwhile, as the reset at the end of this method does.
    const QStringList local = Conf::domainloca();
    std::function<QCoro::Task<bool>()> localProbe = [this, gen, n, local] {
      return services::Apiurl::findLocalDomain(local, [this, gen, n](const QString& domain, int pos,
                                                                     int total) {
        P::info("[splash] api probe local attempt=" + QString::number(n) +
                " domainIndex=" + QString::number(pos) + "/" + QString::number(total) + " domain=" + domain);
        if (isCurrent(gen)) setStatus(QStringLiteral("splash_inter_1"));
      });
    };
    const QString localName = QStringLiteral("local-api-list");
    bool ok = co_await _runProbePhase(localName, n, gLocalLimitMs, localProbe);
    // Checked before the result is used, so an outdated pass neither starts the remote phase nor
    // changes the status.
    if (!isCurrent(gen)) co_return false;
    if (!ok) {
      setStatus(QStringLiteral("splash_inter_2"));
      P::warning("[splash] local api domains failed attempt=" + QString::number(n) +
                 "; try remote domain sources");
      const QStringList sources = Conf::domainList();
      std::function<QCoro::Task<bool>()> remoteProbe = [sources] {
        return services::Apiurl::findAvailableDomain(sources, [](const QString&) {});
      };
      const QString remoteName = QStringLiteral("remote-api-list");
      ok = co_await _runProbePhase(remoteName, n, gRemoteLimitMs, remoteProbe);
      if (!isCurrent(gen)) co_return false;
    }
    if (ok) {
      saveCachedDomainInBackground();
      P::info("[splash] checkApi ok attempt=" + QString::number(n) + " domain=" + net::currentApiDomain());
      setError(QString());
      co_return true;
    }
    // The pause lies between the two attempts only; after the second failure the method goes
    // straight to the reset.
    if (n == 1) {
      P::warning("[splash] api check attempt=" + QString::number(n) + " failed; retry in 3s");
      setStatus(QStringLiteral("splash_inter_3"));
      setError(QString());
      co_await async::Clock::instance().sleep(3000);
      if (!isCurrent(gen)) co_return false;
    }
  }
  P::warning("[splash] all probes failed, resetting network cache");
  const QStringList builtin = Conf::builtinDomains();
  // value(0) yields an empty string for an empty list, where indexing would be out of range.
  net::currentApiDomain() = builtin.value(0);
  Conf::domainloca() = builtin;
  Conf::domainList().clear();
  // The stored domain is dropped too, otherwise it would outlast the reset of the values in
  // memory.
  if (AppServices::instance().started()) {
    try {
      AppServices::instance().store().clearCachedApiDomain();
    } catch (const std::exception& e) {
      P::warning(QStringLiteral("[splash] background api cache clear skipped: ") +
                 text::shortText(e.what(), 180));
    }
  }
  P::error("[splash] checkApi failed after " + QString::number(kApiAttempts) + " attempts;" +
           apiFigures().mid(1));
  setStatus(QStringLiteral("splash_inter_3"));
  setError(QStringLiteral("splash_err_4"));
  co_return false;
}

// ---- device session

QString SplashController::cutOsVersion(const QString& text) { return text.left(20); }

QStringList SplashController::startupDomains(const QString& current, const QStringList& local,
                                             const QStringList& builtin) {
  QStringList all;
  // The order is the order of trial: the domain in use, then the local list, then the built-in
  // one. With current "one/v1", local "one" and "two:8080/" and built-in "two:8080", the result is
  // "one", "two:8080"; ports are kept.
  all << current << local << builtin;
  QStringList out;
  for (QString d : all) {
    d = d.trimmed();
    if (d.startsWith(QLatin1String("http://")))
      d.remove(0, 7);
    else if (d.startsWith(QLatin1String("https://")))
      d.remove(0, 8);
    const qsizetype slash = d.indexOf('/');
    if (slash >= 0) d.truncate(slash);
    d = d.trimmed();
    if (d.isEmpty() || out.contains(d)) continue;
    out << d;
  }
  return out;
}

QCoro::Task<void> SplashController::deviceSession() {
  AppServices& s = AppServices::instance();
  const QString osVer = cutOsVersion(hooks_.osVersion());
  // The exception is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the recovery below has to await.
  std::exception_ptr failure;
  try {
    co_await handshake::registerWithRetries(s.store(), s.keys(), installedChannel(), osVer);
    co_await s.handshake().ensureSession();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // An unreachable endpoint says nothing about the stored token, so it is kept and the caller can
  // try the next domain with it.
  if (isEndpointFailure(failure)) std::rethrow_exception(failure);
  P::warning("[splash] clear device/session and retry startup handshake: " + shortErr(failure));
  // For other failures the stored identity is discarded and registration runs once more from
  // scratch. An exception in this second round goes to the caller.
  s.store().clearDeviceTokenAndSession();
  co_await handshake::registerWithRetries(s.store(), s.keys(), installedChannel(), osVer);
  co_await s.handshake().refreshSession();
}

QCoro::Task<void> SplashController::sessionWithFallback(int gen) {
  const QStringList domains =
      startupDomains(net::currentApiDomain(), Conf::domainloca(), Conf::builtinDomains());
  if (domains.isEmpty())
    throw net::ApiEndpointException(QStringLiteral("startup"), QStringLiteral("no-api-domain"));
  std::exception_ptr last;
  for (int i = 0; i < domains.size(); ++i) {
    // Returns without an error although no session was made, so the caller must test isCurrent()
    // before it takes a quiet return as success.
    if (!isCurrent(gen)) co_return;
    // The domain is set before the client refreshes its base address, so the session calls below
    // go to the domain of this turn.
    net::currentApiDomain() = domains[i];
    net::NetClient::instance().updateBaseUrlFromConf();
    const QString pos = QString::number(i + 1) + "/" + QString::number(domains.size());
    P::info("[splash] startup session attempt domainIndex=" + pos);
    std::exception_ptr failure;
    try {
      co_await deviceSession();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      saveCachedDomainInBackground();
      co_return;
    }
    // Only endpoint failures move on to the next domain. Anything else has already had its second
    // round in deviceSession() and ends the search. If the first of three domains is unreachable
    // and the second works, the third is not tried.
    if (!isEndpointFailure(failure)) std::rethrow_exception(failure);
    P::warning("[splash] startup API failed domainIndex=" + pos + " err=" + shortErr(failure));
    last = failure;
  }
  if (last) std::rethrow_exception(last);
}

QCoro::Task<void> SplashController::checkDevice(int gen) {
  if (!isCurrent(gen)) co_return;
  setError(QString());
  setStatus(QStringLiteral("splash_device_1"));
  P::info("[splash] checkDevice start api=" + net::currentApiDomain());
  AppServices& s = AppServices::instance();
  std::exception_ptr failure;
  try {
    co_await services::Api::configure(s.keys(), s.handshake(), s.store());
    if (isCurrent(gen)) co_await sessionWithFallback(gen);
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested before the failure, so an outdated pass reports neither an error nor success.
  if (!isCurrent(gen)) co_return;
  if (failure) {
    P::error("[splash] device/session recovery failed: " + shortErr(failure));
    setStatus(QString());
    setError(QStringLiteral("splash_err_6"));
    setBootError(std::nullopt);
    co_return;
  }
  // Set before the hooks run, so a start() made from within them is ignored. Navigation comes last
  // because it can lead to this controller being closed and removed.
  homeNavigationStarted_ = true;
  P::info("[splash] checkDevice ok; enter home");
  hooks_.startPolling();
  hooks_.navigateHome();
}

#include "SplashController.moc"
