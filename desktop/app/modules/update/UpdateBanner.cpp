/*
 * Decides whether an update is offered as nothing, a web page or a download, and takes an
 * installer from download through signature check to launch. evaluate() reads the inputs, sets the
 * mode and builds a key from version, build and download address; press() then acts on mode and
 * status. The status runs from empty through "downloading" and "completed" to "launching" and back
 * to "completed", with "error" for a failed download. The key is stored beside the file and
 * compared in the callbacks, so that results of a replaced update do not touch the current one.
 */
#include "app/modules/update/UpdateBanner.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent>
#include <memory>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/update/UpdateSettings.h"
#include "app/utils/downloader/Downloader.h"
#include "app/utils/log/P.h"
#include "platform/installer/Installer.h"
#include "platform/urlopen/UrlOpener.h"

namespace update {

namespace {

using dl::Downloader;
using dl::DownloadProgress;

QString text(const Json& v) { return ctl::jtext(v); }

// The controller is looked up at each call, not captured, so it may appear or go later. While it
// is null the page address is empty, and evaluate() offers nothing.
UpdateBanner::Inputs vpnInputs() {
  UpdateBanner::Inputs in;
  in.versionData = [] {
    VpnController* v = VpnController::to();
    return v ? v->versionData() : Json::object();
  };
  in.pageUrl = [] {
    VpnController* v = VpnController::to();
    return v ? text(v->getVersionUrl()) : QString();
  };
  in.downUrl = [] {
    VpnController* v = VpnController::to();
    return v ? text(v->getVersionDownUrl()) : QString();
  };
  return in;
}

// Decoding is strict, and a key that is not exactly 32 bytes long comes back as an empty array,
// just like a missing one.
QByteArray publisherKey() {
  const QByteArray b64 = conf::value(kInstallerSignPk).trimmed().toLatin1();
  if (b64.isEmpty()) return {};
  auto r = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
  return r && r.decoded.size() == 32 ? r.decoded : QByteArray();
}

bool openWeb(const QString& url) {
  const QUrl u(url.trimmed());
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || u.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    P::warning(QStringLiteral("[update] web page address ignored (only http and https open)"));
    return false;
  }
  return platform::openUrl(u);
}

}  // namespace

// Allocated once and not deleted, so callbacks and coroutines that hold this pointer stay valid
// until the process ends.
UpdateBanner& UpdateBanner::instance() {
  static UpdateBanner* b = new UpdateBanner;
  return *b;
}

UpdateBanner::UpdateBanner() : inputs_(vpnInputs()) {}

void UpdateBanner::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  evaluate();
}

// The download is cancelled first, while its name is still known. Clearing updateKey_ also makes
// late download callbacks fail their key comparison.
void UpdateBanner::resetForTests() {
  if (status_ == QLatin1String("downloading") && dlFileName_ && !dlFileName_->isEmpty())
    Downloader::cancel(*dlFileName_);
  cancelInstallTimer();
  mode_.clear();
  status_.clear();
  progress_ = 0;
  progressText_.clear();
  pageUrl_.clear();
  downUrl_.clear();
  fileName_.clear();
  updateKey_.reset();
  dlFileName_.reset();
  checkedKey_.reset();
  filePath_.reset();
  refusedUrl_.clear();
  inputs_ = vpnInputs();
  emit changed();
}

void UpdateBanner::setStatus(const QString& s) {
  if (s == status_) return;
  status_ = s;
  emit changed();
}

// Reads downUrl_, so evaluate() must store the new address before calling this. A missing version
// or build counts as an empty string.
QString UpdateBanner::_currentUpdateKey() const {
  const Json v = inputs_.versionData ? inputs_.versionData() : Json::object();
  Json key = Json::object();
  key["ver"] = ctl::jhas(v, "ver") ? text(ctl::jget(v, "ver")).toStdString() : std::string();
  key["build"] = ctl::jhas(v, "build") ? text(ctl::jget(v, "build")).toStdString() : std::string();
  key["downurl"] = downUrl_.toStdString();
  return QString::fromStdString(key.dump());
}

