/*
 * Runs the redeem page: it loads the owned codes and the history page by page, previews a typed
 * code and confirms it. Its own requests go through send(), which throws unless the reply data is
 * an object. Each first page raises its list's generation, and an answer from an older generation
 * is dropped, so overlapping loads cannot mix their rows. A code is confirmed only after a preview
 * of the same normalised text, and its request id is kept while the outcome is unknown. The sheet
 * of one code's uses pages in the same way, but it can be destroyed while it waits.
 */
#include "app/modules/redeem/controllers/RedeemController.h"

#include <QQmlEngine>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <chrono>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/events/Sync.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/UserController.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

namespace redeem {

using services::ApiPaths;

// Returns a reference to the one shared source, so assigning to it changes the bytes of every
// later request id.
RandomBytes& secureRandom() {
  static RandomBytes source = [](unsigned char* out, size_t n) {
    // The system's cryptographically secure generator.
    QRandomGenerator* g = QRandomGenerator::system();
    // The bound is exclusive: 256 gives the whole byte range, 0 to 255.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(g->bounded(256));
  };
  return source;
}

bool& RedeemController::autoLoad() {
  static bool on = true;
  return on;
}
// A reference to a static, in milliseconds, so the wait in useOwnedCode can be changed for all
// controllers at once.
int& RedeemController::useOwnedDelayMs() {
  static int ms = 250;
  return ms;
}

RedeemController::RedeemController(QString routeTab) : routeTab_(std::move(routeTab)) {}
RedeemController::~RedeemController() = default;

RedeemController* RedeemController::to() { return Get::find<RedeemController>(); }

void RedeemController::onInit() {
  // Written straight to the field, so the starting tab raises no tabIndexChanged.
  tabIndex_ = _initialTabIndex();
  if (autoLoad()) async::detach(flows_.keep(loadAll()), "[Redeem] loadAll");
}

// The view is told first, so it can let go of its content. Running loads are not cancelled here.
void RedeemController::onClose() {
  emit closing();
  P::info("[Redeem] page closed");
}

// Case does not matter, so "Codes" opens tab 1. An empty or unknown name opens tab 0.
int RedeemController::_initialTabIndex() const {
  const QString t = routeTab_.toLower();
  if (t == "codes") return 1;
  if (t == "history") return 2;
  return 0;
}

// Indexes outside 0 to 2 are ignored, not clamped, and the current tab raises no signal.
void RedeemController::setTabIndex(int i) {
  if (i < 0 || i > 2 || i == tabIndex_) return;
  tabIndex_ = i;
  emit tabIndexChanged();
}

// Equal text raises no signal, which keeps a field that writes its text back from going round in
// circles.
void RedeemController::setCodeText(const QString& text) {
  if (text == codeText_) return;
  codeText_ = text;
  emit codeTextChanged();
}

void RedeemController::setPreview(std::optional<RedeemPreview> p) {
  preview_ = std::move(p);
  emit previewChanged();
}

QCoro::Task<Json> RedeemController::send(const QString& path, Json body) {
  // The callable is copied into the coroutine, so it lives until the reply is there even if `post`
  // is replaced during the wait.
  const Post call = post ? post : Post(services::Api::post);
  Json data = co_await call(path, std::move(body));
  // Callers read the reply with data.value(), which itself throws on anything but an object.
  // Checking here gives them one rule and a clear message.
  if (!data.is_object()) throw std::runtime_error("redeem reply data is not an object");
  co_return data;
}

void RedeemController::_showMessage(const QString& text) {
  UiFeedback::instance().showSnackbar(QString(), text);
}

// Drops all white space, inside the text too, and raises the case: " ab cd-12 " becomes "ABCD-12".
QString RedeemController::_normalize(const QString& text) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QString s = text;
  s.remove(space);
  return s.toUpper();
}

void RedeemController::clearPreviewIfCodeChanged(const QString& text) {
  codeText_ = text;  // the user's own edit: the field shows it already
  // Normalised texts are compared, so a typed space or a change of case keeps the preview. A real
  // change also drops the request id, so that a different code is never confirmed under the old
  // one.
  if (_normalize(text) != previewedCode_) {
    if (preview_) setPreview(std::nullopt);
    requestId_.reset();
  }
}

