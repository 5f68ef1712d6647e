/*
 * Turns redeem rewards, codes and statuses into display text and colours, and builds and hands out
 * share messages. The free functions hold the rules and mostly return translation keys or plain
 * values; the RedeemTexts methods wrap them for QML, rebuilding models from variant maps and
 * translating the keys. A share message is put together from the website, a randomly drawn
 * template and the reward's text, then goes out through the clipboard or a mail link. Lookups have
 * a fallback for input they do not know, so callers always get something to show.
 */
#include "app/modules/redeem/views/RedeemTexts.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>

#include "app/config/Settings.h"
#include "app/config/SettingKeys.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/JsonRead.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/redeem/controllers/RedeemController.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"
#include "platform/urlopen/UrlOpener.h"

namespace redeem {

namespace {
// Pads to eight hex digits with alpha first, the #AARRGGBB form Qt reads: 0xFF438CFF becomes
// "#ff438cff".
QString argb(quint32 c) { return QStringLiteral("#%1").arg(c, 8, 16, QChar('0')); }

// An empty result means that no part was positive, and both callers rely on that to choose their
// fallback text.
QString parts(qint64 days, qint64 hours, qint64 minutes) {
  QStringList out;
  if (days > 0) out << QString::number(days) + " " + Tr::t("redeem_days");
  if (hours > 0) out << QString::number(hours) + " " + Tr::t("redeem_hours");
  if (minutes > 0) out << QString::number(minutes) + " " + Tr::t("redeem_minutes");
  return out.join(' ');
}

// Null when there is no application object or it is not a GUI one, so callers must check before
// use.
QClipboard* clipboard() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  return app ? app->clipboard() : nullptr;
}
}  // namespace

QString _formatTime(qint64 seconds) {
  // Zero and negative values count as "no time given" and are not shown as a date around 1970.
  if (seconds < 1) return Tr::t("redeem_unknown");
  const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
  return QStringLiteral("%1-%2-%3 %4:%5")
      .arg(t.date().year())
      .arg(t.date().month(), 2, 10, QChar('0'))
      .arg(t.date().day(), 2, 10, QChar('0'))
      .arg(t.time().hour(), 2, 10, QChar('0'))
      .arg(t.time().minute(), 2, 10, QChar('0'));
}

// Time parts take precedence; money is a fallback with two decimals, so 12.5 reads 12.50. With
// neither, the unknown text is returned, never an empty string.
QString _rewardDuration(const RedeemReward& r) {
  QString s = parts(r.days, r.hours, r.minutes);
  if (s.isEmpty() && r.money > 0) s = Tr::t("redeem_balance") + " " + QString::number(r.money, 'f', 2);
  return s.isEmpty() ? Tr::t("redeem_unknown") : s;
}

QString _ownerRewardDuration(const OwnerRewardResult& r) {
  const QString s = parts(r.days, r.hours, r.minutes);
  return s.isEmpty() ? Tr::t("redeem_unknown") : s;
}

// Money does not count here, unlike in _rewardDuration: a reward of money alone gives false even
// with sharing enabled.
bool showsOwnerReward(const RedeemReward& r) {
  return r.shareRewardEnabled && (r.days > 0 || r.hours > 0 || r.minutes > 0);
}

// Matches the exact, case-sensitive name and returns an untranslated key, an icon name and an ARGB
// colour. The last line catches every other string, the empty one included.
TypeStyle businessType(const QString& type) {
  if (type == "exclusive_card") return {"redeem_business_exclusive_card", "person_lock", 0xFF438CFF};
  if (type == "designated_member_card")
    return {"redeem_business_designated_card", "person_search", 0xFFF0A63A};
  if (type == "coupon") return {"redeem_business_coupon", "sell", 0xFFE96BA7};
  if (type == "compensation") return {"redeem_business_compensation", "volunteer_activism", 0xFF35B77A};
  if (type == "related_account_restricted")
    return {"redeem_business_related_account", "account_tree", 0xFF9A76F4};
  if (type == "card") return {"redeem_business_card", "confirmation_number", 0xFF30BCA0};
  return {"redeem_business_other", "redeem", 0xFF87909C};
}

