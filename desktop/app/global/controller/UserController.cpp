/*
 * Keeps the user's record as one JSON object and derives from it what the account may do and what
 * its labels say. infoAuth restores the record from the cache, setUser merges a newer one and
 * writes it back, and clearLogin empties cache, session and memory. A change to the record emits
 * userChanged, which in turn emits textsChanged. Predicates and labels compute from user_ on each
 * call, and some also ask AppController for the device's own figures. The web page methods request
 * an address from the service and pass it to OfficialContact.
 */
#include "app/global/controller/UserController.h"

#include "app/utils/text/JsonText.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <stdexcept>

#include "app/core/async/Clock.h"
#include "app/core/async/Detached.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/ui/UiShell.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/core/storage/SessionStore.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/OfficialContact.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/data/utils/processor.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/log/P.h"

using ctl::jget;
using ctl::jhas;
using ctl::jtext;
using ctl::safeNum;

namespace {
// Only these keys, and custom_node, are taken from a new record when it is merged into an existing
// one. A field missing from this list keeps its old value, so a new service field has to be added
// here to be refreshed.
const char* const kMergeKeys[] = {"username",         "token", "grade",      "expdate",
                                  "timeLeft",         "group", "is_metered", "traffic_quota",
                                  "permission_rules", "iid",   "devicenum"};

// Only null and the empty string are unusable; a number passes, even 0.
bool usableText(const ctl::Json& v) {
  return !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
}
}  // namespace

UserController::UserController() {
  // Label texts depend on both the record and the language, so a change of either announces them.
  connect(this, &UserController::userChanged, this, &UserController::textsChanged);
  connect(&TrLocale::instance(), &TrLocale::changed, this, &UserController::textsChanged);
}
UserController::~UserController() {
  // Clears the target only while it is still this object, so a controller that registered later
  // keeps its place.
  if (events::SyncTargets::user() == this) events::SyncTargets::setUser(nullptr);
}

UserController* UserController::to() { return Get::find<UserController>(); }

void UserController::onInit() {
  UiShell::instance().setContextObject("UserController", this);
  events::SyncTargets::setUser(this);
  // Restoring a record involves no suspension and QCoro tasks start at once, so a stored user with
  // a session is in user_ before the token list is requested.
  async::detach(infoAuth(), "[UserController] infoAuth");
  async::detach(tokenListInit(), "[UserController] tokenListInit");
}

void UserController::onClose() {
  UiShell::instance().setContextObject("UserController", nullptr);
  if (events::SyncTargets::user() == this) events::SyncTargets::setUser(nullptr);
}

qint64 UserController::now() const { return nowSec ? nowSec() : async::Clock::instance().nowSec(); }

QVariantMap UserController::userMap() const { return ctl::toVariant(user_).toMap(); }
QVariantList UserController::tokenListVariant() const { return ctl::toVariant(tokenList_).toList(); }

// ---- store

QCoro::Task<std::optional<bool>> UserController::infoAuth() {
  // There are three results: false when nothing is stored, true when the record was restored, and
  // nullopt when a record exists without a session id, in which case the login is cleared.
  const auto stored = Cache::P.getDataNow(keyPrefix + "USER_INFO");
  if (!stored || stored->isEmpty()) co_return false;
  const auto sid = storage::UserSessionStore::getUserSid();
  if (sid && !sid->isEmpty()) {
    Json map = ::text::parseJson<Json>(stored->toStdString());
    // Throwing here leaves user_ as it was and emits nothing.
    if (!map.is_object()) throw std::runtime_error("stored USER_INFO is not a JSON map");
    map.erase("password");
    user_ = map;
    emit userChanged();
    co_return true;
  }
  async::detach(clearLogin(), "[UserController] clearLogin");
  co_return std::nullopt;
}

