// The notification screens loaded offscreen against the real notification
// controller (its service answered by a fake): the bell's badge, the banner
// strip's counter and arrow, the information centre's tabs, badges, read-all
// button and help chips, and a pop-up shown and acknowledged through its
// button. BRIMO_SCREENSHOT_DIR set: each state is also saved as a PNG, in
// the four languages.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <array>
#include <deque>

#include <gtest/gtest.h>

#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/NotificationController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/notice/NoticeBridge.h"
#include "app/ui/UiShell.h"
#include "app/utils/sql/Dbase.h"
#include "app/ui/tests/ScreenChecks.h"

using Json = ctl::Json;

namespace {

// The contrast ratio of two opaque colours (1 to 21).
double contrast(const QColor& x, const QColor& y) {
  // Relative luminance as WCAG defines it: each sRGB channel is made linear before it is weighted.
  // The weights add up to 1, so black gives 0 and white gives 1.
  auto luminance = [](const QColor& c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  double a = luminance(x), b = luminance(y);
  // The lighter colour goes on top, so the order of the arguments does not matter; white and black
  // give 1.05 / 0.05 = 21.
  if (a < b) std::swap(a, b);
  return (a + 0.05) / (b + 0.05);
}

// One application serves all tests of the program and is never deleted. argc and argv are static
// because QGuiApplication keeps referring to them for as long as it lives.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "notice_qml_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    // Has to be set before the first Quick window exists, since the scene graph backend is chosen
    // then; the software one draws without a GPU.
    qputenv("QT_QUICK_BACKEND", "software");
    auto* a = new QGuiApplication(argc, argv);
    QCoreApplication::installTranslator(new TableTranslator(a));
    return a;
  }();
  return *a;
}

