// The network screen, the add-node page, the rule and DNS editors and the
// home page's list in a real window: tab switching, the delete dialog, and
// screenshots of the listed states in the four languages with no
// untranslated key on screen. Run under Xvfb by ui/tests/xvfb_run.py;
// screenshots go to BRIMO_SCREENSHOT_DIR.
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <sqlite3.h>

#include "app/utils/sql/Dbase.h"

#include "app/i18n/AppTranslation.h"
#include "app/modules/home/HomeBinding.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/modules/network/tests/NetworkFixture.h"
#include "app/ui/UiShell.h"
#include "app/ui/tests/ScreenChecks.h"

using namespace nettest;

namespace {

// A message handler is a plain function and can't capture a test's variables, so the collected
// lines live in a static list. It is shared by all tests in the process, which is why each user
// clears it first.
QStringList& warnings() {
  static QStringList w;
  return w;
}
// QML's binding loops and type errors. (Pages opened before their
// controller reaches this test's engine name it undefined once: that is
// the test's own order, not the pages'.)
void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (msg.contains("Binding loop") || msg.contains("TypeError")) warnings() << msg;
}

// Base for the window tests. Each test gets its own engine and window showing the navigator page.
// The helpers find items by objectName among those really visible, click them, and wait until the
// screen is still before anything is read.
class Screens : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    QCoreApplication::installTranslator(translator());
    Navigation::nested()->offAllNamed("/network");
    engine = std::make_unique<QQmlEngine>();
    // The context names are set before the window is built, because the QML bindings look them up
    // while the page is being created.
    UiShell::exposeContext(*engine);
    QString error;
    window = screenchecks::pageWindow(*engine, screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight,
                                      screenchecks::kNavigatorPage, {}, &error);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the window
    // without checking it again.
    ASSERT_TRUE(window) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The page was opened before the window existed: open it again for the view.
    Navigation::nested()->offAllNamed("/network");
    settle();
  }
  // The window goes first, since its items were created by the engine and still use it. The base
  // class clears its own state only after both are gone.
  void TearDown() override {
    window.reset();
    engine.reset();
    Fixture::TearDown();
  }
  // One translator serves all tests and is never deleted. The application keeps only a pointer to
  // it and does not own it, so it has to stay valid until the process ends.
  static QTranslator* translator() {
    static TableTranslator* t = new TableTranslator;
    return t;
  }
  // The wait lets queued work run; what moves on screen is waited out.
  void settle(int ms = 350) {
    QTest::qWait(ms);
    // The window test allows the call when no window is up; then only the timed wait applies.
    if (window) screenchecks::waitStill(window.get());
  }
  QList<QQuickItem*> items() { return screenchecks::allItems(window.get()); }
  // isVisible() already takes the parents into account, but opacity() is the item's own value. The
  // walk up the parents therefore catches an item with opacity 1 inside a page faded to 0.
  static bool shown(QQuickItem* i) {
    for (QQuickItem* p = i; p; p = p->parentItem())
      if (!p->isVisible() || p->opacity() < 0.01) return false;
    return true;
  }
  // Returns the first match in item order. Hidden items of the same name are passed over, so an
  // item on a page out of sight is not picked. The result is null if none is shown.
  QQuickItem* find(const char* name) {
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name) && shown(i)) return i;
    return nullptr;
  }
  // Like find(), but with every visible match, for counting rows.
  QList<QQuickItem*> all(const char* name) {
    QList<QQuickItem*> out;
    for (QQuickItem* i : items())
      if (i->objectName() == QLatin1String(name) && shown(i)) out << i;
    return out;
  }
  // An open pop-up (a Dialog is no item: it hangs under the item that declares it).
  QObject* popup(const char* name) {
    // Looking at direct children only ties a pop-up to the item that declares it. A pop-up counts
    // as "opened" once its opening animation has ended, so callers let the screen settle before
    // they ask.
    for (QQuickItem* i : items())
      for (QObject* o : i->findChildren<QObject*>(QLatin1String(name), Qt::FindDirectChildrenOnly))
        if (o->property("opened").toBool()) return o;
    return nullptr;
  }
  // The assertion returns from this helper alone: the test is marked as failed but carries on with
  // its next line.
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    screenchecks::clickMiddle(window.get(), item);
    settle(200);
  }
  QStringList keysOnScreen() {
    // Matches a lower-case word followed by one or more parts joined with underscores:
    // "network_t1" and "network_t1_t" count as keys, while "Nodes" and "Add rule" do not.
    static const QRegularExpression key(QStringLiteral("^[a-z]+(_[a-z0-9A-Z]+)+$"));
    QStringList out;
    for (QQuickItem* i : items()) {
      if (!shown(i)) continue;
      for (const char* prop : {"text", "placeholderText"}) {
        const QVariant t = i->property(prop);
        // An item without the property gives an invalid value, which is not a string, so it drops
        // out here and needs no check of its own.
        if (t.typeId() == QMetaType::QString && key.match(t.toString()).hasMatch()) out << t.toString();
      }
    }
    return out;
  }
  // The locale has to change before retranslate(), which makes the bindings ask for their
  // translated texts again at that moment. The app's language setting follows as a separate step,
  // because it takes its own code ("tw" for zh_TW).
  void language(const char* locale, const char* code) {
    Tr::setLocale(locale);
    engine->retranslate();
    run(AppController::to()->setLanguage(code));
  }
  // Declared before the window on purpose: members are destroyed in reverse order, so even without
  // TearDown the window would go before its engine.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(Screens, TabsSwitchTitleAndAddCaptionTogether) {
  NetworkController& net = *NetworkController::to();
  ASSERT_NE(find("networkView"), nullptr);
  EXPECT_EQ(find("networkTitle")->property("text").toString(), "Nodes");
  EXPECT_EQ(find("emptyText")->property("text").toString(), Tr::t("network_t1_t"));
  // Tabs are laid out left to right: the second is Rules.
  QQuickItem* tabs = find("networkTabs");
  ASSERT_NE(tabs, nullptr);
  // Half of the tabs' natural width falls on the middle one of three. Implicit width is used so
  // that the point does not depend on how wide the layout made the item. The click needs window
  // coordinates, hence the mapping to the scene.
  const QPointF rules = tabs->mapToScene(QPointF(tabs->implicitWidth() * 0.5, tabs->height() / 2));
  QTest::mouseClick(window.get(), Qt::LeftButton, {}, rules.toPoint());
  settle(400);
  EXPECT_EQ(net.selectedTab(), 1);
  EXPECT_EQ(find("networkTitle")->property("text").toString(), "Rules");
  EXPECT_EQ(find("addButton")->property("caption").toString(), "Add rule");
  EXPECT_EQ(find("emptyText")->property("text").toString(), Tr::t("network_t2_t"));
  // Leaving and coming back keeps the tab.
  Navigation::nested()->offAllNamed("/country");
  settle();
  Navigation::nested()->offAllNamed("/network");
  settle();
  EXPECT_EQ(find("networkTitle")->property("text").toString(), "Rules");
}

