// The redeem centre and order history pages in a window: they load, show
// every state without a QML error, open the uses sheet and the share
// dialog; under Xvfb the states are saved as screenshots in the four
// languages (BRIMO_SCREENSHOT_DIR), each checked for untranslated keys.
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/net/NetErrors.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/orders/OrderHistory.h"
#include "app/modules/redeem/controllers/RedeemController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"
#include "platform/urlopen/UrlOpener.h"

using ctltest::run;
using Json = nlohmann::ordered_json;

namespace {

// Filled by onMessage and emptied in SetUp; TearDown fails the test when anything is left in it,
// so a QML error fails a test whose own checks all passed.
QStringList qmlErrors;
// Once installed, this handler replaces Qt's own output, so each message is printed to stderr here
// as well. Info, warnings and worse count as errors when they name one of the two QML modules or
// hold a script error; debug messages are printed but not collected.
void onMessage(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type != QtDebugMsg &&
      (msg.contains("qrc:/qt/qml/Brimo/Redeem") || msg.contains("qrc:/qt/qml/Brimo/Orders") ||
       msg.contains("TypeError") || msg.contains("ReferenceError")))
    qmlErrors << msg;
  fprintf(stderr, "%s\n", qPrintable(msg));
}

// The present moment of these tests, in seconds. The fixture's manual clock starts at this value
// times 1000, and the fake times are offsets from it, so ages and expiries come out the same on
// every run.
constexpr qint64 kNow = 1'900'000'000;

// A reward object in the service's own key names. Minutes are fixed at 0, so the cards built from
// it show days, hours or money.
Json reward(int days, int hours, double money, const char* group, bool share = false) {
  return {{"days", days},   {"hours", hours},      {"minutes", 0},
          {"money", money}, {"group_name", group}, {"share_reward_enabled", share}};
}

// One of each kind the cards tell apart.
Json ownedCodes() {
  // The loop makes eight codes from lists of seven, four and six, so the combinations shift: code
  // 7 wraps round to "card", with "designated" and "used_up". "mystery" and "weird" are values
  // outside the known sets, there to exercise the page's fallback texts.
  const char* types[] = {"card",   "exclusive_card", "designated_member_card",
                         "coupon", "compensation",   "related_account_restricted",
                         "mystery"};
  const char* modes[] = {"universal", "share_only", "owner_only", "designated"};
  const char* statuses[] = {"available", "used_up", "expired", "disabled", "not_started", "weird"};
  Json list = Json::array();
  for (int i = 0; i < 8; ++i) {
    // Code 5 has neither title nor group name, so its card must manage without both. Even codes
    // are worth 12 hours and odd ones 30 days, used_count runs 1, 2, 0, 1 and so on, and codes 0
    // and 4 have an expires_at of 0.
    list.push_back({{"id", 100 + i},
                    {"code", "BRM-" + std::to_string(1000 + i * 7)},
                    {"type", types[i % 7]},
                    {"source_type", i % 3 == 0   ? "customer_purchase"
                                    : i % 3 == 1 ? "recharge_gift"
                                                 : ""},
                    {"title", i == 5 ? "" : "Gold 30-day card"},
                    {"reward", reward(i % 2 ? 30 : 0, i % 2 ? 0 : 12, 0, i == 5 ? "" : "Gold")},
                    {"owner_reward", reward(3, 0, 0, "Gold", i % 2 == 0)},
                    {"status", statuses[i % 6]},
                    {"use_mode", modes[i % 4]},
                    {"current_account_allowed", i % 2 == 0},
                    {"can_redeem", i % 3 != 2},
                    {"can_share", i % 2 == 0},
                    {"used_count", (i + 1) % 3},
                    {"max_uses", 5},
                    {"expires_at", i % 4 ? kNow + 86400 * i : 0}});
  }
  return list;
}