// Drives the event loop until the task ends, or gives up after 500 rounds. Giving up is not
// reported here, so it shows only in the caller's own checks.
template <class T>
void run(QCoro::Task<T>&& task) {
  bool done = false;
  auto body = [&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
  }();
  for (int i = 0; i < 500 && !done; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Unlike run(), this has no condition to wait for: it keeps events flowing for at least ms
// milliseconds, so that timers, animations and queued signals get their turn before the next
// check.
void settle(int ms = 60) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

Json banner(int id, const char* title) { return {{"id", id}, {"title", title}, {"display_type", "banner"}}; }

// A test queues a service answer with feed(), loads one component with show(), then reads and
// clicks items by their object names. The controller is the link between the two: feeds change its
// state, the QML follows it, and what the clicks send back lands in calls.
class NoticeQml : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    sql::Dbase::instance().setAppSupportDir(dir.path());
    // The screenshot runs repeat the tests in each language.
    const QString locale = qEnvironmentVariable("BRIMO_NOTICE_LOCALE");
    Tr::setLocale(locale.isEmpty() ? QStringLiteral("en_US") : locale);
    // Reset comes before ensureRegistered(), so ctl points at the controller registered for this
    // test and not at one left from the test before.
    ServiceLocator::instance().reset();
    ctl = &NotificationController::ensureRegistered();
    ctl->configured = [] { return true; };
    // A feed request takes the next queued answer. With the queue empty it gets {} like the other
    // paths, so an extra refresh does not deliver an old feed a second time.
    ctl->post = [this](const QString& path, Json body) -> QCoro::Task<Json> {
      // Stored as path, space, JSON body; the tests filter on this form.
      calls << path + " " + QString::fromStdString(body.dump());
      if (path.endsWith("/notify/feed") && !feeds.empty()) {
        Json f = feeds.front();
        feeds.pop_front();
        co_return f;
      }
      if (path.endsWith("/help/articles")) co_return Json{{"articles", articles}};
      co_return Json::object();
    };
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath("qrc:/qt/qml");
    UiShell::exposeContext(*engine);
  }
  // The item goes before the window that shows it and the engine that made it. The locator is
  // reset only after the QML is gone, as its bindings read the controller.
  void TearDown() override {
    root.reset();
    window.reset();
    engine.reset();
    ServiceLocator::instance().reset();
    sql::Dbase::instance().close();
  }
  // The answer is queued before the request that consumes it; settle() then lets the QML catch up
  // with the controller's new state.
  void feed(Json f) {
    feeds.push_back(std::move(f));
    run(ctl->feed(true));
    settle();
  }
  // Shows a component of Brimo.Notice in a window of its own.
  QQuickItem* show(const QString& type, const QString& props = {}, QSize size = {720, 520}) {
    // On a second call the earlier window goes here while root still owns the earlier item.
    // setParentItem() sets only the visual parent, so the window does not delete that item;
    // root.reset() below does.
    window = std::make_unique<QQuickWindow>();
    window->resize(size);
    window->setColor(QColor("#15171d"));
    QQmlComponent c(engine.get());
    // props is pasted in as QML source, so it takes bindings separated by semicolons, such as
    // "showSkipAll: true".
    c.setData(("import QtQuick\nimport Brimo.Notice\n" + type + " { width: " + QString::number(size.width()) +
               "; height: " + QString::number(size.height()) + "; " + props + " }")
                  .toUtf8(),
              QUrl("qrc:/notice_test.qml"));
    QObject* o = c.create();
    // EXPECT and a null return, because the ASSERT macros work only in functions returning void.
    // Callers that use the item assert on it themselves.
    EXPECT_TRUE(o) << c.errorString().toStdString();
    if (!o) return nullptr;
    auto* item = qobject_cast<QQuickItem*>(o);
    item->setParentItem(window->contentItem());
    root.reset(item);
    window->show();
    settle(120);
    return item;
  }
  // The first visible item of that name (pop-ups are children of their Popup).
  static QList<QQuickItem*> visualTree(QQuickItem* from) {
    // An item is listed before its children, so a loop that keeps the last match ends on the later
    // or deeper item.
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      out << i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(from);
    return out;
  }
  // List delegates are only in the visual tree, pop-up contents under their Popup.
  QQuickItem* find(const char* name) {
    // Collects matches from the visual tree first, then those that only the QObject tree knows. A
    // visible match wins; with none visible a hidden one is returned, so a non-null result proves
    // that the item exists, not that it is on screen.
    QList<QQuickItem*> all;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName() == QLatin1String(name)) all << i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(window->contentItem());
    for (QQuickItem* i : root->findChildren<QQuickItem*>(name))
      if (!all.contains(i)) all << i;
    for (QQuickItem* i : all)
      if (i->isVisible()) return i;
    return all.isEmpty() ? nullptr : all.first();
  }
  QString textOf(const char* name) {
    QQuickItem* i = find(name);
    return i ? i->property("text").toString() : QStringLiteral("<none>");
  }
  bool shown(const char* name) {
    QQuickItem* i = find(name);
    // isVisible() also takes the ancestors into account, so an item inside a hidden parent counts
    // as not shown.
    return i && i->isVisible();
  }
  void click(QQuickItem* item) {
    // A failed ASSERT leaves only this helper; the test is marked failed but goes on with its next
    // step.
    ASSERT_TRUE(item);
    screenchecks::clickMiddle(window.get(), item);
    settle();
  }
  void shot(const QString& name) {
    const QString dirName = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR");
    if (dirName.isEmpty()) return;
    QDir().mkpath(dirName);
    // The extra wait is spent only when pictures are wanted, so plain runs stay fast. The locale
    // in the file name keeps runs in different languages from overwriting each other.
    settle(150);
    window->grabWindow().save(dirName + "/" + name + "_" + Tr::locale() + ".png");
  }

  // Removed when the fixture is destroyed, which is after TearDown() has closed the database.
  QTemporaryDir dir;
  // Not owned: the controller that ensureRegistered() returned in SetUp().
  NotificationController* ctl = nullptr;
  std::deque<Json> feeds;
  // Read when the help request arrives, so a test fills it before it shows the page.
  Json articles = Json::array();
  QStringList calls;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<QQuickItem> root;
};

TEST_F(NoticeQml, BellBadge) {
  // The bell is loaded once, before any feed, so each case also checks that the badge follows a
  // change of the count.
  show("NotifyBell", "", {120, 40});
  struct Case {
    int unread;
    const char* badge;
  };
  // 99 is the last count written out and 100 becomes "99+". An empty badge means that the badge
  // has to be hidden, and its text is then not compared.
  for (const Case& c : {Case{0, ""}, Case{1, "1"}, Case{7, "7"}, Case{99, "99"}, Case{100, "99+"}}) {
    feed({{"unread_count", c.unread}, {"notifications", Json::array()}});
    EXPECT_EQ(ctl->unreadCount(), c.unread);
    EXPECT_EQ(shown("bellBadge"), c.badge[0] != 0) << c.unread;
    if (c.badge[0]) {
      EXPECT_EQ(textOf("bellBadgeText"), c.badge);
    }
    if (c.unread == 7) shot("bell_badge");
  }
}

