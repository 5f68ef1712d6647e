/*
 * Converts database rows into the JSON shapes that the controllers keep and QML shows, and applies
 * a language change. The loaders share one pattern: start with an empty array, add one item per
 * row, and return the array still empty if the query gives no rows. Missing optional fields are
 * filled in here, so readers of the items find the keys in place.
 */
#include "app/global/controller/data/utils/processor.h"

#include "app/utils/storage/DeviceId.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/JsonRead.h"
#include "app/ui/UiFeedback.h"
#include "app/ui/UiShell.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/nodes/NodeColors.h"
#include "app/utils/sql/Rows.h"

namespace ctl {

namespace {
// A value that is not an array gives an empty list, and elements of other types become text, so
// readers can rely on strings.
Json textList(const Json& v) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const Json& x : v) out.push_back(jtext(x).toStdString());
  return out;
}
Json orEmptyText(const Json& record, const char* key) {
  return jhas(record, key) && !record.at(key).is_null() ? record.at(key) : Json("");
}
}  // namespace

// Uses the stored colour if it passes the friendliness check, and otherwise derives one from id
// and name, for example "7:Home". The same node thus keeps its colour between loads, but renaming
// it may change a derived one.
Json Pr::nodeItem(qint64 id, const QString& name, const Json& record) {
  QColor color;
  const auto stored = nodes::_storedRgbColor(record);
  if (stored && nodes::_isFriendlyCustomNodeColor(*stored))
    color = *stored;
  else
    color = nodes::customNodeColorFromSeed(QString::number(id) + ":" + name);
  return Json{{"code", QString::number(id).toStdString()},
              {"img", "webp"},
              {"name", {{"tw", name.toStdString()}}},
              {"value", record},
              {"type", 2},
              {"color", nodes::colorText(color).toStdString()}};
}

QCoro::Task<Json> Pr::loadNodes() {
  Json out = Json::array();
  if (const auto rows = sql::Nodes::list())
    for (const sql::Nodes& r : *rows) out.push_back(nodeItem(r.id, r.name, r.value));
  co_return out;
}

QCoro::Task<Json> Pr::infoRuleList() {
  Json out = Json::array();
  if (const auto rows = sql::Rules::list()) {
    for (const sql::Rules& r : *rows) {
      const Json& rec = r.value;
      const Json desc = jget(rec, "ruleDesc");
      // Without a description, the content shown is the name from the record.
      const bool noDesc = desc.is_null() || (desc.is_string() && desc.get<std::string>().empty());
      Json item = Json::object();
      item["name"] = r.name.toStdString();
      item["type"] = 2;
      // The row id becomes the routing value that setAgreement stores, so it must stay the same
      // for as long as a rule is selected.
      item["value"] = r.id;
      item["def"] = jget(rec, "def");
      item["dnsip"] = orEmptyText(rec, "dnsip");
      item["host"] = orEmptyText(rec, "host");
      item["content"] = noDesc ? jget(rec, "name") : desc;
      item["filterIp"] = textList(jget(rec, "ruleForwardIp"));
      item["lesgoIp"] = textList(jget(rec, "ruleLetgoIp"));
      item["filterDomain"] = textList(jget(rec, "ruleForwardDomain"));
      item["lesgoDomain"] = textList(jget(rec, "ruleLetgoDomain"));
      out.push_back(std::move(item));
    }
  }
  co_return out;
}

QCoro::Task<Json> Pr::infoDnsList() {
  Json out = Json::array();
  if (const auto rows = sql::Dns::list()) {
    for (const sql::Dns& r : *rows) {
      out.push_back(Json{{"id", r.id},
                         {"name", r.name.toStdString()},
                         {"ip", orEmptyText(r.value, "ip")},
                         {"host", orEmptyText(r.value, "host")},
                         {"url", orEmptyText(r.value, "url")}});
    }
  }
  co_return out;
}

// Lists the account's other devices, at most three and in stored order. With A, B, C, D, E stored
// and B being this device, the result is A, C, D.
QCoro::Task<Json> Pr::tokenListInit() {
  Json out = Json::array();
  const auto row = sql::Sys::find("tokenList");
  if (!row || !row->value.is_array()) co_return out;
  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  QString me;
  // Falls back to the device store when no AppController is registered, so the list can be built
  // without one.
  if (AppController* app = AppController::to())
    me = co_await app->getDeviceId();
  else
    me = storage::AppDeviceId::instance().getDeviceId();
  for (const Json& e : row->value) {
    // Skipped before the limit is tested, so this device does not use up one of the three places.
    if (jtext(jget(e, "deviceid")) == me) continue;
    if (out.size() >= 3) break;
    out.push_back(e);
  }
  co_return out;
}

QCoro::Task<void> Pr::setLanguage(QString language) {
  const QString code = AppController::normalizeLanguageCode(language);
  UiFeedback::instance().showBusy("loading...");
  // Saved before the locale switches, so the choice is already stored when the interface redraws.
  co_await Cache::P.saveData(keyPrefix + "APP_LANGUAGE", code);
  UiShell::instance().setLocale(AppController::localeForLanguage(code));
  UiFeedback::instance().closeBusy();
}

}  // namespace ctl
