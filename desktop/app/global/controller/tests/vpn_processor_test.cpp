// VPN controller and row processor over a real database: the selectable
// list, selection fallback and persistence, routing mode and DNS choice,
// the version test, and the entries made from stored rows.
#include <QSignalSpy>
#include <sqlite3.h>

#include "app/utils/storage/DeviceId.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/data/utils/processor.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/cache/Cache.h"
#include "app/utils/nodes/NodeColors.h"
#include "app/utils/sql/Rows.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

// Base for the controller tests. Each test writes the rows it needs before calling booted(),
// because start-up is when the controller first reads them. Rows written later are followed by an
// explicit reload, such as loadNodes(), initEnList() or infoRuleList().
class Vpn : public ctltest::Fixture {
 protected:
  // A controller after its start-up load.
  std::unique_ptr<VpnController> booted() {
    auto v = std::make_unique<VpnController>();
    run(v->_bootstrap());
    return v;
  }
  // Keeps the list's order, so comparing the result checks each entry's position as well as its
  // presence.
  static QStringList codes(const Json& list) {
    QStringList out;
    for (const Json& e : list) out << ctl::jtext(e["code"]);
    return out;
  }
};

TEST_F(Vpn, SelectableListBeforeAndAfterAreasWithHiddenCodes) {
  const qint64 node = sql::Nodes::insert({0, "HK", Json{{"protocol", "socks5"}, {"ip", "10.0.0.1"}}, "", ""});
  auto v = booted();
  QStringList before = codes(v->getVpnList());
  // One automatic entry, one custom node and 30 built-in areas, which serve until setArealist()
  // supplies others. The node comes right after "rand", and the areas run from "ar" to "vn".
  ASSERT_EQ(before.size(), 1 + 1 + 30);
  EXPECT_EQ(before.mid(0, 4), (QStringList{"rand", QString::number(node), "ar", "au"}));
  EXPECT_EQ(before.last(), "vn");

  QSignalSpy lists(v.get(), &VpnController::listsChanged);
  // The third area reuses the node's own id as its code. Equal codes are not merged, so that id is
  // expected twice in the list: once as the node and once as an area.
  const Json areas = Json::array({{{"code", "jp"}, {"name", {{"us", "Japan"}}}},
                                  {{"code", "sg"}},
                                  {{"code", QString::number(node).toStdString()}}});
  run(v->setArealist(areas));
  EXPECT_EQ(lists.count(), 1);
  EXPECT_EQ(codes(v->getVpnList()),
            (QStringList{"rand", QString::number(node), "jp", "sg", QString::number(node)}));

  // Hidden codes drop areas only, never the automatic entry or a custom node.
  ASSERT_EQ(sqlite3_exec(sql::Dbase::instance().db(),
                         "INSERT INTO ensers(name,uuid,code) VALUES('x','','sg')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The row went in by raw SQL, which tells the controller nothing, so initEnList() has to read
  // the table again before "sg" disappears.
  run(v->initEnList());
  EXPECT_EQ(codes(v->getVpnList()),
            (QStringList{"rand", QString::number(node), "jp", QString::number(node)}));
  EXPECT_EQ(v->getNetName("jp"), (Json{{"us", "Japan"}}));
  // An unknown code still gives a name object with readable texts, not null or an empty object.
  EXPECT_EQ(v->getNetName("nope"), (Json{{"tw", "未知"}, {"us", "unknown"}}));
  EXPECT_EQ(v->getNetName("rand")["us"], "Automatic (excluding custom)");
  EXPECT_EQ(v->getNetName("rand"), (Json{{"tw", "自動匹配最快網絡(不含自訂)"},
                                         {"us", "Automatic (excluding custom)"},
                                         {"ru", "Авто (без правил)"}}))
      << "the built-in names are tw, us and ru only";
}

TEST_F(Vpn, SelectionFallsBackToTheAutomaticEntryAndIsStored) {
  auto v = booted();
  EXPECT_EQ(v->selectedCode(), "rand");
  // No entry has the code "zz", so the automatic entry is selected and stored in its place. Its
  // name here, "Random", differs from the text getNetName() gives for the same code.
  run(v->setSelectedVpn("zz"));
  EXPECT_EQ(v->selectedVpn()["name"], (Json{{"tw", "隨機"}, {"us", "Random"}}));
  EXPECT_EQ(sql::SqlCache::getSelectedVpn()->at("code"), "rand");

  const qint64 node =
      sql::Nodes::insert({0, "Mine", Json{{"ip", "10.0.0.2"}, {"c1", 158}, {"c2", 80}, {"c3", 80}}, "", ""});
  // The node was inserted after start-up, so the list must be reloaded before its id can be
  // selected.
  run(v->loadNodes());
  run(v->setSelectedVpn(QString::number(node)));
  // The processor turns 158, 80, 80 into "#9e5050" for the node list, yet the selected entry
  // carries an empty colour.
  EXPECT_EQ(v->selectedVpn()["color"], "") << "colours are display values";
  EXPECT_EQ(sql::SqlCache::getSelectedVpn()->at("name"), (Json{{"tw", "Mine"}}));

  // The stored entry is restored as it was, even after its node was deleted.
  sql::Nodes::remove(node);
  auto again = booted();
  EXPECT_EQ(again->selectedCode(), QString::number(node));
  EXPECT_EQ(again->selectedVpn()["name"], (Json{{"tw", "Mine"}}));

  // A stored entry with an empty code leads to the automatic entry.
  sql::SqlCache::setSelectedVpn(Json{{"code", ""}});
  auto third = booted();
  EXPECT_EQ(third->selectedCode(), "rand");
  // The fallback is written back as well: the stored code goes from empty to "rand" during
  // start-up.
  EXPECT_EQ(sql::SqlCache::getSelectedVpn()->at("code"), "rand");
}

TEST_F(Vpn, RoutingModeOnlyWhileIdleAndItsLabel) {
  const qint64 rule = sql::Rules::insert({0, "Work", Json{{"def", 0}, {"ruleDesc", ""}}});
  auto v = booted();
  QSignalSpy snack(&UiFeedback::instance(), &UiFeedback::snackbar);
  // Each non-zero status refuses the change: the mode stays at its initial 9998, no Agreement row
  // is written and one snackbar appears, which makes four over the loop.
  for (int status : {1, 2, 3, 4}) {
    v->setConnstatus(status);
    int closed = 0;
    run(v->setAgreement(9999, [&closed] { ++closed; }));
    EXPECT_EQ(closed, 1) << "the picker closes in every case";
    EXPECT_EQ(v->agreement(), 9998);
    EXPECT_FALSE(sql::Sys::find("Agreement"));
  }
  EXPECT_EQ(snack.count(), 4);
  v->setConnstatus(0);
  run(v->setAgreement(9999));
  EXPECT_EQ(v->agreement(), 9999);
  EXPECT_EQ(sql::Sys::find("Agreement")->value, "9999");
  EXPECT_EQ(v->getAgreementStr(), "Forward All");
  // A custom rule's row id is itself the mode value, and the label is then the rule's name.
  run(v->setAgreement(rule));
  EXPECT_EQ(v->getAgreementStr(), "Work");
  sql::Rules::remove(rule);
  run(v->infoRuleList());
  EXPECT_EQ(v->getAgreementStr(), "Smart Mode") << "a deleted rule reads as smart mode";
  run(v->setAgreement_v2());
  EXPECT_EQ(v->agreement(), 9998);

  // A stored text that is no integer fails its step only; DNS was restored first.
  sql::Sys::update({"Agreement", "abc"});
  sql::Sys::insert({"dnsse", "42"});
  auto restored = booted();
  EXPECT_EQ(restored->agreement(), 9998);
  EXPECT_EQ(restored->getDnsSe(), "42");
}

TEST_F(Vpn, DnsChoice) {
  const qint64 dns = sql::Dns::insert({0, "Home DNS", "", Json{{"host", Json::array()}}});
  auto v = booted();
  // "999999" is the value while no DNS entry is chosen. It reads as "None", the same name that an
  // id without a row gives below.
  EXPECT_EQ(v->getDnsSe(), "999999");
  EXPECT_EQ(v->getDnsNama(), "None");
  run(v->setDnsse(QString::number(dns)));
  EXPECT_EQ(v->getDnsNama(), "Home DNS");
  EXPECT_EQ(sql::Sys::find("dnsse")->value, QString::number(dns).toStdString());
  run(v->setDnsse("777"));
  EXPECT_EQ(v->getDnsNama(), "None") << "an id that no longer exists";
}

TEST(VersionTest, IsVersionDataNewerTable) {
  // The rows place the running version at 1.3.20 build 1: build 1 is not newer, build 2 is. The
  // version decides before the build, so 1.3.19 with build 99 is still older. A build may be a
  // number or numeric text, while "x" does not count. A ver that is missing or not text gives
  // false instead of an error.
  const std::pair<Json, bool> cases[] = {
      {{{"ver", "1.3.20"}}, false},
      {{{"ver", "1.3.20"}, {"build", 2}}, true},
      {{{"ver", "1.3.20"}, {"build", "2"}}, true},
      {{{"ver", "1.3.20"}, {"build", "x"}}, false},
      {{{"ver", "1.3.20"}, {"build", 1}}, false},
      {{{"ver", "1.3.21"}}, true},
      {{{"ver", "1.4.0-beta"}}, true},
      {{{"ver", "1.3.20+1"}}, true},
      {{{"ver", "1.3.20-rc.1"}}, false},
      {{{"ver", "1.3.19"}, {"build", 99}}, false},
      {{{"ver", "1.3"}}, false},
      {{{"ver", 2}}, false},
      {{{"ver", "01.3.20.1"}}, false},
      {{{"build", 5}}, false},
      {Json("1.3.21"), false},
      {{{"ver", "10.0.0"}}, true},
  };
  // All rows share this line, so the dumped JSON is what tells which one failed.
  for (const auto& [v, newer] : cases) EXPECT_EQ(VpnController::isVersionDataNewer(v), newer) << v.dump();
  // Pre-release and build identifiers.
  EXPECT_EQ(VpnController::compareSemver("1.0.0-alpha", "1.0.0-alpha.1"), -1);
  // A numeric identifier ranks below one with letters, so "1" comes before "beta".
  EXPECT_EQ(VpnController::compareSemver("1.0.0-alpha.1", "1.0.0-alpha.beta"), -1);
  // Numeric identifiers compare as numbers: 11 is above 2, although as text "11" would sort first.
  EXPECT_EQ(VpnController::compareSemver("1.0.0-beta.11", "1.0.0-beta.2"), 1);
  EXPECT_EQ(VpnController::compareSemver("1.0.0-rc.1", "1.0.0"), -1);
  // Build identifiers take part in the order here, also as numbers, whereas SemVer precedence
  // ignores them.
  EXPECT_EQ(VpnController::compareSemver("1.0.0+2", "1.0.0+10"), -1);
}

TEST_F(Vpn, VersionDataKeptOnlyWhileNewer) {
  auto v = booted();
  // The text "null" in downurl counts as no address, so getVersionDownUrl() returns an empty
  // string.
  run(v->setVersionData(Json{{"ver", "1.3.21"}, {"url", "https://dl.example.test/p"}, {"downurl", "null"}}));
  EXPECT_EQ(v->getVersionUrl(), "https://dl.example.test/p");
  EXPECT_EQ(v->getVersionDownUrl(), "");
  EXPECT_TRUE(Cache::P.getDataNow(keyPrefix + "APP_VERSION"));
  EXPECT_EQ(booted()->versionData()["ver"], "1.3.21") << "restored at start-up";
  // 1.3.1 is older than the running version, since 1 is below 20 as a number. Setting it clears
  // both the data in memory and the stored preference.
  run(v->setVersionData(Json{{"ver", "1.3.1"}}));
  EXPECT_TRUE(v->versionData().empty());
  EXPECT_FALSE(Cache::P.getDataNow(keyPrefix + "APP_VERSION"));
  Cache::P.saveDataNow(keyPrefix + "APP_VERSION", "{broken");
  EXPECT_TRUE(booted()->versionData().empty());
  EXPECT_TRUE(Cache::P.getDataNow(keyPrefix + "APP_VERSION")) << "a failed step leaves the preference";
}

class Processor : public ctltest::Fixture {};

TEST_F(Processor, EntriesFromRows) {
  EXPECT_EQ(run(ctl::Pr::loadNodes()), Json::array());
  EXPECT_EQ(run(ctl::Pr::infoRuleList()), Json::array());
  EXPECT_EQ(run(ctl::Pr::infoDnsList()), Json::array());

  // Three colour cases: 158, 80, 80 is kept as given; 0, 128, 255 is replaced although each part
  // fits a byte; 300 is outside the byte range and is replaced too.
  const qint64 kept = sql::Nodes::insert({0, "A", Json{{"c1", 158}, {"c2", 80}, {"c3", 80}}, "", ""});
  const qint64 blue = sql::Nodes::insert({0, "B", Json{{"c1", 0}, {"c2", 128}, {"c3", 255}}, "", ""});
  const qint64 bad = sql::Nodes::insert({0, "HK", Json{{"c1", 300}, {"c2", 80}, {"c3", 80}}, "", ""});
  const Json nodes = run(ctl::Pr::loadNodes());
  ASSERT_EQ(nodes.size(), 3u);
  // In hexadecimal 158 is 9e and 80 is 50, hence "#9e5050". The raw numbers stay available under
  // "value".
  EXPECT_EQ(nodes[0], (Json{{"code", QString::number(kept).toStdString()},
                            {"img", "webp"},
                            {"name", {{"tw", "A"}}},
                            {"value", {{"c1", 158}, {"c2", 80}, {"c3", 80}}},
                            {"type", 2},
                            {"color", "#9e5050"}}));
  // The replacement colour is seeded with the row id, a colon and the name, for example "2:B" for
  // id 2, so it stays the same across reloads until one of them changes.
  EXPECT_EQ(nodes[1]["color"],
            nodes::colorText(nodes::customNodeColorFromSeed(QString::number(blue) + ":B")).toStdString());
  EXPECT_EQ(nodes[2]["color"],
            nodes::colorText(nodes::customNodeColorFromSeed(QString::number(bad) + ":HK")).toStdString());

  sql::Rules::insert({0, "R1", Json{{"def", 9999}, {"ruleDesc", ""}, {"ruleForwardIp", {1, "10.0.0.0/8"}}}});
  sql::Rules::insert({0, "R2", Json{{"ruleDesc", "about"}, {"dnsip", "9.9.9.9"}}});
  const Json rules = run(ctl::Pr::infoRuleList());
  ASSERT_EQ(rules.size(), 2u);
  // Gaps are filled differently by field: an empty ruleDesc and a missing def become null, while a
  // missing dnsip becomes an empty string.
  EXPECT_TRUE(rules[0]["content"].is_null());
  // Elements become text on the way, so the number 1 comes out as "1".
  EXPECT_EQ(rules[0]["filterIp"], (Json{"1", "10.0.0.0/8"}));
  EXPECT_EQ(rules[0]["def"], 9999);
  EXPECT_EQ(rules[0]["dnsip"], "");
  EXPECT_EQ(rules[1]["content"], "about");
  EXPECT_TRUE(rules[1]["def"].is_null());
  EXPECT_EQ(rules[1]["type"], 2);

  sql::Dns::insert({0, "D", "", Json{{"host", {"1.1.1.1 a.test"}}}});
  const Json dns = run(ctl::Pr::infoDnsList());
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0]["ip"], "");
  EXPECT_EQ(dns[0]["host"], (Json{"1.1.1.1 a.test"}));
  EXPECT_EQ(dns[0]["url"], "");
}

