// The sandbox service for the account pages' tests: the fake service API
// process over HTTPS, a device session the API facade uses, the user, app
// and VPN controllers over a fresh application folder, en_US texts.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/i18n/AppTranslation.h"
#include "app/utils/sql/Dbase.h"

namespace accounttest {

using Json = nlohmann::ordered_json;
using testpeer::DeviceSessionPeer;
using testpeer::run;

inline void ensureGuiApp(const char* name) {
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

class ServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureGuiApp("account_pages_test");
    DeviceSessionPeer::get();
    dir_ = new QTemporaryDir;
    sql::Dbase::instance().setAppSupportDir(dir_->path());
    sql::Dbase::instance().setDeviceIdSource([] { return QString("device-account-test-1"); });
    store_ = new storage::SessionStore;
    store_->clearDeviceTokenAndSession();
    keys_ = new storage::DeviceKeys{*store_, [] { return QString("device-account-test-1"); }};
    hs_ = new handshake::HandshakeService(*store_, *keys_);
    run(services::Api::configure(*keys_, *hs_, *store_));
  }
  void SetUp() override {
    // Scripts and the request log go; the device session stays.
    DeviceSessionPeer::get().control("POST", "/clear");
    Tr::setLocale("en_US");
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>(), true);
    Get::put(std::make_unique<UserController>(), true);
    Get::put(std::make_unique<VpnController>(), true);
  }
  void TearDown() override { ServiceLocator::instance().reset(); }

  DeviceSessionPeer& peer() { return DeviceSessionPeer::get(); }
  // Plain bodies the service saw on a path under "/cli/v2".
  std::vector<Json> bodies(const QString& path) {
    std::vector<Json> out;
    for (const Json& r : peer().requests(path)) out.push_back(r.value("plain", Json()));
    return out;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline storage::SessionStore* store_ = nullptr;
  static inline storage::DeviceKeys* keys_ = nullptr;
  static inline handshake::HandshakeService* hs_ = nullptr;
};

// Runs the event loop until pred holds or ms pass.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return pred();
}

}  // namespace accounttest
