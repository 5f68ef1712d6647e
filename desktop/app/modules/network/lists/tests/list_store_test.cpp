/*
 * Saves, exports and imports rules and DNS records against a real SQLite database in temporary
 * directories. The fixture points the shared Dbase singleton at one of two directories, each with
 * its own device id, so a test can export a text in one installation, switch, and import it in the
 * other. Tests act through the ListStore calls and then read back what was stored, from the rows
 * or from the list the controller builds. The database is one process-wide object, so it has to be
 * closed before a switch and after each test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "app/global/controller/data/utils/processor.h"
#include "app/modules/network/lists/ListStore.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace lists;

namespace {

// Kept at namespace scope because the device id source is a lambda without captures; it reads the
// value when asked, so open() sets this first.
QString g_device;

// The rule list entry as the list holds it, without an event loop.
Json ruleItems() {
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both must be
  // static rather than locals of the call.
  static int argc = 1;
  static char arg0[] = "dt_lists_test";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  return QCoro::waitFor(ctl::Pr::infoRuleList());
}

class ListStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dirA, dirB;
  void open(const QTemporaryDir& dir, const QString& device) {
    // Closing first lets go of the old file. Nothing here reopens the database; the next query
    // does so with the new directory and device id.
    sql::Dbase::instance().close();
    g_device = device;
    sql::Dbase::instance().setAppSupportDir(dir.path() + "/BrimoVPN");
    sql::Dbase::instance().setDeviceIdSource([] { return g_device; });
  }
  void SetUp() override { open(dirA, "11111111-2222-4333-8444-555555555555"); }
  void TearDown() override { sql::Dbase::instance().close(); }
  static std::size_t ruleCount() {
    const auto rows = sql::Rules::list();
    return rows ? rows->size() : 0;
  }
};

}  // namespace

TEST_F(ListStoreTest, RuleEditorSavesInsertsAndEdits) {
  RuleForm f;
  f.name = "work";
  f.forwardIp = "10.0.0.0/8\n\n1.2.3.4";
  const Outcome added = saveRule(f);
  ASSERT_TRUE(added.ok) << added.error.toStdString();
  EXPECT_EQ(added.messageKey, "rule_form_addok");
  auto rows = sql::Rules::list();
  ASSERT_TRUE(rows);
  EXPECT_EQ(
      (*rows)[0].value.dump(),
      R"({"def":0,"ruleName":"work","ruleDesc":"","ruleForwardIp":["10.0.0.0/8","1.2.3.4"],"ruleForwardDomain":[],"ruleLetgoIp":[],"ruleLetgoDomain":[]})");

  // A filled id turns the same call from an insert into an edit of that row, so the count further
  // down stays 1.
  f.id = QString::number(added.id);
  f.name = "work2";
  f.def = kDefAll;
  const Outcome edited = saveRule(f);
  ASSERT_TRUE(edited.ok);
  EXPECT_EQ(edited.id, added.id);
  EXPECT_EQ(ruleItems()[0]["name"], "work2");
  EXPECT_EQ(ruleItems()[0]["def"], 9999);
  EXPECT_EQ(ruleCount(), 1u);

  // A refused line names its field (label) and what the field takes (hint).
  struct Case {
    const char* what;
    // Members run name, description, forward IPs, forward domains, let-go IPs, let-go domains, id,
    // def; each row below spoils one of them.
    RuleForm form;
    // Empty when the row cannot be found or the id is not a number: those refusals carry neither a
    // message key nor a field key.
    const char* key;
    const char* field;
  } refused[] = {
      {"empty name", RuleForm{"", "", "", "", "", "", "", 0}, "rule_form_noname", ""},
      {"bad address", RuleForm{"n", "", "10.0.0.0/99", "", "", "", "", 0}, "rule_form_hintforwardIp",
       "rule_form_forwardIp"},
      {"line of a space", RuleForm{"n", "", "", " ", "", "", "", 0}, "rule_form_hintforwardDomain",
       "rule_form_forwardDomain"},
      {"let-go address", RuleForm{"n", "", "", "", "1.2.3.4 | x", "", "", 0}, "rule_form_hintletgoIp",
       "rule_form_letgoIp"},
      {"let-go domain", RuleForm{"n", "", "", "", "", "a b", "", 0}, "rule_form_hintletgoDomain",
       "rule_form_letgoDomain"},
      {"gone row", RuleForm{"n", "", "", "", "", "", "424242", 0}, "", ""},
      {"bad id", RuleForm{"n", "", "", "", "", "", "x", 0}, "", ""},
  };
  for (const auto& c : refused) {
    const Outcome o = saveRule(c.form);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.messageKey, c.key) << c.what;
    EXPECT_EQ(o.fieldKey, c.field) << c.what;
  }
  EXPECT_EQ(ruleCount(), 1u) << "refusals store nothing";
  EXPECT_EQ(ruleItems()[0]["name"], "work2");
  // Only a truly empty name is refused here, whereas the import parser also refuses one made of
  // spaces.
  EXPECT_TRUE(saveRule(RuleForm{" ", "", "", "", "", "", "", 0}).ok) << "a name of spaces is accepted";
}

TEST_F(ListStoreTest, RuleExportImportRoundTripBetweenInstallations) {
  RuleForm f{"办公 rules",  "", "10.0.0.0/8", "*.corp.example", "192.168.0.0/16",
             "lan.example", "", kDefSmart};
  ASSERT_TRUE(saveRule(f).ok);
  ASSERT_TRUE(saveRule(RuleForm{"second", "d", "", "", "", "", "", 0}).ok);
  const Json items = ruleItems();
  ASSERT_EQ(items.size(), 2u);
  const QString text = exportRuleText(items[0]);
  const qint64 exportedId = items[0]["value"].get<qint64>();

  open(dirB, "99999999-8888-4777-8666-555555555555");
  // This row takes the first place in the list, so the two imports are found at indexes 1 and 2.
  ASSERT_TRUE(saveRule(RuleForm{"already here", "", "", "", "", "", "", 0}).ok);
  const Outcome preview = previewRuleImport(text);
  ASSERT_TRUE(preview.ok);
  EXPECT_EQ(ruleCount(), 1u) << "a preview stores nothing";
  const Outcome imported = importRule(text);
  ASSERT_TRUE(imported.ok) << imported.error.toStdString();
  EXPECT_EQ(imported.messageKey, "rule_form_imgok");
  ASSERT_TRUE(importRule(text).ok) << "importing twice makes two rows";
  const Json got = ruleItems();
  ASSERT_EQ(got.size(), 3u);
  const Json& r = got[1];
  EXPECT_EQ(r["name"], "办公 rules");
  (void)exportedId;
  // kDefSmart leaves as the word "ext" in the text and comes back as 9998.
  EXPECT_EQ(r["def"], 9998);
  EXPECT_EQ(r["dnsip"], "");
  EXPECT_EQ(r["host"], "");
  EXPECT_TRUE(r["content"].is_null()) << "empty description travels as null";
  EXPECT_EQ(r["filterIp"], Json({"10.0.0.0/8"}));
  EXPECT_EQ(r["filterDomain"], Json({"*.corp.example"}));
  EXPECT_EQ(r["lesgoIp"], Json({"192.168.0.0/16"}));
  EXPECT_EQ(r["lesgoDomain"], Json({"lan.example"}));
  // Each import gets a value of its own; the one carried in the text is not reused, or the two
  // would be equal.
  EXPECT_NE(got[1]["value"], got[2]["value"]);
}

TEST_F(ListStoreTest, RuleImportRefusalsShowTheirKeysAndStoreNothing) {
  struct Case {
    QString text;
    // Blank text has a key of its own; text that cannot be decoded and objects with a refused
    // member share rule_form_impinvalid.
    const char* key;
  } cases[] = {
      {"   ", "rule_form_imgdata"},
      {"Rules:", "rule_form_impinvalid"},
      {"[{}]", "rule_form_impinvalid"},
      {R"({"name":7})", "rule_form_impinvalid"},
      {R"({"name":"x","dnsip":"localhost"})", "rule_form_impinvalid"},
      {R"({"name":"x","filterIp":["1.2.3.4 || true"]})", "rule_form_impinvalid"},
      {R"({"name":"x","lesgoIp":{"a":1}})", "rule_form_impinvalid"},
      {"Rules:not base64!", "rule_form_impinvalid"},
  };
  for (const auto& c : cases) {
    const Outcome o = importRule(c.text);
    EXPECT_FALSE(o.ok) << c.text.toStdString();
    EXPECT_EQ(o.messageKey, c.key) << c.text.toStdString();
  }
  // The fixture opened a fresh directory for this test, so the table began empty and must still be
  // after eight refusals.
  EXPECT_EQ(ruleCount(), 0u);
  // Names that look like SQL are plain data.
  const Outcome odd = importRule(R"({"name":"x'); DROP TABLE rules;--"})");
  ASSERT_TRUE(odd.ok);
  EXPECT_EQ(ruleItems()[0]["name"], "x'); DROP TABLE rules;--");
}

TEST_F(ListStoreTest, DnsEditorImportAndExport) {
  // Members run name, server, host lines, list URLs, id; the empty id asks for an insert.
  const Outcome added = saveDns(DnsForm{"home", "", "1.2.3.4 a.com\n\n", "https://l.example.org/a", ""});
  ASSERT_TRUE(added.ok) << added.error.toStdString();
  EXPECT_EQ(added.messageKey, "dnsrule_form_addok");
  // The text has to be taken before open() switches databases, since the id means nothing in the
  // second one.
  const auto text = exportDns(added.id);
  ASSERT_TRUE(text);

  open(dirB, "99999999-8888-4777-8666-555555555555");
  const Outcome imported = importDns(*text);
  ASSERT_TRUE(imported.ok) << imported.error.toStdString();
  EXPECT_EQ(imported.messageKey, "dnsrule_form_impok");
  const auto row = sql::Dns::find(imported.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "home");
  EXPECT_EQ(row->value.dump(),
            R"({"name":"home","ip":"","host":["1.2.3.4 a.com"],"url":["https://l.example.org/a"]})");

  struct Case {
    const char* what;
    DnsForm form;
    const char* key;
    // Names the form field at fault; it stays empty for a missing name and for an id with no row.
    const char* field;
  } refused[] = {
      {"empty name", DnsForm{"", "1.1.1.1", "", "", ""}, "dnsrule_form_noname", ""},
      {"server not IPv4", DnsForm{"n", "dns.google", "", "", ""}, "dnsrule_form_dnsipdest",
       "dnsrule_form_dnsip"},
      {"server and a command", DnsForm{"n", "8.8.8.8 & calc.exe", "", "", ""}, "dnsrule_form_dnsipdest",
       "dnsrule_form_dnsip"},
      {"host line without domain", DnsForm{"n", "", "1.2.3.4", "", ""}, "dnsrule_form_dnsruledest",
       "dnsrule_form_dnsrule"},
      {"private list", DnsForm{"n", "", "", "http://10.0.0.1/l", ""}, "dnsrule_form_adsruledest",
       "dnsrule_form_adsrule"},
      {"gone row", DnsForm{"n", "", "", "", "777"}, "", ""},
  };
  for (const auto& c : refused) {
    const Outcome o = saveDns(c.form);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.messageKey, c.key) << c.what;
    EXPECT_EQ(o.fieldKey, c.field) << c.what;
  }
  EXPECT_EQ(importDns("").messageKey, "dnsrule_form_dnsdess");
  EXPECT_EQ(importDns("Dns:@@").messageKey, "dnsrule_form_noname");
  EXPECT_EQ(importDns(R"({"ip":"1.1.1.1"})").messageKey, "dnsrule_form_noname");
  const Outcome badList = importDns(R"({"name":"d","url":["http://169.254.169.254/"]})");
  EXPECT_EQ(badList.messageKey, "dnsrule_form_adsruledest");
  EXPECT_EQ(badList.fieldKey, "dnsrule_form_adsrule");
  EXPECT_EQ(sql::Dns::list()->size(), 1u);

  // An edit replaces the record whole and keeps the id.
  const Outcome edited = saveDns(DnsForm{"home2", "9.9.9.9", "", "", QString::number(imported.id)});
  ASSERT_TRUE(edited.ok);
  // The host and URL lists were filled before; empty form fields clear them instead of leaving the
  // old entries.
  EXPECT_EQ(sql::Dns::find(imported.id)->value.dump(),
            R"({"name":"home2","ip":"9.9.9.9","host":[],"url":[]})");

  EXPECT_EQ(exportDns(4242), std::nullopt);
}

TEST_F(ListStoreTest, DnsEntriesAtHighIdsAreListed) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(saveDns(DnsForm{"d", "", "", "", ""}).ok);
  // Relies on a fresh table numbering its rows 1 and 2. Moving the second to 6000 leaves a wide
  // gap that the listing has to cross.
  sqlite3_exec(sql::Dbase::instance().db(), "UPDATE dns SET id=6000 WHERE id=2", nullptr, nullptr, nullptr);
  const auto rows = sql::Dns::list();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}
