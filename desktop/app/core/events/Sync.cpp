/*
 * Fetches the full state and applies it to the database and to the registered targets.
 * SyncService::syncAll() takes a sequence number, posts the request and passes the answer to
 * SyncData::init(), which applies one answer at a time behind a lock and drops one that is older
 * than what was applied. apply() then hands each part to its own step; areas, devices and version
 * are stored before their target is told, so they are kept even when no target is registered.
 * Number and lock live in one process-wide gate, which forceSyncOnce() in the poll service uses
 * too.
 */
#include "app/core/events/Sync.h"

#include <stdexcept>

#include "app/core/async/AsyncLock.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/Api.h"
#include "app/core/services/ApiPaths.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Rows.h"

namespace events {

using async::AsyncLock;
using async::WaitList;

Post defaultPost() {
  // Captures nothing, so a running call does not depend on the Post object staying alive.
  return [](const QString& path, Json body) -> QCoro::Task<Json> {
    co_return co_await services::Api::post(path, std::move(body));
  };
}

// Describes a value for the log without its contents: {"tokenList":["a","b"]} becomes
// {tokenList[2]}, a list of two becomes [2 items], and a plain value becomes its type name.
QString shapeOf(const Json& v) {
  if (v.is_object()) {
    QStringList keys;
    for (auto it = v.begin(); it != v.end(); ++it) {
      QString k = QString::fromStdString(it.key());
      if (it->is_array()) k += "[" + QString::number(it->size()) + "]";
      keys << k;
    }
    return "{" + keys.join(",") + "}";
  }
  if (v.is_array()) return "[" + QString::number(v.size()) + " items]";
  return QString::fromStdString(std::string(v.type_name()));
}

namespace {
// One application at a time, newest request wins.
struct ApplyGate {
  AsyncLock lock;
  // Last number handed out. Numbers start at 1, because init() reads 0 as "none given".
  quint64 issued = 0;
  // Number of the newest answer whose application has begun, whether or not it succeeded.
  quint64 applied = 0;
};
ApplyGate& gate() {
  static ApplyGate g;
  return g;
}

bool isEmptyAnswer(const Json& d) { return d.is_null() || (d.is_object() && d.empty()); }

void storeRow(const QString& name, const Json& value) {
  sql::Sys row{name, value};
  if (sql::Sys::exists(name))
    sql::Sys::update(row);
  else
    sql::Sys::insert(row);
}
}  // namespace

// Take the number before posting: it then reflects the order of the requests, not that of the
// answers.
quint64 SyncData::nextSeq() { return ++gate().issued; }
quint64 SyncData::appliedSeq() { return gate().applied; }
void SyncData::resetForTests() {
  gate().issued = 0;
  gate().applied = 0;
}

// The answer is taken by value, so it lives in this coroutine while the steps below refer to it
// across their waits.
QCoro::Task<void> SyncData::init(Json answer, quint64 seq) {
  ApplyGate& g = gate();
  if (seq == 0) seq = nextSeq();
  co_await g.lock.lock();
  // If request 2 is answered before request 1, applied is 2 and answer 1 is dropped. The test
  // stands after the lock because applied may change while waiting for it. An equal number is
  // dropped as well.
  if (seq <= g.applied) {
    P::info("[SyncService] sync answer " + QString::number(seq) + " is older than the applied " +
            QString::number(g.applied) + "; dropped");
    g.lock.unlock();
    co_return;
  }
  g.applied = seq;
  std::exception_ptr failure;
  try {
    co_await apply(answer);
  } catch (...) {
    // Held back so that the single unlock below runs on success and failure alike; otherwise later
    // answers would wait forever.
    failure = std::current_exception();
  }
  g.lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

// The parts run in a fixed order, and one that throws stops those after it while the earlier ones
// stay applied.
QCoro::Task<void> SyncData::apply(const Json& a) {
  if (!a.is_object()) throw std::runtime_error("sync answer is not a map");
  if (auto it = a.find("conf"); it != a.end()) {
    P::info("[SyncService] conf " + shapeOf(*it));
    co_await syncConf(*it);
  }
  if (auto it = a.find("user"); it != a.end()) co_await syncUser(*it);
  if (auto it = a.find("areaList"); it != a.end()) co_await areaList(*it);
  if (auto it = a.find("tokenList"); it != a.end()) co_await tokenList(*it);
  // An absent "ver" means there is no version to offer and clears the stored one. The other parts,
  // when absent, leave things as they are.
  if (auto it = a.find("ver"); it != a.end())
    co_await setVer(*it);
  else
    co_await delVer();
}

QCoro::Task<void> SyncData::syncConf(const Json& conf) {
  if (conf.is_null()) co_return;
  if (!conf.is_object()) throw std::runtime_error("sync \"conf\" is not a map");
  P::debug("[SyncService] syncConf");
  if (AppSyncTarget* app = SyncTargets::app())
    co_await app->setConf(conf);
  else
    P::debug("[SyncService] no application controller; conf not applied");
}

QCoro::Task<void> SyncData::syncUser(const Json& user) {
  P::debug("[SyncService] _syncUser");
  if (!user.is_null() && !user.is_object()) throw std::runtime_error("sync \"user\" is not a map");
  // A null user is passed on as an empty map, unlike a null conf, which is ignored.
  const Json value = user.is_null() ? Json::object() : user;
  if (UserSyncTarget* u = SyncTargets::user())
    co_await u->setUser(value);
  else
    P::debug("[SyncService] no user controller; user not applied");
}

QCoro::Task<void> SyncData::areaList(const Json& list) {
  P::debug("[SyncService] _areaList");
  if (list.is_null()) co_return;
  if (!list.is_array()) throw std::runtime_error("sync \"areaList\" is not a list");
  // Built completely before anything is stored, so one bad area leaves the stored list untouched.
  Json shaped = Json::array();
  int index = 0;
  for (const Json& item : list) {
    if (!item.is_object())
      throw std::runtime_error("service area " + std::to_string(index) + " is not a map");
    Json area = item;
    auto icon = item.find("icon");
    auto img = item.find("img");
    if (icon == item.end() || !icon->is_string() || img == item.end() || !img->is_string())
      throw std::runtime_error("service area " + std::to_string(index) + " lacks \"icon\" or \"img\" text");
    // "name" is overwritten by "langname", or by null when that is absent.
    area["name"] = item.contains("langname") ? item.at("langname") : Json();
    // Joins two texts into a file name: icon "de" and img "png" give "de.png". Other fields keep
    // the values copied from the item.
    area["icon"] = icon->get<std::string>() + "." + img->get<std::string>();
    shaped.push_back(std::move(area));
    ++index;
  }
  sql::Sys::setList(shaped);
  if (VpnSyncTarget* vpn = SyncTargets::vpn())
    co_await vpn->setArealist(shaped);
  else
    P::debug("[SyncService] no VPN controller; areas stored only");
}

QCoro::Task<void> SyncData::tokenList(const Json& list) {
  P::debug("[SyncService] _tokenList");
  // Null leaves the stored devices alone; an empty list replaces them.
  if (list.is_null()) co_return;
  if (!list.is_array()) throw std::runtime_error("sync \"tokenList\" is not a list");
  Json copy = Json::array();
  for (const Json& item : list) copy.push_back(item);
  co_await setTokenList(copy);
}

QCoro::Task<void> SyncData::setTokenList(const Json& list) {
  storeRow("tokenList", list);
  if (UserSyncTarget* u = SyncTargets::user())
    co_await u->setTokenList(list);
  else
    P::debug("[SyncService] no user controller; devices stored only");
}

QCoro::Task<void> SyncData::setVer(const std::optional<Json>& value) {
  // No value and JSON null both mean removal.
  if (!value || value->is_null()) {
    co_await delVer();
    co_return;
  }
  if (!value->is_object()) throw std::runtime_error("sync \"ver\" is not a map");
  storeRow("version", *value);
  if (AppSyncTarget* app = SyncTargets::app()) co_await app->setVersion(*value);
}

QCoro::Task<void> SyncData::delVer() {
  if (sql::Sys::exists("version")) sql::Sys::remove("version");
  // The empty map tells the application that no version is on offer, even if no row was stored.
  if (AppSyncTarget* app = SyncTargets::app()) co_await app->setVersion(Json::object());
}

SyncService& SyncService::instance() {
  static SyncService s;
  return s;
}

QCoro::Task<void> SyncService::syncAll() {
  P::warning("[正在同步消息] ===== FULL SYNC START =====");
  const quint64 seq = SyncData::nextSeq();
  const Post post = post_ ? post_ : defaultPost();
  std::exception_ptr failure;
  try {
    const Json data = co_await post(services::ApiPaths::eventsSync, Json::object());
    // Nothing was applied, so the number is simply used up; an unapplied number does not hold back
    // other answers.
    if (isEmptyAnswer(data)) {
      P::error("[SyncService] sync response null");
      co_return;
    }
    P::info("[SyncService] sync answer " + shapeOf(data));
    co_await SyncData::init(data, seq);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    P::error("[SyncService] syncAll error: " + net::errorText(failure));
    // Passed on to the caller, so a resync that fails inside pollOnce() counts as a failed poll
    // and lengthens the pause.
    std::rethrow_exception(failure);
  }
  P::warning("[SyncService] ===== FULL SYNC DONE =====");
}

}  // namespace events
