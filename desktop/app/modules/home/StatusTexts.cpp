/*
 * Turns the user, device and language state of the controllers into texts, colours and a header
 * map for the home screen. The free functions do the work, and HomeTexts offers them to QML as one
 * process-wide object. Its constructor ties the controllers' change signals to refresh(), whose
 * headerChanged makes QML read the properties again, so a text is worked out at each read and not
 * stored. What does persist is the recoloured connecting animation, written once per colour to a
 * temporary folder that goes when the application ends.
 */
#include "app/modules/home/StatusTexts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>

#include "app/config/Conf.h"
#include "app/core/async/Clock.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/i18n/AppTranslation.h"
#include "app/utils/log/P.h"

namespace home {

using ctl::jget;
using ctl::Json;
using ctl::jtext;

// Uses the largest unit that holds at least one whole and drops the rest: 90000 s left gives 1
// day, 86399 s gives 23 hours.
Remaining _remaining(qint64 expirySec, qint64 nowSec) {
  const qint64 d = expirySec - nowSec;  // negative when past
  const qint64 days = d / 86400;        // C++ division truncates towards zero
  if (days >= 1) return {QString::number(std::min<qint64>(days, 999)), Tr::t("userinfo_aday")};
  const qint64 hours = d / 3600;
  if (hours >= 1) return {QString::number(hours), Tr::t("home_unit_hour")};
  // The floor of 1 covers both the last minute and a past expiry: d = -100000 gives days -1 and
  // hours -27, fails both tests above, and shows 1 minute.
  return {QString::number(std::max<qint64>(d / 60, 1)), Tr::t("home_unit_minute")};
}

// Shows the expiry in the computer's own time zone, with all parts but the year padded to two
// digits, as in 2025-03-07 09:05.
QString _expiryText(qint64 expirySec) {
  const QDateTime t = QDateTime::fromSecsSinceEpoch(expirySec).toLocalTime();
  auto two = [](int v) { return QString::number(v).rightJustified(2, '0'); };
  const QDate d = t.date();
  return Tr::t("vip_timeto") + ": " + QString::number(d.year()) + "-" + two(d.month()) + "-" + two(d.day()) +
         " " + two(t.time().hour()) + ":" + two(t.time().minute());
}

double _num(const Json& v) { return ctl::safeNum(v); }

// Zero and negative counts give an empty string; 99 is still printed in full and 100 is the first
// to become "99+".
QString badgeText(int unread) {
  if (unread < 1) return QString();
  if (unread >= 100) return QStringLiteral("99+");
  return QString::number(unread);
}

// Statuses 0, 4 and unknown values share the last colour. fromRgba reads the top byte as alpha,
// here 0xFF for fully opaque.
QColor statusColor(int status) {
  if (status == 2) return QColor::fromRgba(0xFF34D399);
  if (status == 1 || status == 3) return QColor::fromRgba(0xFFF59E0B);
  return QColor::fromRgba(0xFF9FB3C2);
}

bool isBusy(int status) { return status == 1 || status == 3 || status == 4; }

// The order of the tests decides the case, and the keys differ by case: "value", "unit" and
// "details" exist for "metered" and "member", "link" for "expired" and "open". Without a
// UserController the result is "open".
QVariantMap memberHeader(qint64 nowSec) {
  QVariantMap out;
  UserController* u = UserController::to();
  AppController* a = AppController::to();
  const Json user = u ? u->user() : Json::object();
  // Tested before membership, so a metered account that is also a member sees its traffic and not
  // its remaining time.
  if (u && u->isMetered()) {
    out["case"] = "metered";
    out["label"] = Tr::t("vip_traffic_remaining");
    out["value"] = u->getTrafficRemainingValueText();
    out["unit"] = QString();
    out["details"] = QStringList{Tr::t("vip_traffic_used") + " " + u->getTrafficUsedValueText() + " / " +
                                 Tr::t("vip_traffic_total") + " " + u->getTrafficTotalValueText()};
    return out;
  }
  const bool member = u && u->isVip();
  if (member || (u && u->isTrialVIP())) {
    // A member's expiry comes from the user record, a trial's from the device record. When both
    // apply, the member's date wins.
    const Json raw =
        member ? jget(user, "expdate") : (a ? ctl::fromVariant(a->getDevice("expdate")) : Json(0));
    const qint64 expiry = qint64(std::trunc(_num(raw)));
    const Remaining r = _remaining(expiry, nowSec);
    out["case"] = "member";
    out["label"] = Tr::t("home_remaining");
    out["value"] = r.number;
    out["unit"] = r.unit;
    QStringList details{_expiryText(expiry)};
    if (member && u->hasUsableTrafficPackage()) details << u->getTrafficPackageSummaryText();
    out["details"] = details;
    return out;
  }
  // Members and trials have returned above, so a positive expiry here belongs to a membership that
  // no longer counts. A signed-in account with expiry 0 falls through to "open".
  if (u && u->loginOK() && _num(jget(user, "expdate")) > 0) {
    out["case"] = "expired";
    out["label"] = Tr::t("vip_timeend");
    out["link"] = Tr::t("vip_renewalvip");
    return out;
  }
  out["case"] = "open";
  out["link"] = Tr::t("home_open_vip");
  return out;
}

QString userNameLine() {
  UserController* u = UserController::to();
  const QString name = u ? jtext(jget(u->user(), "username")) : QString();
  // The + operators bind tighter than ?:, so the "(free)" suffix belongs to the branch without a
  // controller; getMu() is returned as it is.
  if (name.isEmpty()) return u ? u->getMu() : Tr::t("login_nologin") + " (" + Tr::t("vip_free") + ")";
  return name;
}

QString userGradeLine() {
  UserController* u = UserController::to();
  if (!u) return QString();
  // Both fields must be filled, otherwise the rail would show brackets for a user without a name
  // or group.
  if (jtext(jget(u->user(), "username")).isEmpty() || jtext(jget(u->user(), "group")).isEmpty())
    return QString();
  return "(" + u->getVip() + ")";
}

namespace {

// Builds a Lottie colour property that is not animated ("a" is 0), with components from 0 to 1:
// pure red at alpha 0.55 becomes [1, 0, 0, 0.55].
Json colourValue(const QColor& c, double alpha) {
  return Json{{"a", 0}, {"k", Json::array({c.redF(), c.greenF(), c.blueF(), alpha})}};
}

// Sets the fill and stroke colours of every shape item below items.
void paintItems(Json& items, const Json* fill, const Json* stroke) {
  if (!items.is_array()) return;
  for (Json& it : items) {
    if (!it.is_object()) continue;
    const std::string ty = it.value("ty", "");
    // A null fill or stroke leaves items of that kind as they are; the dashed line uses this to
    // change its stroke alone.
    if (ty == "fl" && fill) it["c"] = *fill;
    if (ty == "st" && stroke) it["c"] = *stroke;
    // Groups hold their children under "it", so the recursion reaches shapes at any depth.
    if (it.contains("it")) paintItems(it["it"], fill, stroke);
  }
}

}  // namespace

// Works on a copy and matches layers by exact name; layers with other names keep their colours.
// Renaming a layer in the animation means changing the lists here too. Input without a "layers"
// array comes back unchanged.
Json _connectingDelegates(const Json& animation, const QColor& c) {
  Json out = animation;
  if (!out.is_object() || !out.contains("layers") || !out["layers"].is_array()) return out;
  const Json solid = colourValue(c, c.alphaF());
  const Json clear = colourValue(QColor(0, 0, 0), 0.0);
  // The 0.55 replaces the alpha of c and is not multiplied with it, unlike solid, which keeps c's
  // own alpha.
  const Json dashed = colourValue(c, 0.55);
  static const QStringList painted = {"Shape Layer 1", "Shape Layer 3", "Shape Layer 5", "Shape Layer 7"};
  static const QStringList ghosts = {"Shape Layer 2", "Shape Layer 4", "Shape Layer 6"};
  for (Json& layer : out["layers"]) {
    if (!layer.is_object() || !layer.contains("shapes")) continue;
    const QString nm = QString::fromStdString(layer.value("nm", ""));
    if (painted.contains(nm))
      paintItems(layer["shapes"], &solid, &solid);
    else if (ghosts.contains(nm))
      paintItems(layer["shapes"], &clear, &clear);
    else if (nm == "dashed line Outlines")
      paintItems(layer["shapes"], nullptr, &dashed);
  }
  return out;
}

// Connections are made once, here, so a controller that does not exist yet at the first instance()
// call is not listened to later.
HomeTexts::HomeTexts() {
  connect(&TrLocale::instance(), &TrLocale::changed, this, &HomeTexts::refresh);
  if (UserController* u = UserController::to())
    connect(u, &UserController::userChanged, this, &HomeTexts::refresh);
  if (AppController* a = AppController::to()) {
    connect(a, &AppController::languageChanged, this, &HomeTexts::refresh);
    connect(a, &AppController::confChanged, this, &HomeTexts::refresh);
  }
}

HomeTexts& HomeTexts::instance() {
  static HomeTexts* t = new HomeTexts;
  return *t;
}

QVariantMap HomeTexts::header() const { return memberHeader(async::Clock::instance().nowSec()); }

void HomeTexts::logInfo(const QString& line) const { P::info(line); }

QString HomeTexts::versionLine() const { return "v" + Conf::APP_VERSION + " (" + Conf::APP_BUILD_ID + ")"; }

// The file name carries the colour with its alpha, for example connecting-ff34d399.json, and the
// folder carries the process id, so two running clients do not share files. An empty URL means the
// animation could not be read or the file not opened.
QUrl HomeTexts::connectingSource(const QColor& c) {
  if (cacheDir_.isEmpty()) {
    cacheDir_ = QDir::tempPath() + "/brimo-anim-" + QString::number(QCoreApplication::applicationPid());
    QDir().mkpath(cacheDir_);
    // qAddPostRoutine takes a plain function pointer, so the lambda cannot capture; the static
    // copy gives it the path without one.
    static const QString dir = cacheDir_;
    qAddPostRoutine([] { QDir(dir).removeRecursively(); });
  }
  const QString path = cacheDir_ + "/connecting-" + c.name(QColor::HexArgb).mid(1) + ".json";
  if (!QFile::exists(path)) {
    QFile src(QStringLiteral(":/qt/qml/Brimo/Home/assets/images/connecting.json"));
    if (!src.open(QIODevice::ReadOnly)) {
      P::warning("[home] connecting animation missing");
      return {};
    }
    // Parsing runs with exceptions off: broken JSON yields a discarded value, which is tested
    // next, instead of a throw into QML's call.
    const Json doc = Json::parse(src.readAll().toStdString(), nullptr, false);
    if (doc.is_discarded()) {
      P::warning("[home] connecting animation unreadable");
      return {};
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(QByteArray::fromStdString(_connectingDelegates(doc, c).dump()));
  }
  return QUrl::fromLocalFile(path);
}

}  // namespace home
