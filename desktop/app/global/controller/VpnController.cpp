/*
 * Turns stored rows, sync data and QML choices into the lists, labels and selection that QML
 * shows. onInit exposes the object to QML, registers it for sync and starts _bootstrap, which
 * fills the lists and restores the selection last. From then on a change updates its member and
 * emits its signal, and a user's choice is also stored for the next start. getVpnList merges
 * nodes, areas and countries on demand, so there is no merged copy to keep in step. The helpers at
 * the top compare versions and handle stored values.
 */
#include "app/global/controller/VpnController.h"

#include "app/utils/text/JsonText.h"

#include <QRegularExpression>
#include <cstdio>
#include <stdexcept>

#include "app/config/Conf.h"
#include "app/core/async/Detached.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/ui/UiShell.h"
#include "app/global/controller/data/utils/countrys.h"
#include "app/global/controller/data/utils/processor.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Rows.h"

using ctl::jget;
using ctl::jhas;
using ctl::jtext;

namespace {
// Keeps one row per name: the exists check picks between update and insert, so repeated saves of a
// setting do not add rows.
void upsertSys(const QString& name, const ctl::Json& value) {
  sql::Sys row{name, value};
  if (sql::Sys::exists(name))
    sql::Sys::update(row);
  else
    sql::Sys::insert(row);
}

QVariantList listOf(const ctl::Json& j) { return ctl::toVariant(j).toList(); }
QVariantMap mapOf(const ctl::Json& j) { return ctl::toVariant(j).toMap(); }

// Semantic-version pieces.
struct Semver {
  QString major, minor, patch;
  QStringList pre, build;
};

// The whole text must match, so "1.2" and "v1.2.3" give nullopt. Groups 5 and 8 hold the
// pre-release and build parts without their "-" or "+": "1.2.3-rc.1+7" gives pre {"rc", "1"} and
// build {"7"}.
std::optional<Semver> parseSemver(const QString& text) {
  static const QRegularExpression re(QStringLiteral(
      "^(\\d+)\\.(\\d+)\\.(\\d+)(-([0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*))?(\\+([0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*))?$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  Semver v{m.captured(1), m.captured(2), m.captured(3), {}, {}};
  if (!m.captured(5).isEmpty()) v.pre = m.captured(5).split('.');
  if (!m.captured(8).isEmpty()) v.build = m.captured(8).split('.');
  return v;
}

bool allDigits(const QString& s) {
  if (s.isEmpty()) return false;
  // isDigit also accepts digits of other scripts, hence the limit to ASCII; cmpNumber relies on
  // the code order of '0' to '9'.
  for (QChar c : s)
    if (!c.isDigit() || c.unicode() > 127) return false;
  return true;
}

// Decimal texts of any length.
int cmpNumber(QString a, QString b) {
  while (a.size() > 1 && a.startsWith('0')) a.remove(0, 1);
  while (b.size() > 1 && b.startsWith('0')) b.remove(0, 1);
  // Without leading zeros the longer text is the larger number, and texts of equal length compare
  // digit by digit. "007" against "10" becomes "7" against "10", so -1. No conversion takes place,
  // so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The first differing piece decides: "beta.2" is below "beta.11" because 2 < 11 as numbers. If one
// list is the start of the other, the shorter is lower, so "beta" is below "beta.1".
int cmpIdentifiers(const QStringList& a, const QStringList& b) {
  for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = allDigits(a[i]), nb = allDigits(b[i]);
    int c = 0;
    if (na && nb)
      c = cmpNumber(a[i], b[i]);
    else if (na != nb)
      c = na ? -1 : 1;  // numbers sort below texts
    else
      c = a[i] < b[i] ? -1 : (a[i] > b[i] ? 1 : 0);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The text "null" counts as absent too, so the URL getters return "" for it instead of handing it
// on as a link.
bool emptyOrNullText(const ctl::Json& v) {
  if (v.is_null()) return true;
  const QString t = jtext(v);
  return t.isEmpty() || t == "null";
}
}  // namespace

VpnController::VpnController() : autoEntry_(ctl::autoEntry()), selectedVpn_(ctl::randomEntry()) {
  // The two label properties depend on a choice, on a list and on the language, so all these
  // sources are funnelled into labelsChanged. A new source for a label must be connected here, or
  // QML keeps the old text.
  for (auto s : {&VpnController::agreementChanged, &VpnController::dnsseChanged,
                 &VpnController::ruleListChanged, &VpnController::dnsListChanged})
    connect(this, s, this, &VpnController::labelsChanged);
  connect(&TrLocale::instance(), &TrLocale::changed, this, &VpnController::labelsChanged);
}
VpnController::~VpnController() {
  // Unregisters only itself: if another controller has registered since, its entry must stay.
  if (events::SyncTargets::vpn() == this) events::SyncTargets::setVpn(nullptr);
}

VpnController* VpnController::to() { return Get::find<VpnController>(); }

void VpnController::onInit() {
  UiShell::instance().setContextObject("VpnController", this);
  events::SyncTargets::setVpn(this);
  async::detach(_bootstrap(), "[VpnController] bootstrap");
}

void VpnController::onClose() {
  UiShell::instance().setContextObject("VpnController", nullptr);
  if (events::SyncTargets::vpn() == this) events::SyncTargets::setVpn(nullptr);
}

// ---- bootstrap

QCoro::Task<void> VpnController::_safeRun(std::function<QCoro::Task<void>()> action, QString step) {
  // The failure is kept here and reported below instead of being rethrown, so the task always ends
  // normally and one broken step cannot stop _bootstrap.
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::fprintf(stdout, "[VpnController bootstrap] %s failed: %s\n", qPrintable(step),
                 qPrintable(async::failureText(failure)));
    std::fflush(stdout);
  }
}

QCoro::Task<void> VpnController::_bootstrap() {
  // Runs first and without waiting, so getVpnList has the stand-by countries to offer while the
  // other steps are still loading.
  loadCountries();
  std::vector<QCoro::Task<void>> steps;
  steps.push_back(_safeRun([this] { return getArealist(); }, "getArealist"));
  steps.push_back(_safeRun([this] { return loadNodes(); }, "loadNodes"));
  steps.push_back(_safeRun([this] { return initEnList(); }, "initEnList"));
  steps.push_back(_safeRun([this] { return infoRuleList(); }, "infoRuleList"));
  steps.push_back(_safeRun([this] { return infoDnsList(); }, "infoDnsList"));
  steps.push_back(_safeRun([this] { return infoDnsAg(); }, "infoDnsAg"));
  steps.push_back(_safeRun([this] { return versionDataInfo(); }, "versionDataInfo"));
  // QCoro tasks start when they are created, so the steps are already under way; this loop waits
  // for all of them to end.
  for (auto& s : steps) co_await s;
  // Comes after the loading steps because its fallback picks from getVpnList, which needs the
  // nodes, areas and hidden codes in place.
  co_await _safeRun([this] { return infoSelectedVpn(); }, "infoSelectedVpn");
  bootstrapped_ = true;
  emit bootstrappedChanged();
}

void VpnController::loadCountries() {
  countries_ = ctl::countryTable();
  emit listsChanged();
}

QCoro::Task<void> VpnController::getArealist() {
  areas_ = sql::SqlCache::getArealist();
  emit listsChanged();
  co_return;
}

QCoro::Task<void> VpnController::setArealist(const Json& list) {
  // Anything but an array becomes an empty list, and with empty areas_ getVpnList falls back to
  // the countries.
  areas_ = list.is_array() ? list : Json::array();
  emit listsChanged();
  co_return;
}

QCoro::Task<void> VpnController::loadNodes() {
  nodes_ = co_await ctl::Pr::loadNodes();
  emit listsChanged();
}

QCoro::Task<void> VpnController::initEnList() {
  Json codes = Json::array();
  for (const QString& c : sql::Enser::list()) codes.push_back(c.toStdString());
  delareas_ = codes;
  emit listsChanged();
  co_return;
}

QCoro::Task<void> VpnController::infoRuleList() {
  ruleList_ = co_await ctl::Pr::infoRuleList();
  emit ruleListChanged();
  emit agreementChanged();  // the label may name a rule
}

QCoro::Task<void> VpnController::infoDnsList() {
  dnsList_ = co_await ctl::Pr::infoDnsList();
  emit dnsListChanged();
  emit dnsseChanged();
}

QCoro::Task<void> VpnController::infoDnsAg() {
  if (const auto row = sql::Sys::find("dnsse")) {
    dnsse_ = jtext(row->value);
    emit dnsseChanged();
  }
  // A missing row leaves the default of 9998 in place, while a row that is not a whole number
  // fails the step. The DNS choice above has been applied by then and stays.
  if (const auto row = sql::Sys::find("Agreement")) {
    bool ok = false;
    const qint64 v = jtext(row->value).toLongLong(&ok, 10);
    if (!ok) throw std::runtime_error("stored Agreement is not an integer");
    agreement_ = v;
    emit agreementChanged();
  }
  co_return;
}

QCoro::Task<void> VpnController::versionDataInfo() {
  const auto stored = Cache::P.getDataNow(keyPrefix + "APP_VERSION");
  if (!stored || stored->isEmpty()) co_return;
  const Json v = ::text::parseJson<Json>(stored->toStdString());
  // not JSON: the step fails, the preference stays
  if (v.is_discarded()) throw std::runtime_error("stored APP_VERSION is not JSON");
  // Stored information that is no longer newer, for instance once the app has been updated to that
  // version, is dropped from memory and from the cache.
  if (v.is_object() && isVersionDataNewer(v)) {
    versionData_ = v;
  } else {
    versionData_ = Json::object();
    Cache::P.removeDataNow(keyPrefix + "APP_VERSION");
  }
  emit versionDataChanged();
}

QCoro::Task<void> VpnController::infoSelectedVpn() {
  const auto stored = sql::SqlCache::getSelectedVpn();
  // A stored entry with a code is taken as it is, without a lookup in the current list, so it
  // survives even if that list no longer offers it. Code and entry are set together before the one
  // signal.
  if (stored && stored->is_object() && !jtext(jget(*stored, "code")).isEmpty()) {
    selectedCode_ = jtext(stored->at("code"));
    selectedVpn_ = *stored;
    emit selectionChanged();
    co_return;
  }
  co_await setSelectedVpn("rand");
}

// ---- the selectable list and the selection

ctl::Json VpnController::getVpnList() const {
  // The countries serve only while there are no areas; the two are never mixed.
  const Json& base = areas_.empty() ? countries_ : areas_;
  Json out = Json::array();
  out.push_back(autoEntry_);
  for (const Json& n : nodes_) out.push_back(n);
  for (const Json& e : base) {
    const Json code = jget(e, "code");
    bool hidden = false;
    // Hidden codes filter the areas or countries alone. The automatic entry and the custom nodes
    // were added above and cannot be hidden, and an entry without a code is shown.
    for (const Json& d : delareas_) hidden = hidden || (!code.is_null() && jtext(d) == jtext(code));
    if (!hidden) out.push_back(e);
  }
  return out;
}

ctl::Json VpnController::getNetName(const QString& code) const {
  for (const Json& e : getVpnList()) {
    if (jtext(jget(e, "code")) != code) continue;
    Json names = Json::object();
    const Json n = jget(e, "name");
    if (n.is_object())
      for (auto it = n.begin(); it != n.end(); ++it) names[it.key()] = jtext(it.value()).toStdString();
    return names;
  }
  return Json{{"tw", "未知"}, {"us", "unknown"}};
}

// Resolves a code to its entry, falling back to "rand" and then to a fresh automatic entry, so the
// selection is never null. selectedCode_ is left alone; the two selectedFubction methods set it
// before they start this task.
QCoro::Task<void> VpnController::setSelectedVpn(QString code) {
  const Json list = getVpnList();
  Json chosen;
  for (const Json& e : list)
    if (jtext(jget(e, "code")) == code) {
      chosen = e;
      break;
    }
  if (chosen.is_null())
    for (const Json& e : list)
      if (jtext(jget(e, "code")) == "rand") {
        chosen = e;
        break;
      }
  if (chosen.is_null()) chosen = ctl::autoEntry();
  Json copy = chosen;
  // The list calls this entry "Automatic", but once chosen it reads "Random". The change is made
  // on a copy, so autoEntry_ keeps its list name.
  if (jtext(jget(copy, "code")) == "rand") copy["name"] = Json{{"tw", "隨機"}, {"us", "Random"}};
  copy["color"] = "";  // a display value, never stored
  selectedVpn_ = copy;
  emit selectionChanged();
  sql::SqlCache::setSelectedVpn(selectedVpn_);
  co_return;
}

QCoro::Task<void> VpnController::selectedFubction() {
  selectedCode_ = "rand";
  emit selectionChanged();
  async::detach(setSelectedVpn("rand"), "[VpnController] setSelectedVpn");
  co_return;
}

// Reads entry before any suspension, which is why select can pass a temporary. A co_await placed
// ahead of that read would leave the reference dangling.
QCoro::Task<void> VpnController::selectedFubctionopt(const Json& entry) {
  if (!jhas(entry, "code")) throw std::invalid_argument("entry without code");
  selectedCode_ = jtext(entry.at("code"));
  emit selectionChanged();
  async::detach(setSelectedVpn(selectedCode_), "[VpnController] setSelectedVpn");
  co_return;
}

void VpnController::select(const QString& code) {
  async::detach(selectedFubctionopt(Json{{"code", code.toStdString()}}), "[VpnController] select");
}

// ---- connection

void VpnController::setConnstatus(int status) {
  // An unchanged status stays silent, so a QML binding that writes the same value back causes no
  // further round of updates.
  if (status == connstatus_) return;
  connstatus_ = status;
  emit connstatusChanged();
}

void VpnController::setConnvpn(const Json& map) {
  connvpn_ = map.is_object() ? map : Json::object();
  emit connvpnChanged();
}

ctl::Json VpnController::getConnvpnType() const {
  return connvpn_.is_object() && connvpn_.contains("type") ? connvpn_.at("type") : Json(0);
}

// ---- routing mode and DNS

QCoro::Task<void> VpnController::setAgreement(qint64 value, std::function<void()> closePicker) {
  P::info("value " + QString::number(value));
  // Runs before the status check, so the picker closes even when the change is refused.
  if (closePicker) closePicker();
  // The routing mode can change only at status 0; otherwise the user gets a message and neither
  // the row nor the member changes.
  if (connstatus_ != 0) {
    UiFeedback::instance().showSnackbar("Error", Tr::t("home_v9"));
    co_return;
  }
  // Stored first: if the write throws, agreement_ and the label still match what is in the
  // database.
  upsertSys("Agreement", QString::number(value).toStdString());
  agreement_ = value;
  emit agreementChanged();
}

void VpnController::chooseAgreement(int value) {
  async::detach(setAgreement(value), "[VpnController] setAgreement");
}

// Sets 9998 directly, at any connection status and without a message, unlike setAgreement.
QCoro::Task<void> VpnController::setAgreement_v2() {
  upsertSys("Agreement", "9998");
  agreement_ = 9998;
  emit agreementChanged();
  co_return;
}

QString VpnController::getAgreementStr() const {
  if (agreement_ == 9999) return Tr::t("agreement_all");
  if (agreement_ == 9998) return Tr::t("agreement_intelligent");
  // Other values are ids of custom rules. If no rule has this id, for example because it was
  // deleted or the list is not loaded yet, the label of 9998 is shown.
  for (const Json& r : ruleList_)
    if (ctl::safeNum(jget(r, "value")) == double(agreement_)) return jtext(jget(r, "name"));
  return Tr::t("agreement_intelligent");
}

// "999999" stands for "no DNS chosen" towards QML; getDnsNama maps both it and the empty text to
// the "none" label.
QString VpnController::getDnsSe() const { return dnsse_.isEmpty() ? QStringLiteral("999999") : dnsse_; }

QCoro::Task<void> VpnController::setDnsse(QString id) {
  upsertSys("dnsse", id.toStdString());
  dnsse_ = id;
  emit dnsseChanged();
  co_return;
}

void VpnController::chooseDns(const QString& id) { async::detach(setDnsse(id), "[VpnController] setDnsse"); }

QString VpnController::getDnsNama() const {
  if (dnsse_.isEmpty() || dnsse_ == "999999" || dnsList_.empty()) return Tr::t("dns_none");
  for (const Json& d : dnsList_)
    if (jtext(jget(d, "id")) == dnsse_) return jtext(jget(d, "name"));
  return Tr::t("dns_none");
}

// ---- version information

std::optional<int> VpnController::compareSemver(const QString& a, const QString& b) {
  const auto x = parseSemver(a), y = parseSemver(b);
  if (!x || !y) return std::nullopt;
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}})
    if (int c = cmpNumber(p, q)) return c;
  // A pre-release is below its release: "1.2.3-rc" < "1.2.3".
  if (x->pre.isEmpty() != y->pre.isEmpty()) return x->pre.isEmpty() ? 1 : -1;
  if (int c = cmpIdentifiers(x->pre, y->pre)) return c;
  // Build parts count here, although Semantic Versioning ignores them for precedence: "1.2.3" <
  // "1.2.3+5" < "1.2.3+12".
  if (x->build.isEmpty() != y->build.isEmpty()) return x->build.isEmpty() ? -1 : 1;
  return cmpIdentifiers(x->build, y->build);
}

