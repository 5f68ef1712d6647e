// The add-node form's logic: filling the form from a node item, the busy
// text, and the save matrix (one node, or a subscription sync) into the
// table "nodes". The page shows the answer's toast.
#pragma once

#include <QString>
#include <QVariantMap>
#include <vector>

#include "app/modules/network/addnode/NodeRecord.h"

namespace addnode {

struct NodeFormFields {
  QString name, ip, code, key, port, id;
};

struct NodeFormFill {
  NodeFormFields fields;
  QString originText;
  bool subscriptionMember = false;  // saving re-syncs the subscription
  bool addressEditable = false;     // false for a subscription member (the sync owns its address)
};

NodeFormFill fillFromItem(const Json& item);

bool _looksLikeBulkImport(const QString& raw);
// "subscription_syncing", "nodeform_form_importing" or "nodeform_form_saving".
QString _saveStatusForRaw(const QString& raw);

struct NodeSaveOutcome {
  bool ok = false;
  QString toastKey;
  QVariantMap params;  // "added", "updated", "removed" for a sync
  qint64 id = 0;
};

// Steps after parsing: the parsed list, the form, the record being edited
// (empty for a new node) and whether a user is signed in. Writes the row or
// runs the sync; a database failure throws.
NodeSaveOutcome saveParsedNodes(const std::vector<ParsedNode>& nodes, const NodeFormFields& form,
                                const Json& editedRecord, bool signedIn);

}  // namespace addnode
