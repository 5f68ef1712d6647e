// What the status panel and the rail show, as plain functions of the
// controllers' state, so that QML only lays them out.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "app/global/controller/JsonRead.h"

namespace home {

struct Remaining {
  QString number;
  QString unit;
};
// The time left until an expiry (epoch seconds), from now (epoch seconds).
Remaining _remaining(qint64 expirySec, qint64 nowSec);
QString _expiryText(qint64 expirySec);
double _num(const ctl::Json& v);
// The unread badge: "" (none), the number, or "99+".
QString badgeText(int unread);
QColor statusColor(int status);
bool isBusy(int status);

// The member header by its first matching case: "metered", "member"
// (also a trial), "expired" or "open" with the figure and detail lines.
QVariantMap memberHeader(qint64 nowSec);

// The rail's user header: name and grade lines.
QString userNameLine();
QString userGradeLine();

// The connecting animation recoloured for one status colour: the named
// layers' fills and strokes become c, the ghost layers transparent, the
// dashed line c at 55 %.
ctl::Json _connectingDelegates(const ctl::Json& animation, const QColor& c);

// QML face of the above ("HomeTexts").
class HomeTexts : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap header READ header NOTIFY headerChanged)
  Q_PROPERTY(QString nameLine READ nameLine NOTIFY headerChanged)
  Q_PROPERTY(QString gradeLine READ gradeLine NOTIFY headerChanged)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)

 public:
  static HomeTexts& instance();
  QVariantMap header() const;
  QString nameLine() const { return userNameLine(); }
  QString gradeLine() const { return userGradeLine(); }
  QString versionLine() const;
  Q_INVOKABLE QString badge(int unread) const { return badgeText(unread); }
  Q_INVOKABLE QColor colorFor(int status) const { return statusColor(status); }
  Q_INVOKABLE bool busy(int status) const { return isBusy(status); }
  Q_INVOKABLE void logInfo(const QString& line) const;
  // A file holding "connecting.json" recoloured for c (made once per colour).
  Q_INVOKABLE QUrl connectingSource(const QColor& c);
  // Rebuilds the header (user, device or language changed; once a minute).
  void refresh() { emit headerChanged(); }

 signals:
  void headerChanged();

 private:
  HomeTexts();
  QString cacheDir_;
};

}  // namespace home
