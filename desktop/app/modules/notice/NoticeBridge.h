// The notification screens' face in QML (context object "Notice"): display
// texts of notices, link actions, the information centre's rules, and the
// taps that read or acknowledge before the detail dialog opens.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "app/global/controller/NotificationController.h"

namespace notice {

class NoticeBridge : public QObject {
  Q_OBJECT
  // The display locale: bindings that render notices read it, so that a
  // language switch renders them again.
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
 public:
  static NoticeBridge& instance();
  QString locale() const;

  Q_INVOKABLE QString title(const QVariantMap& notice) const;
  Q_INVOKABLE QString content(const QVariantMap& notice) const;
  Q_INVOKABLE QString actionLabelKey(const QString& link) const;
  Q_INVOKABLE bool isInternal(const QString& link) const;
  Q_INVOKABLE bool openLink(const QString& link) const;

  Q_INVOKABLE QString formatTime(const QVariant& createdAt) const;
  Q_INVOKABLE QString levelColor(const QVariant& level) const;
  Q_INVOKABLE QString badgeText(int count) const;
  // Entries whose flag ("is_read" or "acked") is not the JSON true.
  Q_INVOKABLE int countUnflagged(const QVariantList& list, const QString& flag) const;

  Q_INVOKABLE QStringList helpChips(const QVariantList& articles) const;
  Q_INVOKABLE QString effectiveCategory(const QVariantList& articles, const QString& selected) const;
  Q_INVOKABLE QVariantList filterHelp(const QVariantList& articles, const QString& category,
                                      const QString& search) const;
  Q_INVOKABLE QString categoryLabel(const QString& code) const;

  Q_INVOKABLE QVariantList visibleBanners(const QVariantList& banners) const;
  Q_INVOKABLE int bannerIndex(int index, int count) const;
  Q_INVOKABLE void ackBanner(const QVariantMap& banner);

  // The information centre's taps: read (notification) or acknowledge
  // (announcement) when not done yet, then detailRequested.
  Q_INVOKABLE void tapNotification(const QVariantMap& item);
  Q_INVOKABLE void tapAnnouncement(const QVariantMap& item);
  QCoro::Task<void> tap(QVariantMap item, bool announcement);
  // The bell: the information centre on the home page's navigator.
  Q_INVOKABLE void openNotifyCenter() const;

  // Tests: the controller in place of the registered one.
  void setController(NotificationController* c) { controller_ = c; }

 signals:
  void detailRequested(const QVariantMap& notice);
  void localeChanged();

 private:
  NotificationController* controller() const;
  QPointer<NotificationController> controller_;
};

}  // namespace notice
