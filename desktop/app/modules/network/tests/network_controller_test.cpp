// The network screen's controller on a real database: tabs and the add
// button's routes, node and group deletes with the state reset, the rule and
// DNS deletes with their selections, and the export texts on the clipboard.
#include <sqlite3.h>

#include "app/modules/home/HomeBinding.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/modules/network/lists/ListTexts.h"
#include "app/modules/network/tests/NetworkFixture.h"
#include "app/utils/sql/Dbase.h"

using namespace nettest;

namespace {

class Network : public Fixture {};

// Each round resets the stack first, so the comparison after toPage() sees exactly the base page
// and the one route pushed on it.
TEST_F(Network, TabsTitlesAndTheAddButtonsRoutes) {
  NetworkController& net = network();
  struct Case {
    int tab;
    const char* title;
    const char* add;
    const char* route;
  } cases[] = {{0, "Nodes", "Add node", "/addnode"},
               {1, "Rules", "Add rule", "/addrule"},
               {2, "DNS", "Add DNS", "/adddns"}};
  for (const Case& c : cases) {
    Navigation::nested()->offAllNamed("/network");
    net.setSe(c.tab);
    EXPECT_EQ(net.getTit(), Tr::t(c.tab == 0 ? "network_t1" : c.tab == 1 ? "network_t2" : "network_t3"));
    EXPECT_EQ(net.getAddTit(), Tr::t(c.tab == 0   ? "network_add_t1"
                                     : c.tab == 1 ? "network_add_t2"
                                                  : "network_add_t3"));
    net.toPage();
    EXPECT_EQ(Navigation::nested()->stack(), (QStringList{"/network", c.route})) << c.tab;
  }
  // The controller outlives the page: the tab is kept.
  Navigation::nested()->offAllNamed("/country");
  Navigation::nested()->offAllNamed("/network");
  // The lookup yields the same object after the page was left and reopened. The tab is 2 because
  // the loop above ended on that one.
  EXPECT_EQ(NetworkController::to(), &net);
  EXPECT_EQ(net.selectedTab(), 2);

  // Signed out, toPage() leaves only the login page: "/network" is gone from the stack too,
  // whichever tab is selected.
  signIn(false);
  for (int tab : {0, 1, 2}) {
    Navigation::nested()->offAllNamed("/network");
    net.setSe(tab);
    net.toPage();
    EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/login"}) << tab;
  }
}

TEST_F(Network, EditOpensTheFormWithTheNodeAndRuleItems) {
  const qint64 id = addNode("Edit me", {{"ip", "127.0.0.1"},
                                        {"port", 1080},
                                        {"protocol", "socks5"},
                                        {"username", "u"},
                                        {"password", "p"},
                                        {"sercode", "socks5://u:p@127.0.0.1:1080"}});
  // The node list is read again after the insert, so nodes() holds the new id before editNode() is
  // asked for it.
  run(VpnController::to()->loadNodes());
  NetworkController& net = network();
  net.editNode(QString::number(id));
  ASSERT_EQ(Navigation::nested()->currentRoute(), "/addnode");
  AddnodeController* form = Get::find<AddnodeController>();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->nameField, "Edit me");
  EXPECT_EQ(form->idField, QString::number(id));
  // The node stores its port as a number, while the form field holds text, so 1080 is expected
  // back as "1080".
  EXPECT_EQ(form->portField, "1080");
  EXPECT_TRUE(form->addressEditable);
  Navigation::nested()->back();
  EXPECT_EQ(Get::find<AddnodeController>(), nullptr) << "the form goes with its page";
}

class Deletes : public Fixture {
 protected:
  // Builds six rows: one single node, four members of S1 and one of S2. The counts in the tests
  // below start from this six. The ids are kept so that a test can aim at one particular row.
  void SetUp() override {
    Fixture::SetUp();
    single = addNode("Solo", {{"ip", "127.0.0.1"}, {"port", 1}});
    for (int i = 0; i < 4; ++i) group.push_back(addMember(QStringLiteral("g%1").arg(i), "S1"));
    other = addMember("other", "S2");
    run(VpnController::to()->loadNodes());
    net = &network();
    // Every signal is appended, so comparing with a one-element list checks both the outcome and
    // that it was announced exactly once.
    QObject::connect(net, &NetworkController::deleteFinished, [this](bool ok) { finished << ok; });
  }
  qint64 single = 0, other = 0;
  std::vector<qint64> group;
  NetworkController* net = nullptr;
  QList<bool> finished;
};