// Merges given into the stored record, or into user_ when the cache is empty, so fields the
// service left out survive. A base without "username" holds no account worth keeping and is
// replaced whole. If given is not an object it counts as empty, so an existing account keeps its
// merged fields and only custom_node is reset to 0.
QCoro::Task<void> UserController::setUser(const Json& given) {
  Json base;
  const auto stored = Cache::P.getDataNow(keyPrefix + "USER_INFO");
  if (stored && !stored->isEmpty()) {
    base = ::text::parseJson<Json>(stored->toStdString());
    if (!base.is_object()) throw std::runtime_error("stored USER_INFO is not a JSON map");
  } else {
    base = user_;
  }
  const Json in = given.is_object() ? given : Json::object();
  Json result;
  if (!base.is_object() || base.empty() || !base.contains("username")) {
    result = in;
  } else {
    result = base;
    for (const char* k : kMergeKeys) {
      // Never a key the service did not send: absent in both stays absent, so
      // a record without "permission_rules" cannot deny every grant.
      const Json v = jget(in, k);
      // A null never overwrites a known value: with token "a" stored and null received, "a" stays.
      // Null is written only if the service sent the key and the base lacks it.
      if (!v.is_null())
        result[k] = v;
      else if (!base.contains(k) && in.contains(k))
        result[k] = nullptr;
    }
    // Unlike the merged keys, this one does not survive being left out: it falls back to 0.
    result["custom_node"] = in.contains("custom_node") ? in.at("custom_node") : Json(0);
  }
  // Done before both the cache write and the assignment, so neither copy holds the password.
  result.erase("password");
  try {
    Cache::P.saveDataNow(keyPrefix + "USER_INFO", QString::fromStdString(result.dump()));
  } catch (const std::exception& e) {
    // A failed write is only logged. The new record still applies in memory, but the next start
    // reads whatever the cache then holds.
    P::warning(QString("[UserController] user not stored: ") + e.what());
  }
  user_ = result;
  emit userChanged();
  co_return;
}

// Memory is emptied last, so loginOK still answers from the old record while the removals are
// awaited. The node selection starts after that and therefore sees the signed-out state.
QCoro::Task<void> UserController::clearLogin() {
  co_await Cache::P.removeData(keyPrefix + "TOKEN_LOGIN");
  co_await Cache::P.removeData(keyPrefix + "USER_INFO");
  storage::UserSessionStore::clear();
  user_ = Json::object();
  emit userChanged();
  if (VpnController* vpn = VpnController::to())
    async::detach(vpn->selectedFubction(), "[UserController] selectedFubction");
}

QCoro::Task<void> UserController::setTokenList(const Json& list) {
  tokenList_ = Json::array();
  // Anything but an array leaves the list empty.
  if (list.is_array())
    for (const Json& e : list) tokenList_.push_back(e);
  emit tokenListChanged();
  co_return;
}

QCoro::Task<void> UserController::tokenListInit() {
  const Json list = co_await ctl::Pr::tokenListInit();
  tokenList_ = list;
  emit tokenListChanged();
}

ctl::Json UserController::getUser(const QString& key, const Json& fallback) const {
  const Json v = jget(user_, key.toStdString().c_str());
  // A null value counts as missing and gives the fallback; 0, false and "" are returned as they
  // are.
  return v.is_null() ? fallback : v;
}

// ---- predicates

bool UserController::loginOK() const {
  return user_.is_object() && !user_.empty() && user_.contains("username");
}

// Needs a username, a grade that is neither empty nor the number 0, and a timeLeft of at least 1.
// Grade 2 with timeLeft 0 is therefore not a VIP.
bool UserController::isVip() const {
  if (!user_.is_object() || user_.empty() || !user_.contains("grade")) return false;
  const Json grade = user_.at("grade");
  if (grade.is_string() && grade.get<std::string>().empty()) return false;
  if (!usableText(jget(user_, "username"))) return false;
  if (grade.is_number() && grade.get<double>() == 0) return false;
  return safeNum(jget(user_, "timeLeft")) >= 1;
}

