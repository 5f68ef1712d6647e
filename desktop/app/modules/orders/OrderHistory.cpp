/*
 * Turns payment-history replies into order items and runs the order history page on top of them.
 * First load, refresh and further pages all go through _fetch, which replaces or extends the list;
 * a generation counter discards a page that a newer first-page request has overtaken, and busy
 * flags keep the flows from overlapping wrongly. QML receives items as variant maps and passes
 * them back to the text helpers, which rebuild the item first. The route registrations at the end
 * run bind, which must register the QML types and the controller's factory before the controller
 * is looked up.
 */
#include "app/modules/orders/OrderHistory.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QClipboard>
#include <QUrl>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/JsonRead.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"

#include <QQmlEngine>

namespace orders {

namespace {

// In seconds, whereas ages are computed in milliseconds, so each use multiplies it by 1000.
constexpr qint64 kArrivalWindowSec = 300;

}  // namespace

// Tolerates missing and loosely typed fields: texts become empty, and numbers that do not parse
// become 0. The caller has already checked that the entry is an object.
OrderHistoryItem OrderHistoryItem::fromJson(const Json& m) {
  OrderHistoryItem it;
  it.orderNo = textOr(m, "order_no", "");
  it.orderType = _asInt(ctl::jget(m, "order_type"));
  it.productName = textOr(m, "product_name", "");
  const Json membership = ctl::jget(m, "membership");
  if (membership.is_object()) it.membershipName = textOr(membership, "name", "");
  const Json days = ctl::jget(m, "duration_days");
  // Left unset when absent, so the item can tell "not sent" from a sent 0.
  if (!days.is_null()) it.durationDays = _asInt(days);
  it.amount = _toDouble(ctl::jget(m, "amount"));
  it.currency = textOr(m, "currency", "");
  it.paymentMethod = textOr(m, "payment_method", "");
  // The default covers a missing or null status only; an unfamiliar one is kept as sent, and
  // statusKey then shows it as pending.
  it.status = textOr(m, "status", "pending");
  it.createdAt = _asInt(ctl::jget(m, "created_at"));
  it.paidAt = _asInt(ctl::jget(m, "paid_at"));
  return it;
}

// The keys must match those in fromMap, since QML hands these maps back to the controller's text
// methods. orderTime is derived and added for QML's use; fromMap does not read it back.
QVariantMap OrderHistoryItem::toMap() const {
  QVariantMap m;
  m["orderNo"] = orderNo;
  m["orderType"] = orderType;
  m["productName"] = productName;
  m["membershipName"] = membershipName;
  m["durationDays"] = durationDays ? QVariant(*durationDays) : QVariant();
  m["amount"] = amount;
  m["currency"] = currency;
  m["paymentMethod"] = paymentMethod;
  m["status"] = status;
  m["createdAt"] = createdAt;
  m["paidAt"] = paidAt;
  m["orderTime"] = orderTime();
  return m;
}

OrderHistoryItem OrderHistoryItem::fromMap(const QVariantMap& m) {
  OrderHistoryItem it;
  it.orderNo = m.value("orderNo").toString();
  it.orderType = m.value("orderType").toLongLong();
  it.productName = m.value("productName").toString();
  it.membershipName = m.value("membershipName").toString();
  const QVariant d = m.value("durationDays");
  // Unset days travel as an invalid QVariant and may return from QML as null. Without this check
  // toLongLong would turn them into a real 0.
  if (d.isValid() && !d.isNull()) it.durationDays = d.toLongLong();
  it.amount = m.value("amount").toDouble();
  it.currency = m.value("currency").toString();
  it.paymentMethod = m.value("paymentMethod").toString();
  it.status = m.value("status").toString();
  it.createdAt = m.value("createdAt").toLongLong();
  it.paidAt = m.value("paidAt").toLongLong();
  return it;
}

// Uses the machine's time zone and pads everything but the year, as in "2024-05-01 09:07".
QString _formatTime(qint64 seconds) {
  const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
  const QDate d = t.date();
  const QTime h = t.time();
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(d.year())
      .arg(d.month(), 2, 10, QChar('0'))
      .arg(d.day(), 2, 10, QChar('0'))
      .arg(h.hour(), 2, 10, QChar('0'))
      .arg(h.minute(), 2, 10, QChar('0'));
}

// A paid order of type 1 reads as credited instead of paid. Any status not listed here falls
// through to pending.
QString statusKey(const OrderHistoryItem& item) {
  if (item.status == "paid")
    return item.orderType == 1 ? QStringLiteral("order_history_status_credited")
                               : QStringLiteral("order_history_status_paid");
  if (item.status == "failed") return QStringLiteral("order_history_status_failed");
  if (item.status == "refunded") return QStringLiteral("order_history_status_refunded");
  return QStringLiteral("order_history_status_pending");
}

QString paymentMethodKey(const OrderHistoryItem& item) {
  const QString m = item.paymentMethod.trimmed().toLower();
  // Looks for substrings, so a method such as "redeem_code" matches without being listed in full.
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (m.contains(QString::fromUtf8(w))) return true;
    return false;
  };
  // Tested before the exchange words, so the order matters: "gift_code" contains both "gift" and
  // "code" and counts as a gift. Type 1 is a gift whatever its method says, and a method that
  // matches neither group, even an empty one, is shown as online payment.
  if (item.orderType == 1 || any({"give", "gift", "grant", "present", "赠", "贈"}))
    return QStringLiteral("order_history_payment_gift");
  if (any({"redeem", "exchange", "code", "兑换", "兌換"}))
    return QStringLiteral("order_history_payment_exchange");
  return QStringLiteral("order_history_payment_online");
}