QString RedeemController::_newRequestId() const {
  // 16 bytes make 32 hex digits. The width of 2 with a leading zero matters: 10 is written "0a",
  // so the length stays the same.
  unsigned char bytes[16];
  secureRandom()(bytes, sizeof bytes);
  QString hex;
  for (unsigned char b : bytes) hex += QStringLiteral("%1").arg(int(b), 2, 16, QChar('0'));
  // Taken from the system clock and not from async::Clock, so a stepped clock does not change the
  // id.
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  return "desktop-" + QString::number(micros) + "-" + hex;
}

// ---------------------------------------------------------------- lists

QCoro::Task<void> RedeemController::_loadOwned(bool reset) {
  // ownedPage_ moves only once a reply has been accepted, so a failed page 3 is asked for again as
  // page 3.
  const qint64 n = reset ? 1 : ownedPage_ + 1;
  // Raised before the request goes out: from here on, answers to earlier requests are out of date.
  // A next page does not raise it and belongs to the first page it follows.
  if (reset) ++ownedGen_;
  const quint64 gen = ownedGen_;
  Json body = Json::object();
  body["page"] = n;
  body["size"] = 20;
  if (!ownedType_.isEmpty()) body["type"] = ownedType_.toStdString();
  Json data = co_await send(ApiPaths::redeemCodes, std::move(body));
  // A dropped answer returns normally instead of throwing, so _ownedCaught reports it as a success
  // and no failure is shown for it.
  if (gen != ownedGen_) {
    P::info("[Redeem] dropped superseded owned-codes page " + QString::number(n));
    co_return;
  }
  std::vector<OwnedRedeemCode> got = _items<OwnedRedeemCode>(data.value("list", Json()));
  if (reset) {
    ownedCodes_ = std::move(got);
    // Statistics are taken from first pages only. Anything but an object becomes an empty one,
    // which ownedStatsVariant relies on when it looks up keys.
    const Json stats = data.value("stats", Json());
    ownedStats_ = stats.is_object() ? stats : Json::object();
    ownedMoreFailed_ = false;
  } else {
    for (OwnedRedeemCode& c : got) ownedCodes_.push_back(std::move(c));
  }
  ownedPage_ = n;
  ownedHasMore_ = _flag(data, "has_more");
  emit ownedChanged();
  emit flagsChanged();
}

QCoro::Task<void> RedeemController::_loadHistory(bool reset) {
  const qint64 n = reset ? 1 : historyPage_ + 1;
  // History has a generation of its own, so choosing another type of owned code does not drop a
  // history page on its way.
  if (reset) ++historyGen_;
  const quint64 gen = historyGen_;
  Json body = Json::object();
  body["page"] = n;
  body["size"] = 20;
  Json data = co_await send(ApiPaths::redeemHistory, std::move(body));
  if (gen != historyGen_) {
    P::info("[Redeem] dropped superseded history page " + QString::number(n));
    co_return;
  }
  std::vector<RedeemHistoryItem> got = _items<RedeemHistoryItem>(data.value("list", Json()));
  if (reset) {
    history_ = std::move(got);
    historyMoreFailed_ = false;
  } else {
    for (RedeemHistoryItem& h : got) history_.push_back(std::move(h));
  }
  historyPage_ = n;
  historyHasMore_ = _flag(data, "has_more");
  emit historyChanged();
  emit flagsChanged();
}

QCoro::Task<bool> RedeemController::_ownedCaught(bool reset) {
  // Turns any failure into a logged `false`, so callers can go on to reset their loading flags
  // without a try of their own.
  try {
    co_await _loadOwned(reset);
    co_return true;
  } catch (...) {
    P::warning("[Redeem] owned codes failed: " + async::failureText(std::current_exception()));
  }
  co_return false;
}

QCoro::Task<bool> RedeemController::_historyCaught(bool reset) {
  try {
    co_await _loadHistory(reset);
    co_return true;
  } catch (...) {
    P::warning("[Redeem] history failed: " + async::failureText(std::current_exception()));
  }
  co_return false;
}

QCoro::Task<bool> RedeemController::_loadFirstPages() {
  // Both start before either is awaited.
  QCoro::Task<bool> owned = _ownedCaught(true);
  QCoro::Task<bool> hist = _historyCaught(true);
  // Both results are awaited before they are combined. Testing the first alone would let the
  // caller go on while the history is still loading.
  const bool a = co_await std::move(owned);
  const bool b = co_await std::move(hist);
  co_return a&& b;
}