TEST_F(NoticeQml, BannerCounterStepsAndCloses) {
  feed({{"announcements",
         {banner(1, "Maintenance tonight"), banner(2, "New nodes in Tokyo"), banner(3, "Holiday offer")}}});
  ASSERT_EQ(ctl->banners().size(), 3u);
  QQuickItem* strip = show("NotifyBanner", "", {620, 60});
  ASSERT_TRUE(strip);
  QStringList steps;
  // Four rounds for three banners: the text is read before each click, so the fourth reading shows
  // that the arrow wraps from 3/3 back to 1/3.
  for (int i = 0; i < 4; ++i) {
    steps << textOf("bannerCounter") + " " + textOf("bannerTitle");
    if (i == 0) shot("banner_three");
    click(find("bannerNext"));
  }
  EXPECT_EQ(steps, (QStringList{"1/3 Maintenance tonight", "2/3 New nodes in Tokyo", "3/3 Holiday offer",
                                "1/3 Maintenance tonight"}));
  // Closing two of the three leaves one entry, which needs neither counter nor arrow. The third
  // close hides the strip, and each close has sent one ack.
  click(find("bannerClose"));
  click(find("bannerClose"));
  EXPECT_FALSE(shown("bannerCounter")) << "one entry: no counter";
  EXPECT_FALSE(shown("bannerNext"));
  shot("banner_one");
  click(find("bannerClose"));
  EXPECT_FALSE(strip->isVisible());
  EXPECT_EQ(calls.filter("/notify/ack").size(), 3);
}