// The "designated" count is null to check that the page copes with a count the service leaves
// open. The type counts run from 3 to 8, and the "mystery" type of ownedCodes has no entry.
Json stats() {
  Json counts = Json::object();
  const char* types[] = {"card",   "exclusive_card", "designated_member_card",
                         "coupon", "compensation",   "related_account_restricted"};
  for (int i = 0; i < 6; ++i) counts[types[i]] = 3 + i;
  return {{"universal", 7},  {"owner_only", 5}, {"designated", nullptr},
          {"share_only", 4}, {"total", 27},     {"type_counts", counts}};
}

// Item 1 has just the masked code, item 2 adds money and has no expiry after the redeem, and item
// 3 has an empty type and group name.
Json history() {
  Json list = Json::array();
  for (int i = 0; i < 4; ++i)
    list.push_back({{"type", i == 3 ? "" : "card"},
                    {"code", i == 1 ? "" : "HST-" + std::to_string(40 + i)},
                    {"code_masked", "HS**4" + std::to_string(i)},
                    {"reward", reward(30, 0, i == 2 ? 3 : 0, i == 3 ? "" : "Diamond")},
                    {"after_expdate", i == 2 ? 0 : kNow + 86400 * 30},
                    {"created_at", kNow - 86400 * (i + 1)}});
  return list;
}

// The odd uses give the reward length in seconds too: 259200 is 3 * 86400, the same three days as
// "days". Use 3 has an empty account, use 2 is a related activation and use 4 has the share reward
// off; hours and minutes are absent and fall to their defaults.
Json uses() {
  Json list = Json::array();
  for (int i = 0; i < 5; ++i)
    list.push_back({{"sequence", i + 1},
                    {"is_self", i == 0},
                    {"account_masked", i == 3 ? "" : "u***3@mail.test"},
                    {"owner_reward",
                     {{"group_name", "Gold"},
                      {"seconds", i % 2 ? 259200 : 0},
                      {"days", 3},
                      {"share_reward_enabled", i != 4},
                      {"share_reward_eligible", i % 2 == 1},
                      {"related_activation", i == 2}}},
                    {"created_at", kNow - 3600 * i}});
  return {{"used_count", 5}, {"max_uses", 10}, {"page", 1}, {"has_more", false}, {"list", list}};
}

// Order 0 is paid and 60 s old, which makes it the one that earns the arrival notice: the other
// paid ones, "PAID" at 4 and "paid" at 5, are four and five days old. Order 1 has a null duration,
// and orders 2, 3 and 4 have an empty product name, number and currency in turn.
Json orderList() {
  const char* statuses[] = {"paid", "pending", "failed", "refunded", "PAID", "paid"};
  const char* methods[] = {"Alipay", "Redeem Code", "stripe", "gift", "card", "WeChat"};
  Json list = Json::array();
  for (int i = 0; i < 6; ++i)
    list.push_back({{"order_no", i == 3 ? "" : "BV2024000" + std::to_string(i)},
                    {"order_type", i == 5 ? 1 : 0},
                    {"product_name", i == 2   ? ""
                                     : i == 0 ? "Gold membership, 30 days, family plan"
                                              : "Gold 30 days"},
                    {"membership", {{"name", i == 0 ? "Gold Premium Family" : "Gold"}}},
                    {"duration_days", i == 1 ? Json() : Json(30)},
                    {"amount", 9.9},
                    {"currency", i == 4 ? "" : "USD"},
                    {"payment_method", methods[i]},
                    {"status", statuses[i]},
                    {"created_at", i == 0 ? kNow - 60 : kNow - 86400 * i},
                    {"paid_at", 0}});
  return list;
}

