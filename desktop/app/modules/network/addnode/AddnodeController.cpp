/*
 * Turns pasted text into parsed nodes and keeps the stored rows of a subscription in step with its
 * downloaded list. Text that resolves to a subscription URL is downloaded, split into links,
 * parsed and tagged; other text goes straight to the node parser. Syncing a URL runs the download
 * and the row update as one shared flight per subscription id, held in a process-wide map. The
 * sign-in check is shared by all controllers too, and both sync paths consult it just before they
 * write rows.
 */
#include "app/modules/network/addnode/AddnodeController.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <deque>
#include <map>

#include "app/core/async/SharedCompletion.h"
#include "app/global/controller/UserController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/modules/network/addnode/SubscriptionDownload.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/nodes/NodeColors.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

namespace addnode {

namespace {

// Returns a reference to the one stored function, so setSignedInCheck replaces it by assignment
// and callers write signedInCheck()() to fetch and then run it.
std::function<bool()>& signedInCheck() {
  static std::function<bool()> check = [] {
    const UserController* user = UserController::to();
    return user && !ctl::jtext(user->getUser("username")).isEmpty();
  };
  return check;
}

// One flight per subscription id.
std::map<QString, SharedCompletion<SyncResult>>& flights() {
  static std::map<QString, SharedCompletion<SyncResult>> f;
  return f;
}

// A JSON null counts as absent. The presence test must come before m[key], which needs an existing
// key on a const object.
bool hasMember(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && !m[key].is_null();
}

}  // namespace

// The subscription id is read from the first node alone, so all nodes passed must belong to one
// subscription. It opens its own transaction, and SQLite does not nest BEGIN, so no transaction
// may be open on entry.
SyncResult syncSubscriptionRows(const std::vector<ParsedNode>& nodes, const QString& namePrefix) {
  SyncResult res;
  if (nodes.empty()) return res;
  const QString id = memberText(nodes.front(), "subscription_id");
  // IMMEDIATE takes the write lock before the rows are read, so no other connection can change
  // them between the read and the writes.
  sql::Dbase::instance().exec("BEGIN IMMEDIATE");
  try {
    // existing and byKey hold pointers into this vector, so it must stay unchanged until the
    // function ends.
    const std::vector<sql::Nodes> all = sql::Nodes::list().value_or(std::vector<sql::Nodes>{});
    std::vector<const sql::Nodes*> existing;
    QHash<QString, const sql::Nodes*> byKey;
    for (const sql::Nodes& row : all) {
      if (memberText(row.value, "subscription_id") != id) continue;
      existing.push_back(&row);
      const QString key = memberText(row.value, "subscription_item_key");
      if (!key.isEmpty()) byKey.insert(key, &row);  // the later row wins
    }
    const QString prefix = namePrefix.trimmed();
    QSet<qint64> updatedIds;
    // A deque keeps its elements in place on push_back; byKey points at them, and a growing vector
    // would leave those pointers dangling.
    std::deque<sql::Nodes> inserted;
    for (const ParsedNode& n : nodes) {
      const QString protocol = nodeProtocol(n);
      // A skipped node is not counted and does not mark its stored row as updated, so that row is
      // removed below if any other node is stored.
      if (isSocks5Scheme(protocol) && (memberText(n, "user").isEmpty() || memberText(n, "pass").isEmpty()))
        continue;
      const QString key = hasMember(n, "subscription_item_key") ? memberText(n, "subscription_item_key")
                                                                : _subscriptionItemKey(n);
      const sql::Nodes* row = byKey.value(key, nullptr);
      QString name = memberText(n, "name").trimmed();
      // Counts stored nodes, not list positions: after two added and one updated, an unnamed new
      // node with prefix "Home" becomes "Home 4". A matched row's own name comes before the
      // prefix.
      const int number = res.added + res.updated + 1;
      if (name.isEmpty()) {
        if (row && !row->name.isEmpty())
          name = row->name;
        else if (!prefix.isEmpty())
          name = prefix + ' ' + QString::number(number);
        else
          name = _defaultNodeName(protocol) + ' ' + QString::number(number);
      }
      const Json colour = nodes::customNodeRgbFromSeed(nodeColourSeed(name, n));
      const QString endpoint = memberText(n, "endpoint");
      // The origin address already stored wins over the downloaded one, so it survives repeated
      // syncs; a new row takes it from the node.
      const Json originIp =
          row && hasMember(row->value, "origin_ip") ? row->value["origin_ip"] : n.value("ip", Json());
      const Json originPort =
          row && hasMember(row->value, "origin_port") ? row->value["origin_port"] : n.value("port", Json());
      const Json record = _storedNodeValue(n, endpoint, colour, name, originIp, originPort, protocol);
      if (!row) {
        sql::Nodes fresh{0, name, record, QString(), QString()};
        fresh.id = sql::Nodes::insert(fresh);
        // A second node with the same key in this list updates this row.
        inserted.push_back(std::move(fresh));
        byKey.insert(key, &inserted.back());
        ++res.added;
      } else {
        // Two nodes with one new key end as a single row, counted as one added and one updated.
        sql::Nodes::update(sql::Nodes{row->id, name, record, row->sid, QString()});
        updatedIds.insert(row->id);
        ++res.updated;
      }
    }
    // If every node was skipped, nothing is removed. Otherwise unmatched rows go: stored A, B, C
    // against a list of A, D gives one updated, one added, two removed.
    if (res.added + res.updated >= 1) {
      for (const sql::Nodes* row : existing) {
        if (updatedIds.contains(row->id)) continue;
        sql::Nodes::remove(row->id);
        ++res.removed;
      }
    }
    sql::Dbase::instance().exec("COMMIT");
  } catch (...) {
    // A failing rollback is only logged, so the throw below still passes on the error that caused
    // it.
    try {
      sql::Dbase::instance().exec("ROLLBACK");
    } catch (const std::exception& e) {
      P::error(QStringLiteral("[AddNode] subscription sync rollback failed: ") + QString::fromUtf8(e.what()));
    }
    throw;
  }
  return res;
}

// Throws when the body yields no links, but returns an empty list when links exist and none
// parses.
QCoro::Task<std::vector<ParsedNode>> subscriptionNodes(QString url, QObject* scope) {
  const QString body = co_await _downloadSubscription(url, {}, scope);
  QStringList skipped;
  const QStringList links = _extractNodeEndpoints(body, &skipped);
  for (const QString& why : skipped) P::debug(QStringLiteral("[AddNode] skip ") + why);
  if (links.isEmpty()) throw ParseError("subscription has no supported nodes");
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  std::vector<ParsedNode> nodes;
  for (const QString& link : links) {
    std::vector<ParsedNode> one;
    try {
      one = parseNodeText(link, QString());
    } catch (const ParseError& e) {
      P::debug(QStringLiteral("[AddNode] skip subscription node: ") + e.text());
      continue;
    }
    if (one.empty()) continue;
    ParsedNode n = std::move(one.front());
    // The index counts kept nodes: if the second of three links fails, the third gets index 1. All
    // nodes share one timestamp.
    tagSubscriptionNode(n, link, url, int(nodes.size()), now);
    nodes.push_back(std::move(n));
  }
  co_return nodes;
}

namespace {

QCoro::Task<SyncResult> syncFlight(QString url, QString prefix) {
  std::vector<ParsedNode> nodes = co_await subscriptionNodes(url);
  if (nodes.empty() || memberText(nodes.front(), "subscription_id").isEmpty()) co_return SyncResult{};
  // Checked after the download, because the user may have signed out while it ran.
  if (!signedInCheck()()) {
    UiFeedback::instance().toastError(Tr::t(QStringLiteral("loading_noLogin")));
    co_return SyncResult{};
  }
  co_return syncSubscriptionRows(nodes, prefix);
}

}  // namespace

}  // namespace addnode

