// The redeem centre's binding and pages: the controller is made when the page
// first asks for it, with the "tab" of the navigation that opened the page.
#include <QQmlEngine>
#include <QUrl>
#include <QUrlQuery>

#include "app/core/locator/Registry.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/modules/redeem/controllers/RedeemController.h"
#include "app/modules/redeem/views/RedeemTexts.h"
#include "app/routes/AppPages.h"

namespace redeem {

namespace RedeemBinding {
void dependencies(std::function<QString()> routeTab) {
  Get::lazyPut<RedeemController>([routeTab = std::move(routeTab)] {
    return std::make_unique<RedeemController>(routeTab ? routeTab() : QString());
  });
}
}  // namespace RedeemBinding

// QML's way to the route's controller: RedeemPages.controller().
class RedeemPages : public QObject {
  Q_OBJECT
 public:
  static RedeemPages& instance() {
    static RedeemPages* p = new RedeemPages;
    return *p;
  }
  Q_INVOKABLE QObject* controller() {
    RedeemController* c = Get::find<RedeemController>();
    if (c) QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);  // the route owns it
    return c;
  }
};

namespace {

// QML singletons: an engine made before the page was opened sees them too.
void expose() {
  static bool done = false;
  if (done) return;
  done = true;
  // Callbacks, not instances: every engine may use them (tests make several); C++ keeps them.
  qmlRegisterSingletonType<RedeemPages>(
      "Brimo.Redeem.Native", 1, 0, "RedeemPages", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QQmlEngine::setObjectOwnership(&RedeemPages::instance(), QQmlEngine::CppOwnership);
        return &RedeemPages::instance();
      });
  qmlRegisterSingletonType<RedeemTexts>(
      "Brimo.Redeem.Native", 1, 0, "RedeemTexts", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QQmlEngine::setObjectOwnership(&RedeemTexts::instance(), QQmlEngine::CppOwnership);
        return &RedeemTexts::instance();
      });
}

// The nested route's query, read when the page is built (its route is then current).
QString nestedTab() {
  const QString route = Navigation::nested()->currentRoute();
  const qsizetype q = route.indexOf('?');
  if (q < 0) return QString();
  return QUrlQuery(route.mid(q + 1)).queryItemValue("tab", QUrl::FullyDecoded);
}

const QUrl kPage("qrc:/qt/qml/Brimo/Redeem/views/RedeemView.qml");

const PageRegistrar rootPage(0, "/redeem", kPage, [](const QVariantMap& args) {
  expose();
  const QString tab = args.value("tab").toString();
  RedeemBinding::dependencies([tab] { return tab; });
});

const PageRegistrar nestedPage(1, "/redeem", kPage, [](const QVariantMap&) {
  expose();
  RedeemBinding::dependencies(nestedTab);
});

}  // namespace

}  // namespace redeem

#include "RedeemBinding.moc"