QCoro::Task<void> RedeemController::loadAll() {
  if (loading_) co_return;
  loading_ = true;
  loadError_.clear();
  emit flagsChanged();
  const bool ok = co_await _loadFirstPages();
  // One failed list is enough for the error, but the list that did arrive has already been stored
  // and stays.
  if (!ok) loadError_ = Tr::t("redeem_center_load_failed");
  loading_ = false;
  emit flagsChanged();
}

QCoro::Task<void> RedeemController::refreshAll() {
  // Looks at its own flag only, so a refresh may start during loadAll; the generations then decide
  // whose rows count. A failure here is a passing message and leaves loadError_ alone.
  if (refreshing_) co_return;
  refreshing_ = true;
  emit flagsChanged();
  const bool ok = co_await _loadFirstPages();
  if (!ok) _showMessage(Tr::t("redeem_center_load_failed"));
  refreshing_ = false;
  emit flagsChanged();
}

QCoro::Task<void> RedeemController::loadMoreOwned() {
  if (!ownedHasMore_ || loadingMoreOwned_) co_return;
  loadingMoreOwned_ = true;
  emit flagsChanged();
  // Noted before the wait. Loading a next page does not change it, so a different value afterwards
  // means a first page was started meanwhile.
  const quint64 gen = ownedGen_;
  const bool ok = co_await _ownedCaught(false);
  // A page that a fresh first page superseded leaves no failure behind.
  if (!ok && gen == ownedGen_) ownedMoreFailed_ = true;
  loadingMoreOwned_ = false;
  emit flagsChanged();
}

QCoro::Task<void> RedeemController::retryMoreOwned() {
  // Cleared before loading, so the failure mark is gone while the retry runs.
  ownedMoreFailed_ = false;
  emit flagsChanged();
  co_await loadMoreOwned();
}

QCoro::Task<void> RedeemController::loadMoreHistory() {
  if (!historyHasMore_ || loadingMoreHistory_) co_return;
  loadingMoreHistory_ = true;
  emit flagsChanged();
  const quint64 gen = historyGen_;
  const bool ok = co_await _historyCaught(false);
  if (!ok && gen == historyGen_) historyMoreFailed_ = true;
  loadingMoreHistory_ = false;
  emit flagsChanged();
}

QCoro::Task<void> RedeemController::retryMoreHistory() {
  historyMoreFailed_ = false;
  emit flagsChanged();
  co_await loadMoreHistory();
}

QCoro::Task<void> RedeemController::selectOwnedType(QString type) {
  // Refused while the first load or another filter is running, so a quick second choice is ignored
  // rather than queued.
  if (type == ownedType_ || loading_ || ownedFilterLoading_) co_return;
  ownedType_ = type;
  // The rows of the old type go at once. If the load then fails, the list stays empty under the
  // new type, and retryOwnedFilter can ask again.
  ownedCodes_.clear();
  ownedMoreFailed_ = false;
  ownedFilterFailed_ = false;
  ownedFilterLoading_ = true;
  emit ownedChanged();
  emit flagsChanged();
  const bool ok = co_await _ownedCaught(true);
  if (!ok) {
    ownedFilterFailed_ = true;
    _showMessage(Tr::t("redeem_center_load_failed"));
  }
  ownedFilterLoading_ = false;
  emit flagsChanged();
}

QCoro::Task<void> RedeemController::retryOwnedFilter() {
  if (ownedFilterLoading_) co_return;
  ownedFilterFailed_ = false;
  ownedFilterLoading_ = true;
  emit flagsChanged();
  // Sends the type already chosen. A new failure sets the flag only, with no message as in
  // selectOwnedType.
  const bool ok = co_await _ownedCaught(true);
  if (!ok) ownedFilterFailed_ = true;
  ownedFilterLoading_ = false;
  emit flagsChanged();
}

QCoro::Task<OwnedCodeUsePage> RedeemController::loadOwnedCodeUses(qint64 id, qint64 page) {
  // Keeps nothing in the controller and lets failures through: paging and error state belong to
  // the sheet that asked.
  Json body = Json::object();
  body["redeem_code_id"] = id;
  body["page"] = page;
  body["size"] = 20;
  Json data = co_await send(ApiPaths::redeemCodeUses, std::move(body));
  co_return OwnedCodeUsePage::fromJson(data);
}

// ---------------------------------------------------------------- preview and redeem

