// RedeemController: the redeem centre's state (the code typed, previewed and
// redeemed; the owned codes with their filter and statistics; the history)
// and its five service requests. A confirmed redeem updates the user's
// membership and asks for a full sync.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"

#include "app/modules/redeem/models/RedeemModels.h"

namespace redeem {

// Fills a buffer from the system's secure random source; tests install their own.
using RandomBytes = std::function<void(unsigned char* out, size_t n)>;
RandomBytes& secureRandom();

class RedeemController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY tabIndexChanged)
  Q_PROPERTY(QString codeText READ codeText NOTIFY codeTextChanged)
  Q_PROPERTY(QVariant preview READ previewVariant NOTIFY previewChanged)
  Q_PROPERTY(QVariantList ownedCodes READ ownedCodesVariant NOTIFY ownedChanged)
  Q_PROPERTY(QVariantMap ownedStats READ ownedStatsVariant NOTIFY ownedChanged)
  Q_PROPERTY(QString ownedType READ ownedType NOTIFY ownedChanged)
  Q_PROPERTY(bool ownedHasMore READ ownedHasMore NOTIFY ownedChanged)
  Q_PROPERTY(int ownedGeneration READ ownedGeneration NOTIFY ownedChanged)
  Q_PROPERTY(QVariantList history READ historyVariant NOTIFY historyChanged)
  Q_PROPERTY(bool historyHasMore READ historyHasMore NOTIFY historyChanged)
  Q_PROPERTY(int historyGeneration READ historyGeneration NOTIFY historyChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY flagsChanged)
  Q_PROPERTY(QString loadError READ loadError NOTIFY flagsChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY flagsChanged)
  Q_PROPERTY(bool previewing READ previewing NOTIFY flagsChanged)
  Q_PROPERTY(bool redeeming READ redeeming NOTIFY flagsChanged)
  Q_PROPERTY(bool loadingMoreOwned READ loadingMoreOwned NOTIFY flagsChanged)
  Q_PROPERTY(bool ownedMoreFailed READ ownedMoreFailed NOTIFY flagsChanged)
  Q_PROPERTY(bool ownedFilterLoading READ ownedFilterLoading NOTIFY flagsChanged)
  Q_PROPERTY(bool ownedFilterFailed READ ownedFilterFailed NOTIFY flagsChanged)
  Q_PROPERTY(bool loadingMoreHistory READ loadingMoreHistory NOTIFY flagsChanged)
  Q_PROPERTY(bool historyMoreFailed READ historyMoreFailed NOTIFY flagsChanged)

 public:
  using Post = std::function<QCoro::Task<Json>(const QString& path, Json body)>;
  // routeTab: the route parameter "tab" of the navigation that opened the page.
  explicit RedeemController(QString routeTab = QString());
  ~RedeemController() override;
  static RedeemController* to();

  void onInit();
  void onClose();
  int _initialTabIndex() const;

  // ---- state
  int tabIndex() const { return tabIndex_; }
  void setTabIndex(int i);
  QString codeText() const { return codeText_; }
  const std::optional<RedeemPreview>& preview() const { return preview_; }
  QString previewedCode() const { return previewedCode_; }
  const std::optional<QString>& requestId() const { return requestId_; }
  const std::vector<OwnedRedeemCode>& ownedCodes() const { return ownedCodes_; }
  const Json& ownedStats() const { return ownedStats_; }
  QString ownedType() const { return ownedType_; }
  qint64 ownedPage() const { return ownedPage_; }
  bool ownedHasMore() const { return ownedHasMore_; }
  const std::vector<RedeemHistoryItem>& history() const { return history_; }
  qint64 historyPage() const { return historyPage_; }
  bool historyHasMore() const { return historyHasMore_; }
  bool loading() const { return loading_; }
  QString loadError() const { return loadError_; }
  bool refreshing() const { return refreshing_; }
  bool previewing() const { return previewing_; }
  bool redeeming() const { return redeeming_; }
  bool loadingMoreOwned() const { return loadingMoreOwned_; }
  bool ownedMoreFailed() const { return ownedMoreFailed_; }
  bool ownedFilterLoading() const { return ownedFilterLoading_; }
  bool ownedFilterFailed() const { return ownedFilterFailed_; }
  bool loadingMoreHistory() const { return loadingMoreHistory_; }
  bool historyMoreFailed() const { return historyMoreFailed_; }
  int ownedGeneration() const { return int(ownedGen_); }
  int historyGeneration() const { return int(historyGen_); }

  QVariant previewVariant() const;
  QVariantList ownedCodesVariant() const;
  QVariantMap ownedStatsVariant() const;
  QVariantList historyVariant() const;

  // ---- operations (never fail towards the caller, but loadOwnedCodeUses)
  QCoro::Task<void> loadAll();
  QCoro::Task<void> refreshAll();
  QCoro::Task<void> loadMoreOwned();
  QCoro::Task<void> retryMoreOwned();
  QCoro::Task<void> loadMoreHistory();
  QCoro::Task<void> retryMoreHistory();
  QCoro::Task<void> selectOwnedType(QString type);
  QCoro::Task<void> retryOwnedFilter();
  QCoro::Task<OwnedCodeUsePage> loadOwnedCodeUses(qint64 id, qint64 page);
  QCoro::Task<bool> previewCode();
  QCoro::Task<bool> redeemCode();
  QCoro::Task<void> useOwnedCode(QString code);

  static QString _normalize(const QString& text);
  // The field's text after a change by the user.
  Q_INVOKABLE void clearPreviewIfCodeChanged(const QString& text);
  // Sets the field's text as the program does (no change handler).
  void setCodeText(const QString& text);
  QString _newRequestId() const;
  QCoro::Task<void> _applyMembershipSnapshot(const Json& membership);

  // ---- QML: the same operations, not awaited
  Q_INVOKABLE void startLoadAll();
  Q_INVOKABLE void startRefreshAll();
  Q_INVOKABLE void startLoadMoreOwned();
  Q_INVOKABLE void startRetryMoreOwned();
  Q_INVOKABLE void startLoadMoreHistory();
  Q_INVOKABLE void startRetryMoreHistory();
  Q_INVOKABLE void startSelectOwnedType(const QString& type);
  Q_INVOKABLE void startRetryOwnedFilter();
  Q_INVOKABLE void startPreview();
  Q_INVOKABLE void startRedeem();
  Q_INVOKABLE void startUseOwnedCode(const QString& code);
  // A uses sheet's state for an owned code (map of `ownedCodes`); the sheet owns it.
  Q_INVOKABLE QObject* openUses(const QVariantMap& code);

  // Tests replace the service call (default: Api::post) and the full sync.
  Post post;
  std::function<QCoro::Task<void>()> syncAll;
  // Skips the first load of onInit (tests drive it themselves).
  static bool& autoLoad();
  // The wait before useOwnedCode previews (250 ms).
  static int& useOwnedDelayMs();

 signals:
  // The route is leaving: the page drops its content before the controller goes.
  void closing();
  void tabIndexChanged();
  void codeTextChanged();
  void previewChanged();
  void ownedChanged();
  void historyChanged();
  void flagsChanged();

 public:
  // Flows started from the page keep the controller until they end.
  async::FlowKeeper& flowKeeper() { return flows_; }

 private:
  async::FlowKeeper flows_;
  QCoro::Task<Json> send(const QString& path, Json body);
  QCoro::Task<void> _loadOwned(bool reset);
  QCoro::Task<void> _loadHistory(bool reset);
  // Both first pages at the same time; true when both arrived.
  QCoro::Task<bool> _loadFirstPages();
  QCoro::Task<bool> _ownedCaught(bool reset);
  QCoro::Task<bool> _historyCaught(bool reset);
  void _showMessage(const QString& text);
  void setPreview(std::optional<RedeemPreview> p);

  QString routeTab_;
  int tabIndex_ = 0;
  QString codeText_;
  std::optional<RedeemPreview> preview_;
  QString previewedCode_;
  std::optional<QString> requestId_;
  std::vector<OwnedRedeemCode> ownedCodes_;
  Json ownedStats_ = Json::object();
  QString ownedType_;
  qint64 ownedPage_ = 1;
  bool ownedHasMore_ = false;
  std::vector<RedeemHistoryItem> history_;
  qint64 historyPage_ = 1;
  bool historyHasMore_ = false;
  bool loading_ = false;
  QString loadError_;
  bool refreshing_ = false;
  bool previewing_ = false;
  bool redeeming_ = false;
  bool loadingMoreOwned_ = false;
  bool ownedMoreFailed_ = false;
  bool ownedFilterLoading_ = false;
  bool ownedFilterFailed_ = false;
  bool loadingMoreHistory_ = false;
  bool historyMoreFailed_ = false;
  // Raised by every first-page request of a list: an older page's answer is dropped.
  quint64 ownedGen_ = 0;
  quint64 historyGen_ = 0;
};