TEST_F(Deletes, GroupDeleteRemovesEveryMemberAndOnlyThem) {
  const int before = net->refreshCount();
  net->setLatency(QString::number(group[1]), "40ms");
  // One member stands for its whole group: the item handed over is the first of S1, yet all four
  // rows go, 6 - 4 = 2.
  EXPECT_TRUE(run(net->delServer(NodeListOps::groupMembers("S1")[0])));
  EXPECT_EQ(nodeCount(), 2);
  EXPECT_EQ(VpnController::to()->nodes().size(), 2u);
  EXPECT_EQ(finished, QList<bool>{true});
  EXPECT_EQ(net->refreshCount(), before + 1);
  EXPECT_EQ(net->latencyOf(QString::number(group[1])), "") << "a later row with this id shows no old figure";

  // S2 has a single member, and the same call removes it: 2 - 1 = 1, which leaves only the single
  // node.
  EXPECT_TRUE(run(net->delServer(NodeListOps::groupMembers("S2")[0])));
  EXPECT_EQ(nodeCount(), 1);
}

TEST_F(Deletes, AGroupDeleteFailingAtTheThirdRowLeavesAllRows) {
  // The trigger refuses only the third member's row. In SQLite, ABORT undoes the failing statement
  // but keeps what earlier statements of the same transaction did, so all six rows survive only if
  // the group's delete is undone as a whole. Being TEMP, the trigger exists on this connection
  // alone, so it has to be created through the handle the app itself uses.
  const std::string trig =
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON nodes WHEN old.id=" + std::to_string(group[2]) +
      " BEGIN SELECT RAISE(ABORT,'refused'); END";
  ASSERT_EQ(sqlite3_exec(sql::Dbase::instance().db(), trig.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // A member of the doomed group is selected beforehand, so a reset made in spite of the failure
  // would show up in selectedCode().
  run(VpnController::to()->selectedFubctionopt(NodeListOps::groupMembers("S1")[0]));
  EXPECT_FALSE(run(net->delServer(NodeListOps::groupMembers("S1")[0])));
  EXPECT_EQ(nodeCount(), 6);
  EXPECT_EQ(VpnController::to()->nodes().size(), 6u) << "reloaded either way";
  EXPECT_EQ(finished, QList<bool>{false}) << "the dialog stays open";
  EXPECT_EQ(VpnController::to()->selectedCode(), QString::number(group[0]))
      << "nothing was deleted, nothing reset";
  EXPECT_TRUE(feedback->toasts.contains("error:" + Tr::t("loading_http500")));
}

// Deleting the selected or the connected node stops the connection and
// selects the automatic entry; any other node leaves both alone.
TEST_F(Deletes, SelectedOrConnectedNodeStopsAndSelectsTheAutomaticEntry) {
  VpnController& vpn = *VpnController::to();
  HomeBinding::dependencies();
  HomeController* home = Get::find<HomeController>();
  QStringList sent;
  // The hook takes the place of the real sending and notes just the message name, so the test can
  // tell a "stop" from silence.
  HomeHooks::instance().sendMsg = [&](HomeController&, const QString& e, const ctl::Json&) { sent << e; };

  struct Case {
    const char* name;
    bool selectIt, connectIt;
    int status;
    bool expectStop, expectReset;
  } cases[] = {
      {"selected, idle", true, false, 0, false, true},
      {"connected, not selected", false, true, 2, true, true},
      {"neither", false, false, 2, false, false},
  };
  for (const Case& c : cases) {
    const qint64 victim = addNode("victim", {{"ip", "127.0.0.1"}, {"port", 1}});
    run(vpn.loadNodes());
    // The item is taken from the reloaded list by its code, so delServer() gets it in the shape
    // the list holds. If no code matches, the result is a null value.
    const Json item = [&] {
      for (const Json& n : vpn.nodes())
        if (ctl::jtext(n["code"]) == QString::number(victim)) return n;
      return Json();
    }();
    // When the victim is not to be selected, the first listed node is. The check after the delete
    // compares against nodes()[0] again, so that entry has to be a different, surviving node.
    run(vpn.selectedFubctionopt(c.selectIt ? item : vpn.nodes()[0]));
    // The code "other" belongs to no listed node, so there is a connection record, but not one for
    // the victim.
    vpn.setConnvpn(c.connectIt ? Json{{"code", std::to_string(victim)}, {"type", 2}}
                               : Json{{"code", "other"}});
    vpn.setConnstatus(c.status);
    // This puts the "vpnstart" row in place, which the last check looks for: a stop removes it,
    // and a delete without a stop leaves it there.
    home->setStartVpn({{"connentTime", 1}});
    // Cleared after the setup, so only messages caused by the delete are counted.
    sent.clear();
    EXPECT_TRUE(run(net->delServer(item))) << c.name;
    EXPECT_EQ(sent, c.expectStop ? QStringList{"stop"} : QStringList{}) << c.name;
    if (c.expectReset) {
      EXPECT_EQ(vpn.selectedCode(), "rand") << c.name;
      EXPECT_TRUE(vpn.connvpn().empty()) << c.name;
    } else {
      EXPECT_EQ(vpn.selectedCode(), ctl::jtext(vpn.nodes()[0]["code"])) << c.name;
      EXPECT_EQ(vpn.connstatus(), 2) << c.name;
    }
    EXPECT_EQ(sql::Sys::find("vpnstart").has_value(), !c.expectStop) << c.name;
    // Back to idle, so a case does not inherit the status of the one before it.
    vpn.setConnstatus(0);
  }
}

class RulesAndDns : public Fixture {};

TEST_F(RulesAndDns, DeletingTheSelectedEntryClearsTheSelection) {
  VpnController& vpn = *VpnController::to();
  NetworkController& net = network();
  // The fields are given by position. The number at the end comes back as "def" when a rule is
  // exported and read in again.
  const lists::Outcome r1 = lists::saveRule({"Mine", "", "10.0.0.0/8", "", "", "", "", 0});
  const lists::Outcome r2 = lists::saveRule({"Other", "", "", "example.com", "", "", "", 0});
  ASSERT_TRUE(r1.ok && r2.ok);
  run(vpn.infoRuleList());
  run(vpn.setAgreement(r1.id));
  ASSERT_EQ(vpn.agreement(), r1.id);
  // The unselected rule goes first, while r1 is still chosen. In the other order the selection
  // would already be cleared and this step would prove nothing.
  run(net.deleteRule(r2.id));
  EXPECT_EQ(vpn.agreement(), r1.id) << "another rule's delete keeps the choice";
  run(net.deleteRule(r1.id));
  EXPECT_EQ(vpn.agreement(), 9998);
  EXPECT_TRUE(vpn.ruleList().empty());

  const lists::Outcome d = lists::saveDns({"Family", "1.1.1.3", "", "", ""});
  ASSERT_TRUE(d.ok);
  run(vpn.infoDnsList());
  // The DNS selection is kept as text, unlike the rule selection, so the id is converted here and
  // the cleared value below is a string.
  run(vpn.setDnsse(QString::number(d.id)));
  run(net.deleteDns(d.id));
  EXPECT_EQ(vpn.getDnsSe(), "999999");
  EXPECT_TRUE(vpn.dnsList().empty());
  run(net.deleteDns(424242));  // no such row: nothing, and no failure
}

TEST_F(RulesAndDns, ExportsGoToTheClipboard) {
  VpnController& vpn = *VpnController::to();
  NetworkController& net = network();
  QClipboard* clip = QGuiApplication::clipboard();
  ASSERT_NE(clip, nullptr);
  const lists::Outcome r = lists::saveRule({"Share", "", "10.0.0.0/8", "a.example", "", "", "", 9999});
  run(vpn.infoRuleList());
  // exportRule() is a plain call, so the clipboard can be read on the next line. exportDns()
  // further down is a task and has to be run to its end first.
  net.exportRule(r.id);
  const QString text = clip->text();
  ASSERT_TRUE(text.startsWith("Rules:")) << text.toStdString();
  // Reading the copied text back through the import proves the format from both sides: the one
  // address typed as a string returns as an array with one element.
  const lists::Outcome back = lists::previewRuleImport(text);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.record["def"], 9999);
  EXPECT_EQ(back.record["ruleForwardIp"], Json::array({"10.0.0.0/8"}));
  EXPECT_TRUE(feedback->snacks.contains("OK:" + Tr::t("rule_copyrule")));

  const lists::Outcome d = lists::saveDns({"Family", "1.1.1.3", "", "", ""});
  run(vpn.infoDnsList());
  run(net.exportDns(d.id));
  EXPECT_TRUE(clip->text().startsWith("Dns:"));
  EXPECT_TRUE(feedback->toasts.contains("info:" + Tr::t("dnsrule_form_copyok")));

  // A row that went away behind the list: the entry is dropped, nothing copied.
  clip->setText("untouched");
  // The row is removed directly in the table, so the loaded list still holds the entry when the
  // export asks for it.
  sql::Dns::remove(d.id);
  run(net.exportDns(d.id));
  EXPECT_EQ(clip->text(), "untouched");
  EXPECT_TRUE(vpn.dnsList().empty());
}

}  // namespace