TypeStyle useMode(const QString& mode) {
  if (mode == "share_only") return {"redeem_type_share_card", "groups", 0xFF7A61D1};
  if (mode == "owner_only") return {"redeem_type_owner_only_card", "person_lock", 0xFF3D83E9};
  if (mode == "designated") return {"redeem_type_designated_card", "person_search", 0xFFE8913A};
  return {"redeem_type_universal_card", "public", 0xFF2EA985};
}

// Tests the same modes as useMode, so a mode added to one needs adding to the other, or title and
// description will disagree. Only "designated" also depends on whether the current account may use
// the code.
QString useModeDescriptionKey(const OwnedRedeemCode& code) {
  if (code.useMode == "share_only") return "redeem_type_share_card_desc";
  if (code.useMode == "owner_only") return "redeem_type_owner_only_card_desc";
  if (code.useMode == "designated")
    return code.currentAccountAllowed ? "redeem_type_designated_allowed_desc"
                                      : "redeem_type_designated_other_desc";
  return "redeem_type_universal_card_desc";
}

// Statuses carry no icon, hence the empty second value. Any string not listed is shown as
// available.
TypeStyle ownedStatus(const QString& status) {
  if (status == "disabled") return {"redeem_status_disabled", "", 0xFF8F929C};
  if (status == "not_started") return {"redeem_status_not_started", "", 0xFFF0A63A};
  if (status == "expired") return {"redeem_status_expired", "", 0xFF8F929C};
  if (status == "used_up") return {"redeem_status_used", "", 0xFF9A76F4};
  return {"redeem_status_available", "", 0xFF35B77A};
}

QString sourceKey(const QString& source) {
  if (source == "customer_purchase") return "redeem_source_purchase";
  if (source == "recharge_gift") return "redeem_source_recharge_gift";
  return "redeem_source_gift";
}

// Returns nothing when the text cannot serve as a web address, which leaves the choice of a
// fallback to the caller.
std::optional<QString> _normalizeWebsite(const QString& textIn) {
  QString text = textIn;
  if (text.isEmpty()) return std::nullopt;
  if (!text.startsWith("http://") && !text.startsWith("https://")) text = "https://" + text;
  // Strict mode rejects malformed text, such as a host with a space, where the tolerant default
  // would try to repair it.
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme() != "https" && url.scheme() != "http") return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  return url.adjusted(QUrl::RemoveFragment).toString();
}

// Without a controller the text stays empty, which normalises to nothing and so leads to the
// default, just as an unusable setting does. The default is returned as it stands, without
// normalising.
QString _shareWebsite() {
  QString given;
  if (AppController* app = AppController::to()) {
    // Any JSON value counts by its text.
    given = orders::textOf(ctl::fromVariant(app->getConf("website")));
  }
  const auto site = _normalizeWebsite(given.trimmed());
  return site ? *site : conf::value(conf::kDefaultWebsite);
}

int shareTemplateNumber() {
  // Rejection sampling keeps the five numbers equally likely.
  for (;;) {
    unsigned char b = 0;
    secureRandom()(&b, 1);
    // 250 is the largest multiple of 5 that fits in a byte, so 0 to 249 give each number 50
    // chances. Taking all 256 values would favour number 1, with 52 chances against 51. A source
    // that kept returning 250 or more would never let this loop end.
    if (b < 250) return b % 5 + 1;
  }
}

// Each call draws a new template, so two calls for the same code can differ in wording.
ShareMessage composeShare(const OwnedRedeemCode& code) {
  ShareMessage m;
  const QString website = _shareWebsite();
  m.templateNumber = shareTemplateNumber();
  const QString membership =
      code.reward.groupName.isEmpty() ? Tr::t("redeem_membership_reward") : code.reward.groupName;
  const QString duration = _rewardDuration(code.reward);
  // The number becomes part of the key, so the translations need an entry for each of 1 to 5.
  // Changing the range means changing both.
  const QString templateKey = QStringLiteral("redeem_share_template_") + QString::number(m.templateNumber);
  m.text =
      Tr::tp(templateKey,
             {{"membership", membership}, {"duration", duration}, {"code", code.code}, {"website", website}});
  m.subject = Tr::tp("redeem_share_subject", {{"membership", membership}});
  return m;
}

QUrl mailtoLink(const QString& subject, const QString& body) {
  // RFC 6068: everything but unreserved characters percent-encoded (a space is %20).
  auto enc = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
  // Both values are encoded before joining, so an & inside the subject arrives as %26 and cannot
  // be taken for the one that starts the body.
  return QUrl("mailto:?subject=" + enc(subject) + "&body=" + enc(body), QUrl::TolerantMode);
}

