// The redeem centre's display texts and tables (times, reward lengths,
// business types, use modes, statuses, sources), the copy and paste helpers,
// and the composition of a share message. QML reaches them as "RedeemTexts".
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

#include "app/modules/redeem/models/RedeemModels.h"

namespace redeem {

QString _formatTime(qint64 seconds);
QString _rewardDuration(const RedeemReward& r);
QString _ownerRewardDuration(const OwnerRewardResult& r);
// The owner-reward notice shows only for an enabled reward with some time.
bool showsOwnerReward(const RedeemReward& r);

struct TypeStyle {
  QString key;
  QString icon;
  quint32 color;
};
TypeStyle businessType(const QString& type);
TypeStyle useMode(const QString& mode);
QString useModeDescriptionKey(const OwnedRedeemCode& code);
TypeStyle ownedStatus(const QString& status);
QString sourceKey(const QString& source);

// "https://" put in front when the text has no http(s) scheme; none when it is
// not a usable http(s) address with a host; the fragment dropped.
std::optional<QString> _normalizeWebsite(const QString& text);
QString _shareWebsite();
// 1 to 5, evenly, from the secure random source.
int shareTemplateNumber();
struct ShareMessage {
  QString text;
  QString subject;
  int templateNumber = 0;
};
ShareMessage composeShare(const OwnedRedeemCode& code);
// mailto:?subject=..&body=.. with RFC 6068 percent-encoding.
QUrl mailtoLink(const QString& subject, const QString& body);

class RedeemTexts : public QObject {
  Q_OBJECT
 public:
  static RedeemTexts& instance();
  Q_INVOKABLE QString formatTime(qint64 seconds) const { return _formatTime(seconds); }
  Q_INVOKABLE QString rewardDuration(const QVariantMap& reward) const;
  Q_INVOKABLE QString ownerRewardDuration(const QVariantMap& result) const;
  Q_INVOKABLE bool showsOwnerRewardNotice(const QVariantMap& reward) const;
  Q_INVOKABLE QString businessTypeText(const QString& type) const;
  Q_INVOKABLE QString businessTypeIcon(const QString& type) const { return businessType(type).icon; }
  Q_INVOKABLE QString businessTypeColor(const QString& type) const;
  Q_INVOKABLE QString useModeTitle(const QString& mode) const;
  Q_INVOKABLE QString useModeIcon(const QString& mode) const { return useMode(mode).icon; }
  Q_INVOKABLE QString useModeColor(const QString& mode) const;
  Q_INVOKABLE QString useModeDescription(const QVariantMap& code) const;
  Q_INVOKABLE QString ownedStatusText(const QString& status) const;
  Q_INVOKABLE QString ownedStatusColor(const QString& status) const;
  Q_INVOKABLE QString sourceText(const QString& source) const;
  // Rows with every field at its default, for a delegate whose row is gone.
  Q_INVOKABLE QVariantMap blankCode() const { return OwnedRedeemCode().toMap(); }
  Q_INVOKABLE QVariantMap blankHistory() const { return RedeemHistoryItem().toMap(); }
  Q_INVOKABLE QVariantMap blankUse() const { return OwnedCodeUseItem().toMap(); }
  Q_INVOKABLE QString tp(const QString& key, const QVariantMap& params) const;

  // Clipboard: the copy snack bar is "redeem_code_copied" for 1 s.
  Q_INVOKABLE void copy(const QString& text);
  Q_INVOKABLE QString clipboardText() const;
  // A share message for an owned code: {"text", "subject"}.
  Q_INVOKABLE QVariantMap composeShareFor(const QVariantMap& code) const;
  // Opens the mail link; false (and the snack bar) when the system refused it.
  Q_INVOKABLE bool shareByEmail(const QString& subject, const QString& body);
  // Copies the share text and confirms it for 2 s.
  Q_INVOKABLE void copyShare(const QString& text);
};

}  // namespace redeem
