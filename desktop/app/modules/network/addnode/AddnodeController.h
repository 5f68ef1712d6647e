// The add-node controller's parsing and subscription operations: the
// dispatch of a pasted text into parsed nodes (links, own node codes,
// subscriptions) and the subscription sync into the table "nodes".
// UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"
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
QCoro::Task<std::vector<ParsedNode>> subscriptionNodes(QString url, QObject* scope = nullptr);

}  // namespace addnode

// The add-node page's controller (route "/addnode"): a new node, an edit of
// one node, or a re-sync of a subscription member's subscription. Made
// without a node it only serves syncSubscriptionUrl.
class AddnodeController : public QObject, public async::KeptFlows {
  Q_OBJECT
  Q_PROPERTY(QString nameField MEMBER nameField NOTIFY formChanged)
  Q_PROPERTY(QString ipField MEMBER ipField NOTIFY formChanged)
  Q_PROPERTY(QString codeField MEMBER codeField NOTIFY formChanged)
  Q_PROPERTY(QString keyField MEMBER keyField NOTIFY formChanged)
  Q_PROPERTY(QString portField MEMBER portField NOTIFY formChanged)
  Q_PROPERTY(QString idField READ idText NOTIFY formChanged)
  Q_PROPERTY(QString originText MEMBER originText NOTIFY formChanged)
  Q_PROPERTY(bool addressEditable MEMBER addressEditable NOTIFY formChanged)
  Q_PROPERTY(bool subscriptionMember MEMBER subscriptionMember NOTIFY formChanged)
  Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
 public:
  using ParsedNode = addnode::ParsedNode;
  using SyncResult = addnode::SyncResult;

  // data: the node item being edited, or none.
  explicit AddnodeController(std::optional<QVariantMap> data = std::nullopt, QObject* parent = nullptr);

  std::optional<QVariantMap> routeArgs;
  // The form's name field; its trimmed text prefixes numbered names of new
  // subscription members.
  QString nameField;
  QString ipField, codeField, keyField, portField;
  QString idField;  // the edited row's id; empty for a new node and a subscription
  QString originText;
  bool addressEditable = false;
  bool subscriptionMember = false;
  QString idText() const { return idField; }
  bool saving() const { return saving_; }

  // The page: fill the form from the node item (once), empty it on close.
  void onInit();
  void onClose();
  void clearInput();
  // Runs the save (not awaited by QML); a second press while one runs is ignored.
  Q_INVOKABLE void save();
  QCoro::Task<bool> saveFlow() {
    return flows_.keep([this] { return saveBody(); });
  }
  // Editing: a tap on the code field copies the stored code.
  Q_INVOKABLE void copyCode();
  // The guide card's contact line.
  Q_INVOKABLE QString contactText() const;
  Q_INVOKABLE bool hasContact() const;
  Q_INVOKABLE void openContact() const;
  // Closes the page (default: pop the nested navigator).
  std::function<void()> closePage;

  // Throws addnode::ParseError (and the download's errors) on any failure. A
  // subscription download is cancelled when `scope` is destroyed.
  QCoro::Task<std::vector<ParsedNode>> getSerDataList(QString raw, QString key, QObject* scope = nullptr);
  QCoro::Task<std::optional<ParsedNode>> getSerData(QString link);

  // A second call for a subscription whose sync runs joins that sync.
  QCoro::Task<SyncResult> syncSubscriptionUrl(QString url);
  QCoro::Task<SyncResult> _syncSubscriptionNodes(std::vector<ParsedNode> nodes);

  // Whether a user is signed in. Default: the user controller's record has a user name.
  static void setSignedInCheck(std::function<bool()> check);
  static bool signedIn();

 signals:
  void formChanged();
  void savingChanged();

 private:
  QCoro::Task<bool> saveBody();
  bool saving_ = false;
  bool closed_ = false;
  // The save's download lives as long as this: the page's close ends it.
  std::unique_ptr<QObject> saveScope_;
};