TEST_F(Screens, DeleteDialogCancelKeepsConfirmDeletes) {
  addNode("Keep me", {{"ip", "127.0.0.1"}, {"port", 1}});
  run(VpnController::to()->loadNodes());
  settle();
  // Exactly one row is required, so that the delete button found next can only be that row's.
  ASSERT_EQ(all("nodeRow").size(), 1);
  click(find("deleteButton"));
  ASSERT_NE(popup("deleteDialog"), nullptr);
  EXPECT_EQ(find("deleteTitle")->property("text").toString(), "Keep me");
  click(find("deleteCancel"));
  settle();
  // Cancel must both close the dialog and leave the row alone; the second round opens the dialog
  // anew and confirms.
  EXPECT_EQ(popup("deleteDialog"), nullptr);
  EXPECT_EQ(nodeCount(), 1);
  click(find("deleteButton"));
  click(find("deleteConfirm"));
  settle(400);
  EXPECT_EQ(nodeCount(), 0);
  EXPECT_EQ(popup("deleteDialog"), nullptr);
  EXPECT_NE(find("emptyText"), nullptr);
}

// A language switch redraws the network page's tabs and editors at once:
// each reads as the page built afresh in the new language (the group title
// included), for every ordered pair of the four languages.
TEST_F(Screens, LanguageSwitchLeavesNoTextOfTheEarlierLanguage) {
  NetworkController& net = *NetworkController::to();
  VpnController& vpn = *VpnController::to();
  // One single node and a group of two, so that the first tab shows both kinds of row while the
  // language changes.
  addNode("Tokyo-01", {{"ip", "127.0.0.1"}, {"port", 1080}, {"protocol", "socks5"}});
  addMember("Sub node 1", "S1");
  addMember("Sub node 2", "S1");
  run(vpn.loadNodes());
  lists::saveRule({"Office", "Company network", "10.0.0.0/8", "corp.example.com", "", "", "", 0});
  run(vpn.infoRuleList());
  lists::saveDns({"Quad9", "9.9.9.9", "", "", ""});
  run(vpn.infoDnsList());
  struct Screen {
    QString route;
    // A tab of -1 marks an editor: it is opened by its route instead of by selecting a tab.
    int tab;
  };
  for (const Screen& s : {Screen{"/network", 0}, Screen{"/network", 1}, Screen{"/network", 2},
                          Screen{"/network/addrule", -1}, Screen{"/network/adddns", -1}}) {
    // Builds the screen from nothing in the given language. The pages are cleared and allowed to
    // leave before the old window is destroyed, and the language is set while no window exists, so
    // no text on the new one can stem from an earlier language. This is the reference a switched
    // page is compared with.
    auto build = [&](const QString& code) -> QQuickWindow* {
      Navigation::nested()->clear();
      settle(400);
      window.reset();
      run(AppController::to()->setLanguage(code));
      QString error;
      window = screenchecks::pageWindow(*engine, screenchecks::kPageAreaWidth, screenchecks::kPageAreaHeight,
                                        screenchecks::kNavigatorPage, {}, &error);
      // The lambda returns a pointer, and gtest's fatal assertions work only in functions
      // returning void, so these checks are non-fatal.
      EXPECT_TRUE(window) << error.toStdString();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      Navigation::nested()->offAllNamed("/network");
      if (s.tab >= 0)
        net.setSe(s.tab);
      else {
        Navigation::toNamed(s.route, {});
        // The editor's page is opened after the engine was given its names, so they are handed
        // over once more for the new page to find.
        UiShell::exposeContext(*engine);
      }
      settle(600);
      return window.get();
    };
    // Goes through the app's own setLanguage() alone. The language() helper would also retranslate
    // the engine by hand and so hide a page that fails to redraw by itself.
    auto switchTo = [&](const QString& code) {
      run(AppController::to()->setLanguage(code));
      settle(300);
    };
    const QStringList faults = screenchecks::languageSwitchFaults(build, switchTo);
    EXPECT_TRUE(faults.isEmpty()) << s.route.toStdString() << " " << s.tab << ":\n"
                                  << faults.join("\n").toStdString();
  }
}