QCoro::Task<bool> RedeemController::previewCode() {
  // Preview and redeem exclude each other, since both work on the same code, preview and request
  // id.
  if (previewing_ || redeeming_) co_return false;
  const QString code = _normalize(codeText_);
  if (code.isEmpty()) {
    _showMessage(Tr::t("redeem_code_required"));
    co_return false;
  }
  setCodeText(code);
  previewing_ = true;
  emit flagsChanged();
  // The old preview goes before the request is sent, so a failed preview leaves none behind that
  // could be confirmed.
  setPreview(std::nullopt);
  bool ok = false;
  try {
    Json body = Json::object();
    body["code"] = code.toStdString();
    Json data = co_await send(ApiPaths::redeemPreview, std::move(body));
    setPreview(RedeemPreview::fromJson(data));
    // This is the code that was sent, not what the field holds now. If the user typed on during
    // the wait, redeemCode sees the difference and previews again.
    previewedCode_ = code;
    requestId_.reset();
    ok = true;
  } catch (const services::ApiException& e) {
    // The API client reports the service's codes; nobody reports a domain that cannot be reached.
    if (e.code == -90001) _showMessage(Tr::t("loading_http500"));
  } catch (...) {
    P::warning("[Redeem] preview failed: " + async::failureText(std::current_exception()));
    _showMessage(Tr::t("loading_http500"));
  }
  // Reached after success and failure alike, because both catch blocks end the exception here.
  previewing_ = false;
  emit flagsChanged();
  co_return ok;
}

QCoro::Task<bool> RedeemController::redeemCode() {
  if (redeeming_ || previewing_) co_return false;
  const QString code = _normalize(codeText_);
  if (!preview_ || code != previewedCode_) {
    // previewCode tells the user what went wrong itself, so a failure needs no second message.
    const bool previewed = co_await previewCode();
    if (!previewed) co_return false;
  }
  // Set only after the preview, because previewCode refuses to run while this flag is true.
  redeeming_ = true;
  emit flagsChanged();
  // An id left from an attempt with an unknown outcome is used again, so the service receives the
  // retry as the same request.
  if (!requestId_) requestId_ = _newRequestId();
  bool ok = false;
  try {
    Json body = Json::object();
    body["code"] = code.toStdString();
    body["request_id"] = requestId_->toStdString();
    Json data = co_await send(ApiPaths::redeemConfirm, std::move(body));
    // Set as soon as the service has confirmed, before the membership is stored. An exception from
    // that later step is then only logged and not reported as a failed redeem.
    ok = true;
    const Json membership = data.value("membership", Json());
    co_await _applyMembershipSnapshot(membership);
  } catch (const services::ApiException& e) {
    if (!ok) {
      // 90025: the same request is still running; a negative code: no answer from the service.
      if (e.code >= 0 && e.code != 90025) requestId_.reset();
      // With a negative code the id above is kept, so trying again repeats the same request. Any
      // other code except 90025 drops it, and the next try gets a new one.
      if (e.code < 0) _showMessage(Tr::t("redeem_result_unknown"));
    } else {
      P::warning("[Redeem] membership update failed: " + e.text());
    }
  } catch (...) {
    // Also reached when the reply data is not an object. The code may have been redeemed all the
    // same, so the id is kept and the outcome is called unknown.
    if (!ok) _showMessage(Tr::t("redeem_result_unknown"));
    P::warning("[Redeem] confirm failed: " + async::failureText(std::current_exception()));
  }
  if (!ok) {
    redeeming_ = false;
    emit flagsChanged();
    co_return false;
  }
  // The redeem is done: what follows is best effort and never undoes the success.
  setPreview(std::nullopt);
  previewedCode_.clear();
  // The finished id must not be used for the next code.
  requestId_.reset();
  setCodeText(QString());
  // Called directly and not through loadAll, whose guard could skip it and which would turn a
  // failure into a page error. redeeming_ stays true throughout, so no second redeem can start in
  // between.
  const bool reloaded = co_await _loadFirstPages();
  if (!reloaded) P::warning("[Redeem] lists not reloaded after the redeem");
  try {
    // A syncAll set on the controller takes the place of the shared sync service.
    if (syncAll) {
      co_await syncAll();
    } else {
      co_await events::SyncService::instance().syncAll();
    }
  } catch (...) {
    P::warning("[Redeem] sync after the redeem failed: " + async::failureText(std::current_exception()));
  }
  _showMessage(Tr::t("redeem_success"));
  setTabIndex(2);
  redeeming_ = false;
  emit flagsChanged();
  co_return true;
}

