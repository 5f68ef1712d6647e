// The network screen's pages and their bindings: "/network" (both
// navigators), and the editors "/addnode", "/addrule", "/adddns" in the home
// shell's nested navigator.
#include <QUrl>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/JsonRead.h"
#include "app/modules/network/NetworkController.h"
#include "app/modules/network/adddns/AdddnsController.h"
#include "app/modules/network/addnode/AddnodeController.h"
#include "app/modules/network/addrule/AddruleController.h"
#include "app/ui/UiShell.h"
#include "app/utils/log/P.h"

namespace {

QUrl view(const char* name) {
  return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Network/views/%1.qml").arg(name));
}

void networkBinding(const QVariantMap&) {
  if (!Get::isRegistered<NetworkController>()) Get::put(std::make_unique<NetworkController>(), true);
}

void addnodeBinding(const QVariantMap& args) {
  const std::optional<QVariantMap> data = args.isEmpty() ? std::nullopt : std::optional<QVariantMap>(args);
  P::info(data ? QStringLiteral("[AddNode] open /addnode to edit node ") + args.value("code").toString()
               : QStringLiteral("[AddNode] open /addnode for a new node"));
  Get::lazyPut<AddnodeController>([data] { return std::make_unique<AddnodeController>(data); });
  UiShell::instance().setContextObject("AddnodeController", Get::find<AddnodeController>());
}

void addruleBinding(const QVariantMap& args) {
  Get::lazyPut<AddruleController>([args] { return std::make_unique<AddruleController>(args); });
  UiShell::instance().setContextObject("AddruleController", Get::find<AddruleController>());
}

void adddnsBinding(const QVariantMap& args) {
  Get::lazyPut<AdddnsController>([args] { return std::make_unique<AdddnsController>(args); });
  UiShell::instance().setContextObject("AdddnsController", Get::find<AdddnsController>());
}

const PageRegistrar nestedNetwork(1, "/network", view("NetworkView"), networkBinding);
const PageRegistrar rootNetwork(0, "/network", view("NetworkView"), networkBinding);
const PageRegistrar nestedAddnode(1, "/addnode", view("AddnodeView"), addnodeBinding);
const PageRegistrar nestedAddrule(1, "/addrule", view("AddruleView"), addruleBinding);
const PageRegistrar nestedAdddns(1, "/adddns", view("AdddnsView"), adddnsBinding);

}  // namespace