// One case per language: each is a process of its own in the suite (gtest
// shards), so no single one carries all four through every state.
struct ScreenLanguage {
  const char* locale;
  const char* code;
};
// Adds the language parameter to the window helpers, so one test body runs once for each of the
// listed languages.
class StateScreens : public Screens, public ::testing::WithParamInterface<ScreenLanguage> {};

TEST_P(StateScreens, StatesInEachLanguage) {
  // The folder comes from the environment if set, otherwise it lies under the temporary directory.
  // mkpath() creates missing parents and accepts a folder that already exists.
  const QString dir =
      qEnvironmentVariable("BRIMO_SCREENSHOT_DIR", QDir::tempPath() + "/brimo-network-screens");
  QDir().mkpath(dir);
  NetworkController& net = *NetworkController::to();
  VpnController& vpn = *VpnController::to();
  // The fill helpers write these two and the state functions read them by reference. A state that
  // uses group[0] or single therefore has to call its fill helper first.
  std::vector<qint64> group;
  qint64 single = 0;
  auto fillSingles = [&] {
    single = addNode("Tokyo-01", {{"ip", "127.0.0.1"},
                                  {"port", 1080},
                                  {"protocol", "socks5"},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"sercode", "socks5://u:p@127.0.0.1:1080"}});
    addNode("Home", {{"ip", "127.0.0.1"}, {"port", 443}, {"protocol", "vless"}});
    run(vpn.loadNodes());
  };
  // Gives 14 rows in all, two single nodes and twelve members of S1, with the members' ids kept in
  // the order they were added.
  auto fillNodes = [&] {
    fillSingles();
    for (int i = 0; i < 12; ++i)
      group.push_back(
          addMember(QStringLiteral("Sub node %1").arg(i + 1), "S1", "https://sub.example.com/list"));
    run(vpn.loadNodes());
  };
  auto fillRules = [&] {
    lists::saveRule(
        {"Office", "Company network through the tunnel", "10.0.0.0/8", "corp.example.com", "", "", "", 0});
    lists::saveRule({"Streaming", "", "", "video.example.com", "", "", "", 9999});
    run(vpn.infoRuleList());
  };
  auto fillDns = [&] {
    lists::saveDns({"Family filter", "1.1.1.3", "10.0.0.2 nas.lan", "https://lists.example.com/ads.txt", ""});
    lists::saveDns({"Quad9", "9.9.9.9", "", "", ""});
    run(vpn.infoDnsList());
  };
  // Takes the app back to empty lists between states. The tables are emptied directly, so the
  // three lists have to be loaded again or they would go on showing the deleted rows.
  auto clear = [&] {
    for (const char* t : {"nodes", "rules", "dns"}) {
      sqlite3_exec(sql::Dbase::instance().db(), (std::string("DELETE FROM ") + t).c_str(), nullptr, nullptr,
                   nullptr);
    }
    group.clear();
    run(vpn.loadNodes());
    run(vpn.infoRuleList());
    run(vpn.infoDnsList());
    // Whether a group is unfolded is held by the controller and not in the tables, so emptying
    // them does not fold it. The call toggles, hence the check: on a folded group it would unfold
    // it.
    if (net.isSubscriptionExpanded("S1")) net.toggleSubscription("S1");
  };
  auto onTab = [&](int tab) {
    Navigation::nested()->offAllNamed("/network");
    net.setSe(tab);
  };
  // Pages published after the test's engine was made reach it here.
  auto open = [&](const QString& route, const QVariantMap& args = {}) {
    Navigation::toNamed(route, args);
    UiShell::exposeContext(*engine);
  };
  // Looks a node up by its code and returns it as page arguments. Without a match the map is
  // empty, which is what the new-node form is opened with.
  auto item = [&](qint64 code) {
    for (const Json& n : vpn.nodes())
      if (ctl::jtext(n["code"]) == QString::number(code)) return ctl::toVariant(n).toMap();
    return QVariantMap();
  };
  // A named screen and the steps that lead to it from empty lists. The name also goes into the
  // screenshot's file name, so it has to be unique.
  struct State {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<State> states = {
      {"nodes_empty", [&] { onTab(0); }},
      {"nodes_single",
       [&] {
         fillSingles();
         net.setLatency(QString::number(single), "42ms");
         onTab(0);
       }},
      {"group_folded",
       [&] {
         fillNodes();
         onTab(0);
       }},
      {"group_unfolded",
       [&] {
         fillNodes();
         net.toggleSubscription("S1");
         const char* lat[] = {"...", "45ms", "timeout", "220ms", "fail", "..."};
         // Twelve members run through the six texts twice, so member 6 shows the same as member 0.
         // Since "..." is listed two times, it appears on members 0, 5, 6 and 11.
         for (std::size_t i = 0; i < group.size(); ++i) net.setLatency(QString::number(group[i]), lat[i % 6]);
         onTab(0);
       }},
      {"delete_dialog",
       [&] {
         fillNodes();
         onTab(0);
         // The rows have to be laid out before the button can be found and its middle clicked.
         settle();
         click(find("deleteButton"));
       }},
      {"addnode_new",
       [&] {
         onTab(0);
         open("/addnode");
       }},
      {"addnode_edit_single",
       [&] {
         fillNodes();
         onTab(0);
         open("/addnode", item(single));
       }},
      {"addnode_edit_member",
       [&] {
         fillNodes();
         onTab(0);
         open("/addnode", item(group[0]));
       }},
      {"rules_empty", [&] { onTab(1); }},
      {"rules_cards",
       [&] {
         fillRules();
         onTab(1);
       }},
      {"dns_tab",
       [&] {
         fillDns();
         onTab(2);
       }},
      {"rule_editor_manual",
       [&] {
         onTab(1);
         open("/addrule", {{"func", "network"}});
       }},
      {"rule_editor_import",
       [&] {
         onTab(1);
         open("/addrule", {{"func", "network"}});
         // The editor is opened in its manual form; the chip that changes to the import form can
         // be clicked only once the page stands.
         settle();
         click(find("modeChip"));
       }},
      {"rule_editor_edit",
       [&] {
         fillRules();
         onTab(1);
         // The same route serves for a new rule and for an edit; it is the "data" argument that
         // carries the stored record into the form.
         open("/addrule", {{"data", ctl::toVariant(vpn.ruleList()[0])}, {"func", "network"}});
       }},
      {"dns_editor_manual",
       [&] {
         onTab(2);
         open("/adddns");
       }},
      {"dns_editor_import",
       [&] {
         onTab(2);
         open("/adddns");
         settle();
         click(find("modeChip"));
       }},
      {"home_list",
       [&] {
         fillNodes();
         Navigation::nested()->offAllNamed("/country");
         // The names are handed over again before the home page's controller is used, since that
         // page was opened after the engine was set up.
         UiShell::exposeContext(*engine);
         CountryController* home = Get::find<CountryController>();
         // This leaves only the state's function. The loop that called it still checks and
         // photographs the screen.
         ASSERT_NE(home, nullptr);
         home->toggleSubscription("S1");
         home->setLatency(QString::number(group[0]), "48ms");
         home->setLatency(QString::number(group[1]), "timeout");
         // The second member is selected, the one whose latency reads "timeout", so the picture
         // shows a selected row together with that text.
         run(vpn.selectedFubctionopt(ctl::fromVariant(QVariant(item(group[1])))));
       }},
  };
  const char* locale = GetParam().locale;
  // Lines left from an earlier test would otherwise be blamed on the first state.
  warnings().clear();
  const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
  for (const screenchecks::PageSize& size : screenchecks::kPageSizes) {
    window->resize(size.width, size.height);
    // Set after the resize, so each window size begins with every text drawn anew in this
    // language.
    language(locale, GetParam().code);
    for (const State& s : states) {
      // Lists first, then the page, then the state's own steps: each state starts from the same
      // empty network page and does not depend on its place in the list.
      clear();
      Navigation::nested()->offAllNamed("/network");
      settle(100);
      s.apply();
      settle();
      const std::string tag = std::string(s.name) + " " + locale + " " + size.name;
      EXPECT_TRUE(keysOnScreen().isEmpty()) << tag << ": " << keysOnScreen().join(", ").toStdString();
      // Node and group names are cut to their rows by design.
      const QStringList faults = screenchecks::layoutFaults(
          window.get(), {"nodeName", "entryName", "groupTitle", "ruleName", "ruleContent", "dnsName"});
      EXPECT_TRUE(faults.isEmpty()) << tag << ": " << faults.join(" | ").toStdString();
      EXPECT_TRUE(warnings().isEmpty()) << tag << ": " << warnings().join("\n").toStdString();
      // Emptied after each state, so a warning is reported under the one state that caused it.
      warnings().clear();
      const QImage shot = window->grabWindow();
      ASSERT_FALSE(shot.isNull());
      EXPECT_TRUE(shot.save(dir + "/network_" + s.name + "_" + locale + "_" + size.name + ".png")) << s.name;
      // An open dialog would lie over the next state's page. It has no C++ type here, so its close
      // method is called by name. popup() finds nothing in the other states, and the step is
      // skipped.
      if (QObject* d = popup("deleteDialog")) QMetaObject::invokeMethod(d, "close");
    }
  }
  qInstallMessageHandler(previous);
  // The locale is global to the process, and tests that follow compare with English texts such as
  // "Nodes".
  language("en_US", "us");
}
INSTANTIATE_TEST_SUITE_P(Languages, StateScreens,
                         ::testing::Values(ScreenLanguage{"en_US", "us"}, ScreenLanguage{"zh_TW", "tw"},
                                           ScreenLanguage{"zh_CN", "cn"}, ScreenLanguage{"ru_RU", "ru"}),
                         [](const ::testing::TestParamInfo<ScreenLanguage>& i) {
                           // The locale becomes the last part of the test's name, as in
                           // StatesInEachLanguage/ru_RU. gtest allows only letters, digits and
                           // underscores there, which these locales meet.
                           return std::string(i.param.locale);
                         });