TEST_F(Processor, OtherDevicesAndLanguage) {
  const QString me = storage::AppDeviceId::instance().getDeviceId();
  Json list = Json::array();
  // Entry 1 belongs to this device and is left out. Of the remaining 0, 2, 3 and 4 only the first
  // three are returned, so 4 is cut off.
  for (int i = 0; i < 5; ++i)
    list.push_back({{"deviceid", i == 1 ? me.toStdString() : "d" + std::to_string(i)}, {"did", i}});
  sql::Sys::insert({"tokenList", list});
  EXPECT_EQ(run(ctl::Pr::tokenListInit()), (Json{list[0], list[2], list[3]}));

  // A regional Chinese tag is reduced to the supported "tw", and a language without its own texts,
  // here "fr", falls back to "us". Preference and active locale change together.
  run(ctl::Pr::setLanguage("zh-Hant-HK"));
  EXPECT_EQ(*Cache::P.getDataNow(keyPrefix + "APP_LANGUAGE"), "tw");
  EXPECT_EQ(Tr::locale(), "zh_TW");
  run(ctl::Pr::setLanguage("fr"));
  EXPECT_EQ(*Cache::P.getDataNow(keyPrefix + "APP_LANGUAGE"), "us");
  EXPECT_EQ(Tr::locale(), "en_US");
  EXPECT_FALSE(UiFeedback::instance().busy());
}

}  // namespace
