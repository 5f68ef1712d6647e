/*
 * Keeps the announcements, notifications, help articles, banners and a short queue of modal
 * notices, as JSON lists that QML reads through converted copies. A feed fetches the server's
 * lists, replaces the local ones and adds unseen entries to the queue or banners. Reading or
 * acknowledging posts to the server first, then edits the local lists and recounts, whether or not
 * the post succeeded. Coroutines share these members without locks, so after an await they look
 * entries up again by id, since another task may have replaced a list meanwhile. The plain methods
 * near the end start those coroutines detached.
 */
#include "app/global/controller/NotificationController.h"

#include <QSet>
#include <stdexcept>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/ui/UiShell.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jtext;
using ctl::jtrue;

namespace {
// Accepts an integer or a text holding one, so "12" and 12 match. -1 means no usable id, which is
// why dismissModal asks hasIntegerId before anything is posted.
qint64 idOf(const ctl::Json& m) {
  const ctl::Json v = jget(m, "id");
  if (v.is_number_integer()) return v.get<qint64>();
  bool ok = false;
  const qint64 n = jtext(v).toLongLong(&ok);
  return ok ? n : -1;
}

// An id that is an integer (or a text holding one); other ids are never sent.
bool hasIntegerId(const ctl::Json& m) {
  const ctl::Json v = jget(m, "id");
  if (v.is_number_integer()) return true;
  bool ok = false;
  if (v.is_string()) jtext(v).toLongLong(&ok);
  return ok;
}

// Empty for an entry that was never tagged for the queue; dismissModal then falls back to kind and
// id.
QString keyOf(const ctl::Json& m) {
  const ctl::Json k = jget(m, "_modal_key");
  return k.is_null() ? QString() : jtext(k);
}

// Built outside the coroutines: g++ 12 cannot keep a literal of an
// initializer list in a coroutine frame.
ctl::Json one(const char* key, ctl::Json value) {
  ctl::Json m = ctl::Json::object();
  m[key] = std::move(value);
  return m;
}

// An absent or null member is an empty list. A wrong shape throws, and callers read the list
// before they assign it, so a malformed reply leaves their earlier data alone.
ctl::Json objectList(const ctl::Json& data, const char* key) {
  ctl::Json v = jget(data, key);  // not const: returned by move
  if (v.is_null()) return ctl::Json::array();
  if (!v.is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  for (const ctl::Json& e : v)
    if (!e.is_object()) throw std::runtime_error(std::string("an entry of \"") + key + "\" is not a map");
  return v;
}
}  // namespace

NotificationController::NotificationController() = default;
// Clears the target only if it is still this object, so a successor stays registered.
NotificationController::~NotificationController() {
  if (events::SyncTargets::notify() == this) events::SyncTargets::setNotify(nullptr);
}

NotificationController* NotificationController::to() { return Get::find<NotificationController>(); }

NotificationController& NotificationController::ensureRegistered() {
  if (NotificationController* n = to()) return *n;
  return Get::put(std::make_unique<NotificationController>(), true);
}

void NotificationController::onInit() {
  UiShell::instance().setContextObject("NotificationController", this);
  events::SyncTargets::setNotify(this);
  // The timer goes with this controller (its context), so `this` is there when it fires.
  async::Clock::instance().later(1000, this, [this] {
    // Configuration is looked at when the timer fires, not when it is set, so an address
    // configured within that second still counts.
    if (apiConfigured()) async::detach(feed(true), "[NotificationController] feed");
  });
}

void NotificationController::onClose() {
  UiShell::instance().setContextObject("NotificationController", nullptr);
  if (events::SyncTargets::notify() == this) events::SyncTargets::setNotify(nullptr);
}

bool NotificationController::apiConfigured() const {
  return configured ? configured() : services::Api::isConfigured();
}

// path is a reference held in the coroutine frame, so the task has to be awaited in the expression
// that creates it, as the callers here do. The local p keeps the function object alive across the
// await.
QCoro::Task<ctl::Json> NotificationController::call(const QString& path, Json body) {
  const events::Post p = post ? post : events::defaultPost();
  co_return co_await p(path, std::move(body));
}

QString NotificationController::feedLocale() {
  const QString l = Tr::locale();
  return l.isEmpty() ? QStringLiteral("zh_TW") : l;
}

// Signals only on a real change, so callers can pass a fresh count without comparing first.
void NotificationController::setUnread(int n) {
  if (n == unreadCount_) return;
  unreadCount_ = n;
  emit unreadCountChanged();
}

void NotificationController::setLoading(bool on) {
  if (on == loading_) return;
  loading_ = on;
  emit loadingChanged();
}

// silent suppresses only the toasts and the loading flag; the data is handled alike. Without a
// configured API the help articles are not fetched either.
QCoro::Task<void> NotificationController::feed(bool silent) {
  if (!apiConfigured()) {
    if (!silent) UiFeedback::instance().toastInfo(Tr::t("notify_no_new"));
    co_return;
  }
  if (!silent) setLoading(true);
  // Taken before the await, from the lists of the previous feed. They decide later which
  // announcements are new and whether the unread count rose.
  QSet<qint64> earlierIds;
  for (const Json& a : announcements_) earlierIds.insert(idOf(a));
  const int earlierCount = unreadCount_;
  const QString locale = feedLocale();
  // C++ does not allow co_await inside a catch block. The exception is carried out, so that the
  // help articles can still be awaited after a failure.
  std::exception_ptr failure;
  try {
    const Json data = co_await call(services::ApiPaths::notifyFeed, one("locale", locale.toStdString()));
    // An empty map means there is nothing to apply: lists, count and timestamp stay, and no toast
    // is shown.
    if (!(data.is_object() && data.empty())) {
      // Checked whole before anything changes.
      const Json newAnn = objectList(data, "announcements");
      const Json newNotes = objectList(data, "notifications");
      bool queueChanged = false, bannersChanged = false, newId = false;
      Json annList = Json::array();
      for (const Json& a : newAnn) annList.push_back(a);
      for (Json& a : annList) {
        const qint64 id = idOf(a);
        if (!earlierIds.contains(id)) newId = true;
        // An announcement known from the previous feed is not presented again, even if it is still
        // not acknowledged; otherwise each feed would bring back a modal that was already queued
        // or dismissed.
        if (jtrue(a, "acked") || earlierIds.contains(id)) continue;
        const QString type = jtext(jget(a, "display_type"));
        if (type == "modal") {
          // At most three modals wait at a time. This is a continue and not a break, because a
          // banner further down the list must still be handled.
          if (modalQueue_.size() >= 3) continue;
          a["_modal_kind"] = "announcement";
          // The prefix keeps the two kinds apart: announcement 5 and notification 5 share an id
          // but not a key.
          a["_modal_key"] = ("announcement:" + QString::number(id)).toStdString();
          modalQueue_.push_back(a);  // the same entry as in the list
          queueChanged = true;
        } else if (type == "banner") {
          bool present = false;
          for (const Json& b : banners_) present = present || idOf(b) == id;
          if (present) continue;
          banners_.push_back(a);
          bannersChanged = true;
        }
      }
      // The helper appends to the same queue and returns nothing, so the size before and after
      // tells whether it added entries.
      const qsizetype queued = modalQueue_.size();
      _queueUnreadNotificationModals(newNotes);
      queueChanged = queueChanged || qsizetype(modalQueue_.size()) != queued;
      // Both lists are replaced before announcementsChanged and notificationsChanged go out, so a
      // slot on either signal reads the new pair.
      announcements_ = annList;
      notifications_ = newNotes;
      // The server's number and the announcements without acknowledgement are added up: an
      // unread_count of "2" and three announcements, one of them acked, give 2 + 2 = 4. A missing
      // or unreadable number counts as 0.
      int unacked = 0;
      for (const Json& a : annList) unacked += jtrue(a, "acked") ? 0 : 1;
      const Json count = jget(data, "unread_count");
      setUnread(int(ctl::safeNum(count)) + unacked);
      const Json ts = jget(data, "ts");
      // The local clock stands in when the reply carries no numeric timestamp.
      serverTs_ = ts.is_number() ? qint64(ts.get<double>()) : async::Clock::instance().nowSec();
      emit announcementsChanged();
      emit notificationsChanged();
      if (queueChanged) emit modalQueueChanged();
      // this-> is needed because the local flag of the same name hides the signal.
      if (bannersChanged) emit this->bannersChanged();
      if (!silent) {
        // A new notification has no id check of its own; it counts as news only by raising the
        // unread count above the earlier one.
        if (newId || unreadCount_ > earlierCount)
          UiFeedback::instance().toastSuccess(Tr::t("notify_refreshed"));
        else
          UiFeedback::instance().toastInfo(Tr::t("notify_no_new"));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    P::error("NotificationController.feed error: " + async::failureText(failure));
    P::error("NotificationController.feed stack: " + async::failureText(failure));
  }
  // Runs after a failed feed too. It catches its own errors, so the loading flag below is cleared
  // either way.
  co_await _loadHelpArticles(locale);
  if (!silent) setLoading(false);
}

// Fills free places in list order, skipping entries that are read, of another display type or
// already queued under their key. The feed calls it with new data, and dismissModal calls it to
// refill the place just freed.
void NotificationController::_queueUnreadNotificationModals(const Json& list) {
  bool changed = false;
  for (const Json& n : list) {
    if (modalQueue_.size() >= 3) break;
    const qint64 id = idOf(n);
    const std::string key = ("notification:" + QString::number(id)).toStdString();
    if (jtrue(n, "is_read") || jtext(jget(n, "display_type")) != "modal") continue;
    bool present = false;
    for (const Json& q : modalQueue_) present = present || keyOf(q).toStdString() == key;
    if (present) continue;
    Json copy = n;
    copy["_modal_kind"] = "notification";
    copy["_modal_key"] = key;
    // With the flag off, ackAllPendingModals can clear these entries together with the other
    // unforced ones.
    copy["force_ack"] = false;  // notifications are never forced
    modalQueue_.push_back(std::move(copy));
    changed = true;
  }
  if (changed) emit modalQueueChanged();
}

QCoro::Task<void> NotificationController::_loadHelpArticles(QString locale) {
  std::exception_ptr failure;
  try {
    const Json data = co_await call(services::ApiPaths::helpArticles, one("locale", locale.toStdString()));
    // objectList throws before the assignment, so a failed or malformed reply leaves the earlier
    // articles in place, without a signal.
    helpArticles_ = objectList(data, "articles");
    emit helpArticleListChanged();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    P::error("NotificationController.helpArticles error: " + async::failureText(failure));
    P::error("NotificationController.helpArticles stack: " + async::failureText(failure));
  }
}

QCoro::Task<void> NotificationController::_postNoData(QString path, Json body) {
  (void)co_await call(path, std::move(body));
}

// Counts from the local lists alone, so after a read or acknowledgement the sum taken from the
// last feed gives way to what the lists hold: two announcements not acked and one unread
// notification give 3.
void NotificationController::_recalcUnread() {
  int n = 0;
  for (const Json& a : announcements_) n += jtrue(a, "acked") ? 0 : 1;
  for (const Json& x : notifications_) n += jtrue(x, "is_read") ? 0 : 1;
  setUnread(n);
}

QCoro::Task<void> NotificationController::read(qint64 id) {
  std::exception_ptr failure;
  try {
    co_await _postNoData(services::ApiPaths::notifyRead, one("id", id));
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is only logged. The entry is still marked below, so the user sees it as read; a
  // later feed brings the server's state again.
  if (failure) P::error("read error: " + async::failureText(failure));
  for (Json& n : notifications_)
    if (idOf(n) == id) {
      Json copy = n;
      copy["is_read"] = true;
      n = std::move(copy);
      emit notificationsChanged();
      break;
    }
  Json kept = Json::array();
  // Both kind and id must match, because an announcement with the same number may be waiting in
  // the queue.
  for (const Json& q : modalQueue_)
    if (!(jtext(jget(q, "_modal_kind")) == "notification" && idOf(q) == id)) kept.push_back(q);
  if (kept.size() != modalQueue_.size()) {
    modalQueue_ = kept;
    emit modalQueueChanged();
  }
  _recalcUnread();
}

// Counterpart of read() for announcements, with the same handling of a failed post. It also has to
// drop the banner, which exists as a separate copy.
QCoro::Task<void> NotificationController::ack(qint64 id) {
  std::exception_ptr failure;
  try {
    co_await _postNoData(services::ApiPaths::notifyAck, one("id", id));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) P::error("ack error: " + async::failureText(failure));
  for (Json& a : announcements_)
    if (idOf(a) == id) {
      Json copy = a;
      copy["acked"] = true;
      a = std::move(copy);
      emit announcementsChanged();
      break;
    }
  Json kept = Json::array();
  // Anything not tagged "notification" is treated as an announcement, entries without a kind
  // included.
  for (const Json& q : modalQueue_)
    if (!(jtext(jget(q, "_modal_kind")) != "notification" && idOf(q) == id)) kept.push_back(q);
  if (kept.size() != modalQueue_.size()) {
    modalQueue_ = kept;
    emit modalQueueChanged();
  }
  Json keptBanners = Json::array();
  for (const Json& b : banners_)
    if (idOf(b) != id) keptBanners.push_back(b);
  if (keptBanners.size() != banners_.size()) {
    banners_ = keptBanners;
    emit bannersChanged();
  }
  _recalcUnread();
}

// Marks the notifications only. Announcements keep their state and still count as unread, and
// modals already queued stay queued.
QCoro::Task<void> NotificationController::readAll() {
  std::exception_ptr failure;
  try {
    co_await _postNoData(services::ApiPaths::notifyReadAll, Json::object());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) P::error("readAll error: " + async::failureText(failure));
  for (Json& n : notifications_) {
    Json copy = n;
    copy["is_read"] = true;
    n = std::move(copy);
    emit notificationsChanged();
  }
  _recalcUnread();
}

// notice is a copy, so it survives the awaits even when the caller's entry has left the queue.
QCoro::Task<void> NotificationController::dismissModal(Json notice, bool queueNext) {
  const qint64 id = idOf(notice);
  const QString key = keyOf(notice);
  const QString kind = jtext(jget(notice, "_modal_kind"));
  Json kept = Json::array();
  for (const Json& q : modalQueue_) {
    // The key decides when there is one; a notice without a key is matched by kind and id
    // together. Removal comes before the post, so the modal disappears without waiting for the
    // network.
    const bool same =
        key.isEmpty() ? (jtext(jget(q, "_modal_kind")) == kind && idOf(q) == id) : keyOf(q) == key;
    if (!same) kept.push_back(q);
  }
  if (kept.size() != modalQueue_.size()) {
    modalQueue_ = kept;
    emit modalQueueChanged();
  }
  if (!hasIntegerId(notice))
    P::warning("dismissModal: notice without an integer id is not marked");
  else if (kind == "notification")
    co_await read(id);
  else
    co_await ack(id);
  // Comes after the await because read() has by then marked the dismissed notification; refilled
  // earlier, the queue could take the same one again.
  if (queueNext) _queueUnreadNotificationModals(notifications_);
}

// Forced modals stay, since the user must confirm those individually. If nothing else is queued,
// neither the queue nor the server is touched.
QCoro::Task<void> NotificationController::ackAllPendingModals() {
  Json pending = Json::array(), forced = Json::array();
  for (const Json& q : modalQueue_) (jtrue(q, "force_ack") ? forced : pending).push_back(q);
  if (pending.empty()) co_return;
  // The whole batch leaves the queue before the first post. The notices are then posted one after
  // another from the local copy, with refilling off, so no further modals appear in between.
  modalQueue_ = forced;
  emit modalQueueChanged();
  for (const Json& p : pending) co_await dismissModal(p, false);
}

// refresh() reports its outcome in a toast, feedQuietly() does not. These starters return at once,
// before the request has finished.
void NotificationController::refresh() { async::detach(feed(false), "[NotificationController] feed"); }
void NotificationController::feedQuietly() { async::detach(feed(true), "[NotificationController] feed"); }
void NotificationController::markRead(qint64 id) { async::detach(read(id), "[NotificationController] read"); }
void NotificationController::acknowledge(qint64 id) {
  async::detach(ack(id), "[NotificationController] ack");
}
void NotificationController::markAllRead() { async::detach(readAll(), "[NotificationController] readAll"); }

// QML receives a converted copy, so it sees later changes only by reading again after the matching
// signal.
QVariantList NotificationController::announcementsVariant() const {
  return ctl::toVariant(announcements_).toList();
}
QVariantList NotificationController::notificationsVariant() const {
  return ctl::toVariant(notifications_).toList();
}
QVariantList NotificationController::helpArticlesVariant() const {
  return ctl::toVariant(helpArticles_).toList();
}
QVariantList NotificationController::bannersVariant() const { return ctl::toVariant(banners_).toList(); }
QVariantList NotificationController::modalQueueVariant() const {
  return ctl::toVariant(modalQueue_).toList();
}