// True for a VIP, or for a device whose own trial still runs. The device's expiry is compared with
// the current clock, so the trial ends on time even if its timeLeft figure has not been refreshed.
bool UserController::isTrialVIP() const {
  if (isVip()) return true;
  AppController* app = AppController::to();
  const Json device = app ? ctl::fromVariant(app->getDevice("timeLeft")) : Json(0);
  // Also covers a missing AppController: device is then 0, so this returns before app is
  // dereferenced below.
  if (safeNum(device) < 1) return false;
  return safeNum(ctl::fromVariant(app->getDevice("expdate"))) >= double(now());
}

// Any one sign is enough: the group's code or billing mode, the user's is_metered flag, or the
// user's own billing mode. A group that says nothing does not rule out the other two.
bool UserController::isMetered() const {
  const Json group = jget(user_, "group");
  if (group.is_object()) {
    if (jtext(jget(group, "code")) == "metered" || safeNum(jget(group, "billing_mode")) == 2) return true;
  }
  if (ctl::jtrue(user_, "is_metered")) return true;
  return safeNum(jget(user_, "billing_mode")) == 2;
}

bool UserController::isTrafficQuotaExhausted() const {
  if (!isMetered()) return false;
  const Json q = jget(user_, "traffic_quota");
  if (!q.is_object()) return false;
  // The first key present decides and the rest are ignored: active_remaining_bytes 0 with
  // remaining_gb 5 counts as exhausted. With none of the keys the quota is unknown and is not
  // treated as exhausted.
  for (const char* k : {"active_remaining_bytes", "remaining_bytes", "active_remaining_gb", "remaining_gb"})
    if (q.contains(k)) return safeNum(q.at(k)) <= 0;
  return false;
}

// One positive figure is enough here, whereas isTrafficQuotaExhausted stops at the first key it
// finds. It does not ask whether the account is metered.
bool UserController::hasUsableTrafficPackage() const {
  const Json q = jget(user_, "traffic_quota");
  if (!q.is_object()) return false;
  if (safeNum(jget(q, "active_count")) > 0) return true;
  if (safeNum(jget(q, "active_remaining_bytes")) > 0) return true;
  return safeNum(jget(q, "active_remaining_gb")) > 0;
}

bool UserController::_groupRuleAllowed(const QString& feature) const {
  const std::string f = feature.toStdString();
  Json grant;
  // The user's own rules replace the group's entirely; a feature missing from them is not looked
  // up in the group.
  if (jhas(user_, "permission_rules")) {
    const Json rules = user_.at("permission_rules");
    if (!rules.is_object()) return false;
    grant = jget(rules, f.c_str());
  } else {
    const Json group = jget(user_, "group");
    const Json rules = jget(group, "rules");
    if (!rules.is_object() || !rules.contains(f)) return false;
    grant = rules.at(f);
  }
  return ctl::numOrText(grant, 2);
}

// The order of the cases matters. "customnode" needs a login and a grant, whatever time is left.
// Metered accounts are judged by the rules alone, since time does not limit them here. A signed-in
// user with personal rules but no VIP time also goes by the rules. What remains needs VIP or a
// device trial: a VIP is checked against the rules, a device trial gets the feature without them.
bool UserController::connAsd(const QString& feature) const {
  if (feature == "customnode") return loginOK() && _groupRuleAllowed(feature);
  if (isMetered()) return _groupRuleAllowed(feature);
  if (loginOK() && jhas(user_, "permission_rules") && !isVip()) return _groupRuleAllowed(feature);
  if (!isTrialVIP()) return false;
  return isVip() ? _groupRuleAllowed(feature) : true;
}

bool UserController::isPrivateNodeCode(const Json& value) {
  if (value.is_null()) return false;
  // Both numbers are required: "pn-12-3" matches, "pn-12" does not.
  static const QRegularExpression re(QStringLiteral("^pn-\\d+-\\d+$"));
  return re.match(jtext(value)).hasMatch();
}

