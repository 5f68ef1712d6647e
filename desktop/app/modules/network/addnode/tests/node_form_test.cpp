#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/i18n/AppTranslation.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/modules/network/addnode/NodeForm.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace addnode;

namespace {

const char* kVless = "vless://0f6a7d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@203.0.113.7:443?security=tls&type=tcp";
const char* kSocks = "socks5://alice:secret@198.51.100.4:1080#office";
const char* kSocksNoAuth = "socks5://198.51.100.4:1080";

std::vector<ParsedNode> parse(const char* text) { return parseNodeText(QString::fromUtf8(text), QString()); }

std::vector<ParsedNode> subscription(int n) {
  std::vector<ParsedNode> out;
  const QString url = "https://sub.example.org/s?token=x";
  for (int i = 0; i < n; ++i) {
    const QString link = QString("socks5://u:p@198.51.100.%1:1080").arg(i + 1);
    ParsedNode p = parseNodeText(link, QString()).front();
    tagSubscriptionNode(p, link, url, i, 1000);
    out.push_back(p);
  }
  return out;
}

class NodeForm : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  void SetUp() override {
    sql::Dbase::instance().close();
    sql::Dbase::instance().setAppSupportDir(dir.path() + "/BrimoVPN");
    sql::Dbase::instance().setDeviceIdSource([] { return QString("device-nodeform-test-1"); });
  }
  void TearDown() override { sql::Dbase::instance().close(); }
  static std::vector<sql::Nodes> rows() { return sql::Nodes::list().value_or(std::vector<sql::Nodes>{}); }
};

}  // namespace

TEST_F(NodeForm, SaveMatrix) {
  struct Case {
    const char* what;
    std::vector<ParsedNode> nodes;
    NodeFormFields form;
    bool signedIn;
    const char* toast;
    const char* storedName;  // null: nothing stored
  } cases[] = {
      {"nothing parsed", {}, {}, true, "network_load_jxerr", nullptr},
      {"vless without a name",
       parse(kVless),
       {"", "", kVless, "", "", ""},
       true,
       "nodeform_form_save_success",
       "VLESS"},
      {"vless with a typed name",
       parse(kVless),
       {" Tokyo ", "", kVless, "", "", ""},
       true,
       "nodeform_form_save_success",
       "Tokyo"},
      {"socks5 name from the link",
       parse(kSocks),
       {"", "", kSocks, "", "", ""},
       true,
       "nodeform_form_save_success",
       "office"},
      {"socks5 without credentials",
       parse(kSocksNoAuth),
       {},
       true,
       "subscription_socks5_auth_required",
       nullptr},
      {"own code without a name",
       {Json{{"ip", "203.0.113.9"}, {"port", 9000}}},
       {},
       true,
       "nodeform_loading_name",
       nullptr},
      {"not signed in", parse(kVless), {}, false, "loading_noLogin", nullptr},
      {"subscription while editing",
       subscription(2),
       {"", "", "", "", "", "7"},
       true,
       "subscription_edit_forbidden",
       nullptr},
      {"subscription not signed in", subscription(2), {}, false, "loading_noLogin", nullptr},
      {"edit of a row that is gone",
       parse(kVless),
       {"x", "", kVless, "", "", "4242"},
       true,
       "network_load_jxerr",
       nullptr},
  };
  for (const auto& c : cases) {
    const std::size_t before = rows().size();
    const NodeSaveOutcome o = saveParsedNodes(c.nodes, c.form, Json(), c.signedIn);
    EXPECT_EQ(o.toastKey, c.toast) << c.what;
    EXPECT_EQ(o.ok, c.storedName != nullptr) << c.what;
    if (c.storedName) {
      ASSERT_EQ(rows().size(), before + 1) << c.what;
      EXPECT_EQ(rows().back().name, c.storedName) << c.what;
      EXPECT_EQ(rows().back().value["sercode"], c.form.code.toStdString()) << c.what;
    } else {
      EXPECT_EQ(rows().size(), before) << c.what;
    }
  }
}