QCoro::Task<void> RedeemController::_applyMembershipSnapshot(const Json& membership) {
  if (!membership.is_object()) co_return;
  UserController* users = UserController::to();
  if (!users) co_return;
  // Works on a copy of the whole user, so fields the snapshot says nothing about are kept.
  Json user = users->user().is_object() ? users->user() : Json::object();
  // A null counts as missing, so it does not wipe the stored grade or expiry.
  auto present = [&](const char* k) { return membership.contains(k) && !membership[k].is_null(); };
  if (present("group_id")) user["grade"] = membership["group_id"];
  if (present("expdate")) user["expdate"] = membership["expdate"];
  // Read from the merged user, so the stored expiry is used when the snapshot has none. An expiry
  // 1000 s ahead gives 1000, and one in the past gives 0, never a negative time.
  const qint64 left = orders::_asInt(user.value("expdate", Json())) - async::Clock::instance().nowSec();
  user["timeLeft"] = std::max<qint64>(0, left);
  // The key is checked first because reading a missing key of a const Json is undefined. Unlike
  // grade and expdate, the group is rebuilt as a whole, and missing parts become null.
  auto raw = [&](const char* k) { return membership.contains(k) ? membership[k] : Json(); };
  Json group = Json::object();
  group["id"] = raw("group_id");
  group["code"] = raw("group_code");
  group["name"] = raw("group_name");
  user["group"] = group;
  co_await users->setUser(user);
}

QCoro::Task<void> RedeemController::useOwnedCode(QString code) {
  // The preview, the previewed code and the request id are cleared along with it, so nothing from
  // an earlier code can be used to confirm this one.
  setCodeText(code);
  setPreview(std::nullopt);
  previewedCode_.clear();
  requestId_.reset();
  setTabIndex(0);
  // Gives the page time to change to the first tab. The preview reads the field after the wait, so
  // an edit made meanwhile is what gets previewed.
  co_await async::Clock::instance().sleep(useOwnedDelayMs());
  (void)co_await previewCode();
}

// ---------------------------------------------------------------- QML

void RedeemController::startLoadAll() { async::detach(flows_.keep(loadAll()), "[Redeem] loadAll"); }
// The start methods return to QML at once. The flow keeper holds the controller until the task
// ends, and the label names the task.
void RedeemController::startRefreshAll() { async::detach(flows_.keep(refreshAll()), "[Redeem] refreshAll"); }
void RedeemController::startLoadMoreOwned() {
  async::detach(flows_.keep(loadMoreOwned()), "[Redeem] loadMoreOwned");
}
void RedeemController::startRetryMoreOwned() {
  async::detach(flows_.keep(retryMoreOwned()), "[Redeem] retryMoreOwned");
}
void RedeemController::startLoadMoreHistory() {
  async::detach(flows_.keep(loadMoreHistory()), "[Redeem] loadMoreHistory");
}
void RedeemController::startRetryMoreHistory() {
  async::detach(flows_.keep(retryMoreHistory()), "[Redeem] retryMoreHistory");
}
// The task takes its own copy of the text, so the caller's reference need not outlive this call.
void RedeemController::startSelectOwnedType(const QString& type) {
  async::detach(flows_.keep(selectOwnedType(type)), "[Redeem] selectOwnedType");
}
void RedeemController::startRetryOwnedFilter() {
  async::detach(flows_.keep(retryOwnedFilter()), "[Redeem] retryOwnedFilter");
}
void RedeemController::startPreview() { async::detach(flows_.keep(previewCode()), "[Redeem] preview"); }
void RedeemController::startRedeem() { async::detach(flows_.keep(redeemCode()), "[Redeem] redeem"); }
void RedeemController::startUseOwnedCode(const QString& code) {
  async::detach(flows_.keep(useOwnedCode(code)), "[Redeem] useOwnedCode");
}

QObject* RedeemController::openUses(const QVariantMap& code) {
  auto* uses = new OwnedCodeUses(this, OwnedRedeemCode::fromMap(code));
  // The sheet has no parent and belongs to the QML engine, which may delete it once QML no longer
  // refers to it, even during a request.
  QQmlEngine::setObjectOwnership(uses, QQmlEngine::JavaScriptOwnership);
  return uses;
}

QVariant RedeemController::previewVariant() const {
  // Without a preview this is an invalid QVariant, which QML sees as undefined and not as an empty
  // map.
  return preview_ ? QVariant(preview_->toMap()) : QVariant();
}

