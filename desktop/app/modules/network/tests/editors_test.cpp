// The add-node page's save flow, the rule editor and the DNS editor on a
// real database: what is stored, which toast or snack bar shows, whether the
// page closes, and the import's decoded entry shown before it is stored.
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "app/core/async/Detached.h"
#include "app/modules/network/adddns/AdddnsController.h"
#include "app/modules/network/addrule/AddruleController.h"
#include "app/modules/network/lists/ListTexts.h"
#include "app/modules/network/tests/NetworkFixture.h"

using namespace nettest;

namespace {

class AddnodePage : public Fixture {
 protected:
  std::unique_ptr<AddnodeController> form(std::optional<QVariantMap> data = std::nullopt) {
    auto c = std::make_unique<AddnodeController>(data);
    c->closePage = [this] { ++closed; };
    c->onInit();
    return c;
  }
  int closed = 0;
};

TEST_F(AddnodePage, SaveMatrix) {
  struct Case {
    const char* name;
    QString code, nameField;
    bool signedIn;
    const char* toast;
    int stored;  // rows afterwards
  };
  const QString vless = "vless://0b6f7f3c-1a2b-4c3d-8e9f-001122334455@127.0.0.1:443?security=tls&type=tcp";
  const std::vector<Case> cases = {
      {"garbage", "not a node", "", true, "error:network_load_jxerr", 0},
      {"socks5 without credentials", "socks5://127.0.0.1:1080", "", true,
       "error:subscription_socks5_auth_required", 0},
      {"signed out", vless, "", false, "error:loading_noLogin", 0},
      {"vless, no name: the kind's name", vless, "", true, "success:nodeform_form_save_success", 1},
      {"typed name kept", vless, "Mine", true, "success:nodeform_form_save_success", 2},
      {"three links at once", "socks5://a:b@127.0.0.1:1\nsocks5://c:d@127.0.0.1:2\n" + vless, "", true,
       "success:nodeform_form_save_success", 5},
      {"one bad line refuses the paste", "socks5://a:b@127.0.0.1:1\nsocks5://127.0.0.1:2", "", true,
       "error:subscription_socks5_auth_required", 5},
  };
  for (const Case& c : cases) {
    signIn(c.signedIn);
    feedback->toasts.clear();
    closed = 0;
    auto f = form();
    f->codeField = c.code;
    f->nameField = c.nameField;
    const bool ok = run(f->saveFlow());
    const QString kind = QString::fromUtf8(c.toast).section(':', 0, 0);
    const QString key = QString::fromUtf8(c.toast).section(':', 1);
    ASSERT_EQ(feedback->toasts.size(), 1) << c.name << ": " << feedback->toasts.join("|").toStdString();
    EXPECT_EQ(feedback->toasts[0], kind + ":" + Tr::t(key)) << c.name;
    EXPECT_EQ(ok, kind == "success") << c.name;
    EXPECT_EQ(closed, ok ? 1 : 0) << c.name;
    EXPECT_EQ(nodeCount(), c.stored) << c.name;
    EXPECT_EQ(int(VpnController::to()->nodes().size()),
              ok ? c.stored : int(VpnController::to()->nodes().size()))
        << c.name;
    EXPECT_FALSE(UiFeedback::instance().busy()) << c.name;
  }
  QStringList names;
  for (const Json& n : VpnController::to()->nodes()) names << ctl::jtext(n["name"]["tw"]);
  EXPECT_TRUE(names.contains("VLESS")) << names.join(",").toStdString();
  EXPECT_TRUE(names.contains("Mine"));
}

TEST_F(AddnodePage, EditedAddressIsWhatTheFormShowsAndTheCopyGives) {
  const QString link = "trojan://secret@127.0.0.1:8443?security=tls#T";
  const QString moved = "trojan://secret@10.9.9.9:8444?security=tls#T";
  auto f = form();
  f->codeField = link;
  ASSERT_TRUE(run(f->saveFlow()));
  const Json item = VpnController::to()->nodes()[0];
  auto edit = form(ctl::toVariant(item).toMap());
  EXPECT_TRUE(edit->addressEditable);
  EXPECT_EQ(edit->idField, ctl::jtext(item["code"]));
  EXPECT_EQ(edit->originText, "127.0.0.1:8443");
  edit->ipField = "10.9.9.9";
  edit->portField = "8444";
  edit->nameField = "Renamed";
  ASSERT_TRUE(run(edit->saveFlow()));
  const auto rows = sql::Nodes::list();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).name, "Renamed");
  EXPECT_EQ(ctl::jtext(rows->at(0).value["ip"]), "10.9.9.9");
  EXPECT_EQ(ctl::jtext(rows->at(0).value["sercode"]), moved);
  EXPECT_EQ(ctl::jtext(rows->at(0).value["origin_port"]), "8443");

  // Opened again: the form shows the new address and the code carries it.
  edit = form(ctl::toVariant(VpnController::to()->nodes()[0]).toMap());
  EXPECT_EQ(edit->ipField, "10.9.9.9");
  EXPECT_EQ(edit->portField, "8444");
  EXPECT_EQ(edit->originText, "127.0.0.1:8443");
  // Tapping the fixed code field copies it.
  edit->copyCode();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), moved);
  auto fresh = form();
  QGuiApplication::clipboard()->setText("x");
  fresh->copyCode();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "x") << "a new node's tap does nothing";
}