bool VpnController::isVersionDataNewer(const Json& value) {
  if (!value.is_object() || !value.contains("ver")) return false;
  const auto c = compareSemver(jtext(value.at("ver")), Conf::APP_VERSION);
  if (!c) return false;
  // The version decides when it differs, and the build number only breaks a tie. At equal versions
  // a given build of 12 against an own build of 10 is newer, while a missing or unreadable build
  // counts as 0.
  if (*c != 0) return *c > 0;
  bool ok = false;
  qint64 given = jtext(jget(value, "build")).trimmed().toLongLong(&ok, 10);
  if (!ok) given = 0;
  qint64 own = Conf::APP_BUILD_ID.toLongLong(&ok, 10);
  if (!ok) own = 0;
  return given > own;
}

void VpnController::applyVersionData(const Json& version) {
  if (isVersionDataNewer(version)) {
    // Cache errors are only logged, so the member is still updated and the signal still goes out;
    // at worst the information is gone after a restart.
    try {
      Cache::P.saveDataNow(keyPrefix + "APP_VERSION", QString::fromStdString(version.dump()));
    } catch (const std::exception& e) {
      P::warning(QString("[VpnController] version not stored: ") + e.what());
    }
    versionData_ = version;
  } else {
    versionData_ = Json::object();
    try {
      Cache::P.removeDataNow(keyPrefix + "APP_VERSION");
    } catch (const std::exception& e) {
      P::warning(QString("[VpnController] version not removed: ") + e.what());
    }
  }
  emit versionDataChanged();
}

