/*
 * Feeds the user info page with the devices of the account and removes one on request. The list is
 * read from UserController on each call: shownDevices drops this machine, deviceSlots maps the
 * rest onto four slots, and slotDevice finds the raw device again by the same index. A removal
 * goes from delToCliAt to delToCli, which posts the request and hands the returned list to
 * SyncData. onInit must run for the page to follow changes, since it connects the list, user and
 * locale signals.
 */
#include "app/modules/account/UserinfoController.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cmath>

#include "app/core/async/Detached.h"
#include "app/core/events/Sync.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/account/AccountScreens.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using account::Json;
using ctl::jget;
using ctl::jtext;

namespace {

// The id stays as JSON and is not turned into text, so a numeric did remains a number.
Json named(const char* name, const char* icon, const Json& id) {
  return Json{{"name", name}, {"icon", icon}, {"id", id}};
}

// "client" as a whole number: a number, or a text that is one once trimmed.
std::optional<qint64> clientNumber(const Json& v) {
  // Tested before the float case, so large integers never pass through a double and lose digits.
  if (v.is_number_integer()) return v.get<qint64>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 is accepted as 3, while 3.5, infinity and NaN give no number.
    if (std::isfinite(d) && d == std::floor(d)) return qint64(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    bool ok = false;
    // " 2 " gives 2; "two" and "2.0" leave ok false and fall through to no value.
    const qint64 n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

}  // namespace

UserinfoController::UserinfoController()
    : copyText([](const QString& t) {
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
          app->clipboard()->setText(t);
      }),
      post(account::apiPost()) {}
UserinfoController::~UserinfoController() = default;

void UserinfoController::onInit() {
  // Without a user controller only the locale signal gets connected, and shownDevices returns an
  // empty list.
  if (UserController* u = UserController::to()) {
    connect(u, &UserController::tokenListChanged, this, &UserinfoController::deviceSlotsChanged);
    connect(u, &UserController::userChanged, this, &UserinfoController::userChanged);
  }
  // The device names and removal texts are translated here.
  connect(&TrLocale::instance(), &TrLocale::changed, this, &UserinfoController::deviceSlotsChanged);
  AccountScreens::instance().set(AccountScreens::Userinfo, this);
}

void UserinfoController::onClose() { AccountScreens::instance().clear(AccountScreens::Userinfo, this); }

Json UserinfoController::client(const Json& device) {
  // The unknown device has a null id here, whereas a device map that merely names no known
  // platform keeps its did in the default case below.
  if (!device.is_object())
    return Json{{"name", Tr::t("unknown").toStdString()}, {"icon", "printer"}, {"id", nullptr}};
  const Json id = jget(device, "did");
  // The platform text wins over the client number, which is consulted only when the text is
  // missing or unknown: "beos" with client 1 becomes an iPhone.
  const QString platform = jtext(jget(device, "platform")).trimmed().toLower();
  if (platform == "windows") return named("Windows", "windows", id);
  if (platform == "macos" || platform == "mac") return named("MacOS", "mac", id);
  if (platform == "linux") return named("Linux", "monitor", id);
  if (platform == "android") return named("Android", "android", id);
  if (platform == "android_tv" || platform == "androidtv") return named("Android TV", "tv", id);
  if (platform == "ios") return named("iPhone", "iphone", id);
  if (platform == "tvos") return named("Apple TV", "tv", id);
  // No usable number turns into -1, which no case handles, so it ends in the unknown device.
  switch (clientNumber(jget(device, "client")).value_or(-1)) {
    case 0: return named("Android", "android", id);
    case 1: return named("iPhone", "iphone", id);
    case 2: return named("Windows", "windows", id);
    case 3: return named("MacOS", "mac", id);
    case 4:
    case 5: return named("Linux", "monitor", id);
    case 6: return named("Android TV", "tv", id);
    case 7: return named("Apple TV", "tv", id);
    default: return Json{{"name", Tr::t("unknown").toStdString()}, {"icon", "printer"}, {"id", id}};
  }
}

QVariantMap UserinfoController::clientOf(const QVariantMap& device) const {
  const Json d = ctl::fromVariant(device);
  return ctl::toVariant(client(d.is_object() ? d : Json())).toMap();
}

Json UserinfoController::shownDevices() const {
  Json out = Json::array();
  const UserController* u = UserController::to();
  if (!u) return out;
  // A set thisDevice takes precedence; otherwise the id comes from AppController, or is empty
  // without one.
  const QString self =
      thisDevice ? thisDevice() : (AppController::to() ? AppController::to()->deviceId() : QString());
  for (const Json& e : u->tokenList()) {
    const QString id = jtext(jget(e, "deviceid"));
    const QString inner = jtext(jget(jget(e, "device"), "deviceid"));
    // The id may stand on the entry or on its inner device map, and either match drops the entry.
    // An empty own id filters nothing, as it could otherwise match entries that carry no id.
    if (!self.isEmpty() && (id == self || inner == self)) continue;
    out.push_back(e);
  }
  return out;
}

QVariantList UserinfoController::deviceSlots() const {
  const Json list = shownDevices();
  QVariantList out;
  for (int i = 0; i < kSlots; ++i) {
    Json slot = Json{{"filled", false}};
    // An entry without a device map still takes up its position as an unfilled slot. Skipping it
    // would shift the later slots away from the indexes slotDevice uses.
    if (i < int(list.size()) && jget(list[i], "device").is_object()) {
      const Json device = list[i]["device"];
      slot = client(device);
      slot["filled"] = true;
      slot["device"] = device;
    }
    out << ctl::toVariant(slot);
  }
  return out;
}

bool UserinfoController::trafficPackageRow() const {
  const UserController* u = UserController::to();
  // A metered user never gets the row, even with a usable package.
  return u && !u->isMetered() && u->hasUsableTrafficPackage();
}

void UserinfoController::copyIid() {
  const UserController* u = UserController::to();
  copyText(u ? u->iid() : QString());
  UiFeedback::instance().showSnackbar(QString(), Tr::t("general_copyOk"));
}

QString UserinfoController::removalMessage(const QVariantMap& device) const {
  return Tr::t("userinfo_deldia") + ":" + jtext(jget(ctl::fromVariant(device), "did")) + "!";
}

// "uuid" carries the username and "des" the deviceid. A user without a name sends an empty text
// instead of null.
Json UserinfoController::removalBody(const Json& device, const Json& user) {
  const Json name = jget(user, "username");
  return Json{{"did", jget(device, "did")},
              {"des", jget(device, "deviceid")},
              {"uuid", name.is_null() ? Json("") : name}};
}

Json UserinfoController::slotDevice(int slot) const {
  const Json list = shownDevices();
  // Both limits matter: with six shown devices slot 4 exists in the list but not on the page, and
  // with two devices slot 3 has no entry.
  if (slot < 0 || slot >= kSlots || slot >= int(list.size())) return Json();
  return jget(list[slot], "device");
}

// By slot, so the device map goes back to the service exactly as it came
// (through QML its numbers would turn into reals).
QString UserinfoController::removalMessageAt(int slot) const {
  return Tr::t("userinfo_deldia") + ":" + jtext(jget(slotDevice(slot), "did")) + "!";
}

void UserinfoController::delToCliAt(int slot) {
  // Resolved before the flow starts, so a list that changes during the request cannot switch the
  // removal to another device.
  const Json device = slotDevice(slot);
  if (!device.is_object()) return;
  flows_.run([this, device] { return delToCli(device); }, "[userinfo] delToCli");
}

// The device is taken by value because the coroutine can outlive the caller's variable once it
// suspends.
QCoro::Task<void> UserinfoController::delToCli(Json device) {
  const UserController* u = UserController::to();
  // The user is read before the first suspension; the pointer is not used after it.
  const Json body = removalBody(device, u ? u->user() : Json::object());
  UiFeedback& ui = UiFeedback::instance();
  ui.showBusy(QStringLiteral("loading..."));
  bool apiFailure = false;
  std::exception_ptr failure;
  Json data;
  try {
    data = co_await post(services::ApiPaths::userDelcli, body);
  } catch (const net::ApiException&) {
    apiFailure = true;
  } catch (...) {
    failure = std::current_exception();
  }
  ui.closeBusy();
  if (apiFailure) co_return;  // the result-code table has the message
  if (failure) {
    P::warning("[userinfo] device removal failed: " + async::failureText(failure));
    ui.toastError(Tr::t("loading_http500"));
    co_return;
  }
  ui.toastSuccess(Tr::t("userinfo_delok"));
  const Json list = jget(data, "tokenList");
  // Awaited last, after the success toast. A reply without an array leaves the local list as it
  // was and still counts as success.
  if (list.is_array()) co_await events::SyncData::setTokenList(list);
}
