// The add-node controller's parsing and subscription operations: the
// dispatch of a pasted text into parsed nodes (links, own node codes,
// subscriptions) and the subscription sync into the table "nodes".
// UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/modules/network/addnode/NodeRecord.h"

namespace addnode {

struct SyncResult {
  int added = 0;
  int updated = 0;
  int removed = 0;
  bool operator==(const SyncResult&) const = default;
};

// Brings the stored members of one subscription in line with its parsed
// nodes, in one transaction: a failure leaves the old rows whole.
// Throws sql::SqlError / sql::RowError.
SyncResult syncSubscriptionRows(const std::vector<ParsedNode>& nodes, const QString& namePrefix);

// The subscription branch of the dispatch: download, extract, parse, tag.
QCoro::Task<std::vector<ParsedNode>> subscriptionNodes(QString url);

}  // namespace addnode

class AddnodeController : public QObject {
  Q_OBJECT
 public:
  using ParsedNode = addnode::ParsedNode;
  using SyncResult = addnode::SyncResult;

  // data: the node item being edited, or none.
  explicit AddnodeController(std::optional<QVariantMap> data = std::nullopt, QObject* parent = nullptr);

  std::optional<QVariantMap> routeArgs;
  // The form's name field; its trimmed text prefixes numbered names of new
  // subscription members.
  QString nameField;

  // Throws addnode::ParseError (and the download's errors) on any failure.
  QCoro::Task<std::vector<ParsedNode>> getSerDataList(QString raw, QString key);
  QCoro::Task<std::optional<ParsedNode>> getSerData(QString link);

  // A second call for a subscription whose sync runs joins that sync.
  QCoro::Task<SyncResult> syncSubscriptionUrl(QString url);
  QCoro::Task<SyncResult> _syncSubscriptionNodes(std::vector<ParsedNode> nodes);

  // Whether a user is signed in. Default: the user controller's record has a user name.
  static void setSignedInCheck(std::function<bool()> check);
};
