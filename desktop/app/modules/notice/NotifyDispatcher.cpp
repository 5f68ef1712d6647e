#include "app/modules/notice/NotifyDispatcher.h"

#include <QTimer>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/NotificationController.h"
#include "app/modules/notice/NotifyRender.h"

namespace notice {

namespace {
QString text(const Json& m, const char* key) { return ctl::jtext(ctl::jget(m, key)); }
}  // namespace

NotifyDispatcher::NotifyDispatcher(QObject* parent) : QObject(parent) {}

NotifyDispatcher::~NotifyDispatcher() {
  active_ = false;
  QObject::disconnect(queueConn_);
  // A flow waiting for its dialog would never resume (and never be freed):
  // wake it so that it ends here.
  dying_ = true;
  closedWaiters_.wake();
}

NotificationController* NotifyDispatcher::controller() const {
  return controller_ ? controller_.data() : NotificationController::to();
}

QString NotifyDispatcher::keyOf(const Json& e) {
  const Json k = ctl::jget(e, "_modal_key");
  if (!k.is_null()) return ctl::jtext(k);
  return QStringLiteral("announcement:") + text(e, "id");
}

void NotifyDispatcher::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  emit activeChanged();
  if (on) async::detach(_maybeShow(), "[NotifyDispatcher] show");
}

void NotifyDispatcher::start() {
  if (started_) return;
  started_ = true;
  if (NotificationController* c = controller())
    queueConn_ = connect(c, &NotificationController::modalQueueChanged, this,
                         [this] { async::detach(_maybeShow(), "[NotifyDispatcher] show"); });
  // After the first frame: the page is on screen by then.
  QTimer::singleShot(0, this, [this] { async::detach(_maybeShow(), "[NotifyDispatcher] show"); });
}

QVariantMap NotifyDispatcher::entryVariant() const { return ctl::toVariant(entry_).toMap(); }

bool NotifyDispatcher::closableOutside() const {
  return text(entry_, "_modal_kind") == QLatin1String("announcement") && !forced_;
}

QCoro::Task<void> NotifyDispatcher::_maybeShow() {
  QPointer<NotifyDispatcher> self(this);
  NotificationController* c = controller();
  if (showing_ || !c || c->modalQueue().empty() || !active_) co_return;
  const Json* next = nullptr;
  for (const Json& q : c->modalQueue())
    if (!shownKeys_.contains(keyOf(q))) {
      next = &q;
      break;
    }
  if (!next) co_return;
  const Json e = *next;
  const QString key = keyOf(e);
  shownKeys_.insert(key);
  showing_ = true;
  entry_ = e;
  forced_ = ctl::jtrue(e, "force_ack");
  skipAll_ = !forced_ && c->modalQueue().size() > 1;
  link_ = text(e, "action_url");
  handled_ = false;
  dialogOpen_ = true;
  emit currentChanged();
  emit openDialog();
  co_await closedWaiters_.wait();
  if (!self || dying_) co_return;

  // Closed by other code, not by a button: a notification still queued shows again.
  if (!handled_ && text(e, "_modal_kind") == QLatin1String("notification")) {
    const QString modalKey = text(e, "_modal_key");
    bool stillQueued = false;
    if (NotificationController* now = controller())
      for (const Json& q : now->modalQueue()) stillQueued = stillQueued || text(q, "_modal_key") == modalKey;
    if (stillQueued) {
      shownKeys_.remove(key);
      co_await async::Clock::instance().sleep(300);
      if (!self) co_return;
    }
  }
  showing_ = false;
  entry_ = Json();
  emit currentChanged();
  if (active_) co_await _maybeShow();
}

bool NotifyDispatcher::takeAction() {
  if (!showing_ || handled_) return false;
  handled_ = true;
  return true;
}

void NotifyDispatcher::dialogClosed() {
  if (!dialogOpen_) return;
  dialogOpen_ = false;
  emit closed();
  // The flow goes on at the next turn, after the dialog's own handlers.
  QTimer::singleShot(0, this, [this] { closedWaiters_.wake(); });
}

void NotifyDispatcher::skipAll() {
  if (!takeAction()) return;
  NotificationController* c = controller();
  // Started before the dialog closes, waited for after.
  if (c) async::detach(c->ackAllPendingModals(), "[NotifyDispatcher] skip all");
  emit closeDialog();
}

void NotifyDispatcher::followLink() {
  if (!takeAction()) return;
  const QString link = link_;
  // The dismissal takes the pop-up off the queue at once; its service call
  // finishes on its own.
  if (NotificationController* c = controller())
    async::detach(c->dismissModal(entry_), "[NotifyDispatcher] link");
  emit closeDialog();
  NotificationAction::open(link);
}

void NotifyDispatcher::acknowledge() {
  if (!takeAction()) return;
  NotificationController* c = controller();
  if (c) async::detach(c->dismissModal(entry_), "[NotifyDispatcher] acknowledge");
  emit closeDialog();
}

}  // namespace notice