TEST_F(AddnodePage, AMemberOpensAsASyncOfItsSubscription) {
  const QVariantMap item = ctl::toVariant(Json{{"code", "7"},
                                               {"name", {{"tw", "m"}}},
                                               {"value",
                                                {{"ip", "1.2.3.4"},
                                                 {"port", 1},
                                                 {"sercode", "socks5://..."},
                                                 {"subscription_id", "S"},
                                                 {"subscription_url", "https://sub.test/x"}}}})
                               .toMap();
  auto f = form(item);
  EXPECT_TRUE(f->subscriptionMember);
  EXPECT_EQ(f->codeField, "https://sub.test/x");
  EXPECT_TRUE(f->idField.isEmpty()) << "the page shows no address area";
  f->onClose();
  EXPECT_TRUE(f->nameField.isEmpty());
  EXPECT_EQ(f->codeField, "https://sub.test/x") << "code and key keep their text";
}

class RuleEditor : public Fixture {
 protected:
  std::unique_ptr<AddruleController> editor(QVariantMap args = {}) {
    auto c = std::make_unique<AddruleController>(std::move(args));
    c->closePage = [this] { ++closed; };
    c->confirmImport = [this](QString title, QString text) -> QCoro::Task<bool> {
      shown << title + "|" + text;
      co_return accept;
    };
    c->onInit();
    return c;
  }
  int closed = 0;
  bool accept = true;
  QStringList shown;
};