// The editors' list fields show their hints whole: empty, a field is as
// high as its wrapped hint, at both window sizes and in every language.
TEST_F(Screens, EditorListFieldsShowTheirHintsWhole) {
  struct Editor {
    const char* route;
    std::vector<const char*> fields;
  };
  const std::vector<Editor> editors = {
      {"/addrule", {"forwardIpField", "forwardDomainField", "letgoIpField", "letgoDomainField"}},
      {"/adddns", {"dnsHostField", "dnsUrlField"}}};
  for (const auto& [locale, code] : screenchecks::fourLanguages())
    for (const screenchecks::PageSize& size : screenchecks::kPageSizes)
      for (const Editor& e : editors) {
        window->resize(size.width, size.height);
        // The temporary byte arrays live until the call has returned, so the pointers stay valid
        // for as long as language() uses them.
        language(locale.toUtf8().constData(), code.toUtf8().constData());
        // The stack is reset before each editor is opened, so the fields found afterwards belong
        // to a page laid out at this size and in this language.
        Navigation::nested()->offAllNamed("/network");
        Navigation::toNamed(e.route, {});
        UiShell::exposeContext(*engine);
        settle(500);
        for (const char* name : e.fields) {
          const std::string tag =
              std::string(e.route) + " " + name + " " + locale.toStdString() + " " + size.name;
          QQuickItem* field = find(name);
          ASSERT_NE(field, nullptr) << tag;
          // All the hints share one objectName, so the right one is recognised by having the field
          // among its parents. Once it is found, the inner loop no longer runs and the first match
          // stays.
          QQuickItem* hint = nullptr;
          for (QQuickItem* i : items())
            if (i->objectName() == "hintText" && shown(i))
              for (QQuickItem* p = i; p && !hint; p = p->parentItem())
                if (p == field) hint = i;
          ASSERT_NE(hint, nullptr) << tag;
          EXPECT_FALSE(hint->property("text").toString().isEmpty()) << tag;
          // A Text item reports "truncated" when it had to cut or elide its content.
          EXPECT_FALSE(hint->property("truncated").toBool()) << tag;
          EXPECT_TRUE(screenchecks::insideOf(hint, hint->parentItem())) << tag << ": the box holds the hint";
          // A text can paint beyond its own item, so the drawn glyphs are measured as well: their
          // lower edge may not pass the bottom of the box around the hint.
          const QRectF glyphs = screenchecks::glyphRect(hint);
          EXPECT_LE(glyphs.bottom(),
                    hint->parentItem()->mapRectToScene(hint->parentItem()->boundingRect()).bottom())
              << tag;
        }
      }
  language("en_US", "us");
}