TEST_F(NoticeQml, InformationCentreTabsAndHelp) {
  // Three ways to be filed: "payment" matches its chip exactly, "Payment" with a capital does not
  // and falls under other, and the last article has no category and an empty title.
  articles =
      Json::array({{{"title", "Paying by card"}, {"category", "payment"}, {"summary", "Cards and wallets"}},
                   {{"title", "Refunds"}, {"category", "Payment"}, {"content", "Write to support"}},
                   {{"title", ""}, {"content", "Set up the VPN on a new PC"}}});
  // Notifications 41 and 42 are unread and 43 is read, which fits the count of 2. Announcement 7
  // is not acknowledged and 8 is, so the announcement badge has to show 1. The times come both as
  // seconds and as ISO text.
  feed({{"unread_count", 2},
        {"announcements",
         {{{"id", 7}, {"title", "Scheduled maintenance"}, {"level", 1}, {"created_at", 1700000000}},
          {{"id", 8}, {"title", "Welcome"}, {"acked", true}}}},
        {"notifications",
         {{{"id", 41},
           {"title", "Payment received"},
           {"content", "Thank you"},
           {"level", 2},
           {"created_at", "2024-05-01T10:00:00Z"},
           {"action_url", "app://orders"}},
          {{"id", 42}, {"i18n_key", "traffic_warn"}, {"data", {{"remaining", "1.2 GB"}}}},
          {{"id", 43}, {"title", "Old news"}, {"is_read", true}}}}});
  QQuickItem* page = show("NotifyCenterView", "", {720, 560});
  ASSERT_TRUE(page);
  settle(200);
  QQuickItem* notifTab = find("tabNotifications");
  QQuickItem* annTab = find("tabAnnouncements");
  ASSERT_TRUE(notifTab && annTab);
  auto badgeOf = [](QQuickItem* tab) {
    auto* t = tab->findChild<QQuickItem*>("tabBadgeText");
    // The visibility is taken from the text's parent, the badge around it; a hidden or missing
    // badge reads as an empty string.
    return t && t->parentItem()->isVisible() ? t->property("text").toString() : QString();
  };
  EXPECT_EQ(badgeOf(notifTab), "2");
  EXPECT_EQ(badgeOf(annTab), "1");
  EXPECT_TRUE(shown("readAllButton"));
  shot("center_notifications");

  // Tapping an unread notification reads it once, then opens its detail.
  QQuickItem* list = find("notificationList");
  ASSERT_TRUE(list);
  QQuickItem* first = nullptr;
  // The row is recognised by the notice it carries, not by its position in the list.
  for (QQuickItem* i : visualTree(list))
    if (i->property("notice").toMap().value("id").toInt() == 41) first = i;
  ASSERT_TRUE(first);
  click(first);
  settle(150);
  // The space after the path matters: it matches only where the body follows directly, leaving out
  // longer paths that begin the same way.
  EXPECT_EQ(calls.filter("/notify/read ").size(), 1);
  EXPECT_TRUE(shown("detailTitle"));
  EXPECT_EQ(textOf("detailTitle"), "Payment received");
  EXPECT_TRUE(shown("detailLink")) << "a notice with a link offers it";
  shot("detail_dialog");
  click(find("detailClose"));
  EXPECT_FALSE(shown("detailTitle"));
  // Reading 41 leaves only 42 unread, so the badge falls from 2 to 1.
  EXPECT_EQ(badgeOf(notifTab), "1");

  click(annTab);
  EXPECT_TRUE(shown("readAllButton"));
  shot("center_announcements");
  // Pressed while the announcements tab is open, to check that it acts on the notifications all
  // the same.
  click(find("readAllButton"));
  settle(100);
  EXPECT_EQ(badgeOf(notifTab), "") << "read-all clears the notification badge";
  EXPECT_EQ(badgeOf(annTab), "1") << "and leaves announcements";

  click(find("tabHelp"));
  EXPECT_FALSE(shown("readAllButton"));
  // find() also returns hidden items, so this checks that the chips exist; chip_general must not
  // have been created at all.
  EXPECT_TRUE(find("chip_all") && find("chip_payment") && find("chip_other"));
  EXPECT_FALSE(find("chip_general"));
  shot("center_help");
  click(find("chip_payment"));
  EXPECT_EQ(find("helpList")->property("shown").toList().size(), 1) << "\"Payment\" counts as other";
  shot("center_help_chip");
  QQuickItem* search = find("helpSearch");
  ASSERT_TRUE(search);
  // The payment chip is still selected, so the search narrows a list of one article down to none.
  search->setProperty("text", "no such words");
  settle();
  EXPECT_TRUE(shown("helpNoResults"));
  EXPECT_TRUE(shown("helpClear"));
  shot("center_help_no_results");
  click(find("helpClear"));
  EXPECT_FALSE(shown("helpNoResults"));
  // Back to all articles, so that the row looked for below does not depend on the earlier filter.
  click(find("chip_all"));
  QQuickItem* results = find("helpResults");
  ASSERT_TRUE(results);
  QQuickItem* article = nullptr;
  for (QQuickItem* i : visualTree(results))
    if (i->property("article").toMap().value("title").toString() == "Paying by card") article = i;
  ASSERT_TRUE(article);
  click(article);
  settle(150);
  EXPECT_TRUE(shown("helpDialogTitle"));
  EXPECT_EQ(textOf("helpDialogTitle"), "Paying by card");
  shot("help_dialog");
  click(find("helpDialogClose"));
  EXPECT_FALSE(shown("helpDialogTitle"));

  click(annTab);
  EXPECT_TRUE(shown("readAllButton")) << "back on a list tab";
}