QString _statusText(const OrderHistoryItem& item) { return Tr::t(statusKey(item)); }
QString _paymentMethodText(const OrderHistoryItem& item) { return Tr::t(paymentMethodKey(item)); }

// Colours are 0xAARRGGBB, fully opaque; the last one serves pending and every unlisted status.
quint32 statusColor(const QString& status) {
  if (status == "paid") return 0xFF3CC68A;
  if (status == "failed") return 0xFFEF666D;
  if (status == "refunded") return 0xFFAA83F5;
  return 0xFFF0AD48;
}

QString statusIcon(const QString& status) {
  if (status == "paid") return QStringLiteral("check_circle");
  if (status == "failed") return QStringLiteral("error");
  if (status == "refunded") return QStringLiteral("currency_exchange");
  return QStringLiteral("schedule");
}

// Two decimals at all times: 9.9 with currency "USD" gives "USD 9.90".
QString amountText(const OrderHistoryItem& item) {
  const QString n = QString::number(item.amount, 'f', 2);
  return item.currency.isEmpty() ? n : item.currency + " " + n;
}

QString durationText(const OrderHistoryItem& item) {
  // Unset, zero and negative days all read as unknown.
  if (item.durationDays && *item.durationDays >= 1)
    return QString::number(*item.durationDays) + " " + Tr::t("order_history_days");
  return Tr::t("order_history_unknown");
}

// Milliseconds left in the arrival window, 0 when there is none. An order at 1000 s seen at
// 1,100,000 ms is 100,000 ms old and has 200,000 ms left. At exactly 300,000 ms the window is
// over, and an order time in the future or not above 0 gives 0 too.
qint64 arrivalRemainingMsFor(qint64 orderTimeSec, qint64 nowMs) {
  if (orderTimeSec <= 0) return 0;
  const qint64 ageMs = nowMs - orderTimeSec * 1000;
  if (ageMs < 0 || ageMs >= kArrivalWindowSec * 1000) return 0;
  return kArrivalWindowSec * 1000 - ageMs;
}

qint64 arrivalRemainingMs(const OrderHistoryItem& item, qint64 nowMs) {
  if (item.status.toLower() != "paid") return 0;
  return arrivalRemainingMsFor(item.orderTime(), nowMs);
}

void ArrivalNotice::setOrderTime(qint64 t) {
  // Setting the same time again must not restart the timer. The timerGen_ test lets the very first
  // call through even when t equals the initial value, so shown is worked out at least once.
  if (t == orderTime_ && timerGen_ > 0) return;
  orderTime_ = t;
  const int gen = ++timerGen_;  // a running timer of the old time no longer counts
  const qint64 left = arrivalRemainingMsFor(t, async::Clock::instance().nowMs());
  setShown(left > 0);
  if (left > 0) {
    // Hides the notice when the window ends, without polling. gen is captured by value, so after
    // another setOrderTime the numbers differ and the old callback does nothing.
    async::Clock::instance().later(left, this, [this, gen] {
      if (gen == timerGen_) setShown(false);
    });
  }
  emit orderTimeChanged();
}

void ArrivalNotice::setShown(bool s) {
  if (s == shown_) return;
  shown_ = s;
  emit shownChanged();
}

// ---------------------------------------------------------------- controller

bool& OrderHistoryController::autoLoad() {
  // Handed out by reference: setting it to false before onInit runs stops the automatic load, for
  // every controller in the process.
  static bool on = true;
  return on;
}

OrderHistoryController::OrderHistoryController() = default;
OrderHistoryController::~OrderHistoryController() = default;

OrderHistoryController* OrderHistoryController::to() { return Get::find<OrderHistoryController>(); }

void OrderHistoryController::onInit() {
  if (autoLoad()) async::detach(flows_.keep(load()), "[OrderHistory] load");
}

void OrderHistoryController::onClose() {
  emit closing();
  P::info("[OrderHistory] page closed");
}

