/*
 * Fills the path constants by putting the /cli/v2 prefix before each one, and answers whether a
 * POST may be sent a second time. The constants are initialised at program start in the order
 * written here, so initialisers of static objects in other source files cannot count on them being
 * filled. The two predicates compare whole prefixed paths, so callers have to pass these constants
 * and not the short form. canRetrySessionPost narrows canRetryPost: it refuses some paths first
 * and leaves the rest to the shared set.
 */
#include "app/core/services/ApiPaths.h"

#include <QSet>

namespace services {

QString ApiPaths::_v2(const QString& path) {
  // Both "/ping" and "ping" give "/cli/v2/ping". An empty path gives "/cli/v2/".
  return path.startsWith('/') ? "/cli/v2" + path : "/cli/v2/" + path;
}

const QString ApiPaths::deviceRegister = _v2("/device/register");
const QString ApiPaths::rotateToken = _v2("/device/token/rotate");
const QString ApiPaths::deviceHandshake = _v2("/device/handshake");
const QString ApiPaths::deviceLaunch = _v2("/device/launch");
const QString ApiPaths::apiPing = _v2("/ping");
const QString ApiPaths::authLogin = _v2("/auth/login");
const QString ApiPaths::authRegister = _v2("/auth/register");
const QString ApiPaths::authLogout = _v2("/auth/logout");
const QString ApiPaths::authDeluser = _v2("/auth/deluser");
const QString ApiPaths::authWebtoken = _v2("/auth/webtoken");
const QString ApiPaths::userUpdatepass = _v2("/user/uppass");
const QString ApiPaths::userDelcli = _v2("/user/delcli");
const QString ApiPaths::userRenewvip = _v2("/user/renewvip");
const QString ApiPaths::deviceCheckVersion = _v2("/device/checkversion");
const QString ApiPaths::logAuth = _v2("/log/auth");
const QString ApiPaths::logUpload = _v2("/log/upload");
const QString ApiPaths::nodeCandidates = _v2("/node/candidates");
const QString ApiPaths::nodeConnectFail = _v2("/node/connectFail");
const QString ApiPaths::nodeGetnode = _v2("/node/getnode");
const QString ApiPaths::eventsPoll = _v2("/events/poll");
const QString ApiPaths::eventsSync = _v2("/events/sync");
const QString ApiPaths::notifyFeed = _v2("/notify/feed");
const QString ApiPaths::notifyRead = _v2("/notify/read");
const QString ApiPaths::notifyAck = _v2("/notify/ack");
const QString ApiPaths::notifyReadAll = _v2("/notify/read_all");
const QString ApiPaths::helpArticles = _v2("/help/articles");
const QString ApiPaths::navigationHome = _v2("/navigation/home");
const QString ApiPaths::navigationApp = _v2("/navigation/apps");
const QString ApiPaths::payList = _v2("/pay/list");
const QString ApiPaths::payHistory = _v2("/pay/history");
const QString ApiPaths::payCreate = _v2("/pay/create");
const QString ApiPaths::payPayment = _v2("/pay/payment");
const QString ApiPaths::freetimeInit = _v2("/freetime/init");
const QString ApiPaths::redeemPreview = _v2("/user/redeem/preview");
const QString ApiPaths::redeemConfirm = _v2("/user/redeem/confirm");
const QString ApiPaths::redeemCodes = _v2("/user/redeem/codes");
const QString ApiPaths::redeemCodeUses = _v2("/user/redeem/codes/uses");
const QString ApiPaths::redeemHistory = _v2("/user/redeem/history");

bool canRetryPost(const QString& path) {
  // Built on the first call rather than at program start, so the constants it copies are already
  // filled by then. A path left out of the set, such as payCreate, is not sent again.
  static const QSet<QString> set = {
      ApiPaths::authLogin,      ApiPaths::eventsPoll,  ApiPaths::eventsSync,     ApiPaths::nodeGetnode,
      ApiPaths::nodeCandidates, ApiPaths::notifyFeed,  ApiPaths::helpArticles,   ApiPaths::navigationHome,
      ApiPaths::navigationApp,  ApiPaths::payList,     ApiPaths::payHistory,     ApiPaths::redeemPreview,
      ApiPaths::redeemConfirm,  ApiPaths::redeemCodes, ApiPaths::redeemCodeUses, ApiPaths::redeemHistory,
      ApiPaths::freetimeInit,   ApiPaths::logAuth,     ApiPaths::logUpload};
  return set.contains(path);
}

bool canRetrySessionPost(const QString& path) {
  // redeemConfirm is the one path here on which the two predicates differ: canRetryPost accepts
  // it, this one does not. The other three are absent from that set too, and the check keeps them
  // refused here even if they are added there.
  if (path == ApiPaths::payCreate || path == ApiPaths::payPayment || path == ApiPaths::redeemConfirm ||
      path == ApiPaths::userRenewvip)
    return false;
  return canRetryPost(path);
}

}  // namespace services