// The general grant covers any node. Without it, only a private node qualifies, and then the user
// must be signed in, be VIP or metered, and hold the "offnode" grant.
bool UserController::customRulesAllowed(const QString& nodeCode) const {
  if (connAsd("customnode")) return true;
  if (!isPrivateNodeCode(Json(nodeCode.toStdString()))) return false;
  if (!loginOK()) return false;
  if (!isVip() && !isMetered()) return false;
  return connAsd("offnode");
}

// ---- labels

QString UserController::getVip() const {
  if (!loginOK()) return Tr::t("vip_free");
  const Json grade = jget(user_, "grade");
  // The label follows the group code and ignores the time left, so an expired account still shows
  // its level. A trial group reads as free, and an unlisted code as unknown.
  if (user_.contains("grade") && !(grade.is_string() && grade.get<std::string>().empty())) {
    const QString code = jtext(jget(jget(user_, "group"), "code"));
    if (code == "diamond") return Tr::t("vip_diamond");
    if (code == "bronze") return Tr::t("vip_bronze");
    if (code == "gold") return Tr::t("vip_gold");
    if (code == "trial") return Tr::t("vip_free");
    if (code == "lite") return Tr::t("vip_lite");
    if (code == "metered") return Tr::t("vip_metered");
    return Tr::t("vip_unknown");
  }
  return Tr::t("vip_novpn");
}

QString UserController::getMu() const { return Tr::t("login_nologin") + " (" + Tr::t("vip_free") + ")"; }

// Null when there is no quota object, which lets callers fall back to another field.
ctl::Json UserController::quotaField(const char* key) const {
  const Json q = jget(user_, "traffic_quota");
  return q.is_object() ? jget(q, key) : Json();
}

QString UserController::amount(const Json& v) const { return QString::number(safeNum(v), 'f', 2) + " GB"; }

QString UserController::getTrafficRemainingValueText() const {
  // Only null falls back to remaining_gb. An active amount of 0 is a real value and shows as "0.00
  // GB" even if remaining_gb is 5.
  const Json a = quotaField("active_remaining_gb");
  return amount(a.is_null() ? quotaField("remaining_gb") : a);
}
QString UserController::getActiveTrafficTotalValueText() const {
  const Json a = quotaField("active_total_gb");
  return amount(a.is_null() ? quotaField("total_gb") : a);
}
QString UserController::getTrafficTotalValueText() const { return amount(quotaField("total_gb")); }
QString UserController::getTrafficUsedValueText() const { return amount(quotaField("used_gb")); }

QString UserController::getTrafficRemainingText() const {
  return Tr::t("vip_traffic_remaining") + ": " + getTrafficRemainingValueText();
}

QString UserController::getTrafficPackageSummaryText() const {
  return Tr::t("vip_traffic_remaining") + ": " + getTrafficRemainingValueText() + " / " +
         Tr::t("vip_traffic_total") + ": " + getActiveTrafficTotalValueText();
}

QString UserController::getDay() const {
  const Json grade = jget(user_, "grade");
  if (user_.empty() || !user_.contains("grade") || (grade.is_string() && grade.get<std::string>().empty()))
    return Tr::t("vip_novpn");
  // Checked before the grade, so a metered account of grade 0 shows its traffic and not "no VPN".
  if (isMetered()) return getTrafficRemainingText();
  // A free account (grade 0) has no expiry, and an expiry of 0 means none.
  if ((grade.is_number() && grade.get<double>() == 0) || grade == "0") return Tr::t("vip_novpn");
  // Only a negative timeLeft reads as ended; 0 goes on to show the expiry date, in local time.
  if (safeNum(jget(user_, "timeLeft")) < 0) return Tr::t("vip_timeend");
  const double expdate = std::trunc(safeNum(jget(user_, "expdate")));
  if (expdate <= 0) return Tr::t("vip_novpn");
  const QDateTime t = QDateTime::fromSecsSinceEpoch(qint64(expdate));
  return Tr::t("vip_timeto") + ":" + QString::number(t.date().year()) + "-" +
         QString::number(t.date().month()).rightJustified(2, '0') + "-" + QString::number(t.date().day()) +
         " " + t.toString("HH:mm");
}