// What the fake service answers; a test sets `mode` per state.
struct Fake {
  // The mode is read when a request arrives, so a test sets it before the click or load that sends
  // the request.
  enum Mode { normal, empty, fail, slow } mode = normal;
  bool previewOwner = true;
  // Stands in for the controllers' post. It picks the reply by the end of the path, and a path it
  // does not know gets an empty object, so a page that asks for more than expected still gets a
  // reply.
  QCoro::Task<Json> answer(const QString& path, Json body) {
    // Thrown inside a coroutine, the error surfaces where the controller awaits the reply, just as
    // a real service error would.
    if (mode == fail) throw net::ApiException(500, "down");
    // One hour on the manual clock, so the page stays in its loading state however long the
    // screenshot takes. The test ends it with clock.advance(3'600'000), after which the normal
    // full reply follows.
    if (mode == slow) co_await async::Clock::instance().sleep(3'600'000);
    // Read after the sleep, so a request held by slow mode answers by the mode in force when it
    // wakes.
    const bool none = mode == empty;
    if (path.endsWith("/redeem/codes"))
      co_return Json{{"list", none ? Json::array() : ownedCodes()},
                     {"stats", none ? Json::object() : stats()},
                     {"has_more", false}};
    if (path.endsWith("/redeem/history"))
      co_return Json{{"list", none ? Json::array() : history()}, {"has_more", false}};
    if (path.endsWith("/redeem/codes/uses"))
      co_return none ? Json{{"list", Json::array()}, {"used_count", 0}, {"max_uses", 5}} : uses();
    // Echoes the code it was sent. previewOwner switches two things at once: the owner's share
    // reward and an expiry one day ahead, against no share reward and an expires_at of 0.
    if (path.endsWith("/redeem/preview"))
      co_return Json{{"code", body.value("code", "")},
                     {"type", "exclusive_card"},
                     {"title", ""},
                     {"reward", reward(30, 0, 0, "Gold")},
                     {"owner_reward", reward(3, 0, 0, "Gold", previewOwner)},
                     {"current_membership", {{"group_name", ""}, {"expdate", 0}}},
                     {"projected_membership", {{"group_name", "Gold"}, {"expdate", kNow + 86400 * 30}}},
                     {"expires_at", previewOwner ? kNow + 86400 : 0}};
    if (path.endsWith("/pay/history"))
      co_return Json{{"list", none ? Json::array() : orderList()},
                     {"has_more", false},
                     {"current_membership", {{"name", "Gold Premium"}, {"expdate", kNow + 86400 * 20}}}};
    co_return Json::object();
  }
};