void UpdateBanner::evaluate() {
  const QString page = inputs_.pageUrl ? inputs_.pageUrl() : QString();
  const QString down = inputs_.downUrl ? inputs_.downUrl() : QString();
  pageUrl_ = page;
  downUrl_ = down;
  QString mode;
  if (page.isEmpty()) {
    mode = QString();
  } else if (down.isEmpty()) {
    mode = QStringLiteral("page");
  } else {
    const QString name = Downloader::getFileName(down);
    if (name.isEmpty()) {
      // Not an installer name this client downloads: the page is offered instead.
      if (refusedUrl_ != down) {
        refusedUrl_ = down;
        P::warning(QStringLiteral(
            "[update] download address refused (not a safe .exe or .msi name); offering the page"));
      }
      mode = QStringLiteral("page");
    } else {
      mode = QStringLiteral("download");
      fileName_ = name;
      const QString key = _currentUpdateKey();
      if (!updateKey_ || *updateKey_ != key) {
        // fileName_ already holds the new name here; dlFileName_ still has the one that belongs to
        // the old key, and that is the download to cancel.
        if (status_ == QLatin1String("downloading") && dlFileName_ && !dlFileName_->isEmpty())
          Downloader::cancel(*dlFileName_);
        updateKey_ = key;
        dlFileName_ = name;
        checkedKey_ = QString();
        status_.clear();
        progressText_.clear();
        progress_ = 0;
        filePath_.reset();
        cancelInstallTimer();
      }
      // The disk is looked at once per key and only while the status is empty, so repeated calls
      // neither read the files again nor overwrite "error" or a running launch.
      if (status_.isEmpty() && checkedKey_ != key) {
        checkedKey_ = key;
        _checkExistingDownload(name, key);
      }
    }
  }
  mode_ = mode;
  emit changed();
}

// Not a plain query: a file whose metadata is missing or carries another key is deleted on the way
// to returning false.
bool UpdateBanner::_hasCurrentDownload(const QString& name, const QString& key) {
  if (!Downloader::fileExists(name)) return false;
  const auto meta = Downloader::readMetadata(name);
  if (meta && text(ctl::jget(*meta, "updateKey")) == key) return true;
  // From another version or an interrupted write: not trusted, removed.
  Downloader::deleteFile(name);
  return false;
}

void UpdateBanner::_checkExistingDownload(const QString& name, const QString& key) {
  if (_hasCurrentDownload(name, key)) {
    filePath_ = Downloader::getFilePath(name);
    setStatus(QStringLiteral("completed"));
  } else if (Downloader::isDownloading(name)) {
    setStatus(QStringLiteral("downloading"));
  }
}

// An empty status or "error" starts a download and "completed" starts the installer. During
// "downloading" and "launching" a press does nothing.
void UpdateBanner::press() {
  if (mode_ == QLatin1String("page")) {
    openPage();
    return;
  }
  if (mode_ != QLatin1String("download") || !updateKey_) return;
  const QString key = *updateKey_;
  if (status_.isEmpty() || status_ == QLatin1String("error"))
    _startDownload(downUrl_, fileName_, key);
  else if (status_ == QLatin1String("completed"))
    async::detach(_launchInstaller(downUrl_, fileName_, key), "[update] launch");
}

void UpdateBanner::openPage() {
  if (!pageUrl_.isEmpty()) openWeb(pageUrl_);
}

void UpdateBanner::_startDownload(const QString& url, const QString& name, const QString& key) {
  cancelInstallTimer();
  if (_hasCurrentDownload(name, key)) {
    filePath_ = Downloader::getFilePath(name);
    setStatus(QStringLiteral("completed"));
    return;
  }
  progress_ = 0;
  progressText_.clear();
  // Set directly rather than through setStatus(), so that one changed() covers both the status and
  // the cleared progress.
  status_ = QStringLiteral("downloading");
  emit changed();
  async::detach(
      Downloader::download(
          name, [this, url, name, key](const QString& path) { _completeDownload(url, name, key, path); },
          [this, key](const QString&) {
            if (updateKey_ == key) setStatus(QStringLiteral("error"));
          },
          [this, key](const DownloadProgress& p) {
            if (updateKey_ != key) return;
            // Without a known total only the received amount is shown and progress_ stays as it
            // was. With 512 of 2048 bytes progress_ is 0.25 and the text "25.0%".
            if (p.total < 1) {
              progressText_ = DownloadProgress::formatBytes(p.received);
            } else {
              progress_ = double(p.received) / double(p.total);
              progressText_ = QString::number(double(p.received) * 100.0 / double(p.total), 'f', 1) + "%";
            }
            emit changed();
          },
          url),
      "[update] download");
}