QVariantList RedeemController::ownedCodesVariant() const {
  QVariantList out;
  for (const OwnedRedeemCode& c : ownedCodes_) out << c.toMap();
  return out;
}

QVariantMap RedeemController::ownedStatsVariant() const {
  QVariantMap m;
  for (auto it = ownedStats_.begin(); it != ownedStats_.end(); ++it) {
    // Left out here because it is an object of its own and is turned into a list below. The other
    // values are passed on as text.
    if (it.key() == "type_counts") continue;
    m.insert(QString::fromStdString(it.key()), it->is_null() ? QVariant() : QVariant(orders::textOf(*it)));
  }
  // The type keys in the map's own order, without the empty key.
  QVariantList types;
  // Built as a list because a QVariantMap would sort the types by key. A null count is shown as
  // "0".
  const Json counts = ownedStats_.value("type_counts", Json());
  if (counts.is_object())
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (!it.key().empty())
        types << QVariantMap{{"type", QString::fromStdString(it.key())},
                             {"count", it->is_null() ? QStringLiteral("0") : orders::textOf(*it)}};
  m.insert("typeCounts", types);
  return m;
}

QVariantList RedeemController::historyVariant() const {
  QVariantList out;
  for (const RedeemHistoryItem& h : history_) out << h.toMap();
  return out;
}

// ---------------------------------------------------------------- uses sheet

OwnedCodeUses::OwnedCodeUses(RedeemController* controller, OwnedRedeemCode code, QObject* parent)
    : QObject(parent), controller_(controller), code_(std::move(code)) {
  // The first page is asked for right away; load reads controller_ and code_, so both must be set
  // by then.
  load(true);
}

void OwnedCodeUses::load(bool reset) {
  // The controller's keeper runs the request, so the controller stays until the answer has been
  // dealt with.
  if (controller_)
    controller_->flowKeeper().run([this, reset] { return _load(reset); }, QStringLiteral("[Redeem] uses"));
  else
    async::detach(_load(reset), "[Redeem] uses");  // the page is gone: fails at once
}

QCoro::Task<void> OwnedCodeUses::_load(bool reset) {
  // A first page may start while another load is running, as the generation sorts out the answers.
  // A next page needs has_more and runs one at a time.
  if (reset) {
    loading_ = true;
    error_.clear();
  } else {
    if (loadingMore_ || !hasMore_) co_return;
    loadingMore_ = true;
    moreFailed_ = false;
  }
  emit changed();
  // Becomes null when the sheet is destroyed. It lives in the coroutine and not in the object, so
  // it can still be asked afterwards.
  const QPointer<OwnedCodeUses> self(this);
  const qint64 number = reset ? 1 : page_ + 1;
  const int gen = reset ? ++generation_ : generation_;
  std::optional<OwnedCodeUsePage> got;
  bool failed = false;
  try {
    // Thrown inside the try so that a closed page ends in the same error state as a failed
    // request.
    if (!controller_) throw std::runtime_error("redeem page closed");
    got = co_await controller_->loadOwnedCodeUses(code_.id, number);
  } catch (...) {
    failed = true;
    P::warning("[Redeem] uses failed: " + async::failureText(std::current_exception()));
  }
  // Has to come before any member is touched, generation_ included.
  if (!self) co_return;  // QML dropped the sheet meanwhile
  // An answer overtaken by a newer first page changes neither the rows nor the error.
  if (gen == generation_) {
    if (got) {
      // The old rows stay visible until the new first page has arrived, and a failed reload keeps
      // them.
      if (reset) uses_.clear();
      for (OwnedCodeUseItem& u : got->items) uses_.push_back(std::move(u));
      // The page number comes from the reply, and the next request asks for the one after it.
      page_ = got->page;
      hasMore_ = got->hasMore;
      usedCount_ = got->usedCount;
      maxUses_ = got->maxUses;
    } else if (failed) {
      if (reset)
        error_ = Tr::t("redeem_usage_details_load_failed");
      else
        moreFailed_ = true;
    }
  }
  if (reset ? gen == generation_ : true) loading_ = false;
  loadingMore_ = false;
  emit changed();
}

QVariantList OwnedCodeUses::usesVariant() const {
  QVariantList out;
  for (const OwnedCodeUseItem& u : uses_) out << u.toMap();
  return out;
}

}  // namespace redeem
