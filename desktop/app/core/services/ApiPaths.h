// The path catalogue of the service API.
#pragma once

#include <QString>

namespace services {

struct ApiPaths {
  // "/cli/v2" + path, with a "/" between when path lacks one.
  static QString _v2(const QString& path);

  static const QString deviceRegister, rotateToken, deviceHandshake, deviceLaunch, apiPing;
  static const QString authLogin, authRegister, authLogout, authDeluser, authWebtoken;
  static const QString userUpdatepass, userDelcli, userRenewvip, deviceCheckVersion;
  static const QString logAuth, logUpload, nodeCandidates, nodeConnectFail, nodeGetnode;
  static const QString eventsPoll, eventsSync, notifyFeed, notifyRead, notifyAck, notifyReadAll;
  static const QString helpArticles, navigationHome, navigationApp, payList, payHistory, payCreate,
      payPayment;
  static const QString freetimeInit, redeemPreview, redeemConfirm, redeemCodes, redeemCodeUses, redeemHistory;
};

// Paths the domain fallback may send again after a network failure.
bool canRetryPost(const QString& path);
// Paths repeated once after the service rejected the session (10010..10012).
bool canRetrySessionPost(const QString& path);

}  // namespace services
