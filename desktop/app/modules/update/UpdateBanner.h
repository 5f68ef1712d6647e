// The update banner of the node list: offers a newer client announced by the
// service, either as its web page or as an installer that it downloads (with
// resumption), checks and starts. Its state lives for the whole process, so
// it survives leaving the node list.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace update {

using Json = nlohmann::ordered_json;

// Settles once: when the start request returned or when its time ran out.
class LaunchRace : public QObject {
  Q_OBJECT
 public:
  bool settled = false;
  bool timedOut = false;
  bool started = false;
  QString error;
  void settle() {
    if (settled) return;
    settled = true;
    emit done();
  }
 signals:
  void done();
};

class UpdateBanner : public QObject {
  Q_OBJECT
  // "" (no banner), "page" (only the web page), "download" (installer).
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  // "", "downloading", "completed", "launching" or "error".
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
  Q_PROPERTY(QString pageUrl READ pageUrl NOTIFY changed)

 public:
  static UpdateBanner& instance();

  // What the banner reads of the VPN controller (tests replace it).
  struct Inputs {
    std::function<Json()> versionData;
    std::function<QString()> pageUrl;
    std::function<QString()> downUrl;
  };
  void setInputs(Inputs inputs);
  // Forget everything (a client restart, for tests).
  void resetForTests();

  // Re-reads the announcement (each rebuild of the node list).
  Q_INVOKABLE void evaluate();
  Q_INVOKABLE void press();
  Q_INVOKABLE void openPage();

  QString mode() const { return mode_; }
  QString status() const { return status_; }
  double progress() const { return progress_; }
  QString progressText() const { return progressText_; }
  QString pageUrl() const { return pageUrl_; }
  QString filePath() const { return filePath_.value_or(QString()); }
  QString updateKey() const { return updateKey_.value_or(QString()); }

  QString _currentUpdateKey() const;
  bool _hasCurrentDownload(const QString& name, const QString& key);
  void _checkExistingDownload(const QString& name, const QString& key);
  void _startDownload(const QString& url, const QString& name, const QString& key);
  void _completeDownload(const QString& url, const QString& name, const QString& key, const QString& path);
  QCoro::Task<void> _launchInstaller(QString url, QString name, QString key);
  void _restoreInstallButton(const QString& key, const QString& messageKey);
  void _showInstallFeedback(const QString& text);

  static constexpr int kLaunchLimitMs = 12000;
  static constexpr int kBackToInstallMs = 4000;

 signals:
  void changed();
  // A floating message at the bottom of the window, 3 s.
  void feedback(const QString& text);

 private:
  UpdateBanner();
  void setStatus(const QString& s);
  void cancelInstallTimer() { ++timerGeneration_; }

  Inputs inputs_;
  QString mode_;
  QString status_;
  double progress_ = 0;
  QString progressText_;
  QString pageUrl_;
  QString downUrl_;
  QString fileName_;
  std::optional<QString> updateKey_;
  std::optional<QString> dlFileName_;
  std::optional<QString> checkedKey_;
  std::optional<QString> filePath_;
  QString refusedUrl_;
  int timerGeneration_ = 0;
};

}  // namespace update
