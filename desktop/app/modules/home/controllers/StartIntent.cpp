// The start intent row of the home controller.
#include <exception>

#include "app/modules/home/controllers/HomeController.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Rows.h"

namespace {
const QString kStartIntent = QStringLiteral("vpnstart");
}

// The row is looked up first because insert and update are separate calls. A storage exception
// ends in the log, so _finishStarted, which calls this after setting status 2, keeps its
// connection.
void HomeController::setStartVpn(const Json& intent) {
  try {
    if (sql::Sys::exists(kStartIntent))
      sql::Sys::update({kStartIntent, intent});
    else
      sql::Sys::insert({kStartIntent, intent});
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[HomeController] start intent not stored: ") + QString::fromUtf8(e.what()));
  }
}

// A failed delete is logged, not thrown, so backToIdle still completes.
void HomeController::delStartVpn() {
  try {
    sql::Sys::remove(kStartIntent);
  } catch (const std::exception& e) {
    P::warning(QStringLiteral("[HomeController] start intent not deleted: ") + QString::fromUtf8(e.what()));
  }
}