// The nodes tab reads its row builder from the context; at quit that object
// goes before the page does, and the page then shows nothing, quietly.
TEST_F(Screens, NodesTabOutlivesItsRowBuilderQuietly) {
  addNode("Tokyo-01", {{"ip", "127.0.0.1"}, {"port", 1080}, {"protocol", "socks5"}});
  run(VpnController::to()->loadNodes());
  settle();
  // The row has to be on screen beforehand, or the silence checked below would prove nothing.
  ASSERT_EQ(all("nodeRow").size(), 1);
  warnings().clear();
  const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
  // The name stays defined but now holds null, and the bindings that use it are evaluated again.
  // One that reads a member of it without a check would log a TypeError, which the recorder keeps.
  engine->rootContext()->setContextProperty("NodeLists", nullptr);
  settle(200);
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings().isEmpty()) << warnings().join("\n").toStdString();
  // Gives the page its row builder back before the test ends.
  UiShell::exposeContext(*engine);
}

// With the private-node entry on, the header's two buttons share the room:
// at the smallest window the add caption stays whole while the buy caption
// keeps half the room, else both take half; neither shrinks to a stub, and
// both lie inside the page, on every tab, in every language.
TEST_F(Screens, HeaderButtonsShareTheRoom) {
  run(AppController::to()->setConf({{"private_node_entry_network", 1}}));
  for (const auto& [locale, code] : screenchecks::fourLanguages())
    for (const screenchecks::PageSize& size : screenchecks::kPageSizes)
      for (int tab = 0; tab < 3; ++tab) {
        window->resize(size.width, size.height);
        language(locale.toUtf8().constData(), code.toUtf8().constData());
        NetworkController::to()->setSe(tab);
        settle();
        const std::string tag = locale.toStdString() + " " + size.name + " tab " + std::to_string(tab);
        QQuickItem* buy = find("buyNodeButton");
        QQuickItem* add = find("addButton");
        ASSERT_NE(buy, nullptr) << tag;
        ASSERT_NE(add, nullptr) << tag;
        // Both buttons are measured in scene coordinates, because rectangles local to two
        // different items can't be compared.
        const QRectF b = buy->mapRectToScene(buy->boundingRect()),
                     a = add->mapRectToScene(add->boundingRect());
        EXPECT_FALSE(b.intersects(a)) << tag;
        EXPECT_LE(b.right(), a.left()) << tag << ": buy stands left of add";
        EXPECT_TRUE(screenchecks::insideOf(buy, find("networkView"))) << tag;
        EXPECT_TRUE(screenchecks::insideOf(add, find("networkView"))) << tag;
        // What each caption shows, against what it needs whole.
        auto label = [](QQuickItem* pill) {
          // The caption is recognised by its class name, since the C++ type behind Text is private
          // to Qt. The first text found inside the button is taken.
          for (QQuickItem* i : pill->findChildren<QQuickItem*>())
            if (i->inherits("QQuickText")) return i;
          return static_cast<QQuickItem*>(nullptr);
        };
        QQuickItem* bl = label(buy);
        QQuickItem* al = label(add);
        ASSERT_NE(bl, nullptr);
        ASSERT_NE(al, nullptr);
        // What a caption needs is its natural width, but no more than the cap: a buy caption 200
        // wide is asked to show only 150.
        const qreal bw = bl->width(), bNeed = std::min<qreal>(bl->implicitWidth(), 150);
        const qreal aw = al->width(), aNeed = std::min<qreal>(al->implicitWidth(), 176);
        // The room is what the two captions were really given, not the width of the header.
        const qreal room = bw + aw;
        // A caption passes if it is whole or has at least half the room. With 100 for buy and 140
        // for add, half is 120: a buy caption needing 100 passes because it is whole, and an add
        // caption needing 160 passes because 140 exceeds 120. The extra 1 allows for rounding.
        EXPECT_GE(bw + 1, std::min(bNeed, room / 2)) << tag << ": buy caption " << bw << " of " << bNeed;
        EXPECT_GE(aw + 1, std::min(aNeed, room / 2)) << tag << ": add caption " << aw << " of " << aNeed;
        if (bw + 1 < bNeed && aw + 1 < aNeed) {
          EXPECT_NEAR(bw, aw, 2) << tag << ": both cut, they halve the room";
        }
      }
  // The setting lives in the app controller and not in the page, so it is switched off again here.
  run(AppController::to()->setConf({{"private_node_entry_network", 0}}));
  language("en_US", "us");
}

}  // namespace
