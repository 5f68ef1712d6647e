// The account screens' pages on the home shell's nested navigator: each
// binding registers its controller lazily, in the route's scope, so that the
// controller is closed when the route leaves the stack.
#include <QUrl>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/modules/account/AccountControllers.h"
#include "app/modules/account/AccountScreens.h"
#include "app/modules/account/AuthControllers.h"
#include "app/modules/account/SettingsController.h"
#include "app/modules/account/UserinfoController.h"

namespace {

QUrl page(const char* file) { return QUrl(QStringLiteral("qrc:/qt/qml/Brimo/Account/") + file); }

template <class C>
void bind(const QVariantMap&) {
  AccountScreens::expose();
  Get::lazyPut<C>([] { return std::make_unique<C>(); });
  Get::find<C>();  // the page's build asks for it
}

const PageRegistrar loginPage(1, "/login", page("LoginView.qml"), bind<LoginController>);
const PageRegistrar registerPage(1, "/register", page("RegisterView.qml"), bind<RegisterController>);
const PageRegistrar settingsPage(1, "/settings", page("SettingsView.qml"), bind<SettingsController>);
const PageRegistrar userinfoPage(1, "/userinfo", page("UserinfoView.qml"), bind<UserinfoController>);
const PageRegistrar accountPage(1, "/account", page("AccountView.qml"), bind<AccountController>);
const PageRegistrar updatepassPage(1, "/updatepass", page("UpdatepassView.qml"), bind<UpdatepassController>);
const PageRegistrar marketPage(1, "/market", page("MarketView.qml"), bind<MarketController>);
const PageRegistrar webPage(1, "/web", page("WebView.qml"), bind<WebController>);

}  // namespace