// Requests one page of 20 and applies it. A failed request throws out of the co_await before the
// list, page number or has-more state is touched, so callers keep the old list and can ask again.
// startAnew asks for page 1 and replaces the list; otherwise the page after page_ is appended.
QCoro::Task<void> OrderHistoryController::_fetch(bool startAnew) {
  const qint64 number = startAnew ? 1 : page_ + 1;
  if (startAnew) ++generation_;
  // Copied before the suspension, because another first-page request may raise generation_ while
  // this one waits.
  const quint64 gen = generation_;
  Json body = Json::object();
  body["page"] = number;
  body["size"] = 20;
  // A sender set in post takes the place of the service call.
  const Post send = post ? post : Post(services::Api::post);
  const QString path = services::ApiPaths::payHistory;
  Json data = co_await send(path, std::move(body));
  if (gen != generation_) {
    // A refresh started after this page was asked for: the fresh list wins.
    P::info("[OrderHistory] dropped superseded page " + QString::number(number));
    co_return;
  }
  std::vector<OrderHistoryItem> got;
  const Json list = ctl::jget(data, "list");
  // A reply without a list array counts as an empty page, and entries that are not objects are
  // skipped.
  if (list.is_array())
    for (const Json& e : list)
      if (e.is_object()) got.push_back(OrderHistoryItem::fromJson(e));
  if (startAnew) {
    items_ = std::move(got);
    loadMoreFailed_ = false;
  } else {
    for (OrderHistoryItem& i : got) items_.push_back(std::move(i));
  }
  const Json membership = ctl::jget(data, "current_membership");
  // A reply without a membership object leaves the one already shown in place.
  if (membership.is_object()) {
    currentMembership_ = membership;
    emit currentMembershipChanged();
  }
  // Moves on only after a good reply, so a page that failed is requested again under the same
  // number.
  page_ = number;
  hasMore_ = ctl::jtrue(data, "has_more");
  emit itemsChanged();
  emit stateChanged();
}

QCoro::Task<void> OrderHistoryController::load() {
  // load and refreshHistory exclude each other. The flag is set before the first suspension, so a
  // second call made while the first waits returns here.
  if (loading_ || refreshing_) co_return;
  loading_ = true;
  errorText_.clear();
  emit stateChanged();
  try {
    co_await _fetch(true);
  } catch (...) {
    errorText_ = Tr::t("order_history_load_failed");
    P::warning("[OrderHistory] load failed: " + async::failureText(std::current_exception()));
  }
  // Reached after success and failure alike, since the catch lets nothing out; otherwise the flag
  // would block every later load.
  loading_ = false;
  emit stateChanged();
}

QCoro::Task<void> OrderHistoryController::refreshHistory() {
  if (refreshing_ || loading_) co_return;
  refreshing_ = true;
  errorText_.clear();
  emit stateChanged();
  bool failed = false;
  try {
    co_await _fetch(true);
  } catch (...) {
    failed = true;
    P::warning("[OrderHistory] refresh failed: " + async::failureText(std::current_exception()));
  }
  // The earlier list is still on display after a failed refresh, so the error is also raised as a
  // snackbar.
  if (failed) {
    errorText_ = Tr::t("order_history_load_failed");
    UiFeedback::instance().showSnackbarFor(QString(), errorText_, 3000);
  }
  refreshing_ = false;
  emit stateChanged();
}

QCoro::Task<void> OrderHistoryController::loadMore() {
  // After a failure loadMoreFailed_ holds back further attempts until retryLoadMore or a
  // successful first page clears it. A refresh, by contrast, does not wait for loadingMore_ and
  // may start while a page is on its way.
  if (!hasMore_ || loadMoreFailed_ || loadingMore_ || loading_ || refreshing_) co_return;
  loadingMore_ = true;
  emit stateChanged();
  // _fetch(false) does not raise the generation, so a different value in the catch means that a
  // refresh started meanwhile.
  const quint64 gen = generation_;
  try {
    co_await _fetch(false);
  } catch (...) {
    // A failure of a page that a refresh has superseded does not block the fresh list.
    if (gen == generation_) loadMoreFailed_ = true;
  }
  loadingMore_ = false;
  emit stateChanged();
}

QCoro::Task<void> OrderHistoryController::retryLoadMore() {
  // Cleared first, because loadMore returns at once while it is set.
  loadMoreFailed_ = false;
  emit stateChanged();
  co_await loadMore();
}

// These start methods return without waiting for the coroutine; the outcome reaches the page
// through the controller's signals.
void OrderHistoryController::startLoad() { async::detach(flows_.keep(load()), "[OrderHistory] load"); }
void OrderHistoryController::startRefresh() {
  async::detach(flows_.keep(refreshHistory()), "[OrderHistory] refresh");
}
void OrderHistoryController::startLoadMore() {
  async::detach(flows_.keep(loadMore()), "[OrderHistory] loadMore");
}
void OrderHistoryController::startRetryLoadMore() {
  async::detach(flows_.keep(retryLoadMore()), "[OrderHistory] retry");
}