QCoro::Task<void> VpnController::setVersionData(const Json& version) {
  applyVersionData(version);
  co_return;
}

ctl::Json VpnController::getVersionUrl() const {
  if (versionData_.empty() || !versionData_.contains("url") || emptyOrNullText(versionData_.at("url")))
    return "";
  // Checks again at the time of reading, whereas getVersionDownUrl relies on versionData_ being
  // filled only with newer data.
  if (!isVersionDataNewer(versionData_)) return "";
  return versionData_.at("url");
}

ctl::Json VpnController::getVersionDownUrl() const {
  if (versionData_.empty() || !versionData_.contains("downurl") ||
      emptyOrNullText(versionData_.at("downurl")))
    return "";
  return versionData_.at("downurl");
}

// ---- QML views

QVariantList VpnController::vpnListVariant() const { return listOf(getVpnList()); }
QVariantList VpnController::nodesVariant() const { return listOf(nodes_); }
QVariantList VpnController::areasVariant() const { return listOf(areas_); }
QVariantList VpnController::ruleListVariant() const { return listOf(ruleList_); }
QVariantList VpnController::dnsListVariant() const { return listOf(dnsList_); }
QVariantList VpnController::routeModesVariant() const { return listOf(ctl::gRoute()); }
QVariantMap VpnController::selectedVpnVariant() const { return mapOf(selectedVpn_); }
QVariantMap VpnController::connvpnVariant() const { return mapOf(connvpn_); }
QVariantMap VpnController::versionDataVariant() const { return mapOf(versionData_); }