// Fixture for both pages: real controllers and QML in a real window, with the manual clock and the
// fake service beneath them. A test opens a page, puts Fake::answer in as the controller's post,
// loads, then looks items up by objectName and clicks them.
class Pages : public ctltest::Fixture {
 protected:
  void SetUp() override {
    // QGuiApplication keeps references to argc and argv for its whole life, and it outlives this
    // call, hence the statics.
    static int argc = 1;
    static char name[] = "account_pages_test";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process, so the first test creates it with the
    // translator and the message handler, and later tests in the process share them.
    if (!QCoreApplication::instance()) {
      new QGuiApplication(argc, argv);
      QCoreApplication::installTranslator(new TableTranslator);
      qInstallMessageHandler(onMessage);
    }
    // Set before the controllers are made, so whatever they time runs on the manual clock from the
    // start.
    async::Clock::setInstance(&clock);
    Fixture::SetUp();
    qmlErrors.clear();
    // Drops the controllers of the test before, so each test starts with fresh ones.
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
    Get::put(std::make_unique<VpnController>());
    // With automatic loading off, a page sends nothing on opening; its post is replaced after the
    // page exists, and the test then starts the load itself.
    redeem::RedeemController::autoLoad() = false;
    redeem::RedeemController::useOwnedDelayMs() = 0;
    orders::OrderHistoryController::autoLoad() = false;
    engine = std::make_unique<QQmlEngine>();
    UiShell::exposeContext(*engine);
    QString error;
    window = screenchecks::pageWindow(*engine, screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight,
                                      screenchecks::kNavigatorPage, {}, &error);
    // A failure here skips the test body but TearDown still runs, which is why settle checks for a
    // null window.
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // The order matters: the pages close while their window and engine still exist, the window
    // goes before the engine its items depend on, and the controllers and the clock go last.
    Navigation::nested()->clear();
    settle(500);
    window.reset();
    engine.reset();
    ServiceLocator::instance().reset();
    async::Clock::setInstance(nullptr);
    platform::setUrlOpener({});
    Fixture::TearDown();
    // Checked at the very end so that errors raised while the pages are torn down count too.
    EXPECT_TRUE(qmlErrors.isEmpty()) << qmlErrors.join("\n").toStdString();
  }
  // The wait lets queued work run; what moves on screen is waited out.
  void settle(int ms = 250) {
    QTest::qWait(ms);
    if (window) screenchecks::waitStill(window.get());
  }
  // Hidden items are left out by default, and named and one build on this. That is why a closed
  // sheet or dialog reads as nullptr in the tests.
  QList<QQuickItem*> items(bool visibleOnly = true) {
    return screenchecks::allItems(window.get(), visibleOnly);
  }
  QList<QQuickItem*> named(const char* name) {
    QList<QQuickItem*> out;
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name)) out << i;
    return out;
  }
  // The first one whose middle lies inside the window (a list row may be scrolled away).
  QQuickItem* one(const char* name) {
    // Both bounds matter: a middle at x equal to the window width is already outside. A click aims
    // at the middle, so an item that merely peeks into the window does not qualify.
    for (QQuickItem* i : named(name)) {
      const QPointF p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
      if (p.x() >= 0 && p.y() >= 0 && p.x() < window->width() && p.y() < window->height()) return i;
    }
    return nullptr;
  }
  // The first one, scrolled into view when its list has it below the fold.
  QQuickItem* reveal(const char* name) {
    // An item already in the window is returned without scrolling, so the page moves only when it
    // has to.
    if (QQuickItem* i = one(name)) return i;
    const QList<QQuickItem*> all = named(name);
    if (all.isEmpty()) return nullptr;
    // Climbs to the nearest scrolling ancestor; ListView derives from QQuickFlickable and is found
    // too. A row the list has not built yet is not among the items, so reveal returns nullptr for
    // it.
    for (QQuickItem* p = all.first()->parentItem(); p; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      auto* content = p->property("contentItem").value<QQuickItem*>();
      const qreal y = all.first()->mapToItem(content, QPointF(0, 0)).y();
      // Leaves 40 px above the item: one at y 1000 scrolls to 960, one at y 20 stays at 0. The
      // final one() confirms that the item really came into the window.
      p->setProperty("contentY", std::max<qreal>(0, y - 40));
      settle(150);
      break;
    }
    return one(name);
  }
  void click(QQuickItem* item) {
    // ASSERT leaves this helper, not the calling test: a missing item is reported as a failure and
    // the test then goes on to its next line.
    ASSERT_NE(item, nullptr);
    screenchecks::clickMiddle(window.get(), item);
    settle(200);
  }
  void scrollToEnd(const char* name) {
    for (QQuickItem* f : named(name)) {
      // The largest scroll offset is the content height less the visible height: 1200 in a view of
      // 700 gives 500. Content shorter than the view gives a negative number, which the max turns
      // into 0.
      const qreal end = f->property("contentHeight").toReal() - f->height();
      f->setProperty("contentY", std::max<qreal>(0, end));
    }
    settle(150);
  }
  QStringList keysOnScreen() {
    // Matches lower-case words joined by underscores, the shape of a translation key such as
    // redeem_code_required. A key of one word without an underscore would pass unnoticed.
    static const QRegularExpression key(QStringLiteral("^[a-z]+(_[a-z0-9]+)+$"));
    QStringList out;
    for (QQuickItem* i : items()) {
      const QVariant t = i->property("text");
      // Items without a text property return an invalid variant, which the type check filters out.
      if (t.typeId() == QMetaType::QString && key.match(t.toString()).hasMatch()) out << t.toString();
    }
    return out;
  }
  // Saved only when a screenshot folder is given (the Xvfb run).
  void shot(const QString& state) {
    settle(350);
    EXPECT_TRUE(keysOnScreen().isEmpty())
        << state.toStdString() << ": " << keysOnScreen().join(",").toStdString();
    // Every layout check at the client's real page sizes; only the texts
    // laid out as one line with an ellipsis may be cut.
    const QStringList faults = screenchecks::layoutFaults(window.get(), kCutByDesign);
    const QString size = QString::number(window->width()) + "x" + QString::number(window->height());
    EXPECT_TRUE(faults.isEmpty()) << state.toStdString() << " " << Tr::locale().toStdString() << " "
                                  << size.toStdString() << ": " << faults.join(" | ").toStdString();
    saveShot(state);
  }
  void saveShot(const QString& state) {
    const QString dir = qEnvironmentVariable("BRIMO_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    const QImage img = window->grabWindow();
    EXPECT_FALSE(img.isNull());
    const QString size = QString::number(window->width()) + "x" + QString::number(window->height());
    // State, locale and window size all go into the name, so the two sizes and four languages do
    // not overwrite each other's pictures.
    img.save(dir + "/" + state + "_" + Tr::locale() + "_" + size + ".png");
  }
  // An order's product name; the redeem cards' titles, info values and
  // links, reward metrics and status pills.
  inline static const QStringList kCutByDesign = {"orderProduct",      "ownedTitle",        "previewTitle",
                                                  "historyTitle",      "infoValue",         "infoLinkLabel",
                                                  "rewardMetricLabel", "rewardMetricValue", "statusPillText"};
  // Navigates first and waits for the page, since its controller can be looked up once the page
  // has been built. Returns nullptr when there is none, so callers check the result.
  redeem::RedeemController* openRedeem(const QString& route = "/redeem") {
    Navigation::nested()->offAllNamed(route);
    settle(400);
    redeem::RedeemController* c = redeem::RedeemController::to();
    if (c) c->post = [this](const QString& p, Json b) { return fake.answer(p, std::move(b)); };
    return c;
  }

  // Counts in milliseconds while the fake data is in seconds, hence the factor of 1000 here and in
  // the set and advance calls.
  async::ManualClock clock{kNow * 1000};
  Fake fake;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(Pages, RedeemCentreLoadsEveryTabAndOpensTheSheets) {
  redeem::RedeemController* c = openRedeem("/redeem?tab=codes");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tabIndex(), 1) << "the route's tab";
  run(c->loadAll());
  settle();
  // A lower bound, although eight codes were sent: a list view builds just the rows near its
  // visible part.
  EXPECT_GE(named("ownedCodeCard").size(), 2);
  EXPECT_NE(one("ownedChips"), nullptr);
  // The uses sheet from a card whose code was used.
  click(reveal("infoLink"));
  settle(300);
  EXPECT_NE(one("usesSheetContent"), nullptr);
  EXPECT_GE(named("useTile").size(), 3);
  click(one("usesClose"));
  EXPECT_EQ(one("usesSheetContent"), nullptr);
  // Share: a refused mail link keeps the dialog.
  platform::setUrlOpener([](const QUrl&) { return false; });
  click(reveal("ownedShare"));
  ASSERT_NE(one("shareDialogContent"), nullptr);
  EXPECT_TRUE(one("shareText")->property("text").toString().contains("BRM-"));
  click(one("shareEmail"));
  EXPECT_NE(one("shareDialogContent"), nullptr) << "the dialog stays";
  click(one("shareCopy"));
  EXPECT_EQ(one("shareDialogContent"), nullptr);
  // History tab, then the redeem tab with a preview and the confirm dialog.
  c->setTabIndex(2);
  settle();
  EXPECT_EQ(named("historyCard").size(), 4);
  c->setTabIndex(0);
  c->setCodeText("gift 01");
  run(c->previewCode());
  settle();
  ASSERT_NE(reveal("redeemPreviewCard"), nullptr);
  // The notice and the confirm button may lie below the fold, and one() does not find what is
  // outside the window.
  scrollToEnd("redeemTab");
  EXPECT_NE(one("ownerRewardNotice"), nullptr);
  click(one("redeemConfirmButton"));
  EXPECT_NE(one("redeemConfirmDialogText"), nullptr);
  // Cancel closes the dialog, so this test ends without sending a confirm request.
  click(one("redeemConfirmCancel"));
  EXPECT_EQ(one("redeemConfirmDialogText"), nullptr);
}

