// What the account screens share: the service call they go through, the
// reading of a sign-in reply, the hand-over of a new sign-in to the rest of
// the client, and the checked opening of web addresses.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/async/FlowKeeper.h"
#include "app/global/controller/JsonRead.h"

namespace account {

using Json = ctl::Json;
using Post = std::function<QCoro::Task<Json>(const QString& path, Json body)>;

// services::Api::post.
Post apiPost();

// Characters as the user counts them (code points, not UTF-16 units).
int charCount(const QString& text);

// A sign-in or registration reply: "sid" text and "user" map.
struct SignIn {
  QString sid;
  Json user;
};
// Throws std::runtime_error(badText) when the reply lacks either or holds another type.
SignIn readSignIn(const Json& data, const char* badText);

// "username" = the account, "grade", "expdate" and "timeLeft" of the reply's
// user, then every member of the reply's user over it. Never a password.
Json userMapFor(const QString& account, const Json& replyUser);

// After a sign-in or registration: the user map to UserController, the one
// forced sync (not awaited), the nested stack replaced by "/country".
struct SignedIn {
  std::function<void()> forceSync;  // default: PollService::forceSyncOnce, not awaited
};
QCoro::Task<void> finishSignIn(const QString& account, const Json& replyUser, const SignedIn& how);

// An address from the configuration, opened only when it is http or https
// with a host; false (and a log line) otherwise.
std::optional<QUrl> webAddress(const QString& text);
bool openWebAddress(const QString& text, const char* tag);

}  // namespace account
