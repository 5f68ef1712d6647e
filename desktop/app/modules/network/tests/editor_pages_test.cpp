// The editor pages in a window (offscreen), driven through their own fields
// and buttons on the real nested navigator: a save closes the page, and with
// it the page's controller, while the save is still running. Built with ASan
// in the sanitizer preset, where a flow that touches its controller after
// that fails the test.
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "app/modules/network/adddns/AdddnsController.h"
#include "app/modules/network/addnode/AddnodeController.h"
#include "app/modules/network/addrule/AddruleController.h"
#include "app/modules/network/tests/NetworkFixture.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"

using namespace nettest;

namespace {

class EditorPages : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    Navigation::nested()->offAllNamed("/network");
    engine = std::make_unique<QQmlEngine>();
    UiShell::exposeContext(*engine);
    QString error;
    window = screenchecks::pageWindow(*engine, 860, 600, screenchecks::kNavigatorPage, {}, &error);
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    Navigation::nested()->offAllNamed("/network");
    QTest::qWait(100);
  }
  void TearDown() override {
    window.reset();
    engine.reset();
    Fixture::TearDown();
  }
  void open(const QString& route, const QVariantMap& args = {}) {
    ASSERT_TRUE(Navigation::toNamed(route, args));
    UiShell::exposeContext(*engine);
    // The push zooms the page in: a click before it ends lands beside the
    // field or button it aims at (a loaded machine stretches the 300 ms).
    ASSERT_TRUE(screenchecks::waitStill(window.get()));
  }
  QQuickItem* find(const QString& name, QQuickItem* under = nullptr) {
    for (QQuickItem* i : under ? descendants(under) : screenchecks::allItems(window.get(), true))
      if (i->objectName() == name && i->isVisible()) return i;
    return nullptr;
  }
  static QList<QQuickItem*> descendants(QQuickItem* root) {
    QList<QQuickItem*> out;
    for (QQuickItem* c : root->childItems()) {
      out << c;
      out << descendants(c);
    }
    return out;
  }
  // Fills a form field as the user does: a click into it, then a paste.
  void type(const QString& field, const QString& text) {
    QQuickItem* f = find(field);
    ASSERT_NE(f, nullptr) << field.toStdString();
    QQuickItem* input = find("input", f);
    if (!input) input = find("inputArea", f);
    ASSERT_NE(input, nullptr) << field.toStdString();
    screenchecks::clickMiddle(window.get(), input);
    ASSERT_TRUE(input->hasActiveFocus()) << field.toStdString();
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(window.get(), Qt::Key_V, Qt::ControlModifier);
  }
  void click(const QString& name) {
    QQuickItem* i = find(name);
    ASSERT_NE(i, nullptr) << name.toStdString();
    screenchecks::clickMiddle(window.get(), i);
  }
  // Waits for the page to leave and the flow to end (the busy overlay gone).
  bool closedWithin(int ms) {
    return QTest::qWaitFor(
        [] { return Navigation::nested()->currentRoute() == "/network" && !UiFeedback::instance().busy(); },
        ms);
  }
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(EditorPages, AddnodeSaveClosesThePageAndStoresTheNode) {
  SubscriptionPeer peer;
  peer.serve({"One", "Two"});
  const QString longLink =
      "vless://" + QString(36, 'a') + "@long.example:443?type=ws&path=%2F" + QString(2900, 'p') + "#Long";
  struct Case {
    const char* what;
    QString code;
    int nodes;
  };
  const std::vector<Case> cases = {
      {"socks5 link", "socks5://user:pass@127.0.0.1:1080#S", 1},
      {"subscription", peer.url(), 2},
      {"3,000-character link", longLink, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const sql::Nodes& n : sql::Nodes::list().value_or(std::vector<sql::Nodes>{}))
      sql::Nodes::remove(n.id);
    run(VpnController::to()->loadNodes());
    feedback->toasts.clear();
    open("/addnode");
    ASSERT_EQ(Navigation::nested()->currentRoute(), "/addnode");
    type("codeField", c.code);
    click("saveButton");
    ASSERT_TRUE(closedWithin(10000));
    // The flow's last step, after the page closed, is its toast.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !feedback->toasts.isEmpty(); }, 5000));
    EXPECT_EQ(nodeCount(), c.nodes);
    EXPECT_TRUE(feedback->toasts.last().startsWith("success:")) << feedback->toasts.join(" | ").toStdString();
  }
}

// The page leaves while the subscription is still downloading (the shell
// replaced the nested stack): the save ends quietly and stores nothing.
TEST_F(EditorPages, AddnodePageClosedDuringTheDownload) {
  SubscriptionPeer peer;
  peer.serve({"One"});
  peer.delayMs = 600;
  open("/addnode");
  type("codeField", peer.url());
  click("saveButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.requests == 1; }, 5000));
  Navigation::nested()->offAllNamed("/network");
  ASSERT_FALSE(Get::isRegistered<AddnodeController>());
  QTest::qWait(1200);  // past the slow reply: the closed page's flow ends unseen, nothing to wait on
  EXPECT_FALSE(UiFeedback::instance().busy());
  EXPECT_EQ(nodeCount(), 0);
}

// Leaving the page while its subscription is still being fetched takes the
// "Syncing…" overlay away at once and ends the download: the server sees its
// connection closed, long before any time limit of the download.
TEST_F(EditorPages, LeavingAddnodeEndsTheOverlayAndTheDownload) {
  QTcpServer silent;  // takes the request and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  QPointer<QTcpSocket> peer;
  bool closed = false;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    peer = silent.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::disconnected, [&] { closed = true; });
  });
  open("/addnode");
  AddnodeController* form = Get::find<AddnodeController>();
  ASSERT_NE(form, nullptr);
  form->codeField = QString("http://127.0.0.1:%1/sub").arg(silent.serverPort());
  click("saveButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.isNull(); }, 5000));
  ASSERT_TRUE(UiFeedback::instance().busy());
  Navigation::nested()->offAllNamed("/country");
  EXPECT_FALSE(UiFeedback::instance().busy()) << "the overlay goes with the page";
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 5000)) << "the download is cancelled";
  QTest::qWait(50);
  EXPECT_FALSE(UiFeedback::instance().busy());
  EXPECT_EQ(nodeCount(), 0);
}

TEST_F(EditorPages, RuleAndDnsSavesCloseTheirPages) {
  open("/addrule", {{"func", "network"}});
  type("ruleNameField", "Office");
  type("forwardIpField", "10.0.0.0/8");
  click("ruleSaveButton");
  ASSERT_TRUE(closedWithin(5000));
  const auto rules = sql::Rules::list();
  ASSERT_TRUE(rules && rules->size() == 1);
  EXPECT_EQ(feedback->snacks.last(), "OK:" + Tr::t("rule_form_addok"));

  open("/adddns");
  type("dnsNameField", "Home DNS");
  type("dnsIpField", "9.9.9.9");
  click("dnsSaveButton");
  ASSERT_TRUE(closedWithin(5000));
  const auto dns = sql::Dns::list();
  ASSERT_TRUE(dns && dns->size() == 1);
  EXPECT_EQ(feedback->toasts.last(), "info:" + Tr::t("dnsrule_form_addok"));
}

}  // namespace