TEST_F(Pages, OrderHistoryLoadsAndShowsTheArrivalNotice) {
  Navigation::nested()->offAllNamed("/order_history");
  settle(400);
  orders::OrderHistoryController* c = orders::OrderHistoryController::to();
  ASSERT_NE(c, nullptr);
  c->post = [this](const QString& p, Json b) { return fake.answer(p, std::move(b)); };
  run(c->load());
  settle();
  EXPECT_GE(named("orderCard").size(), 3);
  EXPECT_EQ(named("orderArrivalNotice").size(), 1) << "the order paid 60 s ago";
  // 60 s of age plus 240 s makes exactly 300 s, so the check also pins the limit itself as already
  // too old.
  clock.advance(240'000);
  settle();
  EXPECT_EQ(named("orderArrivalNotice").size(), 0) << "gone after 300 s";
}

// In the smallest window only an order's product name is cut: the current
// membership's name shows whole (its expiry moves under it), the metrics
// and the arrival notice wrap, in every language.
TEST_F(Pages, OrderHistoryAtTheSmallestWidthCutsOnlyTheProductName) {
  window->resize(screenchecks::kSmallestPage.width, screenchecks::kSmallestPage.height);
  // The page is opened anew in each language and may bring a new controller, so post is set and
  // the list loaded again in each round. The clock stands still, which keeps order 0 at 60 s old
  // and the notice on screen each time.
  for (const auto& [locale, code] : screenchecks::fourLanguages()) {
    Tr::setLocale(locale);
    engine->retranslate();
    run(AppController::to()->setLanguage(code));
    Navigation::nested()->offAllNamed("/order_history");
    settle(400);
    orders::OrderHistoryController* o = orders::OrderHistoryController::to();
    ASSERT_NE(o, nullptr);
    o->post = [this](const QString& p, Json b) { return fake.answer(p, std::move(b)); };
    run(o->load());
    settle(300);
    const std::string tag = locale.toStdString();
    QQuickItem* name = one("orderMembershipName");
    ASSERT_NE(name, nullptr) << tag;
    // "truncated" is set by the QML Text item itself when it had to elide or drop part of its
    // text.
    EXPECT_FALSE(name->property("truncated").toBool())
        << tag << ": " << name->property("text").toString().toStdString();
    QQuickItem* notice = one("orderArrivalText");
    ASSERT_NE(notice, nullptr) << tag;
    EXPECT_FALSE(notice->property("truncated").toBool()) << tag;
    EXPECT_TRUE(screenchecks::insideOf(notice, one("orderArrivalNotice"))) << tag;
    // Widened by one pixel on both sides so that fractional positions do not count as an overflow.
    const QRectF list =
        one("orderList")->mapRectToScene(one("orderList")->boundingRect()).adjusted(-1, 0, 1, 0);
    for (QQuickItem* card : named("orderCard")) {
      const QRectF c = card->mapRectToScene(card->boundingRect());
      EXPECT_TRUE(c.left() >= list.left() && c.right() <= list.right()) << tag;
    }
    const QStringList faults = screenchecks::layoutFaults(window.get(), {"orderProduct"});
    EXPECT_TRUE(faults.isEmpty()) << tag << ": " << faults.join(" | ").toStdString();
  }
  // The locale is shared by the whole process; it is put back for the tests that follow.
  Tr::setLocale("en_US");
}

// A language switch redraws the redeem centre's tabs and the order history
// at once: each reads as the page built afresh in the new language, for
// every ordered pair of the four languages.
TEST_F(Pages, LanguageSwitchLeavesNoTextOfTheEarlierLanguage) {
  fake.mode = Fake::normal;
  struct Screen {
    QString route;
    int tab;
  };
  for (const Screen& s :
       {Screen{"/redeem", 0}, Screen{"/redeem", 1}, Screen{"/redeem", 2}, Screen{"/order_history", -1}}) {
    // Builds the reference: the old window goes before the language changes, so the new page takes
    // all its texts in the new language from the start. The result is owned by the fixture and is
    // valid until the next call.
    auto build = [&](const QString& code) -> QQuickWindow* {
      Navigation::nested()->clear();
      settle(450);
      window.reset();
      run(AppController::to()->setLanguage(code));
      QString error;
      window = screenchecks::pageWindow(*engine, screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight,
                                        screenchecks::kNavigatorPage, {}, &error);
      EXPECT_TRUE(window) << error.toStdString();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      // Tab -1 marks the order history, which has no tabs.
      if (s.tab >= 0) {
        redeem::RedeemController* c = openRedeem();
        if (c) {
          run(c->loadAll());
          c->setTabIndex(s.tab);
        }
      } else {
        Navigation::nested()->offAllNamed("/order_history");
        settle(400);
        if (orders::OrderHistoryController* o = orders::OrderHistoryController::to()) {
          o->post = [this](const QString& p, Json b) { return fake.answer(p, std::move(b)); };
          run(o->load());
        }
      }
      settle(400);
      return window.get();
    };
    // Changes the language alone, without engine->retranslate() or a new page, because the redraw
    // that setLanguage triggers is the thing under test.
    auto switchTo = [&](const QString& code) {
      run(AppController::to()->setLanguage(code));
      settle(300);
    };
    const QStringList faults = screenchecks::languageSwitchFaults(build, switchTo);
    EXPECT_TRUE(faults.isEmpty()) << s.route.toStdString() << " " << s.tab << ":\n"
                                  << faults.join("\n").toStdString();
  }
}

// One case per language: each is a process of its own in the suite (gtest
// shards), so no single one carries all four through every state.
class ScreenshotPages : public Pages, public ::testing::WithParamInterface<const char*> {};

// Walks both pages through their states once per window size. The order matters, as each state
// builds on the data, the scroll position and the clock left by the one before.
TEST_P(ScreenshotPages, ScreenshotsInEachLanguage) {
  const QSize sizes[] = {{screenchecks::kSmallestPage.width, screenchecks::kSmallestPage.height},
                         {screenchecks::kDefaultPage.width, screenchecks::kDefaultPage.height}};
  const QString locale = GetParam();
  for (const QSize& size : sizes) {
    window->resize(size);
    Tr::setLocale(locale);
    QCoreApplication::sendEvent(QCoreApplication::instance(), new QEvent(QEvent::LanguageChange));
    engine->retranslate();
    // Redeem tab: tips, previewing, preview with and without the owner notice, confirm dialog.
    fake.mode = Fake::normal;
    redeem::RedeemController* c = openRedeem();
    ASSERT_NE(c, nullptr);
    shot("redeem_tips");
    fake.mode = Fake::slow;
    c->setCodeText("WELCOME-2025");
    // Started without being awaited: run would wait for a reply that needs this same test to move
    // the clock.
    c->startPreview();
    shot("redeem_previewing");
    // Lets the held reply land before the code text changes, so it cannot arrive in the middle of
    // the next state.
    clock.advance(3'600'000);
    settle();
    fake.mode = Fake::normal;
    fake.previewOwner = true;
    c->setCodeText("welcome 2025");
    run(c->previewCode());
    scrollToEnd("redeemTab");
    shot("redeem_preview_owner");
    fake.previewOwner = false;
    c->setCodeText("welcome 2026");
    run(c->previewCode());
    scrollToEnd("redeemTab");
    shot("redeem_preview_plain");
    click(one("redeemConfirmButton"));
    shot("redeem_confirm_dialog");
    click(one("redeemConfirmCancel"));
    // Owned codes: skeleton, error, empty, list; the uses sheet; the share dialog.
    c->setTabIndex(1);
    fake.mode = Fake::slow;
    c->startLoadAll();
    shot("owned_skeleton");
    clock.advance(3'600'000);
    settle();
    fake.mode = Fake::fail;
    run(c->loadAll());
    shot("owned_error");
    fake.mode = Fake::empty;
    run(c->loadAll());
    shot("owned_empty");
    fake.mode = Fake::normal;
    run(c->loadAll());
    shot("owned_list");
    QQuickItem* list = one("ownedList");
    if (list) {
      // Fixed offsets into the list of eight cards. The list goes back to 0 afterwards so that the
      // lookups below start from the top.
      list->setProperty("contentY", 900);
      shot("owned_list_more");
      list->setProperty("contentY", 1900);
      shot("owned_list_end");
      list->setProperty("contentY", 0);
    }
    click(reveal("infoLink"));
    shot("uses_list");
    click(one("usesClose"));
    // Opening the sheet sends its request, so each mode is set before the click; the sheet is
    // closed in between so that the next click starts a new load.
    fake.mode = Fake::empty;
    click(reveal("infoLink"));
    shot("uses_empty");
    click(one("usesClose"));
    fake.mode = Fake::fail;
    click(reveal("infoLink"));
    shot("uses_error");
    click(one("usesClose"));
    fake.mode = Fake::slow;
    click(reveal("infoLink"));
    shot("uses_loading");
    click(one("usesClose"));
    // The sheet is already closed here; its held request is released so that it does not linger
    // into the share dialog.
    clock.advance(3'600'000);
    fake.mode = Fake::normal;
    click(reveal("ownedShare"));
    shot("share_dialog");
    if (one("shareCancel")) click(one("shareCancel"));
    // History: list and empty.
    c->setTabIndex(2);
    shot("history_list");
    fake.mode = Fake::empty;
    run(c->loadAll());
    shot("history_empty");
    fake.mode = Fake::normal;
    // Orders: skeleton, error, empty, list with the arrival notice.
    Navigation::nested()->offAllNamed("/order_history");
    settle(400);
    orders::OrderHistoryController* o = orders::OrderHistoryController::to();
    ASSERT_NE(o, nullptr);
    o->post = [this](const QString& p, Json b) { return fake.answer(p, std::move(b)); };
    fake.mode = Fake::slow;
    o->startLoad();
    shot("orders_skeleton");
    clock.advance(3'600'000);
    settle();
    fake.mode = Fake::fail;
    run(o->load());
    shot("orders_error");
    fake.mode = Fake::empty;
    run(o->load());
    shot("orders_empty");
    fake.mode = Fake::normal;
    // The four slow states of this pass have moved the clock four hours on, and order 0 would be
    // far too old for the arrival notice. Setting it back makes the order 60 s old again, and
    // gives the next size the same start.
    clock.set(kNow * 1000);
    run(o->load());
    shot("orders_list");
    if (QQuickItem* ol = one("orderList")) {
      ol->setProperty("contentY", 700);
      shot("orders_list_more");
    }
  }
  Tr::setLocale("en_US");
}
// The locale becomes the last part of the test name. gtest accepts just letters, digits and
// underscores there, so "zh_CN" works where "zh-CN" would be refused.
INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotPages, ::testing::Values("zh_CN", "zh_TW", "en_US", "ru_RU"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
