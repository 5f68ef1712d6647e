/*
 * Gives QML one shared object for notices. Display texts and list rules are passed on to plain
 * functions, with variants turned into JSON on the way in and lists turned back on the way out.
 * Acknowledging and reading run as detached coroutines on the notification controller, so a QML
 * handler does not wait for them. A tap checks the controller's current list, marks the item if
 * needed and then asks for the detail dialog by signal.
 */
#include "app/modules/notice/NoticeBridge.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "app/core/async/Detached.h"
#include "app/core/locator/Registry.h"
#include "app/global/controller/JsonRead.h"
#include "app/global/controller/NotificationController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/notice/NoticeTexts.h"
#include "app/modules/notice/NotifyDispatcher.h"
#include "app/modules/notice/NotifyRender.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"

namespace notice {

namespace {
Json js(const QVariant& v) { return ctl::fromVariant(v); }
QVariantList vl(const Json& j) { return ctl::toVariant(j).toList(); }

bool flagTrue(const Json& m, const char* key) { return ctl::jtrue(m, key); }
}  // namespace

NoticeBridge& NoticeBridge::instance() {
  // The lambda runs once, on the first call, so the locale signal is connected a single time
  // however often the instance is asked for.
  static NoticeBridge* b = [] {
    auto* n = new NoticeBridge;
    QObject::connect(&TrLocale::instance(), &TrLocale::changed, n, &NoticeBridge::localeChanged);
    return n;
  }();
  return *b;
}

QString NoticeBridge::locale() const { return Tr::locale(); }

// The QPointer turns null when its controller is destroyed, so the registered controller takes
// over and no dangling pointer is used. Callers still test the result for null.
NotificationController* NoticeBridge::controller() const {
  return controller_ ? controller_.data() : NotificationController::to();
}

QString NoticeBridge::title(const QVariantMap& n) const { return NotifyRender::title(js(n)); }
QString NoticeBridge::content(const QVariantMap& n) const { return NotifyRender::content(js(n)); }
QString NoticeBridge::actionLabelKey(const QString& link) const {
  return NotificationAction::actionLabelKey(link);
}
bool NoticeBridge::isInternal(const QString& link) const { return NotificationAction::isInternal(link); }
bool NoticeBridge::openLink(const QString& link) const { return NotificationAction::open(link); }

// The notice:: qualifier is needed: inside the class the plain name finds the member, which hides
// the namespace function of the same name.
QString NoticeBridge::formatTime(const QVariant& v) const { return notice::formatTime(js(v)); }
QString NoticeBridge::levelColor(const QVariant& v) const { return notice::levelColor(js(v)); }
QString NoticeBridge::badgeText(int count) const { return notice::badgeText(count); }

int NoticeBridge::countUnflagged(const QVariantList& list, const QString& flag) const {
  int n = 0;
  const std::string key = flag.toStdString();
  for (const QVariant& v : list)
    if (!flagTrue(js(v), key.c_str())) ++n;
  return n;
}

QStringList NoticeBridge::helpChips(const QVariantList& a) const { return notice::helpChips(js(a)); }
QString NoticeBridge::effectiveCategory(const QVariantList& a, const QString& s) const {
  return notice::effectiveCategory(js(a), s);
}
QVariantList NoticeBridge::filterHelp(const QVariantList& a, const QString& c, const QString& q) const {
  return vl(notice::filterHelp(js(a), c, q));
}
QString NoticeBridge::categoryLabel(const QString& code) const {
  static const QString prefix = QStringLiteral("notify_help_category_");
  return Tr::t(prefix + code);
}

QVariantList NoticeBridge::visibleBanners(const QVariantList& b) const {
  return vl(notice::visibleBanners(js(b)));
}
int NoticeBridge::bannerIndex(int index, int count) const { return notice::bannerIndex(index, count); }

void NoticeBridge::ackBanner(const QVariantMap& banner) {
  NotificationController* c = controller();
  const auto id = integerId(js(banner));
  if (!c || !id) {
    P::warning(QStringLiteral("[notify] banner without an integer id not acknowledged"));
    return;
  }
  async::detach(c->ack(*id), "[notify] banner ack");
}

// The item is taken by value because the coroutine can suspend in ack or read and outlive the
// caller's map.
QCoro::Task<void> NoticeBridge::tap(QVariantMap item, bool announcement) {
  const Json n = js(item);
  NotificationController* c = controller();
  const auto id = integerId(n);
  const char* flag = announcement ? "acked" : "is_read";
  // The flag as the controller's list holds it now, not as the row was built.
  bool done = flagTrue(n, flag);
  // A row built as unread whose listed entry now says read ends with done = true, so no second
  // call is made. A row that is no longer listed keeps the flag it came with.
  if (c && id) {
    const Json& list = announcement ? c->announcements() : c->notifications();
    for (const Json& x : list)
      if (integerId(x) == id) done = flagTrue(x, flag);
  }
  if (!done && c) {
    if (!id)
      P::warning(QStringLiteral("[notify] item without an integer id: not marked"));
    else if (announcement)
      co_await c->ack(*id);
    else
      co_await c->read(*id);
  }
  // Also reached for items already done, without an id or without a controller, so the details are
  // requested even when nothing was marked. The map goes out as it came, with its old flag.
  emit detailRequested(item);
}

void NoticeBridge::tapNotification(const QVariantMap& item) {
  async::detach(tap(item, false), "[notify] read");
}
void NoticeBridge::tapAnnouncement(const QVariantMap& item) {
  async::detach(tap(item, true), "[notify] ack");
}

void NoticeBridge::openNotifyCenter() const {
  // A failed navigation changes nothing the user could act on.
  try {
    Navigation::toNamed(QStringLiteral("/notify_center"));
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[notify] bell navigation failed: ") + e.what());
  }
}

}  // namespace notice

namespace {

void registerNoticeTypes() {
  qmlRegisterType<notice::NotifyDispatcher>("Brimo.NoticeModel", 1, 0, "NotifyDispatcherModel");
  UiShell::instance().setContextObject(QStringLiteral("Notice"), &notice::NoticeBridge::instance());
  UiShell::setChromeSlot(QStringLiteral("notifyBell"),
                         QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Notice/NotifyBell.qml")));
  UiShell::setChromeSlot(QStringLiteral("notifyModalDispatcher"),
                         QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Notice/NotifyModalDispatcher.qml")));
  UiShell::setChromeSlot(QStringLiteral("notifyBanner"),
                         QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Notice/NotifyBanner.qml")));
}

}  // namespace

// Qt calls the function when the application object is constructed, not during static
// initialisation. The page registrar below is an ordinary static object and does not wait for it.
Q_COREAPP_STARTUP_FUNCTION(registerNoticeTypes)

static PageRegistrar notifyCenterPage{1, "/notify_center",
                                      QUrl("qrc:/qt/qml/Brimo/Notice/NotifyCenterView.qml")};