TEST_F(RuleEditor, SaveEditAndRefusals) {
  NetworkController& net = network();
  const int refresh = net.refreshCount();
  auto e = editor({{"func", "network"}});
  EXPECT_TRUE(e->isNew());
  e->nameField = "";
  EXPECT_FALSE(run(e->saveFlow()));
  EXPECT_EQ(feedback->snacks, QStringList{"Error:" + Tr::t("rule_form_noname")});
  e->nameField = "Work";
  e->forwardIpField = "10.0.0.0/8\n\n192.168.1.0/24";
  // A refused line names its field and what the field takes.
  e->letgoDomainField = "bad domain!";
  EXPECT_FALSE(run(e->saveFlow()));
  EXPECT_EQ(feedback->snacks.last(),
            "Error:" + Tr::t("rule_form_letgoDomain") + ": " + Tr::t("rule_form_hintletgoDomain"));
  e->letgoDomainField = "*.example.com";
  e->forwardDomainField = "a.example & calc.exe";
  EXPECT_FALSE(run(e->saveFlow()));
  EXPECT_EQ(feedback->snacks.last(),
            "Error:" + Tr::t("rule_form_forwardDomain") + ": " + Tr::t("rule_form_hintforwardDomain"));
  e->forwardDomainField = "";
  e->setDef(9999);
  EXPECT_TRUE(run(e->saveFlow()));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(feedback->snacks.last(), "OK:" + Tr::t("rule_form_addok"));
  EXPECT_EQ(net.refreshCount(), refresh + 1) << "the opener's refresh";
  ASSERT_EQ(VpnController::to()->ruleList().size(), 1u);
  const Json item = VpnController::to()->ruleList()[0];
  EXPECT_EQ(item["filterIp"], Json::array({"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_EQ(item["def"], 9999);

  // Edit: filled from the item, no import mode, same row.
  auto ed = editor({{"data", ctl::toVariant(item)}, {"func", "network"}});
  EXPECT_FALSE(ed->isNew());
  EXPECT_EQ(ed->nameField, "Work");
  EXPECT_EQ(ed->forwardIpField, "10.0.0.0/8\n192.168.1.0/24");
  EXPECT_EQ(ed->selectedDef(), 9999);
  ed->setImp();
  EXPECT_FALSE(ed->importMode());
  ed->nameField = "Work 2";
  EXPECT_TRUE(run(ed->saveFlow()));
  ASSERT_EQ(VpnController::to()->ruleList().size(), 1u);
  EXPECT_EQ(ctl::jtext(VpnController::to()->ruleList()[0]["name"]), "Work 2");
  EXPECT_EQ(VpnController::to()->ruleList()[0]["value"], item["value"]);
}

TEST_F(RuleEditor, ImportShowsTheDecodedRuleFirst) {
  const QString text = lists::exportRuleText(Json{{"name", "Shared"},
                                                  {"type", 2},
                                                  {"value", 3},
                                                  {"def", 9998},
                                                  {"dnsip", ""},
                                                  {"host", ""},
                                                  {"content", "from a friend"},
                                                  {"filterIp", {"10.1.0.0/16"}},
                                                  {"lesgoIp", Json::array()},
                                                  {"filterDomain", {"a.example"}},
                                                  {"lesgoDomain", Json::array()}});
  auto e = editor();
  e->setImp();
  ASSERT_TRUE(e->importMode());
  e->importField = "";
  EXPECT_FALSE(run(e->saveFlow()));
  EXPECT_EQ(feedback->snacks.last(), "Error:" + Tr::t("rule_form_imgdata"));
  e->importField = "Rules:bm90IGpzb24";
  EXPECT_FALSE(run(e->saveFlow()));
  EXPECT_EQ(feedback->snacks.last(), "Error:" + Tr::t("rule_form_impinvalid"));
  EXPECT_TRUE(shown.isEmpty());

  e->importField = text;
  accept = false;
  EXPECT_FALSE(run(e->saveFlow()));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith("Shared|" + Tr::t("rule_form_extspeed"))) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains("10.1.0.0/16"));
  EXPECT_TRUE(VpnController::to()->ruleList().empty()) << "declined: nothing stored";

  accept = true;
  EXPECT_TRUE(run(e->saveFlow()));
  EXPECT_EQ(feedback->snacks.last(), "OK:" + Tr::t("rule_form_imgok"));
  ASSERT_EQ(VpnController::to()->ruleList().size(), 1u);
  EXPECT_EQ(ctl::jtext(VpnController::to()->ruleList()[0]["name"]), "Shared");
  EXPECT_EQ(closed, 1);
}

// A pasted text nested deeper than any record fails like any text that is no
// record: the message, nothing stored, the page open with the text.
TEST_F(RuleEditor, DeeplyNestedTextIsRefusedCleanly) {
  for (const int depth : {10, 65, 1000, 20000, 50000, 100000}) {
    const QByteArray nested = QByteArray(depth, '[') + QByteArray(depth, ']');
    for (const QString& text :
         {QString::fromLatin1(nested), "Rules:" + QString::fromLatin1(nested.toBase64())}) {
      auto e = editor();
      e->setImp();
      e->importField = text;
      EXPECT_FALSE(run(e->saveFlow())) << depth;
      EXPECT_EQ(feedback->snacks.last(), "Error:" + Tr::t("rule_form_impinvalid")) << depth;
      EXPECT_EQ(closed, 0) << depth;
      EXPECT_EQ(e->importField, text) << depth;
      EXPECT_TRUE(shown.isEmpty()) << depth;
    }
  }
  EXPECT_TRUE(VpnController::to()->ruleList().empty());
}

class DnsEditor : public Fixture {
 protected:
  std::unique_ptr<AdddnsController> editor(QVariantMap args = {}) {
    auto c = std::make_unique<AdddnsController>(std::move(args));
    c->closePage = [this] { ++closed; };
    c->confirmImport = [this](QString title, QString text) -> QCoro::Task<bool> {
      shown << title + "|" + text;
      co_return true;
    };
    c->onInit();
    return c;
  }
  int closed = 0;
  QStringList shown;
};

TEST_F(DnsEditor, SaveRefusalsEditAndImport) {
  auto e = editor();
  // Each refusal names what is wrong: the missing name, or the field and what it takes.
  const QString ipWrong = Tr::t("dnsrule_form_dnsip") + ": " + Tr::t("dnsrule_form_dnsipdest");
  struct Refusal {
    QString name, ip, host, url, shown;
  } refusals[] = {
      {"", "8.8.8.8", "", "", Tr::t("dnsrule_form_noname")},
      {"Home", "8.8.8.8 & calc.exe", "", "", ipWrong},
      {"Home", "1.1.1.1.1", "", "", ipWrong},
      {"Home", "", "nas.lan 10.0.0.2", "",
       Tr::t("dnsrule_form_dnsrule") + ": " + Tr::t("dnsrule_form_dnsruledest")},
      {"Home", "", "", "file:///etc/passwd",
       Tr::t("dnsrule_form_adsrule") + ": " + Tr::t("dnsrule_form_adsruledest")},
  };
  for (const Refusal& r : refusals) {
    e->nameField = r.name;
    e->ipField = r.ip;
    e->hostField = r.host;
    e->urlField = r.url;
    EXPECT_FALSE(run(e->saveFlow())) << r.ip.toStdString();
    EXPECT_EQ(feedback->toasts.last(), "error:" + r.shown) << r.ip.toStdString();
  }
  EXPECT_TRUE(VpnController::to()->dnsList().empty());
  e->nameField = "Home";
  e->urlField = "";
  e->ipField = "";
  e->hostField = "10.0.0.2 nas.lan\n\n10.0.0.3 printer.lan,scan.lan";
  EXPECT_TRUE(run(e->saveFlow()));
  EXPECT_EQ(feedback->toasts.last(), "info:" + Tr::t("dnsrule_form_addok"));
  ASSERT_EQ(VpnController::to()->dnsList().size(), 1u);
  const Json item = VpnController::to()->dnsList()[0];

  auto ed = editor({{"data", ctl::toVariant(item)}});
  EXPECT_EQ(ed->hostField, "10.0.0.2 nas.lan\n10.0.0.3 printer.lan,scan.lan");
  EXPECT_EQ(ed->idField, ctl::jtext(item["id"]));

  // Import from the edit page adds a new entry, the edited one stays.
  ed->setImp();
  ed->importField = "";
  ed->importPressed();
  EXPECT_EQ(feedback->toasts.last(), "info:" + Tr::t("dnsrule_form_dnsdess") + "!");
  ed->importField =
      "Dns:" +
      QString::fromUtf8(
          QByteArray(
              R"({"name":"Shared","ip":"9.9.9.9","host":[],"url":["https://lists.example.com/ads.txt"]})")
              .toBase64());
  EXPECT_TRUE(run(ed->impDns()));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith("Shared|")) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains("9.9.9.9"));
  EXPECT_EQ(VpnController::to()->dnsList().size(), 2u);
  EXPECT_EQ(feedback->toasts.last(), "info:" + Tr::t("dnsrule_form_impok"));

  // A block list on a private address is refused before anything is shown.
  ed->importField = R"({"name":"Evil","ip":"","host":[],"url":["http://192.168.0.1/x"]})";
  EXPECT_FALSE(run(ed->impDns()));
  EXPECT_EQ(shown.size(), 1);
  EXPECT_EQ(feedback->toasts.last(),
            "error:" + Tr::t("dnsrule_form_adsrule") + ": " + Tr::t("dnsrule_form_adsruledest"));
  // No JSON object at all: the entry has no name.
  ed->importField = "Dns:" + QString::fromLatin1(QByteArray("[1]").toBase64());
  EXPECT_FALSE(run(ed->impDns()));
  EXPECT_EQ(feedback->toasts.last(), "error:" + Tr::t("dnsrule_form_noname"));
  EXPECT_EQ(VpnController::to()->dnsList().size(), 2u);
}

