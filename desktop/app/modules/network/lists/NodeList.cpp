/*
 * Groups nodes by subscription for display, tests their latency, deletes their rows and resets a
 * connection whose node was deleted. Nodes belong together when their value holds the same
 * subscription_id; one without it stands alone. deleteNodeRows returns the removed row ids as
 * decimal text, the form of the codes that resetDeletedNodeState compares with the selected and
 * connected nodes. All SubscriptionBusy objects share one static set of ids, in which each id has
 * at most one holder.
 */
#include "app/modules/network/lists/NodeList.h"

#include <sqlite3.h>

#include <QRegularExpression>
#include <map>

#include "app/global/controller/JsonRead.h"
#include "app/global/controller/VpnController.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"
#include "app/utils/text/JsonText.h"

namespace lists {

namespace {

QString codeOf(const Json& item) {
  return item.is_object() && item.contains("code") ? text::jsonText(item.at("code")) : QString();
}

QSet<QString>& busyIds() {
  static QSet<QString> ids;
  return ids;
}

}  // namespace

QString subscriptionIdOf(const Json& item) {
  if (!item.is_object() || !item.contains("value") || !item.at("value").is_object()) return {};
  const Json& v = item.at("value");
  return v.contains("subscription_id") ? text::jsonText(v.at("subscription_id")) : QString();
}

Json foldSubscriptionNodes(const Json& nodes, const std::function<bool(const QString&)>& expanded) {
  Json out = Json::array();
  if (!nodes.is_array()) return out;
  // Indexes and not pointers, because out grows during the loop and its elements may move.
  std::map<QString, std::size_t> groups;  // id -> index in out
  for (const Json& item : nodes) {
    const QString id = subscriptionIdOf(item);
    if (id.isEmpty()) {
      out.push_back(item);
      continue;
    }
    auto it = groups.find(id);
    if (it == groups.end()) {
      // The group is a copy of its first node with extra keys and takes that node's place; later
      // nodes with the same id join it from anywhere in the list.
      Json group = item;
      group["_subscriptionGroup"] = true;
      group["_subscriptionItems"] = Json::array();
      group["_subscriptionFirst"] = item;
      group["subscription_id"] = id.toStdString();
      out.push_back(std::move(group));
      it = groups.emplace(id, out.size() - 1).first;
    }
    out[it->second]["_subscriptionItems"].push_back(item);
    // Expanded nodes also appear at their own place: A1, X, A2 becomes group A, A1, X, A2.
    if (expanded && expanded(id)) out.push_back(item);
  }
  return out;
}

QSet<QString> subscriptionCodes(const Json& nodes, const QString& id) {
  QSet<QString> out;
  // An empty id would match every node without a subscription, so it returns no codes at all.
  if (!nodes.is_array() || id.isEmpty()) return out;
  for (const Json& item : nodes) {
    if (subscriptionIdOf(item) != id) continue;
    const QString code = codeOf(item);
    if (!code.isEmpty()) out.insert(code);
  }
  return out;
}

QString latencyLabel(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t == "timeout") return "subscription_latency_timeout";
  if (t == "fail") return "subscription_latency_fail";
  return text;
}

QColor latencyColor(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t == "...") return QColor::fromRgba(kLatencyPending);
  if (t == "--" || t.isEmpty()) return QColor::fromRgba(kLatencyNone);
  static const QRegularExpression digits("\\d+");
  const auto m = digits.match(t);
  if (!m.hasMatch()) return QColor::fromRgba(kLatencyBad);
  bool ok = false;
  const double n = m.captured(0).toDouble(&ok);
  // The first run of digits sets the hue, from 135 degrees at 50 or less to 0 at 350 or more. "120
  // ms" gives k = 70 / 300 = 0.233 and a hue of 103.5 degrees.
  const double k = std::clamp((n - 50.0) / 300.0, 0.0, 1.0);
  return QColor::fromHsvF(float(135.0 * (1.0 - k) / 360.0), 0.78f, 0.96f);
}

