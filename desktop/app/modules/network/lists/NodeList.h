// The node list's logic: subscription folding, latency colours and batched
// tests, group deletes in one transaction, and the selection/connection
// reset after a delete.
#pragma once

#include <QColor>
#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <nlohmann/json.hpp>

class VpnController;

namespace lists {

using Json = nlohmann::ordered_json;

inline constexpr int kLatencyBatch = 8;
inline constexpr QRgb kLatencyPending = 0xFFFFA502;
inline constexpr QRgb kLatencyBad = 0xFFFF5C6C;
inline constexpr QRgb kLatencyNone = 0xFF607D8B;  // blue-grey

// The item's "value" -> "subscription_id" as text; empty when not a member.
QString subscriptionIdOf(const Json& item);
// Group entries stand at their first member's place; an unfolded group's
// members follow at their own places.
Json foldSubscriptionNodes(const Json& nodes, const std::function<bool(const QString&)>& expanded);
QSet<QString> subscriptionCodes(const Json& nodes, const QString& id);

// The translation key for "timeout"/"fail", else the text itself.
QString latencyLabel(const QString& text);
QColor latencyColor(const QString& text);

using LatencyTest = std::function<QCoro::Task<QString>(Json item)>;
using LatencyStore = std::function<void(const QString& code, const QString& text)>;
// Marks every testable item "..." first, then tests them in batches of 8:
// a batch runs side by side, the next starts when it has ended.
QCoro::Task<void> testInBatches(Json items, LatencyTest test, LatencyStore store);

// Deletes the item's row, or every row of its subscription, in one
// transaction; answers the deleted codes. Throws (after a rollback) on a
// database failure, so either all or none of a group go.
QStringList deleteNodeRows(const Json& item);

// One re-sync or group delete per subscription at a time.
class SubscriptionBusy {
 public:
  explicit SubscriptionBusy(QString id);
  ~SubscriptionBusy();
  SubscriptionBusy(const SubscriptionBusy&) = delete;
  SubscriptionBusy& operator=(const SubscriptionBusy&) = delete;
  bool acquired() const { return acquired_; }

 private:
  QString id_;
  bool acquired_ = false;
};

// After deleted codes: when one was selected or connected, stop the
// connection (the hook, told whether a connection is up; null when no home
// page runs: the status just goes to 0), drop connvpn and select the
// automatic entry. Answers whether anything was reset.
using StopConnection = std::function<QCoro::Task<void>(bool connected)>;
// The home page's stop: status 4 and the control event "stop" when
// connected, then its stopped state; null without a home page.
StopConnection homeStopConnection();
QCoro::Task<bool> resetDeletedNodeState(VpnController& vpn, QSet<QString> codes, StopConnection stop);

}  // namespace lists