void UpdateBanner::_completeDownload(const QString& url, const QString& name, const QString& key,
                                     const QString& path) {
  if (updateKey_ != key) return;
  try {
    Downloader::writeMetadata(
        name, Json{{"updateKey", key.toStdString()},
                   {"url", url.toStdString()},
                   {"savedAt", QDateTime::currentDateTime().toString(Qt::ISODate).toStdString()}});
  } catch (const std::exception& e) {
    // Without its metadata the file would be thrown away at the next look.
    P::warning(QStringLiteral("[update] ") + e.what());
    setStatus(QStringLiteral("error"));
    return;
  }
  filePath_ = path;
  setStatus(QStringLiteral("completed"));
}

// The arguments are copies because the coroutine outlives the call, and evaluate() may replace the
// members while it waits. "launching" is set before the first co_await, so a second press cannot
// start a second launch.
QCoro::Task<void> UpdateBanner::_launchInstaller(QString url, QString name, QString key) {
  if (status_ == QLatin1String("launching")) co_return;
  // The file may have gone or changed since the status became "completed"; then the launch turns
  // into a fresh download.
  if (!_hasCurrentDownload(name, key)) {
    status_.clear();
    progressText_.clear();
    progress_ = 0;
    filePath_.reset();
    emit changed();
    _startDownload(url, name, key);
    co_return;
  }
  const QString path = Downloader::getFilePath(name);
  filePath_ = path;
  cancelInstallTimer();
  setStatus(QStringLiteral("launching"));
  _showInstallFeedback(Tr::t(QStringLiteral("home_up_6")));

  // Never start what the trusted publisher did not sign.
  const QByteArray pub = publisherKey();
  // Runs on a worker thread so that reading the file does not block the event loop; the program
  // starts only after this result.
  const platform::SignatureCheck check = co_await QtConcurrent::run(platform::verifyCodeSignature, path, pub);
  if (!check.trusted) {
    P::warning(QStringLiteral("[update] installer launch failed: signature check: ") + check.error);
    _restoreInstallButton(key, QStringLiteral("home_up_9"));
    co_return;
  }

  auto race = std::make_shared<LaunchRace>();
  auto* watcher = new QFutureWatcher<platform::ProgramStart>(race.get());
  // A plain pointer: the race owns the watcher, a shared one here would keep both forever.
  QObject::connect(watcher, &QFutureWatcherBase::finished, race.get(), [race = race.get(), watcher] {
    const platform::ProgramStart r = watcher->result();
    race->started = r.started;
    race->error = r.error;
    race->settle();
  });
  // Set after the connection, so that a start that finishes at once still delivers its finished
  // signal.
  watcher->setFuture(QtConcurrent::run(platform::startProgram, path));
  // The timer holds the shared pointer, so the race and its watcher can outlive the coroutine
  // until the timer lets go.
  async::Clock::instance().later(kLaunchLimitMs, race.get(), [race] {
    if (race->settled) return;
    race->timedOut = true;
    race->error = QStringLiteral("no answer within 12 s");
    race->settle();
  });
  // If the race is already settled its signal has passed, and waiting for it would not end.
  if (!race->settled) co_await qCoro(race.get(), &LaunchRace::done);
  if (race->timedOut) {
    P::warning(QStringLiteral("[update] installer launch timed out: ") + race->error);
    _restoreInstallButton(key, QStringLiteral("home_up_8"));
    co_return;
  }
  if (!race->started) {
    P::warning(QStringLiteral("[update] installer launch failed: ") + race->error);
    _restoreInstallButton(key, QStringLiteral("home_up_9"));
    co_return;
  }
  _showInstallFeedback(Tr::t(QStringLiteral("home_up_7")));
  // Each launch takes a new number, so a timer left from an earlier one finds a mismatch and does
  // nothing.
  const int generation = ++timerGeneration_;
  async::Clock::instance().later(kBackToInstallMs, this, [this, generation, key] {
    if (generation != timerGeneration_) return;
    if (updateKey_ == key && status_ == QLatin1String("launching")) setStatus(QStringLiteral("completed"));
  });
}

// Goes back to "completed", not "error": the file is still there, so the next press launches it
// again instead of downloading. The message is shown even if the update has changed meanwhile.
void UpdateBanner::_restoreInstallButton(const QString& key, const QString& messageKey) {
  cancelInstallTimer();
  if (updateKey_ == key) setStatus(QStringLiteral("completed"));
  _showInstallFeedback(Tr::t(messageKey));
}

void UpdateBanner::_showInstallFeedback(const QString& text) { emit feedback(text); }

}  // namespace update