QCoro::Task<void> testInBatches(Json items, LatencyTest test, LatencyStore store) {
  std::vector<Json> kept;
  if (items.is_array())
    for (const Json& i : items)
      if (i.is_object()) kept.push_back(i);
  // All nodes are marked as pending before the first batch, so those of later batches do not show
  // an old result while they wait.
  for (const Json& i : kept)
    if (const QString c = codeOf(i); !c.isEmpty()) store(c, "...");
  for (std::size_t start = 0; start < kept.size(); start += kLatencyBatch) {
    std::vector<QCoro::Task<void>> batch;
    const std::size_t end = std::min(kept.size(), start + kLatencyBatch);
    for (std::size_t i = start; i < end; ++i) {
      const QString code = codeOf(kept[i]);
      if (code.isEmpty()) continue;
      // Item and code are parameters and not captures: the lambda is a temporary, and captures
      // would be gone after the first suspension, while parameters live in the coroutine's frame.
      // The two references point into this function's frame, which waits below.
      batch.push_back(
          [](Json item, QString code, LatencyTest& test, LatencyStore& store) -> QCoro::Task<void> {
            store(code, co_await test(std::move(item)));
          }(kept[i], code, test, store));
    }
    // The tasks are already running side by side; the next batch starts only when the slowest of
    // this one is done.
    for (auto& t : batch) co_await t;
  }
}

QStringList deleteNodeRows(const Json& item) {
  QStringList deleted;
  const QString id = subscriptionIdOf(item);
  if (id.isEmpty()) {
    bool ok = false;
    // A single node's code is its row id; one that is not a decimal number deletes nothing and
    // gives an empty list.
    const qint64 row = codeOf(item).toLongLong(&ok, 10);
    if (!ok) return deleted;
    sql::Nodes::remove(row);
    deleted << QString::number(row);
    return deleted;
  }
  // IMMEDIATE takes the write lock at once, so no other connection can change rows between the
  // listing and the removals. It stands before the try because a failed BEGIN leaves nothing to
  // roll back.
  sql::Dbase::instance().exec("BEGIN IMMEDIATE");
  try {
    if (const auto rows = sql::Nodes::list()) {
      for (const sql::Nodes& r : *rows) {
        if (!r.value.is_object() || !r.value.contains("subscription_id")) continue;
        if (text::jsonText(r.value.at("subscription_id")) != id) continue;
        sql::Nodes::remove(r.id);
        deleted << QString::number(r.id);
      }
    }
    sql::Dbase::instance().exec("COMMIT");
  } catch (...) {
    // The result is ignored on purpose, so that the first error is the one thrown on.
    sqlite3_exec(sql::Dbase::instance().db(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return deleted;
}

SubscriptionBusy::SubscriptionBusy(QString id) : id_(std::move(id)) {
  if (busyIds().contains(id_)) return;
  busyIds().insert(id_);
  acquired_ = true;
}

SubscriptionBusy::~SubscriptionBusy() {
  // An object that found its id taken must leave the entry to the holder.
  if (acquired_) busyIds().remove(id_);
}

QCoro::Task<bool> resetDeletedNodeState(VpnController& vpn, QSet<QString> codes, StopConnection stop) {
  if (codes.isEmpty()) co_return false;
  const QString selected = vpn.selectedCode();
  const QString selectedVpn = codeOf(vpn.selectedVpn());
  const QString connected = codeOf(vpn.connvpn());
  auto hit = [&](const QString& c) { return !c.isEmpty() && codes.contains(c); };
  // One match among the three is enough; without any the connection is left alone.
  if (!hit(selected) && !hit(selectedVpn) && !hit(connected)) co_return false;
  if (stop) {
    co_await stop(vpn.connstatus() != 0);
  } else if (vpn.connstatus() != 0) {
    vpn.setConnstatus(0);
  }
  vpn.setConnvpn(Json::object());
  co_await vpn.selectedFubction();
  co_return true;
}

StopConnection homeStopConnection() {
  // An empty function makes resetDeletedNodeState set the status by itself.
  if (!HomeController::to()) return {};
  return [](bool connected) -> QCoro::Task<void> {
    // Looked up again because the controller may have gone since the function was made.
    HomeController* home = HomeController::to();
    if (!home) co_return;
    if (connected) {
      home->setConnstatus(4);
      home->delStartVpn();
      home->sendMsg(Json::object(), "stop");
    }
    home->stoped();
  };
}

}  // namespace lists
