// The home page's pop-up dispatcher: shows the queued pop-up notices of the
// notification controller one at a time. The QML side shows the dialog when
// `openDialog` fires, forwards the buttons, and calls dialogClosed() once the
// dialog is gone, whatever closed it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/core/async/AsyncLock.h"
#include "app/global/controller/NotificationController.h"

namespace notice {

using Json = nlohmann::ordered_json;

class NotifyDispatcher : public QObject {
  Q_OBJECT
  // The dispatcher is on screen (the home page shows it).
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
  Q_PROPERTY(QVariantMap entry READ entryVariant NOTIFY currentChanged)
  Q_PROPERTY(bool forced READ forced NOTIFY currentChanged)
  Q_PROPERTY(bool skipAllVisible READ skipAllVisible NOTIFY currentChanged)
  Q_PROPERTY(QString link READ link NOTIFY currentChanged)
  // A tap outside may close the dialog (an announcement that is not forced).
  Q_PROPERTY(bool closableOutside READ closableOutside NOTIFY currentChanged)

 public:
  explicit NotifyDispatcher(QObject* parent = nullptr);
  ~NotifyDispatcher() override;

  // Subscribes to the queue and shows the first pop-up on the next turn.
  Q_INVOKABLE void start();
  QCoro::Task<void> _maybeShow();

  // The pop-up's buttons; each acts once per pop-up.
  Q_INVOKABLE void skipAll();
  Q_INVOKABLE void followLink();
  Q_INVOKABLE void acknowledge();
  Q_INVOKABLE void dialogClosed();

  static QString keyOf(const Json& entry);

  bool active() const { return active_; }
  void setActive(bool on);
  bool showing() const { return showing_; }
  QVariantMap entryVariant() const;
  const Json& entry() const { return entry_; }
  bool forced() const { return forced_; }
  bool skipAllVisible() const { return skipAll_; }
  QString link() const { return link_; }
  bool closableOutside() const;
  bool handled() const { return handled_; }
  const QSet<QString>& shownKeys() const { return shownKeys_; }

  // Tests: the controller in place of the registered one.
  void setController(NotificationController* c) { controller_ = c; }

 signals:
  void activeChanged();
  void currentChanged();
  void openDialog();
  void closeDialog();
  void closed();

 private:
  NotificationController* controller() const;
  bool takeAction();

  QPointer<NotificationController> controller_;
  QMetaObject::Connection queueConn_;
  QSet<QString> shownKeys_;
  bool active_ = true;
  bool showing_ = false;
  bool dying_ = false;
  bool dialogOpen_ = false;
  bool started_ = false;
  Json entry_;
  bool forced_ = false;
  bool skipAll_ = false;
  QString link_;
  bool handled_ = false;
  // The flow waiting for its dialog to go. Not a wait on closed(): a queued
  // signal's resumption is dropped with the dispatcher, leaving the flow
  // suspended for good.
  async::WaitList closedWaiters_;
};

}  // namespace notice
