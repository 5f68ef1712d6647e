// The order history: coercions, the record's reading rules, the card's
// tables, the arrival notice on a stepped clock, and the controller against
// the sandbox service over HTTPS (paging, failures, a superseded page).
#include <QSignalSpy>

#include "app/core/async/Clock.h"
#include "app/core/services/ApiPaths.h"
#include "app/modules/orders/OrderHistory.h"
#include "app/modules/orders/tests/ServiceFixture.h"
#include "app/ui/UiFeedback.h"

using namespace orders;
using accounttest::Json;
using accounttest::run;

namespace {

// Reading as an integer cuts a number toward zero (-3.9 gives -3) and takes text only when all of
// it is a 64-bit integer, so "12.5" gives 0 there but 12.5 as a double. A number too large is held
// at INT64_MAX, while text too large gives 0. Null, true, an array and "abc" give 0 both ways.
TEST(OrderCoerce, AsIntAndToDouble) {
  struct Case {
    Json v;
    qint64 i;
    double d;
  };
  // 9007199254740993 is 2^53 + 1, which a double rounds to ...992. The integer column keeps the 3,
  // so _asInt must not read integers by way of a double.
  const Case cases[] = {
      {Json(12.9), 12, 12.9},
      {Json(-3.9), -3, -3.9},
      {Json("42"), 42, 42.0},
      {Json("12.5"), 0, 12.5},
      {Json(), 0, 0.0},
      {Json("19.90"), 0, 19.9},
      {Json("abc"), 0, 0.0},
      {Json(5), 5, 5.0},
      {Json(true), 0, 0.0},
      {Json(int64_t(9007199254740993)), 9007199254740993, 9007199254740992.0},  // beyond a double's 53 bits
      {Json("9223372036854775807"), INT64_MAX, 9223372036854775807.0},
      {Json("-9223372036854775808"), INT64_MIN, -9223372036854775808.0},
      {Json("9223372036854775808"), 0, 9223372036854775808.0},  // no 64-bit integer
      {Json(uint64_t(18446744073709551615ull)), INT64_MAX, 18446744073709551615.0},
      {Json(1e30), INT64_MAX, 1e30},
      {Json::array(), 0, 0.0},
      {Json("1700000000"), 1700000000, 1700000000.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_asInt(c.v), c.i) << c.v.dump();
    // This comparison allows a few units in the last place, so the decimal cases need not match
    // bit for bit.
    EXPECT_DOUBLE_EQ(_toDouble(c.v), c.d) << c.v.dump();
  }
}

// A field of the wrong JSON type must neither throw nor spoil its neighbours: each is turned into
// the record's own type or left at its default.
TEST(OrderItem, ReadingRules) {
  const OrderHistoryItem a = OrderHistoryItem::fromJson(Json::object());
  EXPECT_EQ(a.status, "pending");
  EXPECT_FALSE(a.durationDays.has_value());
  EXPECT_EQ(a.membershipName, "");
  // Nearly every value here has an unexpected type: a number as order number, text as amount and
  // time, a fraction as time of payment.
  const OrderHistoryItem b = OrderHistoryItem::fromJson({{"order_no", 12},
                                                         {"status", ""},
                                                         {"duration_days", "abc"},
                                                         {"membership", {{"name", "Gold"}}},
                                                         {"amount", "19.90"},
                                                         {"created_at", "1700000000"},
                                                         {"paid_at", 1700000100.7}});
  EXPECT_EQ(b.orderNo, "12");
  EXPECT_EQ(b.status, "") << "an empty status stays empty";
  // Missing or null days stay unset, but a value that is there and cannot be read counts as 0. The
  // two are told apart in the record, though durationText shows the same text for both.
  ASSERT_TRUE(b.durationDays.has_value());
  EXPECT_EQ(*b.durationDays, 0);
  EXPECT_EQ(b.membershipName, "Gold");
  EXPECT_DOUBLE_EQ(b.amount, 19.9);
  EXPECT_EQ(b.createdAt, 1700000000);
  // The fraction of 1700000100.7 is dropped, not rounded up.
  EXPECT_EQ(b.paidAt, 1700000100);
  EXPECT_FALSE(OrderHistoryItem::fromJson({{"duration_days", nullptr}}).durationDays.has_value());
  EXPECT_EQ(OrderHistoryItem::fromJson({{"membership", "Gold"}}).membershipName, "")
      << "membership not a map";
}

TEST(OrderTexts, StatusColourAndPaymentTables) {
  Tr::setLocale("en_US");
  struct S {
    const char* status;
    qint64 type;
    const char* key;
    quint32 colour;
    const char* icon;
  };
  // Order type 1 changes the text of "paid" alone: a refunded gift order still says refunded, and
  // colour and icon do not depend on the type. Any status outside the table, "PAID" included, is
  // shown as pending.
  const S statuses[] = {
      {"paid", 0, "order_history_status_paid", 0xFF3CC68A, "check_circle"},
      {"paid", 1, "order_history_status_credited", 0xFF3CC68A, "check_circle"},
      {"failed", 0, "order_history_status_failed", 0xFFEF666D, "error"},
      {"refunded", 1, "order_history_status_refunded", 0xFFAA83F5, "currency_exchange"},
      {"PAID", 0, "order_history_status_pending", 0xFFF0AD48, "schedule"},
      {"", 0, "order_history_status_pending", 0xFFF0AD48, "schedule"},
      {"processing", 0, "order_history_status_pending", 0xFFF0AD48, "schedule"},
  };
  for (const S& s : statuses) {
    OrderHistoryItem it;
    it.status = s.status;
    it.orderType = s.type;
    EXPECT_EQ(statusKey(it), s.key) << s.status;
    EXPECT_EQ(statusColor(s.status), s.colour) << s.status;
    EXPECT_EQ(statusIcon(s.status), s.icon) << s.status;
  }
  struct M {
    const char* method;
    qint64 type;
    const char* key;
  };
  // The order type is looked at first, so type 1 with "Alipay" is a gift. After that the method
  // text decides, whatever its case or outer spaces, and what matches no word counts as an online
  // payment.
  const M methods[] = {
      {"Alipay", 1, "order_history_payment_gift"},
      {"  Redeem Code ", 0, "order_history_payment_exchange"},
      {"gift exchange", 0, "order_history_payment_gift"},  // a gift word wins
      {"系统赠送", 0, "order_history_payment_gift"},
      {"兌換碼", 0, "order_history_payment_exchange"},
      {"GRANT", 0, "order_history_payment_gift"},
      {"stripe", 0, "order_history_payment_online"},
      {"", 0, "order_history_payment_online"},
  };
  for (const M& m : methods) {
    OrderHistoryItem it;
    it.paymentMethod = QString::fromUtf8(m.method);
    it.orderType = m.type;
    EXPECT_EQ(paymentMethodKey(it), m.key) << m.method;
  }
  OrderHistoryItem money;
  money.amount = 9.9;
  money.currency = "USD";
  EXPECT_EQ(amountText(money), "USD 9.90");
  money.currency.clear();
  money.amount = 5;
  EXPECT_EQ(amountText(money), "5.00");
  // Unset, zero and negative days all end in the same "unknown" text, so no card shows "0" or "-2"
  // days.
  for (std::optional<qint64> d :
       {std::optional<qint64>(), std::optional<qint64>(0), std::optional<qint64>(-2)}) {
    money.durationDays = d;
    EXPECT_EQ(durationText(money), Tr::t("order_history_unknown"));
  }
  money.durationDays = 30;
  EXPECT_EQ(durationText(money), "30 " + Tr::t("order_history_days"));
  // The full time is 22:13:20; the seconds are left out.
  EXPECT_EQ(_formatTime(1700000000), "2023-11-14 22:13");  // the test runs in UTC
}

TEST(OrderArrival, ThreeHundredSecondsOnAStepClock) {
  // A plain TEST does not run the fixture's suite setup, so the application object is made here;
  // the call does nothing when one exists.
  accounttest::ensureGuiApp("orders_test");
  // The clock counts in milliseconds and order times in seconds: this start is `now` times 1000.
  async::ManualClock clock(1'900'000'000'000LL);
  // Declared after the clock and before the notices, so the notices go first and the clock last.
  async::ScopedClock use(clock);
  const qint64 now = 1'900'000'000;
  // Age 200 s: shown, gone 100 s later.
  ArrivalNotice n;
  // 300 - 200 leaves 100 s. The notice must still show after 99 s and be gone at exactly 100 s, by
  // its own timer and without a new order time.
  n.setOrderTime(now - 200);
  EXPECT_TRUE(n.shown());
  clock.advance(99'000);
  EXPECT_TRUE(n.shown());
  clock.advance(1'000);
  EXPECT_FALSE(n.shown());
  // In the future, exactly 300 s old, or none: hidden.
  const qint64 later = clock.nowMs() / 1000;
  // The clock has moved 100 s, so `later` is 1900000100. An age of exactly 300 s is already too
  // old, and a time 5 s ahead is refused rather than shown for 305 s.
  for (qint64 t : {later + 5, later - 300, qint64(0)}) {
    ArrivalNotice m;
    m.setOrderTime(t);
    EXPECT_FALSE(m.shown()) << t;
  }
  // A new time on the same notice cancels the old timer.
  ArrivalNotice k;
  // The first time leaves 10 s and the second 300 s. The 20 s step passes the end of the first
  // only, so a timer still alive from it would hide the notice here.
  k.setOrderTime(later - 290);
  k.setOrderTime(later);
  clock.advance(20'000);
  EXPECT_TRUE(k.shown()) << "the first time's timer no longer counts";
  // Paid in any case, paidAt 0 falls back to createdAt.
  OrderHistoryItem it;
  it.status = "PAID";
  it.createdAt = later - 10;
  // The order was made 10 s before `later` and the clock stands 20 s after it: its age is 30 s and
  // 270 s remain.
  EXPECT_EQ(arrivalRemainingMs(it, clock.nowMs()), (290 - 20) * 1000);
  it.status = "failed";
  EXPECT_EQ(arrivalRemainingMs(it, clock.nowMs()), 0);
}

// The number n goes into both the order number and the time, so an assertion can tell from "NO21"
// which reply an order came from.
Json orderEntry(int n, const char* status = "paid") {
  return {{"order_no", "NO" + std::to_string(n)},
          {"status", status},
          {"product_name", "Gold 30"},
          {"amount", 9.9},
          {"currency", "USD"},
          {"created_at", 1700000000 + n}};
}
// `more` is a Json and not a bool so that a test can send 1 in place of true. A null membership
// leaves the key out of the reply altogether.
Json pageReply(int from, int count, Json more, Json membership = Json()) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(orderEntry(from + i));
  Json data = {{"list", list}, {"has_more", more}};
  if (!membership.is_null()) data["current_membership"] = membership;
  return {{"data", data}};
}

class OrderService : public accounttest::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The flag is static and stays off for later tests too. With it off, the requests counted are
    // the ones a test makes itself.
    OrderHistoryController::autoLoad() = false;
  }
  const QString path = "/pay/history";
};

TEST_F(OrderService, PagesAppendUntilHasMoreIsNotTrue) {
  // Replies are handed out in order, one for each request. The third is never asked for; an extra
  // request would show up in the count of bodies below.
  peer().script(path, Json::array({pageReply(1, 20, true, {{"name", "Gold"}, {"expdate", 1800000000}}),
                                   pageReply(21, 5, 1),  // 1 is not the JSON true
                                   {{"data", {{"list", Json::object()}, {"has_more", false}}}}}));
  OrderHistoryController c;
  run(c.load());
  EXPECT_EQ(c.items().size(), 20u);
  EXPECT_TRUE(c.hasMore());
  EXPECT_EQ(c.membershipNameText(), "Gold");
  // 20 + 5 orders: a next page is added behind the first one and does not replace it.
  run(c.loadMore());
  EXPECT_EQ(c.items().size(), 25u);
  EXPECT_EQ(c.page(), 2);
  EXPECT_FALSE(c.hasMore()) << "has_more 1 stops paging";
  run(c.loadMore());  // nothing sent
  const auto sent = bodies(path);
  ASSERT_EQ(sent.size(), 2u);
  // Json keeps the order of its keys, and the comparison respects it: "page" has to come before
  // "size".
  EXPECT_EQ(sent[0], (Json{{"page", 1}, {"size", 20}}));
  EXPECT_EQ(sent[1], (Json{{"page", 2}, {"size", 20}}));
  EXPECT_EQ(c.items()[20].orderNo, "NO21");
  EXPECT_EQ(c.membershipNameText(), "Gold") << "a page without current_membership keeps it";
  EXPECT_EQ(c.errorText(), "");
}

TEST_F(OrderService, FailuresKeepWhatIsShown) {
  // The spy listens before the first load, so it also counts a snackbar raised by a failure that
  // should be shown in another way.
  QSignalSpy snack(&UiFeedback::instance(), &UiFeedback::snackbarTimed);
  peer().script(path, Json::array({{{"code", 500}, {"msg", "boom"}},
                                   pageReply(1, 20, true),
                                   {{"raw", "not json"}},
                                   {{"code", 10002}, {"msg", "bad"}},
                                   pageReply(21, 3, false, Json(nullptr))}));
  OrderHistoryController c;
  run(c.load());
  EXPECT_TRUE(c.items().empty());
  EXPECT_EQ(c.errorText(), Tr::t("order_history_load_failed")) << "the full-page error state";
  run(c.load());
  EXPECT_EQ(c.items().size(), 20u);
  EXPECT_EQ(c.errorText(), "");
  run(c.loadMore());
  EXPECT_TRUE(c.loadMoreFailed());
  EXPECT_EQ(c.page(), 1) << "the retry asks for the same page";
  // This call must not reach the service. If it did, it would take the reply meant for the
  // refresh, and six bodies would be counted instead of five.
  run(c.loadMore());  // blocked until the retry
  run(c.refreshHistory());
  EXPECT_EQ(c.items().size(), 20u) << "a failed refresh keeps the orders";
  // A first load, a next page and a refresh have failed by now, yet just one timed snackbar may
  // have been raised.
  ASSERT_EQ(snack.size(), 1);
  EXPECT_EQ(snack[0][1].toString(), Tr::t("order_history_load_failed"));
  EXPECT_EQ(snack[0][2].toInt(), 3000);
  EXPECT_TRUE(c.loadMoreFailed()) << "only a good first page clears it";
  run(c.retryLoadMore());
  EXPECT_FALSE(c.loadMoreFailed());
  EXPECT_EQ(c.items().size(), 23u);
  const auto sent = bodies(path);
  ASSERT_EQ(sent.size(), 5u);
  // The pages sent are 1, 1, 2, 1, 2: the retry at index 4 repeats the failed page of index 2,
  // even with a refresh in between.
  EXPECT_EQ(sent[2]["page"], 2);
  EXPECT_EQ(sent[4]["page"], 2);
}

TEST_F(OrderService, APageAskedBeforeARefreshIsDropped) {
  peer().script(path, Json::array({pageReply(1, 20, true),
                                   // the next page answers late, after the refresh's page 1
                                   [] {
                                     // The service keeps a reply marked "hold" back until
                                     // "/release" is posted with the same name, which fixes the
                                     // order of the two answers without any sleeping.
                                     Json r = pageReply(100, 20, true);
                                     r["hold"] = "late";
                                     return r;
                                   }(),
                                   pageReply(500, 2, false)}));
  OrderHistoryController c;
  run(c.load());
  bool moreDone = false;
  // Named closures: a coroutine lambda must outlive its task.
  auto moreFn = [&]() -> QCoro::Task<void> {
    co_await c.loadMore();
    moreDone = true;
  };
  // The task runs up to its first wait as soon as it is called, so the request is under way before
  // anything awaits it.
  auto more = moreFn();
  // Waits until the service has seen the second request. Otherwise the refresh might arrive first
  // and be given the held reply.
  ASSERT_TRUE(accounttest::waitFor([&] { return bodies(path).size() == 2; }));
  ASSERT_TRUE(c.loadingMore());
  // The refresh is refused only while loading or refreshing: it starts now.
  bool refreshDone = false;
  auto refreshFn = [&]() -> QCoro::Task<void> {
    co_await c.refreshHistory();
    refreshDone = true;
  };
  auto refresh = refreshFn();
  ASSERT_TRUE(accounttest::waitFor([&] { return refreshDone; }));
  EXPECT_EQ(c.items().size(), 2u);
  // Only now does the old page answer, with orders 100 to 119, after the refresh has put orders
  // 500 and 501 in place.
  peer().control("POST", "/release", {{"name", "late"}});
  ASSERT_TRUE(accounttest::waitFor([&] { return moreDone; }));
  ASSERT_EQ(c.items().size(), 2u) << "the late page did not land in the fresh list";
  EXPECT_EQ(c.items()[0].orderNo, "NO500");
  // The dropped page must leave no trace: the page number is not raised to 2, its has_more of true
  // is ignored, and it ends its loading flag without being marked as failed.
  EXPECT_EQ(c.page(), 1);
  EXPECT_FALSE(c.hasMore());
  EXPECT_FALSE(c.loadingMore());
  EXPECT_FALSE(c.loadMoreFailed());
}

}  // namespace
