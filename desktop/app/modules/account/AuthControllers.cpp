/*
 * Runs the sign-in and registration forms: check the fields, post them, store the session id, then
 * hand the user over through account::finishSignIn. validate() returns the key of a message, or an
 * empty string when the input is accepted. The coroutines copy the fields and the signedIn hooks
 * before the request, because the page can close while it runs. The sid is stored before
 * finishSignIn, which starts a sync and leaves for "/country".
 */
#include "app/modules/account/AuthControllers.h"

#include "app/modules/account/AccountScreens.h"

#include <optional>

#include "app/core/async/Detached.h"
#include "app/core/net/NetErrors.h"
#include "app/core/services/ApiPaths.h"
#include "app/core/services/StatusCodeCenter.h"
#include "app/core/storage/SessionStore.h"
#include "app/global/modules/ScreenHooks.h"
#include "app/i18n/AppTranslation.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using account::Json;

// ---- sign-in

LoginController::LoginController() : post(account::apiPost()) {}

void LoginController::onInit() {
  ScreenHooks::loginOnInit();
  AccountScreens::instance().set(AccountScreens::Login, this);
}

void LoginController::onClose() {
  ScreenHooks::loginOnClose();
  AccountScreens::instance().clear(AccountScreens::Login, this);
}

void LoginController::setAccountField(const QString& t) {
  // Setting the same text again emits nothing, so a QML field bound both ways settles.
  if (t == account_) return;
  account_ = t;
  emit fieldsChanged();
}

void LoginController::setPasswordField(const QString& t) {
  if (t == password_) return;
  password_ = t;
  emit fieldsChanged();
}

// Only the account is trimmed; blanks in the password count. For example, " anna " with "12345"
// gives login_dia_user_pass, as 5 is below the 6 to 20 allowed.
QString LoginController::validate(const QString& account, const QString& password) {
  if (account.trimmed().isEmpty()) return QStringLiteral("login_dia_user");
  const int n = account::charCount(password);
  if (n < 6 || n > 20) return QStringLiteral("login_dia_user_pass");
  return {};
}

void LoginController::submit() {
  flows_.run([this] { return save(); }, "[login] save");
}

QCoro::Task<void> LoginController::save() {
  const QString accountText = account_.trimmed();
  const QString password = password_;  // as typed
  // Nothing of the controller is used after the request: the page may be gone by then.
  const account::SignedIn how = signedIn;
  const QString invalid = validate(accountText, password);
  UiFeedback& ui = UiFeedback::instance();
  if (!invalid.isEmpty()) {
    ui.toastError(Tr::t(invalid));
    co_return;
  }
  ui.showBusy(Tr::t("loading_loading"));
  // API errors and other failures are kept apart since they are reported differently. The
  // exception is copied so that it outlives its handler and can be reported after the busy display
  // has closed.
  std::optional<net::ApiException> apiError;
  std::exception_ptr failure;
  account::SignIn reply;
  try {
    // Named: g++ 12 cannot build a braced list inside a co_await expression.
    Json body = Json::object();
    body["account"] = accountText.toStdString();
    body["password"] = password.toStdString();
    const Json data = co_await post(services::ApiPaths::authLogin, std::move(body));
    // A reply without a text sid or a user map throws here and is reported like a network failure.
    reply = account::readSignIn(data, "bad login response");
  } catch (const net::ApiException& e) {
    apiError = e;
  } catch (...) {
    failure = std::current_exception();
  }
  ui.closeBusy();
  if (apiError) {
    P::warning("[login] api error code=" + QString::number(apiError->code) + " message=" + apiError->message);
    // Client-side codes (no API domain, a reply that is no JSON object) reach
    // the user only through this hand-over; the API client shows the service's codes.
    if (apiError->code < 0) services::StatusCodeCenter::handle(*apiError);
    co_return;
  }
  if (!failure) {
    // A failed save joins the error path below, so a sign-in whose sid could not be stored never
    // reaches finishSignIn.
    try {
      storage::UserSessionStore::saveUserSid(reply.sid);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    P::error("[login] network/login failed: " + async::failureText(failure));
    ui.toastError(Tr::t("loading_http500"));
    co_return;
  }
  co_await account::finishSignIn(accountText, reply.user, how);
}

// ---- registration

RegisterController::RegisterController() : post(account::apiPost()) {}

void RegisterController::onInit() { AccountScreens::instance().set(AccountScreens::Registration, this); }
void RegisterController::onClose() { AccountScreens::instance().clear(AccountScreens::Registration, this); }

void RegisterController::setAccountField(const QString& t) {
  if (t == account_) return;
  account_ = t;
  emit fieldsChanged();
}

void RegisterController::setPasswordField(const QString& t) {
  if (t == password_) return;
  password_ = t;
  emit fieldsChanged();
}

void RegisterController::setInviteCodeField(const QString& t) {
  if (t == invite_) return;
  invite_ = t;
  emit fieldsChanged();
}

// The first failing check picks the message, so the order matters: account "anna" with password
// "123" gives login_dia_pass, and reg_r3 appears only once the password has 6 to 12 characters.
QString RegisterController::validate(const QString& account, const QString& password) {
  if (account.isEmpty()) return QStringLiteral("reg_r1");
  if (password.isEmpty()) return QStringLiteral("reg_r2");
  const int n = account::charCount(password);
  if (n < 6 || n > 12) return QStringLiteral("login_dia_pass");
  if (account::charCount(account) < 6) return QStringLiteral("reg_r3");
  return {};
}

void RegisterController::submit() {
  flows_.run([this] { return registerAccount(); }, "[register] register");
}

QCoro::Task<void> RegisterController::registerAccount() {
  const QString accountText = account_.trimmed();
  // Trimmed before the check, so " abc123 " counts as 6 characters and is sent as "abc123".
  const QString password = password_.trimmed();
  const QString invite = invite_;          // as typed
  const account::SignedIn how = signedIn;  // the page may be gone after the request
  UiFeedback& ui = UiFeedback::instance();
  const QString invalid = validate(accountText, password);
  if (!invalid.isEmpty()) {
    ui.toastError(Tr::t(invalid));
    co_return;
  }
  ui.showBusy(QStringLiteral("loading..."));
  // Both flags still false after the try means that the reply was valid and its sid stored.
  bool apiFailure = false;
  bool other = false;
  account::SignIn reply;
  try {
    Json body = Json::object();
    body["account"] = accountText.toStdString();
    body["password"] = password.toStdString();
    // The invite code is not validated here; an empty one is sent as an empty text.
    body["incode"] = invite.toStdString();
    const Json data = co_await post(services::ApiPaths::authRegister, std::move(body));
    reply = account::readSignIn(data, "bad register response");
    // Inside the same try, so a failed save ends in the loading_http500 toast instead of a
    // half-finished sign-in.
    storage::UserSessionStore::saveUserSid(reply.sid);
  } catch (const net::ApiException&) {
    apiFailure = true;
  } catch (...) {
    other = true;
  }
  ui.closeBusy();
  if (apiFailure) co_return;  // the API client shows the code's message
  if (other) {
    ui.toastError(Tr::t("loading_http500"));
    co_return;
  }
  // A new account is signed in at once, by the same hand-over as LoginController::save().
  co_await account::finishSignIn(accountText, reply.user, how);
}
