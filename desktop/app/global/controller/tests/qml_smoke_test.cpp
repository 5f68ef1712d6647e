// QML binds to each long-lived controller's properties and follows their
// change signals (a binding re-reads only on its property's signal).
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/StatusCodeCenter.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/NotificationController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/ui/UiShell.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

// Each property binds to one controller value. The empty-text fallbacks cover keys that are absent
// at first, since undefined cannot be assigned to a string property.
const char* kQml = R"(
import QtQml
QtObject {
    property bool nodeEntry: AppController.privateNodeEntryEnabled
    property string website: AppController.conf.website || ""
    property bool signedIn: UserController.loginOK
    property string vip: UserController.vipText
    property int devices: UserController.tokenList.length
    property int exits: VpnController.vpnList.length
    property int status: VpnController.connstatus
    property string dnsName: VpnController.dnsName
    property string version: VpnController.versionData.ver || ""
    property int unread: NotificationController.unreadCount
    property int queued: NotificationController.modalQueue.length
}
)";

class QmlSmoke : public ctltest::Fixture {};

TEST_F(QmlSmoke, BindingsFollowEveryController) {
  static int argc = 1;
  static char name[] = "qml_smoke_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  ServiceLocator::instance().reset();
  // As the boot does it.
  QStringList order;
  // Registers the controllers through the same list the application boot uses, so the order
  // checked below is the real one.
  for (const BootControllerEntry& e : BootControllers::ordered()) {
    order << e.name;
    e.registerIn(ServiceLocator::instance());
  }
  EXPECT_EQ(order, (QStringList{"AppController", "UserController", "VpnController"}));
  AppController& app = *AppController::to();
  UserController& user = *UserController::to();
  VpnController& vpn = *VpnController::to();
  ASSERT_TRUE(BootHooks::instance().getLanguage);
  EXPECT_EQ(BootHooks::instance().getTheme(), "dark");
  // Not part of the boot list, so it is registered separately, and before the QML below refers to
  // it.
  NotificationController& notify = NotificationController::ensureRegistered();
  notify.configured = [] { return true; };
  // Answers by path: the feed gets one modal announcement, and other requests, such as the help
  // articles, get an empty object.
  notify.post = [](const QString& path, Json) -> QCoro::Task<Json> {
    if (path.endsWith("/notify/feed"))
      co_return Json{{"unread_count", 1}, {"announcements", {{{"id", 1}, {"display_type", "modal"}}}}};
    co_return Json::object();
  };
  run(vpn._bootstrap());

  QQmlEngine engine;
  // The controller names have to be known to the engine before the component is created, or its
  // bindings could not resolve them.
  UiShell::exposeContext(engine);
  QQmlComponent component(&engine);
  component.setData(kQml, QUrl("qrc:/smoke.qml"));
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  // The stand-by list shown until areas arrive. It is also the starting value that the later
  // change to 2 is measured against.
  EXPECT_EQ(view->property("exits").toInt(), 31);
  EXPECT_FALSE(view->property("signedIn").toBool());

  // All changes happen after the view exists. A property changed without its signal would leave
  // the old value in the view, and the checks below would fail.
  run(app.setConf(Json{{"private_node_entry", 1}, {"website", "https://brimo.example.test"}}));
  run(user.setUser(
      Json{{"username", "demo"}, {"grade", 1}, {"timeLeft", 10}, {"group", {{"code", "gold"}}}}));
  run(user.setTokenList(Json::array({{{"deviceid", "a"}}, {{"deviceid", "b"}}})));
  run(vpn.setArealist(Json::array({{{"code", "jp"}}})));
  vpn.setConnstatus(2);
  run(vpn.setVersionData(Json{{"ver", "9.0.0"}}));
  run(notify.feed(true));

  EXPECT_TRUE(view->property("nodeEntry").toBool());
  EXPECT_EQ(view->property("website").toString(), "https://brimo.example.test");
  EXPECT_TRUE(view->property("signedIn").toBool());
  EXPECT_EQ(view->property("vip").toString(), "Gold");
  EXPECT_EQ(view->property("devices").toInt(), 2);
  // The single area "jp" plus the automatic entry.
  EXPECT_EQ(view->property("exits").toInt(), 2);
  EXPECT_EQ(view->property("status").toInt(), 2);
  // Nothing has chosen a DNS entry, so the default name is shown.
  EXPECT_EQ(view->property("dnsName").toString(), "None");
  EXPECT_EQ(view->property("version").toString(), "9.0.0");
  // One reported by the service plus the unacknowledged announcement.
  EXPECT_EQ(view->property("unread").toInt(), 2);
  EXPECT_EQ(view->property("queued").toInt(), 1);

  // Result code 36509: back to the automatic entry.
  run(vpn.selectedFubctionopt(Json{{"code", "jp"}}));
  EXPECT_EQ(vpn.selectedCode(), "jp");
  // The code arrives through the shared status handler, not through a call on the controller, so
  // this also shows that the VPN controller is hooked up to it. Both the code and the selected
  // entry must change.
  services::StatusCodeCenter::handle(net::ApiException(36509, "node gone"));
  EXPECT_EQ(vpn.selectedCode(), "rand");
  EXPECT_EQ(vpn.selectedVpn()["code"], "rand");
  // The view goes before the controllers, because its bindings still read from them.
  view.reset();
  ServiceLocator::instance().reset();
}

}  // namespace
