/*
 * Runs the account page's sign-out and deletion, the password change, and the store and web
 * shells. Each controller enters its AccountScreens slot in onInit and leaves it in onClose.
 * Requests start through flows_.run, show the busy display, record how the post ended, close the
 * display and only then report or move on. Sign-out and deletion share leave(), which treats them
 * differently only when no API domain answers.
 */
#include "app/modules/account/AccountControllers.h"

#include <QUrlQuery>

#include "app/core/async/Detached.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/account/AccountScreens.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using account::Json;

namespace {
constexpr qint64 kNoDomain = -90001;
}

// ---- account page

AccountController::AccountController()
    : post(account::apiPost()),
      confirm([](QString title, QString text) { return UiFeedback::instance().confirm(title, text); }) {}

void AccountController::onInit() { AccountScreens::instance().set(AccountScreens::Account, this); }
void AccountController::onClose() { AccountScreens::instance().clear(AccountScreens::Account, this); }

void AccountController::delCli() {
  flows_.run([this] { return confirmThenLogout(); }, "[account] logout");
}
void AccountController::delAll() {
  flows_.run([this] { return confirmThenDeluser(); }, "[account] deluser");
}

QCoro::Task<void> AccountController::confirmThenLogout() {
  const bool ok = co_await confirm(Tr::t("account_loginout"), Tr::t("account_outss"));
  if (ok && !flows_.retired()) co_await logout();  // the page may have closed while asking
}

QCoro::Task<void> AccountController::confirmThenDeluser() {
  const bool ok = co_await confirm(Tr::t("account_delout"), Tr::t("account_delss"));
  if (ok && !flows_.retired()) co_await deluser();  // the page may have closed while asking
}

// Signing out of this machine must always work: when no API domain answers,
// the local sign-in is cleared all the same.
QCoro::Task<void> AccountController::logout() { co_await leave(services::ApiPaths::authLogout, true); }
// Deletion needs the service's answer, so with no domain reachable the local sign-in stays.
QCoro::Task<void> AccountController::deluser() { co_await leave(services::ApiPaths::authDeluser, false); }

QCoro::Task<void> AccountController::leave(const QString& path, bool offlineIsFine) {
  UiFeedback& ui = UiFeedback::instance();
  ui.showBusy(QStringLiteral("loading..."));
  // At most one of the two is set, and both empty means the post succeeded. They are kept past the
  // handlers so that the busy display closes on every outcome before anything else is shown.
  std::optional<qint64> apiCode;
  std::exception_ptr failure;
  try {
    Json body = Json::object();
    body["des"] = "";
    co_await post(path, std::move(body));
  } catch (const net::ApiException& e) {
    apiCode = e.code;
  } catch (...) {
    failure = std::current_exception();
  }
  ui.closeBusy();
  // With code -90001 a sign-out passes this line and a deletion returns here; with any other API
  // code both return, still signed in.
  if (apiCode && !(offlineIsFine && *apiCode == kNoDomain)) co_return;  // the API client has shown it
  if (failure) {
    P::warning("[account] " + path + " failed: " + async::failureText(failure));
    ui.toastError(Tr::t("loading_http500"));
    co_return;
  }
  if (apiCode) P::warning("[account] service unreachable; signed out on this device only");
  // Reached after a success or a tolerated -90001. The login is cleared before the stack is
  // replaced, so "/country" does not open with the old one still set.
  if (UserController* u = UserController::to()) co_await u->clearLogin();
  Navigation::nested()->offAllNamed(QStringLiteral("/country"));
  ui.toastSuccess(Tr::t("account_outok"));
}

// ---- password page

UpdatepassController::UpdatepassController() : post(account::apiPost()) {}
void UpdatepassController::onInit() { AccountScreens::instance().set(AccountScreens::Updatepass, this); }
void UpdatepassController::onClose() { AccountScreens::instance().clear(AccountScreens::Updatepass, this); }

void UpdatepassController::setPasswordField(const QString& t) {
  // An equal text emits nothing, which keeps a two-way QML binding from going round.
  if (t == password_) return;
  password_ = t;
  emit changed();
}

// Both ends are included: 6 and 20 characters pass, 5 and 21 do not. Blanks count too, as nothing
// is trimmed.
bool UpdatepassController::valid(const QString& password) {
  const int n = account::charCount(password);
  return n >= 6 && n <= 20;
}

void UpdatepassController::submit() {
  flows_.run([this] { return save(); }, "[updatepass] save");
}

QCoro::Task<void> UpdatepassController::save() {
  UiFeedback& ui = UiFeedback::instance();
  const QString password = password_;  // as typed
  if (!valid(password)) {
    ui.toastError(Tr::t("uppassword_passcos"));
    co_return;
  }
  ui.showBusy(QStringLiteral("loading..."));
  bool apiFailure = false;
  std::exception_ptr failure;
  try {
    Json body = Json::object();
    body["password"] = password.toStdString();
    co_await post(services::ApiPaths::userUpdatepass, std::move(body));
  } catch (const net::ApiException&) {
    apiFailure = true;
  } catch (...) {
    failure = std::current_exception();
  }
  ui.closeBusy();
  // As in leave(), an API error gets no toast from here.
  if (apiFailure) co_return;
  if (failure) {
    P::warning("[updatepass] failed: " + async::failureText(failure));
    ui.toastError(Tr::t("loading_http500"));
    co_return;
  }
  // Going back closes the page and this controller with it: clear first.
  if (!flows_.retired()) {
    setPasswordField(QString());
    Navigation::nested()->back();
  }
  // Shown even when the page closed during the request, since the password was changed all the
  // same.
  ui.toastSuccess(Tr::t("uppassword_upok"));
}

// ---- store and web shells

void MarketController::onInit() { AccountScreens::instance().set(AccountScreens::Market, this); }
void MarketController::onClose() { AccountScreens::instance().clear(AccountScreens::Market, this); }

// Percent-encoding keeps a name from breaking up the query: "a&b" ends the address with
// "?u=a%26b".
QString WebController::serviceAddress(const QString& service, const QString& username) {
  if (service.trimmed().isEmpty()) return {};
  return service + "?u=" + QString::fromLatin1(QUrl::toPercentEncoding(username));
}

void WebController::onInit() {
  // Either controller may be null: without the first the address stays empty, without the second a
  // configured address ends in a bare "?u=".
  const AppController* app = AppController::to();
  const UserController* u = UserController::to();
  const QString service = app ? app->getConf(QStringLiteral("service")).toString() : QString();
  address_ =
      serviceAddress(service, u ? ctl::jtext(u->getUser(QStringLiteral("username"), Json(""))) : QString());
  viewReady_ = false;
  P::warning("[web] no embedded web view in this client; the page shows its error display");
  // Done last because address and viewReady are CONSTANT properties: QML may read them as soon as
  // the slot is announced and is told of no later change.
  AccountScreens::instance().set(AccountScreens::Web, this);
}
void WebController::onClose() { AccountScreens::instance().clear(AccountScreens::Web, this); }