QString OrderHistoryController::statusText(const QVariantMap& item) const {
  return _statusText(OrderHistoryItem::fromMap(item));
}
QString OrderHistoryController::paymentText(const QVariantMap& item) const {
  return _paymentMethodText(OrderHistoryItem::fromMap(item));
}
QString OrderHistoryController::statusColorOf(const QString& status) const {
  // Padded to eight hex digits with alpha first, the form QML reads as #AARRGGBB: paid gives
  // "#ff3cc68a".
  return QStringLiteral("#%1").arg(statusColor(status), 8, 16, QChar('0'));
}
QString OrderHistoryController::amountOf(const QVariantMap& item) const {
  return amountText(OrderHistoryItem::fromMap(item));
}
QString OrderHistoryController::durationOf(const QVariantMap& item) const {
  return durationText(OrderHistoryItem::fromMap(item));
}

QString OrderHistoryController::membershipNameText() const {
  const QString name = textOf(ctl::jget(currentMembership_, "name"));
  return name.isEmpty() ? Tr::t("order_history_unknown") : name;
}

QString OrderHistoryController::membershipExpiryText() const {
  const qint64 exp = _asInt(ctl::jget(currentMembership_, "expdate"));
  // An expdate that does not parse was read as 0 and so falls under unknown, not under a date in
  // 1970.
  return exp < 1 ? Tr::t("order_history_expiry_unknown") : _formatTime(exp);
}

void OrderHistoryController::copyOrderNo(const QString& orderNo) {
  if (orderNo.isEmpty()) return;
  // Only a QGuiApplication has a clipboard; under a plain QCoreApplication the cast gives null and
  // the copy is skipped.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    app->clipboard()->setText(orderNo);
  UiFeedback::instance().hideSnackbar();
  UiFeedback::instance().showSnackbarFor(QString(), Tr::t("order_history_order_no_copied"), 1000);
}

// Builds new maps on each call, so changes made to them in QML do not reach items_.
QVariantList OrderHistoryController::itemsVariant() const {
  QVariantList out;
  out.reserve(qsizetype(items_.size()));
  for (const OrderHistoryItem& i : items_) out << i.toMap();
  return out;
}

QVariantMap OrderHistoryController::currentMembershipVariant() const {
  return ctl::toVariant(currentMembership_).toMap();
}

namespace OrderHistoryBinding {
void dependencies() {
  Get::lazyPut<OrderHistoryController>([] { return std::make_unique<OrderHistoryController>(); });
}
}  // namespace OrderHistoryBinding

namespace {

// QML's way to the route's controller: OrderPages.controller().
class OrderPages : public QObject {
  Q_OBJECT
 public:
  static OrderPages& instance() {
    static OrderPages* p = new OrderPages;
    return *p;
  }
  Q_INVOKABLE QObject* controller() {
    OrderHistoryController* c = Get::find<OrderHistoryController>();
    // An object without a parent that an invokable returns would otherwise belong to the
    // JavaScript engine, whose garbage collector could delete it.
    if (c) QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);  // the route owns it
    return c;
  }
};

// Runs from bind each time, for either registration of the page, so the static flag limits the
// registration to once per process.
void registerTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterType<ArrivalNotice>("Brimo.Orders.Native", 1, 0, "ArrivalNotice");
  // A callback, not an instance: every engine may use it (tests make several); C++ keeps it.
  qmlRegisterSingletonType<OrderPages>(
      "Brimo.Orders.Native", 1, 0, "OrderPages", [](QQmlEngine*, QJSEngine*) -> QObject* {
        // An engine deletes the singleton its callback returned unless C++ owns it; the next
        // engine would then receive a dangling pointer.
        QQmlEngine::setObjectOwnership(&OrderPages::instance(), QQmlEngine::CppOwnership);
        return &OrderPages::instance();
      });
}

void bind(const QVariantMap&) {
  registerTypes();
  OrderHistoryBinding::dependencies();
  Get::find<OrderHistoryController>();  // the page's build asks for it
}

// Both registrations share route, view and bind and differ only in the first argument. As
// namespace-scope constants they are constructed during static initialisation, while bind is
// merely passed along here.
const PageRegistrar rootPage(0, "/order_history", QUrl("qrc:/qt/qml/Brimo/Orders/views/OrderHistoryView.qml"),
                             bind);
const PageRegistrar nestedPage(1, "/order_history",
                               QUrl("qrc:/qt/qml/Brimo/Orders/views/OrderHistoryView.qml"), bind);

}  // namespace

}  // namespace orders

#include "OrderHistory.moc"