// A language switch redraws the information centre at once: it reads as the
// page built afresh in the new language, for every ordered pair of the four.
TEST_F(NoticeQml, LanguageSwitchLeavesNoTextOfTheEarlierLanguage) {
  // Notification 42 has no title or content of its own, so its text can come only from the
  // client's template and has to change with the language; the other notices keep their texts.
  feed({{"unread_count", 1},
        {"announcements",
         {{{"id", 7}, {"title", "Scheduled maintenance"}, {"level", 1}, {"created_at", 1700000000}}}},
        {"notifications",
         {{{"id", 41}, {"title", "Payment received"}, {"content", "Thank you"}, {"created_at", 1700000000}},
          {{"id", 42}, {"i18n_key", "traffic_warn"}, {"data", {{"remaining", "1.2 GB"}}}}}}});
  // Finds the locale for a language code; an unknown code falls back to en_US.
  auto localeOf = [](const QString& code) {
    for (const auto& [locale, c] : screenchecks::fourLanguages())
      if (c == code) return locale;
    return QStringLiteral("en_US");
  };
  // The old page is dropped before the language changes, so the new one is built wholly in that
  // language and can serve as the reference. The returned window stays valid until the next build.
  auto build = [&](const QString& code) -> QQuickWindow* {
    root.reset();
    window.reset();
    UiShell::instance().setLocale(localeOf(code));
    show("NotifyCenterView", "", {screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight});
    settle(250);
    return window.get();
  };
  // Changes the language under the page that is already open, without building it again.
  auto switchTo = [&](const QString& code) {
    UiShell::instance().setLocale(localeOf(code));
    settle(200);
  };
  const QStringList faults = screenchecks::languageSwitchFaults(build, switchTo);
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
  // The shell is a single instance that outlives this test, so its language is put back.
  UiShell::instance().setLocale("en_US");
}

// The information centre's three tabs fit the page area of the smallest
// and of the default window in every language: nothing cut, out of the
// page or drawn over another text.
TEST_F(NoticeQml, InformationCentreFitsThePageInFourLanguages) {
  articles =
      Json::array({{{"title", "Paying by card"}, {"category", "payment"}, {"summary", "Cards and wallets"}}});
  feed({{"unread_count", 1},
        {"announcements",
         {{{"id", 7}, {"title", "Scheduled maintenance"}, {"level", 1}, {"created_at", 1700000000}}}},
        {"notifications",
         {{{"id", 41}, {"title", "Payment received"}, {"content", "Thank you"}, {"created_at", 1700000000}},
          {{"id", 42}, {"i18n_key", "traffic_warn"}, {"data", {{"remaining", "1.2 GB"}}}}}}});
  for (const auto& [locale, code] : screenchecks::fourLanguages())
    for (const screenchecks::PageSize& size : screenchecks::kPageSizes) {
      UiShell::instance().setLocale(locale);
      QQuickItem* page = show("NotifyCenterView", "", {size.width, size.height});
      ASSERT_TRUE(page);
      settle(200);
      // Each language and page size gets a fresh page, and its three tabs are checked one after
      // the other on it.
      for (int k = 0; k < 3; ++k) {
        const char* tab = std::array{"tabNotifications", "tabAnnouncements", "tabHelp"}[k];
        // The index does the switching; the names above only label failures and pictures, so they
        // have to stay in the page's tab order.
        page->setProperty("currentTab", k);
        settle(150);
        const std::string tag = std::string(tab) + " " + locale.toStdString() + " " + size.name;
        const QStringList faults = screenchecks::layoutFaults(window.get());
        EXPECT_TRUE(faults.isEmpty()) << tag << ": " << faults.join(" | ").toStdString();
        shot(QStringLiteral("center_%1_%2").arg(tab, size.name));
      }
    }
  UiShell::instance().setLocale("en_US");
}

TEST_F(NoticeQml, PopUpShowsAndIsAcknowledgedByItsButton) {
  // Both pop-ups are queued before the dispatcher is loaded, so it finds them waiting when it
  // starts. The first is ordinary, the second must be acknowledged.
  feed({{"announcements",
         {{{"id", 5},
           {"title", "Membership active"},
           {"content", "Enjoy the Diamond plan until 2025-01-01."},
           {"display_type", "modal"},
           {"visual_template", "membership_success"},
           {"action_url", "app://membership"}},
          {{"id", 6},
           {"title", "Important"},
           {"content", "Please update."},
           {"display_type", "modal"},
           {"visual_template", "important_alert"},
           {"force_ack", true}}}}});
  ASSERT_EQ(ctl->modalQueue().size(), 2u);
  show("NotifyModalDispatcher", "", {760, 600});
  settle(300);
  auto* popup = root->findChild<QObject*>("notifyPopup");
  ASSERT_TRUE(popup);
  // A Popup counts as opened only once its enter transition has ended, so visible alone is
  // accepted too.
  EXPECT_TRUE(popup->property("opened").toBool() || popup->property("visible").toBool());
  // Stricter than find(): it returns visible items only, so null here also means hidden.
  auto findAny = [&](const char* name) -> QQuickItem* {
    for (QQuickItem* i : root->findChildren<QQuickItem*>(name))
      if (i->isVisible()) return i;
    return nullptr;
  };
  ASSERT_TRUE(findAny("popupTitle"));
  EXPECT_EQ(findAny("popupTitle")->property("text").toString(), "Membership active");
  EXPECT_TRUE(findAny("skipAllButton"));
  shot("popup_membership_success");
  click(findAny("ackButton"));
  settle(300);
  // One click sends one ack, and the dispatcher moves on to the second pop-up by itself.
  EXPECT_EQ(calls.filter("/notify/ack").size(), 1);
  ASSERT_TRUE(findAny("popupTitle"));
  EXPECT_EQ(findAny("popupTitle")->property("text").toString(), "Important");
  EXPECT_FALSE(findAny("skipAllButton")) << "forced";
  shot("popup_important_alert");
  click(findAny("ackButton"));
  settle(300);
  EXPECT_TRUE(ctl->modalQueue().empty());
}

