// The order history page's record, controller and display texts.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"

#include "app/modules/orders/Coerce.h"

namespace orders {

// One order, read once from an entry of the reply's "list".
struct OrderHistoryItem {
  QString orderNo;
  qint64 orderType = 0;  // 1: a gift order
  QString productName;
  QString membershipName;
  std::optional<qint64> durationDays;
  double amount = 0;
  QString currency;
  QString paymentMethod;
  QString status = QStringLiteral("pending");
  qint64 createdAt = 0;
  qint64 paidAt = 0;

  static OrderHistoryItem fromJson(const Json& m);
  QVariantMap toMap() const;
  static OrderHistoryItem fromMap(const QVariantMap& m);
  // paidAt when above 0, else createdAt.
  qint64 orderTime() const { return paidAt > 0 ? paidAt : createdAt; }
};

// year-month-day hour:minute in local time (month, day, hour, minute two digits).
QString _formatTime(qint64 seconds);
// Translation keys of the tables of the order card.
QString statusKey(const OrderHistoryItem& item);
QString paymentMethodKey(const OrderHistoryItem& item);
QString _statusText(const OrderHistoryItem& item);
QString _paymentMethodText(const OrderHistoryItem& item);
// ARGB of the status colour and the icon name of a status (exact, case-sensitive).
quint32 statusColor(const QString& status);
QString statusIcon(const QString& status);
// "USD 9.90", "5.00".
QString amountText(const OrderHistoryItem& item);
QString durationText(const OrderHistoryItem& item);
// How long the "just arrived" notice of a paid order still shows, in ms (0: hidden).
qint64 arrivalRemainingMs(const OrderHistoryItem& item, qint64 nowMs);
qint64 arrivalRemainingMsFor(qint64 orderTimeSec, qint64 nowMs);

// The arrival notice's visible flag: it hides itself when the 300 s are over
// (timed by async::Clock, so tests step time).
class ArrivalNotice : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 orderTime READ orderTime WRITE setOrderTime NOTIFY orderTimeChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
 public:
  using QObject::QObject;
  qint64 orderTime() const { return orderTime_; }
  void setOrderTime(qint64 t);
  bool shown() const { return shown_; }
 signals:
  void orderTimeChanged();
  void shownChanged();

 private:
  void setShown(bool s);
  qint64 orderTime_ = 0;
  bool shown_ = false;
  int timerGen_ = 0;
};

class OrderHistoryController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList items READ itemsVariant NOTIFY itemsChanged)
  Q_PROPERTY(QVariantMap currentMembership READ currentMembershipVariant NOTIFY currentMembershipChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY stateChanged)
  Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY stateChanged)
  Q_PROPERTY(bool loadMoreFailed READ loadMoreFailed NOTIFY stateChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY itemsChanged)
  // Raised by each fetch from page 1: the view starts its rows anew.
  Q_PROPERTY(int generation READ generation NOTIFY itemsChanged)

 public:
  using Post = std::function<QCoro::Task<Json>(const QString& path, Json body)>;
  OrderHistoryController();
  ~OrderHistoryController() override;
  static OrderHistoryController* to();

  void onInit();
  void onClose();

  QCoro::Task<void> load();
  QCoro::Task<void> refreshHistory();
  QCoro::Task<void> loadMore();
  QCoro::Task<void> retryLoadMore();

  // QML: the same, not awaited.
  Q_INVOKABLE void startLoad();
  Q_INVOKABLE void startRefresh();
  Q_INVOKABLE void startLoadMore();
  Q_INVOKABLE void startRetryLoadMore();

  // QML display helpers over an item map of `items`.
  Q_INVOKABLE QString formatTime(qint64 seconds) const { return _formatTime(seconds); }
  Q_INVOKABLE QString statusText(const QVariantMap& item) const;
  Q_INVOKABLE QString paymentText(const QVariantMap& item) const;
  Q_INVOKABLE QString statusColorOf(const QString& status) const;
  Q_INVOKABLE QString statusIconOf(const QString& status) const { return statusIcon(status); }
  Q_INVOKABLE QString amountOf(const QVariantMap& item) const;
  Q_INVOKABLE QString durationOf(const QVariantMap& item) const;
  Q_INVOKABLE QString membershipNameText() const;
  Q_INVOKABLE QString membershipExpiryText() const;
  Q_INVOKABLE QVariantMap blankItem() const { return OrderHistoryItem().toMap(); }
  Q_INVOKABLE void copyOrderNo(const QString& orderNo);

  const std::vector<OrderHistoryItem>& items() const { return items_; }
  const Json& currentMembership() const { return currentMembership_; }
  QVariantList itemsVariant() const;
  QVariantMap currentMembershipVariant() const;
  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  bool loadingMore() const { return loadingMore_; }
  bool loadMoreFailed() const { return loadMoreFailed_; }
  QString errorText() const { return errorText_; }
  bool hasMore() const { return hasMore_; }
  qint64 page() const { return page_; }
  int generation() const { return int(generation_); }

  // Tests replace the service call; default: Api::post.
  Post post;
  // Skips the first load of onInit (tests drive it themselves).
  static bool& autoLoad();

 signals:
  // The route is leaving: the page drops its content before the controller goes.
  void closing();
  void itemsChanged();
  void currentMembershipChanged();
  void stateChanged();

 public:
  // Flows started from the page keep the controller until they end.
  async::FlowKeeper& flowKeeper() { return flows_; }

 private:
  async::FlowKeeper flows_;
  QCoro::Task<void> _fetch(bool startAnew);

  std::vector<OrderHistoryItem> items_;
  Json currentMembership_ = Json::object();
  bool loading_ = false;
  bool refreshing_ = false;
  bool loadingMore_ = false;
  bool loadMoreFailed_ = false;
  QString errorText_;
  qint64 page_ = 1;
  bool hasMore_ = false;
  // Raised by each fetch from page 1: a next page asked for before it is dropped.
  quint64 generation_ = 0;
};

namespace OrderHistoryBinding {
void dependencies();
}

}  // namespace orders