TEST_F(NodeForm, SubscriptionSaveReportsCounts) {
  const NodeSaveOutcome o = saveParsedNodes(subscription(3), {}, Json(), true);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.toastKey, "subscription_sync_success");
  EXPECT_EQ(o.params, (QVariantMap{{"added", "3"}, {"updated", "0"}, {"removed", "0"}}));
  const NodeSaveOutcome again = saveParsedNodes(subscription(2), {}, Json(), true);
  EXPECT_EQ(again.params, (QVariantMap{{"added", "0"}, {"updated", "2"}, {"removed", "1"}}));
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(NodeForm, EditedAddressGoesIntoTheLinkAndOriginStays) {
  ASSERT_TRUE(saveParsedNodes(parse(kSocks), {"", "", kSocks, "", "", ""}, Json(), true).ok);
  ASSERT_TRUE(saveParsedNodes(parse(kVless), {"", "", kVless, "", "", ""}, Json(), true).ok);
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  for (const sql::Nodes& row : all) {
    const Json item = Json{
        {"code", std::to_string(row.id)}, {"name", {{"tw", row.name.toStdString()}}}, {"value", row.value}};
    NodeFormFill fill = fillFromItem(item);
    EXPECT_EQ(fill.fields.id, QString::number(row.id));
    EXPECT_TRUE(fill.addressEditable);
    const bool share = row.value["protocol"] == "vless";
    EXPECT_EQ(fill.originText, share ? "203.0.113.7:443" : "198.51.100.4:1080");
    fill.fields.ip = "192.0.2.50";
    fill.fields.port = "";
    const NodeSaveOutcome o = saveParsedNodes(parse(share ? kVless : kSocks), fill.fields, row.value, true);
    ASSERT_TRUE(o.ok) << o.toastKey.toStdString();
    EXPECT_EQ(o.id, row.id);
  }
  all = rows();
  for (const sql::Nodes& row : all) {
    const bool share = row.value["protocol"] == "vless";
    const std::string link =
        share ? "vless://0f6a7d3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@192.0.2.50:443?security=tls&type=tcp"
              : "socks5://alice:secret@192.0.2.50:1080#office";
    EXPECT_EQ(row.value["ip"], "192.0.2.50");
    EXPECT_EQ(memberText(row.value, "port"), share ? "443" : "1080")
        << "an empty port field keeps the node's port";
    EXPECT_EQ(row.value["sercode"], link);
    EXPECT_EQ(row.value["endpoint"], link);
    EXPECT_EQ(row.value["origin_ip"], share ? "203.0.113.7" : "198.51.100.4");
  }
  // An address the link cannot carry is refused and nothing changes.
  const sql::Nodes socks = all.front();
  const NodeFormFields bad{
      "", "192.0.2.1@evil.example", QString::fromStdString(socks.value["sercode"].get<std::string>()), "",
      "", QString::number(socks.id)};
  const NodeSaveOutcome refused = saveParsedNodes(parseNodeText(bad.code, {}), bad, socks.value, true);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.toastKey, "network_load_jxerr");
  EXPECT_EQ(rows().front().value, socks.value);
}

// The guide card's example lines are texts a user may paste: each reads as its kind.
TEST(NodeFormText, GuideExamplesAreAccepted) {
  const struct {
    const char* key;
    const char* protocol;  // "" for the subscription URL
  } examples[] = {
      {"nodeform_help_example_brimo", "wss"},       {"nodeform_help_example_socks5", "socks5"},
      {"nodeform_help_example_socks5h", "socks5h"}, {"nodeform_help_example_vless", "vless"},
      {"nodeform_help_example_trojan", "trojan"},   {"nodeform_help_example_ss", "ss"},
      {"nodeform_help_example_vmess", "vmess"},     {"nodeform_help_example_subscription", ""},
  };
  for (const QString& locale : AppTranslation::locales()) {
    for (const auto& e : examples) {
      const QString text = AppTranslation::translate(e.key, locale);
      if (!*e.protocol) {
        EXPECT_TRUE(_subscriptionURL(text)) << e.key << " " << locale.toStdString();
        continue;
      }
      std::vector<ParsedNode> nodes;
      EXPECT_NO_THROW(nodes = parseNodeText(text, {})) << e.key << " " << locale.toStdString();
      ASSERT_EQ(nodes.size(), 1u) << e.key;
      EXPECT_EQ(memberText(nodes[0], "protocol"), e.protocol) << e.key;
    }
  }
}

TEST(NodeFormText, FillAndBusyTexts) {
  const Json member = Json{{"code", "5"},
                           {"name", {{"tw", "m"}}},
                           {"value",
                            {{"ip", "1.2.3.4"},
                             {"port", 8080},
                             {"sercode", "socks5://..."},
                             {"codekey", "k"},
                             {"subscription_url", "https://sub.example.org/x"}}}};
  const NodeFormFill f = fillFromItem(member);
  EXPECT_TRUE(f.subscriptionMember);
  EXPECT_EQ(f.fields.code, "https://sub.example.org/x");
  EXPECT_EQ(f.fields.key, "");
  EXPECT_EQ(f.fields.id, "");
  EXPECT_EQ(f.fields.port, "8080");
  EXPECT_EQ(fillFromItem(Json{{"code", "1"}, {"value", {{"port", 9}}}}).fields.ip, "");

  struct Case {
    const char* raw;
    const char* status;
  } cases[] = {
      {"https://sub.example.org/list", "subscription_syncing"},
      {"vless://a@b:1\nvless://c@d:2", "nodeform_form_importing"},
      {"proxies:\n - name: a", "nodeform_form_importing"},
      {"ss://a@b:1 vmess://xyz", "nodeform_form_importing"},
      {"vless://a@b:1", "nodeform_form_saving"},
      {"  CODE  ", "nodeform_form_saving"},
  };
  for (const auto& c : cases) EXPECT_EQ(_saveStatusForRaw(c.raw), c.status) << c.raw;
}