// ---------------------------------------------------------------- QML face

RedeemTexts& RedeemTexts::instance() {
  // Created on first use and never deleted, so it stays valid even while other static objects are
  // being destroyed at exit.
  static RedeemTexts* t = new RedeemTexts;
  return *t;
}

QString RedeemTexts::rewardDuration(const QVariantMap& reward) const {
  return _rewardDuration(RedeemReward::fromMap(reward));
}
QString RedeemTexts::ownerRewardDuration(const QVariantMap& m) const {
  // Only the three parts that are displayed get copied; a missing key converts to 0 and is then
  // left out of the text.
  OwnerRewardResult r;
  r.days = m.value("days").toLongLong();
  r.hours = m.value("hours").toLongLong();
  r.minutes = m.value("minutes").toLongLong();
  return _ownerRewardDuration(r);
}
bool RedeemTexts::showsOwnerRewardNotice(const QVariantMap& reward) const {
  return showsOwnerReward(RedeemReward::fromMap(reward));
}
// Text and colour come from the same table row, so they cannot disagree for a given type.
QString RedeemTexts::businessTypeText(const QString& type) const { return Tr::t(businessType(type).key); }
QString RedeemTexts::businessTypeColor(const QString& type) const { return argb(businessType(type).color); }
QString RedeemTexts::useModeTitle(const QString& mode) const { return Tr::t(useMode(mode).key); }
QString RedeemTexts::useModeColor(const QString& mode) const { return argb(useMode(mode).color); }
// Takes the whole code, not just its mode, because the designated text also depends on the account
// flag.
QString RedeemTexts::useModeDescription(const QVariantMap& code) const {
  return Tr::t(useModeDescriptionKey(OwnedRedeemCode::fromMap(code)));
}
QString RedeemTexts::ownedStatusText(const QString& status) const { return Tr::t(ownedStatus(status).key); }
QString RedeemTexts::ownedStatusColor(const QString& status) const { return argb(ownedStatus(status).color); }
QString RedeemTexts::sourceText(const QString& source) const { return Tr::t(sourceKey(source)); }

QString RedeemTexts::tp(const QString& key, const QVariantMap& params) const {
  TrParams p;
  // Values are passed on as strings; one with no string form, such as a nested map, becomes empty
  // text.
  for (auto it = params.begin(); it != params.end(); ++it) p << qMakePair(it.key(), it.value().toString());
  return Tr::tp(key, p);
}

void RedeemTexts::copy(const QString& text) {
  if (QClipboard* c = clipboard()) c->setText(text);
  UiFeedback::instance().hideSnackbar();
  UiFeedback::instance().showSnackbarFor(QString(), Tr::t("redeem_code_copied"), 1000);
}

QString RedeemTexts::clipboardText() const {
  QClipboard* c = clipboard();
  // An empty result can mean either no clipboard or a clipboard without text; callers cannot tell
  // the two apart.
  return c ? c->text() : QString();
}

// The template is drawn again on each call, so a caller that shows a preview should keep this map
// and send from it.
QVariantMap RedeemTexts::composeShareFor(const QVariantMap& code) const {
  const ShareMessage m = composeShare(OwnedRedeemCode::fromMap(code));
  return {{"text", m.text}, {"subject", m.subject}};
}

bool RedeemTexts::shareByEmail(const QString& subject, const QString& body) {
  bool ok = false;
  // An opener may throw as well as refuse; catching here turns both into false, so no exception
  // escapes to the QML caller.
  try {
    ok = platform::openUrl(mailtoLink(subject, body));
  } catch (...) {
    ok = false;
  }
  // Speaks up only on failure. A true result means the link was accepted, not that a mail was
  // sent.
  if (!ok) UiFeedback::instance().showSnackbarFor(QString(), Tr::t("redeem_share_email_unavailable"), 4000);
  return ok;
}

// Follows the same steps as copy, but with its own message and a longer display time.
void RedeemTexts::copyShare(const QString& text) {
  if (QClipboard* c = clipboard()) c->setText(text);
  UiFeedback::instance().hideSnackbar();
  UiFeedback::instance().showSnackbarFor(QString(), Tr::t("redeem_share_content_copied"), 2000);
}

}  // namespace redeem