QString UserController::getDay0() const {
  const Json grade = jget(user_, "grade");
  if (user_.empty() || !user_.contains("grade") || (grade.is_string() && grade.get<std::string>().empty()))
    return "0";
  double expiry = 0;
  // A numeric grade of 0 has no expiry of its own, so the device's is used, or 0 without an
  // AppController.
  if (grade.is_number() && grade.get<double>() == 0) {
    AppController* app = AppController::to();
    expiry = app ? safeNum(ctl::fromVariant(app->getDevice("expdate"))) : 0;
  } else {
    expiry = std::trunc(safeNum(jget(user_, "expdate")));
  }
  // Only whole days count: 90000 seconds left gives 1 and 80000 gives 0. An expiry in the past
  // never shows below "0".
  const qint64 days = (qint64(expiry) - now()) / 86400;  // truncated toward zero
  return days < 0 ? QStringLiteral("0") : QString::number(days);
}

// ---- web pages

QCoro::Task<void> UserController::renewVip() {
  UiFeedback::instance().showBusy("loading...");
  // Failures are stored instead of handled in the catch blocks, so that closeBusy runs once on
  // every path before any message appears. An ApiException ends without a toast from here; other
  // failures are logged and shown.
  std::exception_ptr failure;
  bool apiFailure = false;
  QString url;
  try {
    const Json data = co_await services::Api::post(services::ApiPaths::userRenewvip, Json::object());
    if (data.is_null() || (data.is_object() && data.empty())) throw std::runtime_error("bad login response");
    url = jtext(jget(data, "url"));
  } catch (const net::ApiException&) {
    apiFailure = true;
  } catch (...) {
    failure = std::current_exception();
  }
  UiFeedback::instance().closeBusy();
  if (apiFailure) co_return;
  if (failure) {
    P::warning("[UserController] renewVip failed: " + async::failureText(failure));
    UiFeedback::instance().toastError(Tr::t("loading_http500"));
    co_return;
  }
  OfficialContact::openWebAddress(url);
}

QCoro::Task<void> UserController::openMemberPage() {
  // Without a username no request is made; the user is asked to sign in before the busy indicator
  // appears.
  if (!usableText(jget(user_, "username"))) {
    UiFeedback::instance().toastInfo(Tr::t("vip_private_node_login"));
    co_return;
  }
  UiFeedback::instance().showBusy("loading...");
  std::exception_ptr failure;
  QString url;
  try {
    Json body = Json::object();
    body["to"] = std::string("/member/private-resources");
    const Json data = co_await services::Api::post(services::ApiPaths::authWebtoken, std::move(body));
    url = jtext(jget(data, "url"));
    // An answer without an address is handled as a failure, so the user gets a message. Unlike in
    // renewVip, an ApiException takes this same path and shows the toast.
    if (url.isEmpty()) throw std::runtime_error("bad webtoken response");
  } catch (...) {
    failure = std::current_exception();
  }
  UiFeedback::instance().closeBusy();
  if (failure) {
    P::warning("[UserController] openMemberPage failed: " + async::failureText(failure));
    UiFeedback::instance().toastError(Tr::t("loading_http500"));
    co_return;
  }
  OfficialContact::openWebAddress(url);
}

// These two start the coroutines for callers that cannot await them, so they return before the
// page opens.
void UserController::renew() { async::detach(renewVip(), "[UserController] renewVip"); }
void UserController::openMember() { async::detach(openMemberPage(), "[UserController] openMemberPage"); }
