/*
 * Runs the row operations against a real SQLite file in a temporary folder, with a device id the
 * tests control. The fixture points the process-wide Dbase at a fresh folder before each test and
 * closes it afterwards, so tests share the object but no data. Raw SQL helpers look behind the row
 * types, to check what was really stored and to plant rows or schema states that the operations do
 * not produce. The last two tests need no database and check log texts and the conversion to and
 * from Qt values.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace sql;

namespace {

// The id source set in SetUp returns the current content, so assigning a new text in mid-test
// changes the key for everything encrypted or decrypted afterwards.
QString g_device = "3f1c2a7e-9b44-4d0e-8a51-6c2f0e9d7b13";

// Raw access for checks and for rows no operation writes.
void rawExec(const std::string& text) {
  char* err = nullptr;
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_EQ(sqlite3_exec(Dbase::instance().db(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
}

std::vector<std::string> rawColumn(const std::string& text) {
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_prepare_v2(Dbase::instance().db(), text.c_str(), -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto* p = sqlite3_column_text(st, 0);
    // NULL gets a text of its own, so a column never written can be told from an empty one.
    out.emplace_back(p ? reinterpret_cast<const char*>(p) : "<null>");
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

class DatabaseTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // None of these folders exists at first, so opening has to create the whole chain.
  QString support() const { return dir.path() + "/not/yet/BrimoVPN"; }
  void SetUp() override {
    g_device = "3f1c2a7e-9b44-4d0e-8a51-6c2f0e9d7b13";
    // Dbase outlives each test. Closing first and then setting the folder and the id source
    // ensures that the first db() of the test sees the new settings.
    Dbase::instance().close();
    Dbase::instance().setAppSupportDir(support());
    Dbase::instance().setDeviceIdSource([] { return g_device; });
  }
  // Runs before dir is destroyed, so the file is closed when QTemporaryDir deletes it.
  void TearDown() override { Dbase::instance().close(); }
};

TEST_F(DatabaseTest, CreatesSchemaVersion3AndKeepsDataAcrossReopen) {
  Dbase::instance().db();
  EXPECT_EQ(Dbase::instance().databasePath(), support() + "/databases/brimo_3.db");
  EXPECT_TRUE(QFile::exists(support() + "/databases/brimo_3.db"));
  EXPECT_EQ(rawColumn("PRAGMA user_version"), std::vector<std::string>{"3"});
  // sqlite_master keeps the text of each CREATE statement, and rowid order is the order of
  // creation, so this pins both the wording and the sequence.
  EXPECT_EQ(rawColumn("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            (std::vector<std::string>{
                "CREATE TABLE devices(name TEXT,uuid TEXT,value TEXT)",
                "CREATE TABLE users(login TEXT,value TEXT)", "CREATE TABLE sys(name TEXT,value TEXT)",
                "CREATE TABLE rules(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,value TEXT)",
                "CREATE TABLE ensers(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,code TEXT)",
                "CREATE TABLE dns(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,value TEXT)",
                "CREATE TABLE nodes(id INTEGER PRIMARY KEY,name TEXT,uuid TEXT,sid TEXT,value TEXT)"}));
  qint64 id = Nodes::insert(Nodes{0, "home", {{"host", "127.0.0.1"}, {"port", 1080}}, "sub-1", {}});
  Dbase::instance().close();
  // list() reopens the file by itself. The version is already 3, so the schema step is skipped and
  // the row must come from disk.
  auto nodes = Nodes::list();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].id, id);
  EXPECT_EQ((*nodes)[0].sid, "sub-1");
  EXPECT_EQ((*nodes)[0].value.dump(), R"({"host":"127.0.0.1","port":1080})");
  EXPECT_EQ(rawColumn("PRAGMA user_version"), std::vector<std::string>{"3"});
}

TEST_F(DatabaseTest, OlderSchemaIsOnlyRestamped) {
  QString path = support() + "/databases/brimo_3.db";
  Dbase::instance().db();
  // Imitates an older file: two of the seven tables are dropped and the stamp goes back to 2. The
  // count of 5 further down shows that reopening changed the stamp but did not recreate the
  // tables.
  rawExec("DROP TABLE devices; DROP TABLE users; PRAGMA user_version=2");
  Dbase::instance().close();
  Dbase::instance().db();
  EXPECT_EQ(rawColumn("PRAGMA user_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(rawColumn("SELECT count(*) FROM sqlite_master WHERE type='table'"),
            std::vector<std::string>{"5"});
}

TEST_F(DatabaseTest, DamagedFileIsReportedAndLeftAlone) {
  QString path = support() + "/databases/brimo_3.db";
  QDir().mkpath(support() + "/databases");
  QByteArray junk(4096, 'z');
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(junk);
  f.close();
  // SQLite reads the file only when the first statement needs it, so the error comes from the
  // version query. The failed handle is not kept, which is why the next call tries again and
  // throws as well.
  EXPECT_THROW(Nodes::list(), SqlError);
  EXPECT_THROW(Sys::find("areaList"), SqlError);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), junk);
}

TEST_F(DatabaseTest, AbsentVersusEmptyLists) {
  EXPECT_EQ(Nodes::list(), std::nullopt);
  EXPECT_EQ(Rules::list(), std::nullopt);
  EXPECT_EQ(Dns::list(), std::nullopt);
  EXPECT_EQ(Enser::list(), QStringList{});
  EXPECT_EQ(SqlCache::getArealist(), Json::array());
  EXPECT_EQ(SqlCache::getSelectedVpn(), std::nullopt);
  // Enser has no insert operation, so the rows are planted directly. The NULL code must show up as
  // an empty entry, not vanish.
  rawExec("INSERT INTO ensers(id,name,code) VALUES(1,'a','CODE-1'),(2,'b',NULL)");
  EXPECT_EQ(Enser::list(), (QStringList{"CODE-1", ""}));
}

TEST_F(DatabaseTest, DnsListHoldsHighIds) {
  for (qint64 id : {4999, 5000, 7000}) {
    QString stored = Dbase::instance().cipher().encrypt(QString(R"({"dns":"127.0.0.%1"})").arg(id % 250));
    rawExec("INSERT INTO dns(id,name,uuid,value) VALUES(" + std::to_string(id) + ",'d','u','" +
            stored.toStdString() + "')");
  }
  auto all = Dns::list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, 4999);
  EXPECT_EQ((*all)[2].id, 7000);
  EXPECT_EQ((*all)[0].uuid, "") << "uuid is read back empty";
  auto big = Dns::find(5000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->value["dns"], "127.0.0.0");
  EXPECT_EQ(Dns::find(1), std::nullopt);
}

TEST_F(DatabaseTest, RowOperationsAndEmptyValues) {
  // Names that look like SQL are plain data.
  const QString odd = "x'); DROP TABLE rules;--";
  qint64 r1 = Rules::insert(Rules{0, odd, Json::object()});
  qint64 r2 = Rules::insert(Rules{0, "", {{"direct", {"10.0.0.0/8"}}}});
  // Both structs carry id 0, so distinct results show that the ids come from the database.
  EXPECT_NE(r1, r2);
  Rules::update(Rules{r2, "lan", {{"direct", Json::array()}}});
  Rules::update(Rules{9999, "ghost", Json::object()});  // no such row: nothing changes, no error
  auto rules = Rules::list();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].name, odd);
  EXPECT_EQ((*rules)[0].value, Json::object());
  EXPECT_EQ((*rules)[1].name, "lan");
  EXPECT_EQ((*rules)[1].value.dump(), R"({"direct":[]})");
  Rules::remove(r1);
  Rules::remove(r2);
  // With the last row gone the answer is nullopt again, not an empty vector.
  EXPECT_EQ(Rules::list(), std::nullopt);

  qint64 d = Dns::insert(Dns{0, "local", "uuid-1", {{"dns", "127.0.0.53"}}});
  Dns::update(Dns{d, "local2", "uuid-2", {{"dns", "127.0.0.54"}}});
  EXPECT_EQ(Dns::find(d)->name, "local2");
  // Read with raw SQL because find() leaves uuid empty even though the update stored it.
  EXPECT_EQ(rawColumn("SELECT uuid FROM dns"), std::vector<std::string>{"uuid-2"});
  Dns::remove(d);
  EXPECT_EQ(Dns::find(d), std::nullopt);

  qint64 n = Nodes::insert(Nodes{0, "", Json::object(), "", {}});
  Nodes::update(Nodes{n, "n2", {{"type", 2}}, "s2", {}});
  EXPECT_EQ(Nodes::list()->at(0).name, "n2");
  EXPECT_EQ(rawColumn("SELECT uuid FROM nodes"), std::vector<std::string>{"<null>"}) << "uuid never written";
  Nodes::remove(n);
  EXPECT_EQ(Nodes::list(), std::nullopt);
}

TEST_F(DatabaseTest, SysRowsAndTheirWriters) {
  Sys::insert(Sys{"Agreement", ""});
  EXPECT_EQ(Sys::find("Agreement"), std::nullopt) << "the empty text writes nothing";
  Sys::insert(Sys{"Agreement", "global"});
  EXPECT_EQ(Sys::find("Agreement")->value, "global");
  Sys::update(Sys{"Agreement", "rule"});
  EXPECT_EQ(Sys::find("Agreement")->value, "rule");
  Sys::remove("Agreement");
  EXPECT_EQ(Sys::find("Agreement"), std::nullopt);

  EXPECT_EQ(Sys::setList(Json::array({{{"code", "jp"}}})), "ok");
  // The first call inserted the row, so this one takes the update path. Two areas afterwards mean
  // the list was replaced, not extended.
  EXPECT_EQ(Sys::setList(Json::array({{{"code", "us"}}, {{"code", "de"}}})), "ok");
  EXPECT_EQ(SqlCache::getArealist().size(), 2u);
  EXPECT_EQ(SqlCache::setSelectedVpn({{"name", "auto"}}), "ok");
  EXPECT_EQ(SqlCache::setSelectedVpn({{"name", "jp-1"}, {"type", 1}}), "ok");
  EXPECT_EQ(SqlCache::getSelectedVpn()->dump(), R"({"name":"jp-1","type":1})");
  // Four writes leave two rows, one per name.
  EXPECT_EQ(rawColumn("SELECT name FROM sys ORDER BY name"),
            (std::vector<std::string>{"areaList", "selectedVpn"}));

  // Values are stored through the row cipher; names stay clear.
  auto stored = rawColumn("SELECT value FROM sys WHERE name='selectedVpn'");
  ASSERT_EQ(stored.size(), 1u);
  // Comparing with a fresh encryption works only while the cipher gives the same output for the
  // same text and device id.
  EXPECT_EQ(stored[0], Dbase::instance().cipher().encrypt(R"({"name":"jp-1","type":1})").toStdString());
  EXPECT_EQ(stored[0].find("jp-1"), std::string::npos);
}

TEST_F(DatabaseTest, UnreadableRowsAreSkippedAndNewRowsStayVisible) {
  Nodes::insert(Nodes{0, "old-a", {{"n", 1}}, "", {}});
  Rules::insert(Rules{0, "old-rule", {{"r", 1}}});
  qint64 oldDns = Dns::insert(Dns{0, "old-dns", "", {{"d", 1}}});
  SqlCache::setSelectedVpn({{"name", "old"}});
  rawExec("INSERT INTO nodes(name,value) VALUES('junk','not base64 at all')");

  g_device = "a-different-device-id";  // the device id changed
  // The table still holds rows, so the result is an empty vector and not nullopt; dereferencing it
  // relies on that.
  EXPECT_EQ(Nodes::list()->size(), 0u);
  EXPECT_EQ(Rules::list()->size(), 0u);
  // A single lookup has no other row to offer, so it reports the unreadable one instead of
  // skipping it.
  EXPECT_THROW(Dns::find(oldDns), RowError);
  EXPECT_THROW(Sys::find("selectedVpn"), RowError);

  // Encrypted under the new id, so this is the only node row the list can read now.
  Nodes::insert(Nodes{0, "new-b", {{"n", 2}}, "", {}});
  auto nodes = Nodes::list();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->at(0).name, "new-b");
  // The stale sys row is overwritten, not left blocking the writer.
  EXPECT_EQ(SqlCache::setSelectedVpn({{"name", "new"}}), "ok");
  EXPECT_EQ(SqlCache::getSelectedVpn()->at("name"), "new");
}

TEST(RowText, Forms) {
  // The value is printed as JSON, so a string keeps its quotes while the name has none.
  EXPECT_EQ(Sys({"dnsse", "a"}).toString(), R"(Sys{ name: dnsse,value: "a"})");
  EXPECT_EQ(Rules({3, "r", {{"k", 1}}}).toString(), R"(Rules{id: 3,name: r,value: {"k":1}})");
  EXPECT_EQ(Dns({4, "d", "", {{"k", 1}}}).toString(), R"(Dns{id: 4,name: d,uuid: ,value: {"k":1}})");
  EXPECT_EQ(Enser({5, "e", "C"}).toString(), "Enser{id: 5,name: e,code: C}");
  EXPECT_EQ(Nodes({6, "n", {{"password", "secret"}}, "s", {}}).toString(),
            "Nodes{id: 6,name: n,value: <hidden>,sid: s}");
}

TEST(RowValues, QtConversionKeepsKindsAndNesting) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would give ...992 and fail the check below.
  Json v = Json::parse(R"({"name":"jp","type":1,"big":9007199254740993,"ratio":0.5,"on":true,"none":null,
                           "list":[1,"two",{"x":[]}],"empty":{}})");
  QVariant q = jsonToVariant(v);
  ASSERT_EQ(q.typeId(), QMetaType::QVariantMap);
  EXPECT_EQ(q.toMap()["big"].toLongLong(), 9007199254740993LL);
  EXPECT_EQ(q.toMap()["list"].toList()[1].toString(), "two");
  Json back = variantToJson(q);
  // QVariantMap sorts the members; everything else survives.
  EXPECT_EQ(nlohmann::json::parse(back.dump()), nlohmann::json::parse(v.dump())) << back.dump();
}
