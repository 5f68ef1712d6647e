/*
 * Carries a sign-in from the service's reply to the rest of the client, and opens checked web
 * addresses. readSignIn checks the reply, and finishSignIn later passes the user map on, starts a
 * sync and moves to "/country".
 */
#include "app/modules/account/AccountCommon.h"

#include <stdexcept>

#include "app/core/async/Detached.h"
#include "app/core/events/Poll.h"
#include "app/core/services/Api.h"
#include "app/global/controller/UserController.h"
#include "app/routes/AppPages.h"
#include "app/utils/log/P.h"
#include "platform/urlopen/UrlOpener.h"

namespace account {

Post apiPost() {
  return [](const QString& path, Json body) { return services::Api::post(path, std::move(body)); };
}

// An emoji outside the basic plane is two UTF-16 units but counts as one here, so "a" plus such an
// emoji gives 2, not 3.
int charCount(const QString& text) { return int(text.toUcs4().size()); }

SignIn readSignIn(const Json& data, const char* badText) {
  if (!data.is_object() || data.empty()) throw std::runtime_error(badText);
  const auto sid = data.find("sid");
  const auto user = data.find("user");
  if (sid == data.end() || user == data.end() || !sid->is_string() || !user->is_object())
    throw std::runtime_error(badText);
  return {QString::fromStdString(sid->get<std::string>()), *user};
}

Json userMapFor(const QString& account, const Json& replyUser) {
  Json m = Json::object();
  m["username"] = account.toStdString();
  for (const char* k : {"grade", "expdate", "timeLeft"}) m[k] = ctl::jget(replyUser, k);
  // The reply's members are written last and win, so a "username" in it replaces the account
  // passed in.
  if (replyUser.is_object())
    for (auto it = replyUser.begin(); it != replyUser.end(); ++it) m[it.key()] = it.value();
  // The service has no business sending it back; never keep it if it does.
  m.erase("password");
  return m;
}

QCoro::Task<void> finishSignIn(const QString& account, const Json& replyUser, const SignedIn& how) {
  // Awaited first, so the user map is handed over before the sync starts and the page changes;
  // without a UserController only this step is skipped.
  if (UserController* user = UserController::to()) co_await user->setUser(userMapFor(account, replyUser));
  if (how.forceSync)
    how.forceSync();
  else
    async::detach(events::PollService::instance().forceSyncOnce(), "[account] forceSyncOnce");
  Navigation::nested()->offAllNamed(QStringLiteral("/country"));
}

// Surrounding blanks are dropped, but StrictMode does not repair the rest as the default tolerant
// mode would.
std::optional<QUrl> webAddress(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if ((scheme != "http" && scheme != "https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

bool openWebAddress(const QString& text, const char* tag) {
  const auto url = webAddress(text);
  if (!url) {
    P::warning(QString("[%1] not opened (not an http or https address with a host)").arg(tag));
    return false;
  }
  return platform::openUrl(*url);
}

}  // namespace account