using namespace addnode;

AddnodeController::AddnodeController(std::optional<QVariantMap> data, QObject* parent)
    : QObject(parent), routeArgs(std::move(data)) {}

void AddnodeController::setSignedInCheck(std::function<bool()> check) { signedInCheck() = std::move(check); }
bool AddnodeController::signedIn() { return signedInCheck()(); }

QCoro::Task<std::vector<ParsedNode>> AddnodeController::getSerDataList(QString raw, QString key,
                                                                       QObject* scope) {
  const QString t = raw.trimmed();
  const std::optional<QString> url = _subscriptionURL(t);
  if (url) {
    std::vector<ParsedNode> nodes = co_await subscriptionNodes(*url, scope);
    co_return nodes;
  }
  co_return parseNodeText(t, key);
}

QCoro::Task<std::optional<ParsedNode>> AddnodeController::getSerData(QString link) {
  const QString noKey;
  std::vector<ParsedNode> list = co_await getSerDataList(link, noKey);
  if (list.empty()) co_return std::nullopt;
  co_return std::move(list.front());
}

QCoro::Task<SyncResult> AddnodeController::_syncSubscriptionNodes(std::vector<ParsedNode> nodes) {
  if (!signedInCheck()()) {
    UiFeedback::instance().toastError(Tr::t(QStringLiteral("loading_noLogin")));
    co_return SyncResult{};
  }
  co_return syncSubscriptionRows(nodes, nameField);
}

QCoro::Task<SyncResult> AddnodeController::syncSubscriptionUrl(QString url) {
  std::optional<QString> resolved;
  // A ParseError here only leaves resolved empty; the text then goes through getSerDataList, which
  // reports the failure to the caller.
  try {
    resolved = _subscriptionURL(url);
  } catch (const ParseError&) {
  }
  if (!resolved) {
    // Not a subscription: parsed (its failure thrown) but nothing stored.
    const QString noKey;
    std::vector<ParsedNode> ignored = co_await getSerDataList(url, noKey);
    co_return SyncResult{};
  }
  // No coroutine lambdas and no temporaries inside co_await here: g++ 12
  // mishandles both.
  const QString u = *resolved;
  const QString prefix = nameField;
  // The url and prefix are captured by value, so the flight does not depend on this controller. A
  // call that joins a running sync gets names built with the first caller's prefix.
  std::function<QCoro::Task<SyncResult>()> op = [u, prefix] { return syncFlight(u, prefix); };
  QCoro::Task<SyncResult> flight = flights()[_subscriptionId(u)].run(std::move(op));
  const SyncResult result = co_await std::move(flight);
  co_return result;
}