TEST_F(DnsEditor, DeeplyNestedTextIsRefusedCleanly) {
  for (const int depth : {10, 65, 1000, 20000, 50000, 100000}) {
    const QByteArray nested = QByteArray(depth, '[') + QByteArray(depth, ']');
    for (const QString& text :
         {QString::fromLatin1(nested), "Dns:" + QString::fromLatin1(nested.toBase64())}) {
      auto e = editor();
      e->setImp();
      e->importField = text;
      EXPECT_FALSE(run(e->impDns())) << depth;
      EXPECT_EQ(feedback->toasts.last(), "error:" + Tr::t("dnsrule_form_noname")) << depth;
      EXPECT_EQ(closed, 0) << depth;
      EXPECT_EQ(e->importField, text) << depth;
      EXPECT_TRUE(shown.isEmpty()) << depth;
    }
  }
  EXPECT_TRUE(VpnController::to()->dnsList().empty());
}

}  // namespace

// The page closes (its editor leaves the locator, as when the shell replaces
// the stack) while the import's question is open. The editor is deleted only
// after its flow ended; the answer stores the entry but leaves the closed page
// alone. Under the sanitizers this is also the use-after-free check.
class EditorLifetime : public Fixture {
 protected:
  template <class Editor>
  void closeWhileAsking(const QString& text, QCoro::Task<bool> (Editor::*import)(),
                        std::function<size_t()> count) {
    QTimer answer;  // the user's answer: its timeout, brought forward by the test
    answer.setSingleShot(true);
    answer.start(std::chrono::hours(1));
    int closed = 0;
    Editor& e = Get::put(std::make_unique<Editor>());
    e.closePage = [&closed] { ++closed; };
    e.confirmImport = [&answer](QString, QString) -> QCoro::Task<bool> {
      co_await answer;
      co_return true;
    };
    e.onInit();
    e.setImp();
    e.importField = text;
    const QPointer<Editor> editor(&e);
    bool ended = false, stored = false;
    const auto flow = [&](Editor* ed) -> QCoro::Task<void> {
      stored = co_await (ed->*import)();
      ended = true;
    };
    async::detach(flow(&e), "test import");
    ASSERT_FALSE(ended);
    ServiceLocator::instance().remove<Editor>();
    EXPECT_FALSE(Get::isRegistered<Editor>());
    EXPECT_FALSE(editor.isNull()) << "deleted under its waiting flow";
    answer.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended && editor.isNull(); }, 5000));
    EXPECT_TRUE(stored);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(closed, 0) << "a closed page is not closed again";
  }
};

TEST_F(EditorLifetime, ClosedWhileTheImportAsks) {
  {
    SCOPED_TRACE("dns");
    closeWhileAsking<AdddnsController>(
        "Dns:" + QString::fromLatin1(
                     QByteArray(R"({"name":"Shared","ip":"9.9.9.9","host":[],"url":[]})").toBase64()),
        &AdddnsController::impDns, [] {
          run(VpnController::to()->infoDnsList());  // the closed page's flow did not reload it
          return VpnController::to()->dnsList().size();
        });
  }
  {
    SCOPED_TRACE("rule");
    closeWhileAsking<AddruleController>(lists::exportRuleText(Json{{"name", "Shared"},
                                                                   {"type", 2},
                                                                   {"value", 3},
                                                                   {"def", 9998},
                                                                   {"content", ""},
                                                                   {"filterIp", {"10.1.0.0/16"}},
                                                                   {"lesgoIp", Json::array()},
                                                                   {"filterDomain", Json::array()},
                                                                   {"lesgoDomain", Json::array()}}),
                                        &AddruleController::impData, [] {
                                          run(VpnController::to()->infoRuleList());
                                          return VpnController::to()->ruleList().size();
                                        });
  }
}
