/*
 * Turns the redeem service's JSON into value types, and those into QVariantMaps for QML. Each
 * fromJson picks its snake_case keys through the small readers at the top, and nested objects go
 * on to their own type's fromJson. The toMap methods rename the fields to camelCase and nest the
 * same way. RedeemReward and OwnedRedeemCode can also be rebuilt from such a map, so their toMap
 * and fromMap must agree on every key. Nothing here keeps state between calls.
 */
#include "app/modules/redeem/models/RedeemModels.h"

namespace redeem {

using orders::_asInt;
using orders::_toDouble;
using orders::textOf;

// Null, an array or a plain value becomes an empty object, so a nested part that is absent is read
// like one with no fields.
Json _map(const Json& v) { return v.is_object() ? v : Json::object(); }

namespace {
// An absent key and an explicit null both come back as null, so the readers built on this cannot
// tell them apart. It uses find because operator[] on a const Json has no defined result for a
// missing key.
Json member(const Json& m, const char* key) {
  if (!m.is_object()) return Json();
  auto it = m.find(key);
  return it == m.end() ? Json() : *it;
}
}  // namespace

QString _text(const Json& m, const char* key, const QString& fallback) {
  return orders::textOr(m, key, fallback);
}
qint64 _int(const Json& m, const char* key) { return _asInt(member(m, key)); }
double _real(const Json& m, const char* key) { return _toDouble(member(m, key)); }
// Only a JSON true counts: 1, "true", null and an absent key all give false. The type is tested
// first because get<bool> throws on any other type.
bool _flag(const Json& m, const char* key) {
  const Json v = member(m, key);
  return v.is_boolean() && v.get<bool>();
}

RedeemReward RedeemReward::fromJson(const Json& v) {
  const Json m = _map(v);
  RedeemReward r;
  r.days = _int(m, "days");
  r.hours = _int(m, "hours");
  r.minutes = _int(m, "minutes");
  r.money = _real(m, "money");
  r.groupName = _text(m, "group_name");
  r.shareRewardEnabled = _flag(m, "share_reward_enabled");
  return r;
}

QVariantMap RedeemReward::toMap() const {
  return {{"days", days},   {"hours", hours},         {"minutes", minutes},
          {"money", money}, {"groupName", groupName}, {"shareRewardEnabled", shareRewardEnabled}};
}

// Reads the camelCase keys written by toMap, not the service's names. A key that does not match
// raises no error: the field just becomes 0, false or empty.
RedeemReward RedeemReward::fromMap(const QVariantMap& m) {
  RedeemReward r;
  r.days = m.value("days").toLongLong();
  r.hours = m.value("hours").toLongLong();
  r.minutes = m.value("minutes").toLongLong();
  r.money = m.value("money").toDouble();
  r.groupName = m.value("groupName").toString();
  r.shareRewardEnabled = m.value("shareRewardEnabled").toBool();
  return r;
}

RedeemMembership RedeemMembership::fromJson(const Json& v) {
  const Json m = _map(v);
  // The values are matched by position, so their order must follow the fields of RedeemMembership.
  return {_text(m, "group_name"), _int(m, "expdate")};
}

QVariantMap RedeemMembership::toMap() const { return {{"groupName", groupName}, {"expdate", expdate}}; }

RedeemPreview RedeemPreview::fromJson(const Json& m) {
  RedeemPreview p;
  p.code = _text(m, "code");
  p.codeMasked = _text(m, "code_masked");
  p.type = _text(m, "type", "card");
  p.title = _text(m, "title");
  p.reward = RedeemReward::fromJson(member(m, "reward"));
  p.ownerReward = RedeemReward::fromJson(member(m, "owner_reward"));
  p.currentMembership = RedeemMembership::fromJson(member(m, "current_membership"));
  p.projectedMembership = RedeemMembership::fromJson(member(m, "projected_membership"));
  p.expiresAt = _int(m, "expires_at");
  return p;
}

QVariantMap RedeemPreview::toMap() const {
  return {{"code", code},
          {"codeMasked", codeMasked},
          {"type", type},
          {"title", title},
          {"reward", reward.toMap()},
          {"ownerReward", ownerReward.toMap()},
          {"currentMembership", currentMembership.toMap()},
          {"projectedMembership", projectedMembership.toMap()},
          {"expiresAt", expiresAt}};
}

// The three permission flags are taken as sent; none is derived from status, the use counts or the
// expiry.
OwnedRedeemCode OwnedRedeemCode::fromJson(const Json& m) {
  OwnedRedeemCode c;
  c.id = _int(m, "id");
  c.code = _text(m, "code");
  c.type = _text(m, "type", "card");
  c.sourceType = _text(m, "source_type");
  c.title = _text(m, "title");
  c.reward = RedeemReward::fromJson(member(m, "reward"));
  c.ownerReward = RedeemReward::fromJson(member(m, "owner_reward"));
  c.status = _text(m, "status", "available");
  const Json mode = member(m, "use_mode");
  // A use_mode that is not null wins, even an empty one, and share_only is then ignored. Otherwise
  // the older-looking flag decides: {"share_only": true} gives "share_only", while {"share_only":
  // 1} or neither key gives "universal".
  if (!mode.is_null())
    c.useMode = textOf(mode);
  else
    c.useMode = _flag(m, "share_only") ? QStringLiteral("share_only") : QStringLiteral("universal");
  c.currentAccountAllowed = _flag(m, "current_account_allowed");
  c.canRedeem = _flag(m, "can_redeem");
  c.canShare = _flag(m, "can_share");
  c.usedCount = _int(m, "used_count");
  c.maxUses = _int(m, "max_uses");
  c.expiresAt = _int(m, "expires_at");
  return c;
}

QVariantMap OwnedRedeemCode::toMap() const {
  return {{"id", id},
          {"code", code},
          {"type", type},
          {"sourceType", sourceType},
          {"title", title},
          {"reward", reward.toMap()},
          {"ownerReward", ownerReward.toMap()},
          {"status", status},
          {"useMode", useMode},
          {"currentAccountAllowed", currentAccountAllowed},
          {"canRedeem", canRedeem},
          {"canShare", canShare},
          {"usedCount", usedCount},
          {"maxUses", maxUses},
          {"expiresAt", expiresAt}};
}

// Expects a complete map from toMap. The fallbacks of fromJson are not repeated, so a map without
// type or status gives empty strings, not "card" and "available". A new field has to be added here
// as well as in fromJson and toMap, or it is lost on the way back.
OwnedRedeemCode OwnedRedeemCode::fromMap(const QVariantMap& m) {
  OwnedRedeemCode c;
  c.id = m.value("id").toLongLong();
  c.code = m.value("code").toString();
  c.type = m.value("type").toString();
  c.sourceType = m.value("sourceType").toString();
  c.title = m.value("title").toString();
  c.reward = RedeemReward::fromMap(m.value("reward").toMap());
  c.ownerReward = RedeemReward::fromMap(m.value("ownerReward").toMap());
  c.status = m.value("status").toString();
  c.useMode = m.value("useMode").toString();
  c.currentAccountAllowed = m.value("currentAccountAllowed").toBool();
  c.canRedeem = m.value("canRedeem").toBool();
  c.canShare = m.value("canShare").toBool();
  c.usedCount = m.value("usedCount").toLongLong();
  c.maxUses = m.value("maxUses").toLongLong();
  c.expiresAt = m.value("expiresAt").toLongLong();
  return c;
}

OwnerRewardResult OwnerRewardResult::fromJson(const Json& v) {
  const Json m = _map(v);
  OwnerRewardResult r;
  r.groupName = _text(m, "group_name");
  // The seconds and the days, hours and minutes are read independently and never converted: an
  // answer with only seconds 3600 does not set hours to 1.
  r.seconds = _int(m, "seconds");
  r.days = _int(m, "days");
  r.hours = _int(m, "hours");
  r.minutes = _int(m, "minutes");
  r.shareRewardEnabled = _flag(m, "share_reward_enabled");
  r.shareRewardEligible = _flag(m, "share_reward_eligible");
  r.relatedActivation = _flag(m, "related_activation");
  return r;
}

QVariantMap OwnerRewardResult::toMap() const {
  return {{"groupName", groupName},
          {"seconds", seconds},
          {"days", days},
          {"hours", hours},
          {"minutes", minutes},
          {"shareRewardEnabled", shareRewardEnabled},
          {"shareRewardEligible", shareRewardEligible},
          {"relatedActivation", relatedActivation}};
}

OwnedCodeUseItem OwnedCodeUseItem::fromJson(const Json& m) {
  OwnedCodeUseItem u;
  u.sequence = _int(m, "sequence");
  u.isSelf = _flag(m, "is_self");
  u.accountMasked = _text(m, "account_masked");
  // The same key as in an owned code, but read as an OwnerRewardResult, which has eligibility
  // flags and no money.
  u.ownerReward = OwnerRewardResult::fromJson(member(m, "owner_reward"));
  u.createdAt = _int(m, "created_at");
  return u;
}

QVariantMap OwnedCodeUseItem::toMap() const {
  return {{"sequence", sequence},
          {"isSelf", isSelf},
          {"accountMasked", accountMasked},
          {"ownerReward", ownerReward.toMap()},
          {"createdAt", createdAt}};
}

OwnedCodeUsePage OwnedCodeUsePage::fromJson(const Json& m) {
  OwnedCodeUsePage p;
  p.usedCount = _int(m, "used_count");
  p.maxUses = _int(m, "max_uses");
  p.page = _int(m, "page");
  // Taken from the answer, not worked out from the counts: 20 items with used_count 40 and no
  // has_more still gives false.
  p.hasMore = _flag(m, "has_more");
  p.items = _items<OwnedCodeUseItem>(member(m, "list"));
  return p;
}

RedeemHistoryItem RedeemHistoryItem::fromJson(const Json& m) {
  RedeemHistoryItem h;
  // Unlike the preview and the owned codes, no "card" fallback is passed for the type here.
  h.type = _text(m, "type");
  h.code = _text(m, "code");
  h.codeMasked = _text(m, "code_masked");
  h.reward = RedeemReward::fromJson(member(m, "reward"));
  h.afterExpdate = _int(m, "after_expdate");
  h.createdAt = _int(m, "created_at");
  return h;
}

// Both times go out as the plain numbers received, so any formatting is left to the reader of the
// map.
QVariantMap RedeemHistoryItem::toMap() const {
  return {{"type", type},
          {"code", code},
          {"codeMasked", codeMasked},
          {"reward", reward.toMap()},
          {"afterExpdate", afterExpdate},
          {"createdAt", createdAt}};
}

}  // namespace redeem
