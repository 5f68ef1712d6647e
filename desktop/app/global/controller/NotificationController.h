// NotificationController: the service's announcements (acknowledged by the
// user), notifications (read by the user), help articles, the unread count,
// the banner strip and the queue of pop-up notices (at most three a feed).
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>

#include "app/core/events/Sync.h"
#include "app/core/events/SyncTargets.h"
#include "app/global/controller/JsonRead.h"

class NotificationController : public QObject, public events::NotifySyncTarget {
  Q_OBJECT
  Q_PROPERTY(QVariantList announcements READ announcementsVariant NOTIFY announcementsChanged)
  Q_PROPERTY(QVariantList notifications READ notificationsVariant NOTIFY notificationsChanged)
  Q_PROPERTY(QVariantList helpArticleList READ helpArticlesVariant NOTIFY helpArticleListChanged)
  Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadCountChanged)
  Q_PROPERTY(QVariantList banners READ bannersVariant NOTIFY bannersChanged)
  Q_PROPERTY(QVariantList modalQueue READ modalQueueVariant NOTIFY modalQueueChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)

 public:
  using Json = ctl::Json;
  NotificationController();
  ~NotificationController() override;
  static NotificationController* to();
  // The home page's binding: registers one permanently when none is.
  static NotificationController& ensureRegistered();

  void onInit();
  void onClose();

  QCoro::Task<void> feed() override { return feed(true); }
  QCoro::Task<void> feed(bool silent);
  QCoro::Task<void> read(qint64 id);
  QCoro::Task<void> ack(qint64 id);
  QCoro::Task<void> readAll();
  QCoro::Task<void> dismissModal(Json notice, bool queueNext = true);
  QCoro::Task<void> ackAllPendingModals();
  void _queueUnreadNotificationModals(const Json& list);
  QCoro::Task<void> _loadHelpArticles(QString locale);
  QCoro::Task<void> _postNoData(QString path, Json body);
  void _recalcUnread();

  // QML entry points (not awaited).
  Q_INVOKABLE void refresh();
  // The quiet reload of a page that opens (no toast, no loading flag).
  Q_INVOKABLE void feedQuietly();
  Q_INVOKABLE void markRead(qint64 id);
  Q_INVOKABLE void acknowledge(qint64 id);
  Q_INVOKABLE void markAllRead();

  // "en_US" and the like; "zh_TW" when no locale is set.
  static QString feedLocale();

  const Json& announcements() const { return announcements_; }
  const Json& notifications() const { return notifications_; }
  const Json& helpArticleList() const { return helpArticles_; }
  const Json& banners() const { return banners_; }
  const Json& modalQueue() const { return modalQueue_; }
  int unreadCount() const { return unreadCount_; }
  qint64 serverTs() const { return serverTs_; }
  bool loading() const { return loading_; }

  QVariantList announcementsVariant() const;
  QVariantList notificationsVariant() const;
  QVariantList helpArticlesVariant() const;
  QVariantList bannersVariant() const;
  QVariantList modalQueueVariant() const;

  // Tests: the service call and whether the API counts as configured.
  events::Post post;
  std::function<bool()> configured;

 signals:
  void announcementsChanged();
  void notificationsChanged();
  void helpArticleListChanged();
  void unreadCountChanged();
  void bannersChanged();
  void modalQueueChanged();
  void loadingChanged();

 private:
  bool apiConfigured() const;
  QCoro::Task<Json> call(const QString& path, Json body);
  void setUnread(int n);
  void setLoading(bool on);

  Json announcements_ = Json::array();
  Json notifications_ = Json::array();
  Json helpArticles_ = Json::array();
  int unreadCount_ = 0;
  Json banners_ = Json::array();
  Json modalQueue_ = Json::array();
  qint64 serverTs_ = 0;
  bool loading_ = false;
};