TEST_F(NoticeQml, FivePopUpLooks) {
  struct Look {
    const char* templ;
    const char* icon;
    bool featured;
  };
  const Look looks[] = {{"membership_success", "badge", true},
                        {"recharge_success", "wallet", true},
                        {"gift_reward", "gift", true},
                        {"important_alert", "alert", true},
                        {"", "bell", false}};
  // The empty template name stands for the plain look, the only one of the five that is not
  // featured: smaller icon tile and smaller title.
  for (const Look& l : looks) {
    SCOPED_TRACE(l.templ);
    // arg() fills both places marked %1, the title and the template name.
    const QString props =
        QStringLiteral(
            "notice: ({title: 'Look %1', content: 'A body text long enough to wrap onto a second "
            "line inside the panel of the pop-up card.', visual_template: '%1'}); "
            "link: 'https://brimo.example/x'; showSkipAll: true")
            .arg(l.templ);
    show("NotificationTemplateDialog", props, {400, 330});
    ASSERT_TRUE(root);
    EXPECT_EQ(root->property("featured").toBool(), l.featured);
    EXPECT_EQ(find("popupIcon")->property("name").toString(), l.icon);
    EXPECT_EQ(find("iconTile")->width(), l.featured ? 60 : 46);
    EXPECT_EQ(find("popupTitle")->property("font").value<QFont>().pixelSize(), l.featured ? 18 : 15);
    shot(QStringLiteral("look_") + (l.templ[0] ? l.templ : "default"));
    // "Skip all" reads clearly on what is drawn behind it, at rest and pressed.
    QQuickItem* skip = find("skipAllButton");
    ASSERT_TRUE(skip);
    QQuickItem* label = skip->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(label);
    auto measure = [&](const char* state) {
      // A new picture for each call, because the pressed state may draw another background.
      const QImage img = window->grabWindow();
      // Left of the label, inside the button: background only.
      const QPointF at = skip->mapToScene(QPointF((label->x()) / 2, skip->height() / 2));
      const QColor ground = img.pixelColor(at.toPoint());
      // The text colour is worked out, not sampled, since the edges of drawn letters are blended
      // pixels. Alpha times opacity gives the share of the text: white at 0.5 over black becomes a
      // mid grey.
      QColor text = label->property("color").value<QColor>();
      const double a = text.alphaF() * label->opacity();
      text = QColor::fromRgbF(text.redF() * a + ground.redF() * (1 - a),
                              text.greenF() * a + ground.greenF() * (1 - a),
                              text.blueF() * a + ground.blueF() * (1 - a));
      // 4.5 is the WCAG AA minimum for text of normal size.
      EXPECT_GE(contrast(text, ground), 4.5)
          << state << ": " << text.name().toStdString() << " on " << ground.name().toStdString();
    };
    measure("at rest");
    const QPoint middle = screenchecks::middle(skip);
    // Press and release are sent apart, so the button is still held down while the second
    // measurement is taken.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, middle);
    settle(60);
    EXPECT_TRUE(skip->property("down").toBool());
    measure("pressed");
    if (l.templ == std::string_view("membership_success")) shot("popup_skip_all_pressed");
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, middle);
    settle(60);
  }
}

}  // namespace
