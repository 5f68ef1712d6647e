// Every page of the network screens loads offscreen without a QML error,
// with its controller published, in each of the states it can open in.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/core/locator/Registry.h"
#include "app/modules/home/HomeBinding.h"
#include "app/modules/network/tests/NetworkFixture.h"
#include "app/ui/UiShell.h"

using namespace nettest;

namespace {

class QmlLoad : public Fixture {};

TEST_F(QmlLoad, PagesBuildWithoutErrors) {
  addNode("Solo", {{"ip", "127.0.0.1"}, {"port", 1}});
  addMember("m1", "S1");
  run(VpnController::to()->loadNodes());
  // Rows are read by position, the single node at 0 and the member at 1, so the load has to be
  // complete by now and keep that order.
  const Json single = VpnController::to()->nodes()[0];
  const Json member = VpnController::to()->nodes()[1];
  struct Case {
    const char* route;
    QVariantMap args;
    const char* root;
  };
  const std::vector<Case> cases = {
      {"/network", {}, "networkView"},
      {"/addnode", {}, "addnodeView"},
      {"/addnode", ctl::toVariant(single).toMap(), "addnodeView"},
      {"/addnode", ctl::toVariant(member).toMap(), "addnodeView"},
      {"/addrule", {{"func", "network"}}, "addruleView"},
      {"/adddns", {}, "adddnsView"},
      {"/country", {}, "countryView"},
  };
  for (const Case& c : cases) {
    // Each case starts from /network again rather than from wherever the previous one ended.
    // /country then replaces that as a root of its own, while the form pages are opened on top
    // with their arguments.
    Navigation::nested()->offAllNamed("/network");
    if (QLatin1String(c.route) == QLatin1String("/country"))
      Navigation::nested()->offAllNamed("/country");
    else if (QLatin1String(c.route) != QLatin1String("/network"))
      Navigation::toNamed(c.route, c.args);
    const PageEntry* page = PageRegistry::find(1, c.route);
    ASSERT_NE(page, nullptr) << c.route;
    QQmlEngine engine;
    UiShell::exposeContext(engine);
    QList<QQmlError> warnings;
    // Connected before create(), because a binding that fails is reported here and not by a null
    // result: the component can still return an object while a property stays unset.
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& w) { warnings << w; });
    QQmlComponent component(&engine, page->page);
    std::unique_ptr<QObject> obj(component.create());
    ASSERT_TRUE(obj) << c.route << ": " << component.errorString().toStdString();
    EXPECT_EQ(obj->objectName(), c.root);
    auto* item = qobject_cast<QQuickItem*>(obj.get());
    ASSERT_NE(item, nullptr);
    item->setSize({860, 600});
    // Work posted during creation and resizing gets a turn now, so that its warnings are in the
    // list before the list is checked.
    QCoreApplication::processEvents();
    QStringList texts;
    for (const QQmlError& w : warnings) texts << w.toString();
    EXPECT_TRUE(warnings.isEmpty()) << c.route << ": " << texts.join("\n").toStdString();
  }
}

}  // namespace
