/*
 * Tests the node list's logic from folding to the reset after a delete, partly on plain JSON and
 * partly on a temporary SQLite database. Some of that logic is coroutines, so run() waits for a
 * task to end, and ensureApp() must come first to provide the application object that timers and
 * event loops need. NodeDb gives each test a database of its own and inserts rows, which the tests
 * then delete or merely name as deleted. For short expectations, node() builds an item and shape()
 * writes a folded list as one line.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>
#include <chrono>

#include "app/global/controller/VpnController.h"
#include "app/modules/network/lists/NodeList.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace lists;

namespace {

void ensureApp() {
  static int argc = 1;
  static char name[] = "node_list_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

template <class T>
T run(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
void run(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

Json node(int code, const char* sub = nullptr) {
  Json value = Json{{"protocol", "socks5"}};
  if (sub) value["subscription_id"] = sub;
  return Json{
      {"code", std::to_string(code)}, {"name", {{"tw", "n" + std::to_string(code)}}}, {"value", value}};
}

std::string shape(const Json& folded) {
  std::string s;
  for (const Json& e : folded) {
    if (!s.empty()) s += ' ';
    // The flag has to be asked first: a group copies its first member, so it has a code too. A
    // group of three in A reads GA(3).
    if (e.value("_subscriptionGroup", false))
      s += "G" + e["subscription_id"].get<std::string>() + "(" +
           std::to_string(e["_subscriptionItems"].size()) + ")";
    else
      s += e["code"].get<std::string>();
  }
  return s;
}

class NodeDb : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  void SetUp() override {
    ensureApp();
    sql::Dbase::instance().close();
    sql::Dbase::instance().setAppSupportDir(dir.path() + "/BrimoVPN");
    sql::Dbase::instance().setDeviceIdSource([] { return QString("device-nodelist-test-1"); });
  }
  void TearDown() override { sql::Dbase::instance().close(); }
  static qint64 insert(const char* sub) {
    Json v = Json{{"protocol", "socks5"}, {"ip", "127.0.0.1"}};
    if (sub) v["subscription_id"] = sub;
    return sql::Nodes::insert({0, "n", v, "", ""});
  }
  static std::size_t rows() {
    const auto r = sql::Nodes::list();
    return r ? r->size() : 0;
  }
};

}  // namespace

TEST(NodeFolding, GroupsStandAtTheirFirstMemberAndMembersAtTheirOwnPlaces) {
  // A sits at 2, 5 and 8, B at 4 and 7. With both closed the groups take the places of 2 and 4 and
  // the later members vanish; opening A keeps its group entry and adds 2, 5 and 8 where they
  // stood.
  const Json nodes = {node(1),      node(2, "A"), node(3),      node(4, "B"),
                      node(5, "A"), node(6),      node(7, "B"), node(8, "A")};
  struct Case {
    std::set<QString> open;
    const char* shape;
  } cases[] = {
      {{}, "1 GA(3) 3 GB(2) 6"},
      {{"A"}, "1 GA(3) 2 3 GB(2) 5 6 8"},
      {{"A", "B"}, "1 GA(3) 2 3 GB(2) 4 5 6 7 8"},
  };
  for (const auto& c : cases) {
    const Json f = foldSubscriptionNodes(nodes, [&](const QString& id) { return c.open.count(id) > 0; });
    EXPECT_EQ(shape(f), c.shape);
  }
  const Json f = foldSubscriptionNodes(nodes, {});
  EXPECT_EQ(f[1]["code"], "2") << "the group copies its first member";
  EXPECT_EQ(f[1]["_subscriptionFirst"]["code"], "2");
  EXPECT_EQ(subscriptionCodes(nodes, "A"), (QSet<QString>{"2", "5", "8"}));
  // Odd items: not maps, value not a map, numeric or null ids.
  const Json odd = {5, Json{{"code", "9"}, {"value", "x"}},
                    Json{{"code", "10"}, {"value", {{"subscription_id", nullptr}}}},
                    Json{{"code", "11"}, {"value", {{"subscription_id", 42}}}}};
  // 5, 9 and 10 pass through and 42 folds into one closed group, which makes four; a null id is no
  // membership.
  EXPECT_EQ(foldSubscriptionNodes(odd, {}).size(), 4u);
  EXPECT_EQ(subscriptionIdOf(odd[3]), "42");
}

TEST(NodeLatency, ColoursAndLabels) {
  auto hue = [](const char* t) { return latencyColor(t).hsvHueF() * 360.0; };
  // The five values fit a straight line from 135 degrees at 50 ms to 0 at 350 ms, held at both
  // ends: 200 ms is 150 of the 300 ms along, so half of 135 is left, 67.5.
  EXPECT_NEAR(hue("12ms"), 135.0, 0.6);
  EXPECT_NEAR(hue("50ms"), 135.0, 0.6);
  EXPECT_NEAR(hue("200ms"), 67.5, 0.6);
  EXPECT_NEAR(hue("350ms"), 0.0, 0.6);
  EXPECT_NEAR(hue("9000ms"), 0.0, 0.6);
  EXPECT_NEAR(latencyColor("200ms").hsvSaturationF(), 0.78, 0.01);
  EXPECT_NEAR(latencyColor("200ms").valueF(), 0.96, 0.01);
  struct Case {
    const char* text;
    QRgb rgb;
    const char* label;
  } cases[] = {
      {"...", kLatencyPending, "..."},
      {"--", kLatencyNone, "--"},
      {"", kLatencyNone, ""},
      {"timeout", kLatencyBad, "subscription_latency_timeout"},
      {" FAIL ", kLatencyBad, "subscription_latency_fail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyColor(c.text).rgba(), c.rgb) << c.text;
    EXPECT_EQ(latencyLabel(c.text), c.label) << c.text;
  }
}

TEST(NodeLatency, AtMostEightInFlightBatchAfterBatch) {
  ensureApp();
  Json items = Json::array();
  for (int i = 1; i <= 19; ++i) items.push_back(node(i, "A"));
  items.push_back(7);                                    // not a map: left out
  items.push_back(Json{{"name", {{"tw", "no code"}}}});  // no code: not tested
  // Plain counters suffice because the tasks take turns on one thread's event loop and switch only
  // at co_await.
  int inFlight = 0, maxInFlight = 0, finished = 0;
  std::vector<std::pair<int, int>> startedWithFinished;  // (index, finished so far)
  std::map<QString, std::vector<QString>> seen;
  int pendingBeforeFirst = -1;
  auto test = [&](Json item) -> QCoro::Task<QString> {
    // By now seen holds one entry per item already marked, so the first test to start records how
    // many there were.
    if (pendingBeforeFirst < 0) pendingBeforeFirst = int(seen.size());
    const int idx = std::stoi(item["code"].get<std::string>());
    startedWithFinished.emplace_back(idx, finished);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    QTimer t;
    // Delays run from 2 to 12 ms and out of order: item 1 waits 9 ms, item 2 only 5, so a batch
    // does not end in the order it began.
    t.start(std::chrono::milliseconds(2 + (idx * 7) % 11));
    co_await t;
    --inFlight;
    ++finished;
    co_return QString::number(idx * 10) + "ms";
  };
  run(testInBatches(items, test, [&](const QString& c, const QString& t) { seen[c].push_back(t); }));
  EXPECT_EQ(maxInFlight, 8);
  EXPECT_EQ(pendingBeforeFirst, 19) << "every member shows \"...\" before any test starts";
  ASSERT_EQ(startedWithFinished.size(), 19u);
  // The batches are 1-8, 9-16 and 17-19. Integer division gives what must be finished before an
  // item starts: 0 for item 8, 8 for item 9, 16 for item 17.
  for (const auto& [idx, done] : startedWithFinished) EXPECT_GE(done, ((idx - 1) / 8) * 8) << "item " << idx;
  for (int i = 1; i <= 19; ++i)
    EXPECT_EQ(seen[QString::number(i)], (std::vector<QString>{"...", QString::number(i * 10) + "ms"}));
}

TEST_F(NodeDb, GroupDeleteIsOneTransaction) {
  const qint64 single = insert(nullptr);
  std::vector<qint64> group;
  for (int i = 0; i < 4; ++i) group.push_back(insert("S1"));
  insert("S2");
  // The third member refuses to go: none of the group may be lost.
  const std::string trig =
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON nodes WHEN old.id=" + std::to_string(group[2]) +
      " BEGIN SELECT RAISE(ABORT,'refused'); END";
  // A TEMP trigger exists only on the connection that made it, hence the database's own handle.
  // RAISE(ABORT) undoes just the failing statement, so rows deleted by earlier statements come
  // back only through the rollback of the transaction.
  ASSERT_EQ(sqlite3_exec(sql::Dbase::instance().db(), trig.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // The code names one member, but the subscription id decides: the other three are found in the
  // table.
  const Json member = Json{{"code", std::to_string(group[0])}, {"value", {{"subscription_id", "S1"}}}};
  EXPECT_THROW(deleteNodeRows(member), std::exception);
  EXPECT_EQ(rows(), 6u);
  ASSERT_EQ(sqlite3_exec(sql::Dbase::instance().db(), "DROP TRIGGER refuse", nullptr, nullptr, nullptr),
            SQLITE_OK);

  EXPECT_EQ(deleteNodeRows(member).size(), 4u);
  EXPECT_EQ(rows(), 2u) << "the other subscription and the single node stay";
  EXPECT_EQ(deleteNodeRows(Json{{"code", std::to_string(single)}}), QStringList{QString::number(single)});
  EXPECT_EQ(rows(), 1u);
}

TEST(NodeSubscriptionBusy, OnePerSubscription) {
  SubscriptionBusy a("S1");
  EXPECT_TRUE(a.acquired());
  {
    SubscriptionBusy again("S1");
    EXPECT_FALSE(again.acquired());
    SubscriptionBusy other("S2");
    EXPECT_TRUE(other.acquired());
  }
  // The second holder has been destroyed by now; had its destructor released S1, this attempt
  // would succeed.
  EXPECT_FALSE(SubscriptionBusy("S1").acquired()) << "the refused attempt does not release it";
}

TEST_F(NodeDb, DeletingTheSelectedOrConnectedNodeStopsAndSelectsAutomatic) {
  struct Case {
    const char* what;
    bool selected, connected;
    // 2 goes with a connection that is up; in the last case it belongs to the other node and must
    // be left alone.
    int status;
    bool reset, stopped;
  } cases[] = {
      {"selected, idle", true, false, 0, true, false},
      {"connected", false, true, 2, true, true},
      {"neither", false, false, 2, false, false},
  };
  for (const auto& c : cases) {
    const qint64 a = insert(nullptr), b = insert(nullptr);
    VpnController vpn;
    run(vpn._bootstrap());
    const QString other = QString::number(b);
    run(vpn.selectedFubctionopt(Json{{"code", (c.selected ? QString::number(a) : other).toStdString()}}));
    // In the first case the connected entry is b, and it must be emptied as well once the selected
    // node goes.
    vpn.setConnvpn(Json{{"code", (c.connected ? QString::number(a) : other).toStdString()}});
    vpn.setConnstatus(c.status);
    bool stopped = false;
    auto stop = [&](bool connected) -> QCoro::Task<void> {
      // The flag stays false both when the hook is not called and when it is told that nothing is
      // connected.
      stopped = connected;
      co_return;
    };
    const bool reset = run(resetDeletedNodeState(vpn, {QString::number(a)}, stop));
    EXPECT_EQ(reset, c.reset) << c.what;
    EXPECT_EQ(stopped, c.stopped) << c.what << ": \"stop\" goes out only for a connection that is up";
    if (c.reset) {
      EXPECT_EQ(vpn.selectedCode(), "rand") << c.what;
      EXPECT_TRUE(vpn.connvpn().empty()) << c.what;
    } else {
      EXPECT_EQ(vpn.selectedCode(), other) << c.what;
    }
  }
}