// The uses sheet's state: the uses of one owned code, page by page. Its
// loads run in the redeem page's keeper; the sheet itself is QML's to delete.
class OwnedCodeUses : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList uses READ usesVariant NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
  Q_PROPERTY(bool moreFailed READ moreFailed NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(qint64 usedCount READ usedCount NOTIFY changed)
  Q_PROPERTY(qint64 maxUses READ maxUses NOTIFY changed)
  Q_PROPERTY(int generation READ generation NOTIFY changed)
  Q_PROPERTY(QVariantMap code READ codeVariant CONSTANT)

 public:
  OwnedCodeUses(RedeemController* controller, OwnedRedeemCode code, QObject* parent = nullptr);

  QCoro::Task<void> _load(bool reset);
  Q_INVOKABLE void load(bool reset);
  // The summary's numbers: the code's own while loading, else the last page's.
  Q_INVOKABLE qint64 summaryUsed() const { return loading_ ? code_.usedCount : usedCount_; }
  Q_INVOKABLE qint64 summaryMax() const { return loading_ ? code_.maxUses : maxUses_; }

  const std::vector<OwnedCodeUseItem>& uses() const { return uses_; }
  QVariantList usesVariant() const;
  bool loading() const { return loading_; }
  bool loadingMore() const { return loadingMore_; }
  bool moreFailed() const { return moreFailed_; }
  QString error() const { return error_; }
  bool hasMore() const { return hasMore_; }
  qint64 page() const { return page_; }
  qint64 usedCount() const { return usedCount_; }
  qint64 maxUses() const { return maxUses_; }
  int generation() const { return generation_; }
  QVariantMap codeVariant() const { return code_.toMap(); }

 signals:
  void changed();

 private:
  QPointer<RedeemController> controller_;
  OwnedRedeemCode code_;
  std::vector<OwnedCodeUseItem> uses_;
  bool loading_ = true;
  bool loadingMore_ = false;
  bool moreFailed_ = false;
  QString error_;
  qint64 page_ = 1;
  bool hasMore_ = false;
  qint64 usedCount_ = 0;
  qint64 maxUses_ = 0;
  int generation_ = 0;
};

namespace RedeemBinding {
// Registers the controller lazily; routeTab gives the route's "tab" when it is made.
void dependencies(std::function<QString()> routeTab);
}  // namespace RedeemBinding

}  // namespace redeem
