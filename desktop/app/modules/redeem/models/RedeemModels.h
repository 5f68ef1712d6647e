// The value types of the redeem centre, each read by fromJson from one
// object of a service reply. A factory never fails: every field has a
// coercion and a default.
#pragma once

#include <QString>
#include <QVariantMap>
#include <vector>

#include "app/modules/orders/Coerce.h"

namespace redeem {

using Json = nlohmann::ordered_json;

// Any value as an object with text keys; anything else an empty object.
Json _map(const Json& v);
// Text member: absent or null gives the default, any other value its text form.
QString _text(const Json& m, const char* key, const QString& fallback = QString());
qint64 _int(const Json& m, const char* key);
double _real(const Json& m, const char* key);
bool _flag(const Json& m, const char* key);

struct RedeemReward {
  qint64 days = 0;
  qint64 hours = 0;
  qint64 minutes = 0;
  double money = 0;
  QString groupName;
  bool shareRewardEnabled = false;
  static RedeemReward fromJson(const Json& v);
  QVariantMap toMap() const;
  static RedeemReward fromMap(const QVariantMap& m);
};

struct RedeemMembership {
  QString groupName;
  qint64 expdate = 0;
  static RedeemMembership fromJson(const Json& v);
  QVariantMap toMap() const;
};

struct RedeemPreview {
  QString code;
  QString codeMasked;
  QString type = QStringLiteral("card");
  QString title;
  RedeemReward reward;
  RedeemReward ownerReward;
  RedeemMembership currentMembership;
  RedeemMembership projectedMembership;
  qint64 expiresAt = 0;
  static RedeemPreview fromJson(const Json& m);
  QVariantMap toMap() const;
};

struct OwnedRedeemCode {
  qint64 id = 0;
  QString code;
  QString type = QStringLiteral("card");
  QString sourceType;
  QString title;
  RedeemReward reward;
  RedeemReward ownerReward;
  QString status = QStringLiteral("available");
  QString useMode = QStringLiteral("universal");
  bool currentAccountAllowed = false;
  bool canRedeem = false;
  bool canShare = false;
  qint64 usedCount = 0;
  qint64 maxUses = 0;
  qint64 expiresAt = 0;
  static OwnedRedeemCode fromJson(const Json& m);
  QVariantMap toMap() const;
  static OwnedRedeemCode fromMap(const QVariantMap& m);
};

struct OwnerRewardResult {
  QString groupName;
  qint64 seconds = 0;
  qint64 days = 0;
  qint64 hours = 0;
  qint64 minutes = 0;
  bool shareRewardEnabled = false;
  bool shareRewardEligible = false;
  bool relatedActivation = false;
  static OwnerRewardResult fromJson(const Json& v);
  QVariantMap toMap() const;
};

struct OwnedCodeUseItem {
  qint64 sequence = 0;
  bool isSelf = false;
  QString accountMasked;
  OwnerRewardResult ownerReward;
  qint64 createdAt = 0;
  static OwnedCodeUseItem fromJson(const Json& m);
  QVariantMap toMap() const;
};

struct OwnedCodeUsePage {
  qint64 usedCount = 0;
  qint64 maxUses = 0;
  qint64 page = 0;
  bool hasMore = false;
  std::vector<OwnedCodeUseItem> items;
  static OwnedCodeUsePage fromJson(const Json& m);
};

struct RedeemHistoryItem {
  QString type;  // "" by default, unlike the owned codes
  QString code;
  QString codeMasked;
  RedeemReward reward;
  qint64 afterExpdate = 0;
  qint64 createdAt = 0;
  static RedeemHistoryItem fromJson(const Json& m);
  QVariantMap toMap() const;
};

// The object elements of a JSON array, each through T::fromJson; anything else: none.
template <class T>
std::vector<T> _items(const Json& v) {
  std::vector<T> out;
  if (!v.is_array()) return out;
  for (const Json& e : v)
    if (e.is_object()) out.push_back(T::fromJson(e));
  return out;
}

}  // namespace redeem
