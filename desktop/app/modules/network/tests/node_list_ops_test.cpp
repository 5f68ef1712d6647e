// The node lists' shared rows, the batched latency test against real
// loopback listeners, and the subscription re-sync against a real HTTP peer
// on loopback (concurrent re-syncs, vanished selected/connected nodes, the
// refusals and their toasts).
#include <QTest>

#include "app/modules/home/HomeBinding.h"
#include "app/modules/network/lists/NodeList.h"
#include "app/modules/network/tests/NetworkFixture.h"
#include "app/utils/nodes/NodeLatencyTester.h"

using namespace nettest;

namespace {

// Reduces each row to "kind:title", so that the order and the kinds of a whole list can be
// compared in one expression.
QStringList kinds(const QVariantList& rows) {
  QStringList out;
  for (const QVariant& r : rows) {
    const QVariantMap m = r.toMap();
    out << m["kind"].toString() + ":" + m["title"].toString();
  }
  return out;
}

class NodeRows : public Fixture {};

// The expected text of a group row. Its title is a fixed Chinese text with the member count in
// brackets, so group(2) ends in "(2)" in every language.
QString group(int members) { return "group:" + QString::fromUtf8("訂閱列表 (%1)").arg(members); }

TEST_F(NodeRows, GroupsStandAtTheirFirstMemberAndUnfoldInPlace) {
  const qint64 a = addNode("Alpha", {{"ip", "127.0.0.1"}, {"port", 1}});
  addMember("m1", "S1");
  addNode("Beta", {{"ip", "127.0.0.1"}, {"port", 2}});
  addMember("n1", "S2");
  // The second member of S1 is added last, behind another node and another group, to show where a
  // member stands that is apart from its group's first.
  addMember("m2", "S1");
  run(VpnController::to()->loadNodes());
  NetworkController& net = network();
  EXPECT_EQ(kinds(NodeListOps::instance().nodeRows(&net)),
            (QStringList{"node:Alpha", group(2), "node:Beta", group(1)}));
  // Unfolded, each member appears at its own place in the list and not gathered under the title:
  // m1 follows the S1 title directly, while m2 stays at the end, after Beta and the S2 title.
  net.toggleSubscription("S1");
  EXPECT_EQ(kinds(NodeListOps::instance().nodeRows(&net)),
            (QStringList{"node:Alpha", group(2), "member:m1", "node:Beta", group(1), "member:m2"}));
  net.toggleSubscription("S1");
  // Folded again there are four rows: two nodes and two group titles.
  EXPECT_EQ(NodeListOps::instance().nodeRows(&net).size(), 4);
  // The group title, and the delete dialog's title for a member, are the same in every language.
  net.toggleSubscription("S1");
  // With S1 unfolded the rows begin Alpha, title, m1, so index 2 is the first member. Its code is
  // read now because the row vanishes when the group is folded again.
  const QString member = NodeListOps::instance().nodeRows(&net)[2].toMap()["code"].toString();
  net.toggleSubscription("S1");
  // The locale is global, so it is remembered here and put back after the loop.
  const QString shown = Tr::locale();
  for (const QString& locale : AppTranslation::locales()) {
    Tr::setLocale(locale);
    EXPECT_EQ(kinds(NodeListOps::instance().nodeRows(&net))[1], group(2)) << locale.toStdString();
    EXPECT_EQ("group:" + net.deleteTitle(member), group(2)) << locale.toStdString();
  }
  Tr::setLocale(shown);

  // Latency texts reach the rows with their label and colour.
  net.setLatency(QString::number(a), "timeout");
  // The controller keeps the raw text "timeout"; the row turns it into a label for display and a
  // colour written as alpha, red, green, blue. The badge is made of the name's first three
  // letters.
  const QVariantMap alpha = NodeListOps::instance().nodeRows(&net)[0].toMap();
  EXPECT_EQ(alpha["latencyLabel"].toString(), "Timeout");
  EXPECT_EQ(alpha["latencyColor"].toString(), "#ffff5c6c");
  EXPECT_EQ(alpha["badge"].toString(), "Alp");
}

TEST_F(NodeRows, HomeListHidesAreasNotInServiceAndNamesByLanguage) {
  addNode("ninechars", {{"ip", "127.0.0.1"}, {"port", 1}});
  addNode("ab", {{"ip", "127.0.0.1"}, {"port", 1}});
  run(VpnController::to()->loadNodes());
  // The two areas differ in their state: 2 for Japan and 1 for Korea, and Korea must not be
  // listed. Japan's Russian name is a single space, which stands for a name not filled in.
  run(VpnController::to()->setArealist(Json::array(
      {{{"code", "jp"}, {"type", 1}, {"state", 2}, {"name", {{"tw", "日本"}, {"us", "Japan"}, {"ru", " "}}}},
       {{"code", "kr"}, {"type", 1}, {"state", 1}, {"name", {{"tw", "韓國"}, {"us", "Korea"}}}}})));
  CountryController state;
  QStringList titles;
  for (const QVariant& r : NodeListOps::instance().countryRows(&state))
    titles << r.toMap()["title"].toString();
  ASSERT_FALSE(titles.isEmpty());
  EXPECT_FALSE(titles.contains("Korea")) << titles.join(",").toStdString();
  const QVariantList rows = NodeListOps::instance().countryRows(&state);
  // The automatic entry comes first and the user's own nodes follow in the order they were added.
  // The badge takes three letters of a long name, and a name of two letters is used whole.
  EXPECT_EQ(rows[0].toMap()["code"].toString(), "rand");
  EXPECT_EQ(rows[1].toMap()["badge"].toString(), "nin");
  EXPECT_EQ(rows[2].toMap()["badge"].toString(), "ab");
  EXPECT_TRUE(rows[1].toMap()["custom"].toBool());
}

// A static function of its arguments alone, so no database and no controllers are set up for it.
TEST(DisplayName, ByLanguage) {
  using J = nlohmann::ordered_json;
  // The cases fix the order of fallbacks. A language without a name takes "us", and a blank "us"
  // leads on to "tw". With no "tw" at all the result is one space, even though "us" has a name.
  // For "cn", "zh_CN" is used only if "cn" is absent: a blank "cn" goes to "tw" instead.
  struct Case {
    const char* lang;
    J names;
    const char* shown;
  } cases[] = {
      {"ru", {{"tw", "台"}, {"us", "US"}}, "US"},
      {"ru", {{"us", "US"}}, " "},  // no "tw": a single space
      {"ru", {{"tw", "台"}, {"ru", " "}, {"us", " "}}, "台"},
      {"cn", {{"tw", "台"}, {"zh_CN", "简"}}, "简"},
      {"cn", {{"tw", "台"}, {"cn", " "}, {"zh_CN", "简"}}, "台"},
      {"tw", {{"tw", "台"}, {"us", "US"}}, "台"},
      {"", {{"tw", "台"}, {"us", "US"}}, "US"},
      {"us", {{"tw", "台"}}, "台"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NodeListOps::displayName(c.names, c.lang), QString::fromUtf8(c.shown))
        << c.lang << " " << c.names.dump();
}

class Latency : public Fixture {};

// Twenty members against real listeners and refused ports, through the real
// tester: every member shows "..." first, at most eight tests are in flight,
// the ninth starts only after the first eight ended, and each result lands
// under its own code.
TEST_F(Latency, BatchesOfEightAgainstLoopbackListeners) {
  std::vector<std::unique_ptr<QTcpServer>> listeners;
  for (int i = 0; i < 20; ++i) {
    quint16 port;
    // Every third node, i = 2, 5, 8 up to 17, gets a port that refuses: six of the twenty, so
    // there are failures in each batch.
    if (i % 3 == 2) {
      port = refusedPort();
    } else {
      listeners.push_back(std::make_unique<QTcpServer>());
      // Port 0 lets the system choose a free one. The listeners are kept in the vector because
      // destroying one would close its port and make that test fail.
      listeners.back()->listen(QHostAddress::LocalHost, 0);
      port = listeners.back()->serverPort();
    }
    addNode(QStringLiteral("n%1").arg(i), {{"ip", "127.0.0.1"},
                                           {"port", port},
                                           {"subscription_id", "S"},
                                           {"subscription_url", "https://sub.test"}});
  }
  run(VpnController::to()->loadNodes());
  NetworkController& net = network();
  const Json members = NodeListOps::groupMembers("S");
  ASSERT_EQ(members.size(), 20u);

  int inFlight = 0, maxInFlight = 0, ended = 0;
  // This shows the batches: if the next eight wait for all of the last, tests 0 to 7 start with 0
  // ended, 8 to 15 with 8, and 16 to 19 with 16. A window that slides would start test 8 after a
  // single end.
  std::vector<int> endedBeforeStart;  // per start, how many had ended
  QStringList pendingSeen;
  // The hook only counts around the real tester, so the timing and the results are those of real
  // connections.
  NodeListOps::instance().latencyTest = [&](Json item) -> QCoro::Task<QString> {
    endedBeforeStart.push_back(ended);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    // Every member is pending before the first test starts.
    if (endedBeforeStart.size() == 1)
      for (const Json& m : members) pendingSeen << net.latencyOf(ctl::jtext(m["code"]));
    const QString text = co_await nodes::NodeLatencyTester::test(std::move(item));
    --inFlight;
    ++ended;
    co_return text;
  };
  run(NodeListOps::instance().testSubscriptionNodes(&net, members));

  EXPECT_EQ(pendingSeen, QStringList(20, "..."));
  EXPECT_LE(maxInFlight, 8);
  // The upper limit alone would also hold if the tests ran one after another; equality shows that
  // a batch is really filled.
  EXPECT_EQ(maxInFlight, 8);
  ASSERT_EQ(endedBeforeStart.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(endedBeforeStart[i], (i / 8) * 8) << "test " << i;
  for (int i = 0; i < 20; ++i) {
    const QString t = net.latencyOf(ctl::jtext(members[i]["code"]));
    if (i % 3 == 2)
      EXPECT_EQ(t, "fail") << i;
    else
      EXPECT_TRUE(t.endsWith("ms")) << i << " " << t.toStdString();
  }
}

TEST_F(Latency, SpeedTestOnAFoldedGroupUnfoldsIt) {
  addMember("m1", "S");
  run(VpnController::to()->loadNodes());
  NetworkController& net = network();
  NodeListOps::instance().latencyTest = [](Json) -> QCoro::Task<QString> {
    co_return QStringLiteral("12ms");
  };
  ASSERT_FALSE(net.isSubscriptionExpanded("S"));
  // The call is not awaited: the group is unfolded by the time it returns, while the latency
  // arrives later and is waited for by polling.
  NodeListOps::instance().testGroup(&net, "S");
  EXPECT_TRUE(net.isSubscriptionExpanded("S"));
  QTRY_COMPARE(net.latencyOf(ctl::jtext(NodeListOps::groupMembers("S")[0]["code"])), QString("12ms"));
}

class Resync : public Fixture {
 protected:
  // Brings the database to three synced nodes and returns the id their subscription was given. The
  // checks are non-fatal because the function returns a value, so callers test the id themselves.
  QString firstSync() {
    peer.serve({"one", "two", "three"});
    AddnodeController c;
    const addnode::SyncResult r = run(c.syncSubscriptionUrl(peer.url()));
    EXPECT_EQ(r.added, 3);
    run(VpnController::to()->loadNodes());
    return lists::subscriptionIdOf(VpnController::to()->nodes()[0]);
  }
  SubscriptionPeer peer;
};

// Two re-syncs of one group at once (the nodes tab and the home page): one
// sync runs, the other declines; no row is doubled.
TEST_F(Resync, TwoConcurrentResyncsGiveNoDuplicates) {
  const QString id = firstSync();
  ASSERT_FALSE(id.isEmpty());
  ASSERT_EQ(nodeCount(), 3);
  // The peer holds its answer back for 300 ms, so the first sync is still waiting when the second
  // one is asked for.
  peer.delayMs = 300;
  peer.requests = 0;
  const Json first = NodeListOps::groupMembers(id)[0];
  // QCoro tasks start when they are called and not when they are awaited, so both are under way
  // before the first run().
  auto a = NodeListOps::instance().refreshSubscription(first);
  auto b = NodeListOps::instance().refreshSubscription(first);
  const bool ra = run(std::move(a));
  const bool rb = run(std::move(b));
  // Which of the two gets through is left open; the test only requires that their answers differ.
  EXPECT_NE(ra, rb) << "exactly one of them synced";
  EXPECT_EQ(nodeCount(), 3);
  EXPECT_EQ(peer.requests, 1);
  EXPECT_TRUE(feedback->toasts.contains("success:Subscription synced: added 0, updated 3, removed 0"))
      << feedback->toasts.join("|").toStdString();
  EXPECT_FALSE(UiFeedback::instance().busy());

  // The same again through the add-node sync itself (two controllers): joined.
  peer.requests = 0;
  AddnodeController c1, c2;
  // At this level the second caller is not turned away: it gets the result of the sync already
  // running, so both report three updates although the peer saw one request.
  auto s1 = c1.syncSubscriptionUrl(peer.url());
  auto s2 = c2.syncSubscriptionUrl(peer.url());
  EXPECT_EQ(run(std::move(s1)).updated, 3);
  EXPECT_EQ(run(std::move(s2)).updated, 3);
  EXPECT_EQ(nodeCount(), 3);
  EXPECT_EQ(peer.requests, 1);
}

// The selected and connected node leaves the subscription: "stop" goes to
// the core, the start intent row goes, the automatic entry is selected.
TEST_F(Resync, VanishedConnectedNodeStopsAndSelectsTheAutomaticEntry) {
  const QString id = firstSync();
  VpnController& vpn = *VpnController::to();
  // The third member is "three", the one the peer leaves out later. It is made both the selected
  // and the connected node before that.
  const Json gone = NodeListOps::groupMembers(id)[2];
  run(vpn.selectedFubctionopt(gone));
  ASSERT_EQ(vpn.selectedCode(), ctl::jtext(gone["code"]));
  vpn.setConnvpn({{"code", gone["code"]}, {"type", 2}});
  vpn.setConnstatus(2);
  HomeBinding::dependencies();
  HomeController* home = Get::find<HomeController>();
  ASSERT_NE(home, nullptr);
  QStringList sent;
  HomeHooks::instance().sendMsg = [&](HomeController&, const QString& e, const ctl::Json&) { sent << e; };
  home->setStartVpn({{"connentTime", 1}, {"connvpn", {{"code", gone["code"]}}}});
  // The row has to exist now, or its absence at the end would prove nothing.
  ASSERT_TRUE(sql::Sys::find("vpnstart").has_value());

  peer.serve({"one", "two"});
  // The re-sync is started from the first member, which stays, so the vanished node is noticed by
  // comparing the lists and not because it was the item passed in.
  EXPECT_TRUE(run(NodeListOps::instance().refreshSubscription(NodeListOps::groupMembers(id)[0])));
  EXPECT_EQ(nodeCount(), 2);
  EXPECT_EQ(sent, QStringList{"stop"});
  EXPECT_FALSE(sql::Sys::find("vpnstart").has_value());
  EXPECT_EQ(vpn.selectedCode(), "rand");
  EXPECT_TRUE(vpn.connvpn().empty());
  EXPECT_TRUE(feedback->toasts.contains("success:Subscription synced: added 0, updated 2, removed 1"));
}

TEST_F(Resync, RefusalsAndTheirToasts) {
  NetworkController& net = network();
  const int before = net.refreshCount();
  struct Case {
    const char* name;
    Json first;
    std::function<void()> prepare;
    const char* toast;
  };
  int syncs = 0;
  // Counts the calls and returns an empty result, so the test can tell a refusal made before the
  // sync from a sync that found nothing.
  NodeListOps::instance().syncUrl = [&](QString) -> QCoro::Task<addnode::SyncResult> {
    ++syncs;
    co_return addnode::SyncResult{};
  };
  const Json member = {{"code", "5"},
                       {"value", {{"subscription_id", "S"}, {"subscription_url", "https://x.test/s"}}}};
  // The cases run in order and share the sign-in state: the third signs out, and the fourth has to
  // sign in again to get as far as the sync. In the second, the URL in "sercode" does not stand in
  // for a subscription URL that is present but empty.
  const std::vector<Case> cases = {
      {"no record", Json{{"code", "5"}}, [] {}, "error:Subscription URL is missing"},
      {"empty url present",
       Json{{"code", "5"}, {"value", {{"subscription_url", ""}, {"sercode", "https://x.test"}}}}, [] {},
       "error:Subscription URL is missing"},
      {"signed out", member, [this] { signIn(false); }, "error:Please sign in first"},
      {"nothing synced", member, [this] { signIn(true); }, "error:No valid nodes found to sync"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison also shows that one refusal gives exactly one
    // toast.
    feedback->toasts.clear();
    c.prepare();
    EXPECT_FALSE(run(NodeListOps::instance().refreshSubscription(c.first))) << c.name;
    EXPECT_EQ(feedback->toasts, QStringList{QString::fromUtf8(c.toast)})
        << c.name << ": " << feedback->toasts.join("|").toStdString();
    EXPECT_FALSE(UiFeedback::instance().busy()) << c.name;
  }
  EXPECT_EQ(syncs, 1) << "only the signed-in case with a URL reaches the sync";
  EXPECT_EQ(net.refreshCount(), before);

  feedback->toasts.clear();
  NodeListOps::instance().syncUrl = [](QString) -> QCoro::Task<addnode::SyncResult> {
    throw std::runtime_error("subscription download failed: timed out");
    // Never reached, but without it the lambda would not be a coroutine: the exception would then
    // leave the call itself instead of being carried in the task to whoever awaits it.
    co_return addnode::SyncResult{};
  };
  EXPECT_FALSE(run(NodeListOps::instance().refreshSubscription(member)));
  // The toast is the general text; the reason carried by the exception does not appear in it.
  EXPECT_EQ(feedback->toasts, QStringList{"error:Subscription sync failed"});
}

}  // namespace
