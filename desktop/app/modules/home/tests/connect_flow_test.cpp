// The connect flow on an injected clock, over the real controllers and a real
// database: the start request's content, the routing rule, the gates, the
// core's event table with its waits, failover, and the resume after a core
// restart. The service and the control socket are recording stand-ins here;
// the real core, service and tunnel server meet in connect_e2e_test.
#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>

#include "app/core/async/Clock.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/ApiPaths.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/modules/home/HomeBinding.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/home/controllers/pkg/wsManager.h"
#include "app/modules/network/addnode/AddnodeController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/sql/Rows.h"

using ctltest::run;
using Json = ctl::Json;

namespace {

struct Sent {
  QString event;
  Json data;
};

// Runs the connect flow with its network edges replaced: the lambdas set in SetUp record what the
// flow posts and sends, and the tests play the core by feeding events through wsman::wsData. Time
// moves only when a test advances the manual clock, so each wait can be checked to the
// millisecond. The members at the end are the switches and records those lambdas share with the
// tests.
class Flow : public ctltest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    clock.set(1'700'000'000'000LL);
    ServiceLocator::instance().reset();
    Navigation::nested()->clear();
    wsman::resetForTests();
    AppShellHooks::instance() = {};  // no tray in this test
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
    Get::put(std::make_unique<VpnController>());
    ConnectFlow::install();
    // No control socket: the flow talks to the recording stand-ins.
    HomeHooks::instance().initWebSocket = [](HomeController& c) {
      // The hook makes a flow only when the controller has none, so running it twice for one
      // controller leaves the first flow in charge.
      if (!ConnectFlow::of(c)) new ConnectFlow(c);
    };
    ConnectFlow::Deps& d = ConnectFlow::defaults();
    // Counting the calls lets a test prove that a refused or stopped attempt ended before a key
    // was asked for, and that a rebuild asked for a new one.
    d.getPub = [this]() -> QCoro::Task<QString> {
      ++pubs;
      co_return QStringLiteral("{\"s\":\"11.22\"}");
    };
    // The request is recorded before any wait, so reports() already shows a fail report whose
    // reply is still sleeping on the clock.
    d.post = [this](QString path, Json body) -> QCoro::Task<Json> {
      posts.push_back({path, body});
      if (path == services::ApiPaths::nodeCandidates) {
        // With 0 there is no sleep at all, so a press runs through to "start" inside the same call
        // and tests can look at starts() without moving the clock.
        if (candidatesMs > 0) co_await async::Clock::instance().sleep(candidatesMs);
        Json reply = candidatesReply;  // co_return of a member would move it away (QCoro)
        co_return reply;
      }
      // A fail report takes a while, as on the network: the core's "stoped"
      // after its "error" arrives before it ends.
      co_await async::Clock::instance().sleep(kReportMs);
      co_return Json::object();
    };
    // Returns false and records nothing while the link is down. A failing write also lowers
    // linkIsUp, and nothing here raises it again, so a retry fails too unless the test restores
    // both.
    d.send = [this](const Json& data, const QString& event) {
      if (!sendWorks) linkIsUp = false;  // a failed write drops the link
      if (!linkIsUp) return false;
      sent.push_back({event, data});
      return true;
    };
    d.linkUp = [this] { return linkIsUp; };
    // Polls every 200 ms of manual time, so a link that comes up is noticed at the next step, not
    // at once. When the time runs out the answer is whatever linkIsUp says then.
    d.waitLink = [this](int ms) -> QCoro::Task<bool> {
      const qint64 end = clock.nowMs() + ms;
      while (!linkIsUp && clock.nowMs() < end) co_await async::Clock::instance().sleep(200);
      co_return linkIsUp;
    };
    // The defaults pass every gate and offer a single candidate, so a test only sets up what it
    // wants to differ.
    signIn(fullRights());
    candidatesReply = Json{{"candidates", Json::array({candidate(1)})}};
    home();
  }
  void TearDown() override {
    // Flows still asleep end now, while their controllers are alive; a
    // sleeper left on the clock would never be resumed (nor freed).
    clock.stop();
    // The hooks, the flow defaults and the wsman state are global and hold lambdas that capture
    // this fixture; they are emptied here so that none of them outlives it.
    ServiceLocator::instance().reset();
    Navigation::nested()->clear();
    HomeHooks::instance() = {};
    ConnectFlow::defaults() = {};
    wsman::resetForTests();
    Fixture::TearDown();
  }

  // Gives every right the value 2; Gates sets one of them to 0 at a time to close exactly one
  // gate.
  static Json fullRights() {
    Json r = Json::object();
    for (const char* k : {"offnode", "swnode", "gentshunt", "forwardall", "customrules", "customnode"})
      r[k] = 2;
    return r;
  }
  void signIn(const Json& rights) {
    run(UserController::to()->setUser(Json{
        {"username", "demo@brimo.test"}, {"grade", 1}, {"timeLeft", 999999}, {"permission_rules", rights}}));
  }
  static Json candidate(int n) {
    return Json{{"code", "jp"},
                {"sid", "sid-" + std::to_string(n)},
                {"protocol", "brimo"},
                {"ip", "203.0.113." + std::to_string(n)},
                {"port", 443},
                {"username", ""},
                {"password", ""},
                {"token", "tok-" + std::to_string(n)},
                {"tp", "{\"s\":\"tp" + std::to_string(n) + "\"}"}};
  }
  // Builds the page on first use and remembers it in home_, which does not own it. A test that
  // removes the controller from the locator must set home_ to nullptr, or later calls use a
  // deleted object; the next call then builds a new page.
  HomeController& home() {
    if (!home_) {
      HomeBinding::dependencies();
      home_ = Get::find<HomeController>();
    }
    return *home_;
  }
  // Valid only once the initWebSocket hook has attached a flow to the page, since the result of
  // ConnectFlow::of is dereferenced unchecked.
  ConnectFlow& flow() { return *ConnectFlow::of(home()); }
  VpnController& vpn() { return *VpnController::to(); }
  int status() { return vpn().connstatus(); }

  // The power button, 2 s after the last press so the debounce lets it in.
  void press(int s) {
    // This also runs any wait already pending on the clock forward by 2 s. Exact timings in the
    // tests therefore count from after the press.
    clock.advance(2000);
    home().buttonVPN(s);
  }
  // Delivers a core message in the shape the socket would give it. The handling runs inside this
  // call up to its first wait, so the status can be checked right after.
  void event(const char* name, const Json& data = Json()) {
    wsman::wsData(Json{{"event", name}, {"data", data}}, home());
  }
  // The core's periodic tick. As the tests below use it, state 1 means the tunnel runs, 3 that it
  // is reconnecting, 2 resets the panel to idle and 0 means there is no tunnel.
  void service(int state, qint64 up = 0, qint64 down = 0) {
    event("service", Json{{"UpBytes", up}, {"DownBytes", down}, {"service", state}});
  }
  // Returns copies, so callers take the data by value; a reference into the returned vector would
  // dangle after the statement.
  std::vector<Sent> starts() const {
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.event == "start") out.push_back(s);
    return out;
  }
  int count(const QString& e) const {
    return int(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.event == e; }));
  }
  // Bodies of the fail reports in the order the flow posted them, finished or not.
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& [p, b] : posts)
      if (p == services::ApiPaths::nodeConnectFail) out.push_back(b);
    return out;
  }
  // Connected through "started" and "allocated".
  void connect() {
    press(0);
    // A failed ASSERT leaves only this helper, and the calling test carries on. On success the
    // clock still stands at the moment of the press, because events take no time.
    ASSERT_EQ(status(), 1);
    event("started");
    event("allocated", Json{{"ip", "10.8.0.6"}, {"remoteIp", "203.0.113.1"}});
    ASSERT_EQ(status(), 2);
  }
  // Stores a custom node and selects it by its row id written as text, which is how the flow tells
  // it from "rand" or a country code. The list is reloaded first so that the new row is in it when
  // it is selected. The row stays for the rest of the test.
  qint64 insertNode(const Json& record) {
    sql::Nodes row;
    row.name = "mine";
    row.value = record;
    const qint64 id = sql::Nodes::insert(row);
    run(vpn().loadNodes());
    run(vpn().setSelectedVpn(QString::number(id)));
    return id;
  }

  // Length of one fail report. Tests advance by exactly this much to let a failover move on, and
  // send events before that to land in the middle of a report.
  static constexpr qint64 kReportMs = 50;
  qint64 candidatesMs = 0;  // how long the service takes to answer the candidates
  // Declared before useClock on purpose: members are destroyed in reverse order, so the scoped
  // override ends while the clock it points to still exists.
  async::ManualClock clock;
  async::ScopedClock useClock{clock};
  HomeController* home_ = nullptr;
  bool linkIsUp = true;
  bool sendWorks = true;
  int pubs = 0;
  Json candidatesReply;
  std::vector<std::pair<QString, Json>> posts;
  std::vector<Sent> sent;
};

// Sets the status by hand so that each accepted press shows as a change from 2 to 4. The last step
// also proves that an ignored press does not restart the window: it comes only 1 ms after the
// ignored one, yet it acts.
TEST_F(Flow, ButtonDebounceIs1500ms) {
  HomeController& h = home();
  vpn().setConnstatus(2);
  clock.advance(5000);
  h.buttonVPN(2);
  EXPECT_EQ(status(), 4);
  clock.advance(1499);
  vpn().setConnstatus(2);
  h.buttonVPN(2);
  EXPECT_EQ(status(), 2) << "1499 ms after the accepted press: ignored";
  clock.advance(1);
  h.buttonVPN(2);
  EXPECT_EQ(status(), 4) << "1500 ms: acts";
  EXPECT_EQ(count("stop"), 2);
}

// Follows one candidate from the service's reply into both requests: what is asked of the service,
// then what is sent to the core. The flags and counts in the service request are strings, not
// numbers.
TEST_F(Flow, ServiceNodeStartRequestContent) {
  connect();
  // One post in all: a connect that succeeds sends no fail report.
  ASSERT_EQ(posts.size(), 1u);
  const Json body = posts[0].second;
  EXPECT_EQ(posts[0].first, services::ApiPaths::nodeCandidates);
  EXPECT_EQ(body["code"], "rand");
  EXPECT_EQ(body["s"], "{\"s\":\"11.22\"}");
  EXPECT_EQ(body["candidates"], "3");
  EXPECT_EQ(body["node_fail_report"], "1");
  EXPECT_EQ(body["protocol"], "brimo");
  EXPECT_EQ(body["proxy_mode"], "socks5h");
  const Json q = starts().at(0).data;
  EXPECT_EQ(q["Endpoint"], "wss://203.0.113.1:443");
  EXPECT_FALSE(q.contains("Protocol")) << "own kind of a service node";
  EXPECT_EQ(q["token"], "tok-1");
  EXPECT_EQ(q["sig"], "{\"s\":\"tp1\"}");
  EXPECT_EQ(q["delIp"], "203.0.113.1");
  EXPECT_EQ(q["versionNum"], "1.3.20.1");
  EXPECT_EQ(q["deviceId"], AppController::to()->deviceIdNow().toStdString());
  EXPECT_EQ(q["dns"], "8.8.8.8");
  EXPECT_EQ(q["over"], "0");
  EXPECT_EQ(q["s1"], "");
  EXPECT_TRUE(q["dnsve"].is_array() && q["dnsve"].empty()) << "no DNS chosen: an empty list";
  EXPECT_EQ(q["rules"]["def"], 9998);
  // The server's address is added as a single-host /32 route, taken from delIp; the empty first
  // entry belongs to mode 9998 and is absent in 9999, as FormatRulesTable shows.
  EXPECT_EQ(q["rules"]["lesgoIp"], (Json{"", "203.0.113.1/32"}));
  EXPECT_EQ(home().serverIp(), "203.0.113.1");
  EXPECT_EQ(vpn().connvpn()["type"], 1);
  EXPECT_EQ(vpn().connvpn()["protocol"], "brimo");
  // The tunnel is up: the start intent row holds the connect time.
  const auto row = sql::Sys::find("vpnstart");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value["connentTime"], home().connentTime());
  // Holds exactly because connect() moves no time between the press and "allocated".
  EXPECT_EQ(home().connentTime(), clock.nowMs());
}

// One press per row, for service candidates and custom nodes, checking how the endpoint, the
// protocol and the "over" flag are derived. A null node means the row goes through the service's
// reply; otherwise the record is inserted and selected.
TEST_F(Flow, StartRequestTable) {
  struct Case {
    const char* name;
    Json node;  // a custom node record, or null for a service candidate
    Json cand;  // the service candidate
    qint64 mode;
    const char* endpoint;
    const char* protocol;  // "" = absent
    const char* over;
  };
  // A share link passes through unchanged as the Endpoint, query included, and the request names
  // its protocol.
  const Json vlessCand = {{"code", "us"},
                          {"sid", "v1"},
                          {"protocol", "vless"},
                          {"ip", "198.51.100.7"},
                          {"port", 8443},
                          {"endpoint", "vless://uuid@198.51.100.7:8443?type=ws"},
                          {"tp", ""}};
  const Json socksCand = {
      {"code", "us"},
      {"sid", "s1"},
      {"protocol", "brimo"},
      {"ip", "198.51.100.8"},
      {"port", 443},
      {"socks5",
       {{"enabled", true}, {"host", "198.51.100.9"}, {"port", 1080}, {"username", "u"}, {"password", "p"}}}};
  // A given endpoint wins over ip and port, so the expected port is 8443 although "port" says 443.
  const Json ownWithEndpoint = {{"code", "jp"},
                                {"sid", "b1"},
                                {"ip", "203.0.113.5"},
                                {"port", 443},
                                {"endpoint", "h3s://203.0.113.5:8443"},
                                {"token", "t"},
                                {"tp", "x"}};
  // The custom rows also cover normalising: spaces around a link are trimmed, and a node saved as
  // "wss" is sent with the protocol "brimo". A custom node of the own kind does carry "Protocol",
  // while a service node of that kind leaves it out.
  const Case cases[] = {
      {"service own kind, 9999", Json(), candidate(1), 9999, "wss://203.0.113.1:443", "", "1"},
      {"service own kind with h3s endpoint", Json(), ownWithEndpoint, 9998, "h3s://203.0.113.5:8443", "",
       "0"},
      {"service vless link", Json(), vlessCand, 9998, "vless://uuid@198.51.100.7:8443?type=ws", "vless", "0"},
      {"service socks5 block", Json(), socksCand, 9998, "socks5h://198.51.100.9:1080", "socks5h", "0"},
      {"custom vless link",
       Json{{"protocol", "vless"},
            {"endpoint", " vless://id@10.0.0.3:443 "},
            {"ip", "10.0.0.3"},
            {"port", 443}},
       Json(), 9998, "vless://id@10.0.0.3:443", "vless", "0"},
      {"custom socks5h",
       Json{
           {"protocol", "socks5h"}, {"ip", "10.0.0.1"}, {"port", 1080}, {"username", "u"}, {"password", "p"}},
       Json(), 9998, "socks5h://10.0.0.1:1080", "socks5h", "0"},
      {"custom own kind, empty endpoint",
       Json{{"protocol", "brimo"},
            {"endpoint", ""},
            {"ip", "5.6.7.8"},
            {"port", 443},
            {"sig", "key"},
            {"username", "u"},
            {"password", "p"}},
       Json(), 9999, "wss://5.6.7.8:443", "brimo", "1"},
      {"custom own kind, h3s endpoint",
       Json{{"protocol", "wss"}, {"endpoint", "h3s://5.6.7.8:9443"}, {"ip", "5.6.7.8"}, {"port", 443}},
       Json(), 9998, "h3s://5.6.7.8:9443", "brimo", "0"},
  };
  for (const Case& c : cases) {
    sent.clear();
    // The previous row left the status at 1, where the button would mean stop; back at 0 the press
    // starts a new attempt.
    vpn().setConnstatus(0);
    run(vpn().setAgreement(c.mode));
    if (c.node.is_null()) {
      run(vpn().setSelectedVpn("rand"));
      candidatesReply = Json{{"candidates", Json::array({c.cand})}};
    } else {
      insertNode(c.node);
    }
    press(0);
    ASSERT_EQ(starts().size(), 1u) << c.name;
    const Json q = starts()[0].data;
    EXPECT_EQ(q["Endpoint"], c.endpoint) << c.name;
    if (std::string(c.protocol).empty())
      EXPECT_FALSE(q.contains("Protocol")) << c.name;
    else
      EXPECT_EQ(q["Protocol"], c.protocol) << c.name;
    // "over" follows the routing mode: "1" for 9999, "0" for 9998.
    EXPECT_EQ(q["over"], c.over) << c.name;
    EXPECT_EQ(q["rules"]["def"], c.mode) << c.name;
    if (!c.node.is_null()) {
      // Custom nodes never get a service token; their signature is the record's own "sig", or an
      // empty string when the record has none.
      EXPECT_EQ(q["token"], "") << c.name;
      EXPECT_EQ(q["sig"], ctl::jget(c.node, "sig").is_null() ? Json("") : c.node["sig"]) << c.name;
      EXPECT_EQ(vpn().connvpn()["type"], 2) << c.name;
    }
  }
}

// Network -> edit a node -> new address -> save: the start request carries the
// address the form shows, SOCKS5 and share links alike.
TEST_F(Flow, AnEditedNodeAddressIsTheOneStarted) {
  // An empty ip means the form's address field is left alone, while the port is always written,
  // even when empty. In the trojan row the cleared port still gives :443 in the endpoint.
  const struct {
    const char *link, *ip, *port, *endpoint;
  } cases[] = {
      {"socks5://u:p@127.0.0.1:1080", "", "1081", "socks5://u:p@127.0.0.1:1081"},
      {"vless://id-1@127.0.0.1:443?security=tls#V", "127.0.0.2", "8443",
       "vless://id-1@127.0.0.2:8443?security=tls#V"},
      {"trojan://pw@127.0.0.1:443", "127.0.0.3", "", "trojan://pw@127.0.0.3:443"},
  };
  for (const auto& c : cases) {
    AddnodeController add;
    // Saving ends by closing the page; with no page in this test the callback does nothing.
    add.closePage = [] {};
    add.onInit();
    add.codeField = c.link;
    ASSERT_TRUE(run(add.saveFlow())) << c.link;
    // The node just saved is the last in the list. The second controller is built from this item,
    // as when the user opens it for editing.
    const Json item = vpn().nodes().back();
    AddnodeController edit(ctl::toVariant(item).toMap());
    edit.closePage = [] {};
    edit.onInit();
    ASSERT_TRUE(edit.addressEditable) << c.link;
    if (*c.ip) edit.ipField = c.ip;
    edit.portField = c.port;
    ASSERT_TRUE(run(edit.saveFlow())) << c.link;

    sent.clear();
    vpn().setConnstatus(0);
    run(vpn().setSelectedVpn(ctl::jtext(item["code"])));
    press(0);
    ASSERT_EQ(starts().size(), 1u) << c.link;
    EXPECT_EQ(starts()[0].data["Endpoint"], c.endpoint) << c.link;
    // delIp must follow the edit as well, since the server's bypass route is made from it; a stale
    // value would exempt the old address.
    EXPECT_EQ(starts()[0].data["delIp"], *c.ip ? c.ip : "127.0.0.1") << c.link;
  }
}

// A share-link protocol cannot be started from an address and port alone, so a record without its
// "endpoint" ends in one toast, with nothing sent and the status back at 0.
TEST_F(Flow, CustomNodeWithoutItsLinkIsRefused) {
  insertNode(Json{{"protocol", "vless"}, {"ip", "10.0.0.3"}, {"port", 443}});
  QSignalSpy toasts(&UiFeedback::instance(), &UiFeedback::toast);
  press(0);
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(toasts.count(), 1);
  EXPECT_EQ(toasts[0][1].toString(), Tr::t("loading_http500"));
}

TEST_F(Flow, DnsEntryIsSentAsAnObject) {
  sql::Dns row;
  row.name = "home dns";
  row.value = Json{{"name", "home dns"},
                   {"ip", ""},
                   {"host", {"1.2.3.4 a.test,b.test", "5.6.7.8 c.test"}},
                   {"url", {"https://lists.test/block.txt"}}};
  const qint64 id = sql::Dns::insert(row);
  run(vpn().setDnsse(QString::number(id)));
  connect();
  const Json dnsve = starts().at(0).data["dnsve"];
  EXPECT_EQ(dnsve, (Json{{"name", "home dns"},
                         {"ip", "8.8.8.8"},
                         {"host", "1.2.3.4 a.test,b.test\n5.6.7.8 c.test"},
                         {"url", "https://lists.test/block.txt"}}));
}

// Checks how a routing mode and the server's address turn into the rules the core gets. Modes 9999
// and 9998 are built in; another value is looked up as the id of a stored rule.
TEST_F(Flow, FormatRulesTable) {
  ConnectFlow& f = flow();
  sql::Rules rule;
  rule.name = "mine";
  rule.value = Json{{"def", 9999},
                    {"ruleForwardIp", {"1.0.0.0/8", "10.1.0.0/16"}},
                    {"ruleLetgoIp", {"9.9.9.9/32"}},
                    {"ruleForwardDomain", {"a.test"}},
                    {"ruleLetgoDomain", Json::array()}};
  const qint64 ruleId = sql::Rules::insert(rule);
  run(vpn().infoRuleList());
  const Json catchAll = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                         "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  struct Case {
    qint64 mode;
    const char* server;
    Json def, filterIp, lesgoIp, lesgoDomain;
  };
  Json mineFilter = catchAll;
  mineFilter.push_back("10.1.0.0/16");
  // A numeric server goes to lesgoIp as a /32, a host name to lesgoDomain. For the stored rule,
  // "def" is the rule's own 9999 and not its id; an id that no longer exists falls back to the
  // result of 9998.
  const Case cases[] = {
      {9999, "1.2.3.4", 9999, catchAll, {"1.2.3.4/32"}, Json::array()},
      {9998, "1.2.3.4", 9998, catchAll, {"", "1.2.3.4/32"}, Json::array()},
      {9998, "node.example.test", 9998, catchAll, {""}, {"node.example.test"}},
      {ruleId, "1.2.3.4", 9999, mineFilter, {"9.9.9.9/32", "1.2.3.4/32"}, Json::array()},
      {4242, "1.2.3.4", 9998, catchAll, {"", "1.2.3.4/32"}, Json::array()},  // a rule deleted meanwhile
  };
  for (const Case& c : cases) {
    run(vpn().setAgreement(c.mode));
    for (int twice = 0; twice < 2; ++twice) {
      const Json r = f.formatRules(Json{{"delIp", c.server}})["rules"];
      EXPECT_EQ(r["def"], c.def) << c.mode;
      EXPECT_EQ(r["filterIp"], c.filterIp) << c.mode;
      EXPECT_EQ(r["lesgoIp"], c.lesgoIp) << c.mode << " pass " << twice;
      EXPECT_EQ(r["lesgoDomain"], c.lesgoDomain) << c.mode;
    }
  }
  EXPECT_EQ(vpn().ruleList()[0]["lesgoIp"], (Json{"9.9.9.9/32"})) << "the stored rule items do not grow";
}

// Calls the flow's static helpers directly with the odd inputs that are hard to reach through a
// press: missing schemes, mixed case, null values and half-filled nodes.
TEST_F(Flow, EndpointHelpers) {
  EXPECT_EQ(ConnectFlow::_endpointScheme("://x"), "");
  EXPECT_EQ(ConnectFlow::_endpointScheme("no scheme"), "");
  EXPECT_EQ(ConnectFlow::_endpointScheme(" Shadowsocks://abc"), "ss");
  EXPECT_EQ(ConnectFlow::_brimoEndpoint("", "5.6.7.8", 443), "wss://5.6.7.8:443");
  // Only the host of such a URL is used: the scheme becomes wss, the path is dropped and the port
  // comes from the argument.
  EXPECT_EQ(ConnectFlow::_brimoEndpoint("", "https://host.test/x", 443), "wss://host.test:443");
  EXPECT_EQ(ConnectFlow::_normalProtocol(Json()), "brimo");
  EXPECT_EQ(ConnectFlow::_normalProtocol(" WSS "), "brimo");
  EXPECT_EQ(ConnectFlow::_normalProtocol("Shadowsocks"), "ss");
  // A summary never carries credentials: other schemes lose everything after "://".
  const Json sum = ConnectFlow::_startPayloadLogSummary(Json{{"Endpoint", "vless://secret-uuid@h:1"},
                                                             {"User", "u"},
                                                             {"Password", "pw"},
                                                             {"sig", "k"},
                                                             {"rules", {{"def", 9998}}},
                                                             {"dns", "8.8.8.8"},
                                                             {"over", "0"}});
  // Password and signature appear only as booleans and the user name as a fixed word, so the
  // summary can be logged. A missing "Protocol" gives an empty string.
  EXPECT_EQ(sum, (Json{{"endpoint", "vless://"},
                       {"protocol", ""},
                       {"auth", "custom-user"},
                       {"has_password", true},
                       {"has_signature", true},
                       {"rule", 9998},
                       {"dns", "8.8.8.8"},
                       {"over", "0"}}));
  // Candidate parsing: "candidates" wins over "node"; only non-empty maps count.
  EXPECT_EQ(ConnectFlow::_parseRemoteCandidates(
                Json{{"candidates", {{{"a", 1}}, {{"b", 2}}}}, {"node", {{"c", 3}}}})
                .size(),
            2u);
  // An empty map and the number 5 both fail to count, which leaves "candidates" without a usable
  // entry, so "node" is taken instead.
  EXPECT_EQ(
      ConnectFlow::_parseRemoteCandidates(Json{{"candidates", {Json::object(), 5}}, {"node", {{"c", 3}}}}),
      (Json{{{"c", 3}}}));
  // A SOCKS5 block without a password is refused; "shadowsocks" without a link is skipped.
  ConnectFlow& f = flow();
  // Out parameters for the start request and the node, shared by the three calls below; d is
  // checked only after the call that succeeds.
  Json d = Json::object(), n = Json::object();
  EXPECT_FALSE(f._applyRemoteNodeToStartData(
      Json{{"socks5", {{"enabled", true}, {"host", "h"}, {"port", 1}, {"username", "u"}}}}, d, n));
  EXPECT_FALSE(f._applyRemoteNodeToStartData(Json{{"proto", "shadowsocks"}, {"ip", "1.1.1.1"}}, d, n));
  EXPECT_TRUE(f._applyRemoteNodeToStartData(
      Json{{"socks5", {{"enabled", false}, {"host", "h"}}}, {"ip", "1.1.1.1"}, {"port", 2}}, d, n));
  EXPECT_EQ(d["Endpoint"], "wss://1.1.1.1:2");
}

// Closes one gate after another and checks that each refused press leaves the status at 0. The
// steps build on each other, as the selected node, the mode and the rights carry over, so moving
// one changes what the next tests.
TEST_F(Flow, Gates) {
  QSignalSpy dialogs(&UiFeedback::instance(), &UiFeedback::dialogRequested);
  QSignalSpy toasts(&UiFeedback::instance(), &UiFeedback::toast);
  // A custom node needs a sign-in.
  insertNode(Json{{"protocol", "socks5"}, {"ip", "10.0.0.1"}, {"port", 1080}});
  run(UserController::to()->clearLogin());
  press(0);
  EXPECT_EQ(Navigation::nested()->stack(), QStringList{"/login"});
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(Get::find<HomeController>(), &home());
  // The routing modes by right.
  run(vpn().setSelectedVpn("rand"));
  Json r = fullRights();
  r["forwardall"] = 0;
  signIn(r);
  run(vpn().setAgreement(9999));
  press(0);
  EXPECT_EQ(vpn().agreement(), 9998) << "9999 without forwardall goes back to 9998";
  ASSERT_EQ(dialogs.count(), 1);
  EXPECT_EQ(dialogs.last()[2].toString(), Tr::t("home_v4"));
  r = fullRights();
  r["offnode"] = 0;
  signIn(r);
  // The press before this one switched the mode to 9998, and that is the mode the missing
  // "offnode" right now blocks.
  press(0);
  ASSERT_EQ(dialogs.count(), 2);
  EXPECT_EQ(dialogs.last()[2].toString(), Tr::t("home_v5"));
  r = fullRights();
  r["swnode"] = 0;
  signIn(r);
  run(vpn().setSelectedVpn("jp"));  // a country: switching needs swnode
  press(0);
  ASSERT_EQ(dialogs.count(), 3);
  EXPECT_EQ(dialogs.last()[2].toString(), Tr::t("home_v10"));
  EXPECT_EQ(vpn().selectedCode(), "rand") << "the automatic entry is selected again";
  EXPECT_EQ(status(), 0);
  // "swnode" is still 0 here; the press gets through because the automatic entry is selected
  // again.
  run(vpn().setSelectedVpn("rand"));
  press(0);
  EXPECT_EQ(starts().size(), 1u) << "the automatic entry needs no swnode";
  // The refused presses ended before the key was asked for, so only the accepted one counts.
  EXPECT_EQ(pubs, 1);
  // A metered account with its quota used up.
  sent.clear();
  vpn().setConnstatus(0);
  // Everything else is valid in this account, membership time and rights included, so only the
  // used-up quota can refuse the press.
  run(UserController::to()->setUser(Json{{"username", "m@brimo.test"},
                                         {"grade", 1},
                                         {"timeLeft", 999999},
                                         {"is_metered", true},
                                         {"traffic_quota", {{"remaining_bytes", 0}}},
                                         {"permission_rules", fullRights()}}));
  ASSERT_TRUE(UserController::to()->isTrafficQuotaExhausted());
  press(0);
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(toasts.last()[1].toString(), Tr::t("traffic_quota_exhausted"));
}

// Two attempts with the control link down: one stopped by the user, one that runs out of time. The
// key is asked for only after the link is up, which is why pubs stays 0.
TEST_F(Flow, StopWhileWaitingForTheSocket) {
  QSignalSpy bottom(&UiFeedback::instance(), &UiFeedback::bottomToast);
  linkIsUp = false;
  press(0);
  EXPECT_EQ(status(), 1);
  // Past the 1500 ms debounce, so the next press counts as a stop.
  clock.advance(3000);
  home().buttonVPN(1);
  EXPECT_EQ(status(), 4);
  linkIsUp = true;
  // One polling step of waitLink: the flow wakes with a working link, finds the status at 4 and
  // ends instead of starting.
  clock.advance(200);
  EXPECT_EQ(status(), 0) << "a stop during the wait ends the attempt";
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(pubs, 0);
  // The socket never comes up: 12 s, then the start-failure toast.
  linkIsUp = false;
  press(0);
  // With the 400 ms below this crosses the 12 s limit: 11800 is still inside it, 12200 is past it.
  clock.advance(11800);
  EXPECT_EQ(status(), 1);
  clock.advance(400);
  EXPECT_EQ(status(), 0);
  // One toast for both attempts: the one the user stopped shows none.
  ASSERT_EQ(bottom.count(), 1);
  EXPECT_EQ(bottom[0][0].toString(), Tr::t("home_v7"));
}

// The home page closes while its connect flow waits: the controller stays
// until the flow has ended, and the flow, when its wait ends or is cancelled
// at quit, acts on nothing more: no start, no toast, no dialog.
TEST_F(Flow, PageClosedWhileItsFlowWaits) {
  QSignalSpy toasts(&UiFeedback::instance(), &UiFeedback::toast);
  QSignalSpy bottom(&UiFeedback::instance(), &UiFeedback::bottomToast);
  QSignalSpy dialogs(&UiFeedback::instance(), &UiFeedback::dialogRequested);
  // Takes the page out of the locator as closing it does and returns a QPointer, which turns null
  // once the object is deleted. Clearing home_ makes the next press build a new page.
  auto closePage = [this] {
    QPointer<HomeController> closed(&home());
    ServiceLocator::instance().remove<HomeController>();
    home_ = nullptr;
    return closed;
  };
  // Runs the queued events, so that a deletion left to the event loop has happened before the
  // pointer is checked.
  auto settle = [] {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  };
  struct Case {
    const char* waitsFor;
    bool linkUp;
    qint64 candidatesMs;
    bool quit;  // the clock stops as at the program's end, instead of the wait ending
  };
  const Case cases[] = {
      {"the candidates", true, 1000, false},
      {"the control link", false, 0, false},
      {"the candidates at quit", true, 1000, true},  // last: a stopped clock stays stopped
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.waitsFor);
    linkIsUp = k.linkUp;
    candidatesMs = k.candidatesMs;
    // An abandoned flow acts on nothing, so it leaves the status at 1; it is reset here for the
    // next case.
    vpn().setConnstatus(0);
    press(0);
    ASSERT_EQ(status(), 1);
    const QPointer<HomeController> closed = closePage();
    ASSERT_FALSE(closed.isNull()) << "kept while its flow waits";
    EXPECT_TRUE(closed->flowKeeper().retired());
    // 13 s outlasts both the 1 s reply and the 12 s link wait. In the link case this is the moment
    // the failure toast would appear if the page were still open.
    if (k.quit)
      clock.stop();
    else
      clock.advance(13000);
    settle();
    EXPECT_TRUE(closed.isNull()) << "deleted once the flow ended";
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(toasts.count() + bottom.count() + dialogs.count(), 0);
  }
}

// A limit armed by a page does not fire on it once it closed.
TEST_F(Flow, PageClosedWhileWaitingForAllocated) {
  press(0);
  ASSERT_EQ(starts().size(), 1u);
  event("started");
  ServiceLocator::instance().remove<HomeController>();
  home_ = nullptr;
  // With the page open, this same step would turn the status to 2, as EventTableAndWaits checks.
  clock.advance(ConnectFlow::kAllocatedWaitMs);
  EXPECT_EQ(status(), 1);
  EXPECT_TRUE(wsman::startedPending()) << "left for the core's answer";
}

// The first write drops the link and the test never brings it back, so the retry cannot succeed
// either. The failure is reported once, with its own stage, since the node itself was never tried.
TEST_F(Flow, FirstSendFailsThenOneRetry) {
  sendWorks = false;
  QSignalSpy bottom(&UiFeedback::instance(), &UiFeedback::bottomToast);
  press(0);
  EXPECT_EQ(status(), 1);
  // Enough for the retry to give up and for the 50 ms fail report to end.
  clock.advance(5000);
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0]["stage"], "local-control");
  EXPECT_EQ(reports()[0]["keep_token"], "0");
  EXPECT_EQ(bottom.count(), 1);
}

// Walks one session through the core's events in order; each step relies on the status and the
// pending waits left by the one before.
TEST_F(Flow, EventTableAndWaits) {
  // "started" without "allocated": connected after exactly 15 s.
  press(0);
  event("started");
  clock.advance(14999);
  EXPECT_EQ(status(), 1);
  clock.advance(1);
  EXPECT_EQ(status(), 2);
  // The first "reconnecting" after the connect only reaches the tray.
  event("reconnecting");
  EXPECT_EQ(status(), 2);
  event("reconnected");
  event("allocated", Json{{"ip", "10.8.0.6"}});
  EXPECT_EQ(status(), 2);
  event("reconnecting");
  EXPECT_EQ(status(), 3) << "the second one shows";
  // Starts the same 15 s wait as "started" does, so a missing "allocated" cannot leave the panel
  // at 3.
  event("reconnected");
  clock.advance(15000);
  EXPECT_EQ(status(), 2) << "15 s after reconnected without allocated";
  // Traffic and time from the service tick.
  clock.advance(3'725'000 - (clock.nowMs() - home().connentTime()));
  // 1536 / 1024 gives 1.50KB and 1048576 is 1024 squared, so 1.00MB. The clock now stands 3725 s
  // after the connect: 1 h, 2 min and 5 s.
  service(1, 1536, 1048576);
  EXPECT_EQ(home().uploadSpeed(), "1.50KB");
  EXPECT_EQ(home().downSpeed(), "1.00MB");
  EXPECT_EQ(home().timeed(), "01:02:05");
  // Less than 1024 bytes shows as a plain 0KB without decimals, and a value that is not a number
  // gives the placeholder.
  EXPECT_EQ(wsman::getBytes(Json{{"data", {{"x", 1023}}}}, "x"), "0KB");
  EXPECT_EQ(wsman::getBytes(Json{{"data", {{"x", 1073741824LL}}}}, "x"), "1.00GB");
  EXPECT_EQ(wsman::getBytes(Json{{"data", {{"x", "lots"}}}}, "x"), "-- KB");
  // The core's state wins: 3 while connected, then 2 resets.
  service(3);
  EXPECT_EQ(status(), 3);
  service(2);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(home().serverIp(), "0.0.0.0");
  EXPECT_FALSE(sql::Sys::find("vpnstart"));
  // State 1 while connecting with "started" waiting: nothing; without a wait: connected.
  press(0);
  event("started");
  // While "started" waits for "allocated", a running state from the tick must not finish the
  // connect early; that is left to "allocated" or the 15 s limit.
  service(1);
  EXPECT_EQ(status(), 1);
  wsman::_clearStartedPending();
  service(1);
  EXPECT_EQ(status(), 2);
  // "started" after the user stopped: "stop" again, the status stays 4.
  press(2);
  EXPECT_EQ(status(), 4);
  const int stops = count("stop");
  // A start and a stop can cross on the way: the core reports a tunnel the user no longer wants,
  // so it is told to stop once more.
  event("started");
  EXPECT_EQ(count("stop"), stops + 1);
  EXPECT_EQ(status(), 4);
  event("stoped");
  EXPECT_EQ(status(), 0);
}

// An error during a connection is shown but does not change the status, and whether it is shown
// depends on the status and on the time since the connect.
TEST_F(Flow, ErrorsWhileConnected) {
  QSignalSpy dialogs(&UiFeedback::instance(), &UiFeedback::dialogRequested);
  connect();
  event("error", Json{{"error", "io failure"}});
  EXPECT_EQ(dialogs.count(), 0) << "within 10 s of the success: the tail of the start";
  // Just past the 10 s in which an error still counts as part of the start.
  clock.advance(10001);
  event("error", Json{{"error", "io failure"}});
  ASSERT_EQ(dialogs.count(), 1);
  EXPECT_EQ(dialogs[0][1].toString(), Tr::t("home_d4") + " [2]");
  EXPECT_EQ(dialogs[0][2].toString(), "io failure");
  event("error", Json{{"error", "user or password invalid"}});
  EXPECT_EQ(dialogs.last()[2].toString(), Tr::t("home_v11"));
  EXPECT_EQ(status(), 2) << "the status stays until the core's stoped";
  vpn().setConnstatus(3);
  event("error", Json{{"error", "x"}});
  vpn().setConnstatus(4);
  event("error", Json{{"error", "x"}});
  EXPECT_EQ(dialogs.count(), 2) << "nothing at 3 or 4";
}

// The rights are checked again on each service tick, so a membership that ends during a connection
// is noticed without a press. That stop goes through the same debounce as the button, and
// connect() pressed it at the current clock time.
TEST_F(Flow, RightsStopOnServiceTick) {
  connect();
  run(UserController::to()->setUser(Json{
      {"username", "demo@brimo.test"}, {"grade", 1}, {"timeLeft", 0}, {"permission_rules", fullRights()}}));
  service(1);
  EXPECT_EQ(status(), 2) << "within 1500 ms of the last press the stop waits";
  clock.advance(1500);
  service(1);
  EXPECT_EQ(status(), 4) << "membership lapsed: the connection is stopped";
  EXPECT_EQ(count("stop"), 1);
}

// Three candidates fail one after another. Each "error" posts a fail report first, and the next
// start goes out when that report ends, so the clock moves by kReportMs between rounds. The
// "stoped" events arrive before, after and at the end of a switch, and none may end the attempt
// early.
TEST_F(Flow, FailoverAcrossThreeCandidates) {
  QSignalSpy dialogs(&UiFeedback::instance(), &UiFeedback::dialogRequested);
  candidatesReply = Json{{"candidates", Json::array({candidate(1), candidate(2), candidate(3)})}};
  press(0);
  ASSERT_EQ(starts().size(), 1u);
  event("error", Json{{"error", "network error"}, {"type", "network"}});
  event("stoped");  // the core's end of that failed start
  EXPECT_EQ(status(), 1) << "the failover decides, not the core's stoped";
  clock.advance(kReportMs);
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_EQ(starts()[1].data["Endpoint"], "wss://203.0.113.2:443");
  EXPECT_EQ(starts()[1].data["token"], "tok-2");
  event("error", Json{{"error", "exceeding the maximum number of connections"}, {"type", "network"}});
  clock.advance(kReportMs);
  ASSERT_EQ(starts().size(), 3u);
  event("stoped");  // that runtime's stoped, late: after the next start went out
  EXPECT_EQ(status(), 1);
  event("error", Json{{"error", "server unknown error"}});
  clock.advance(kReportMs);
  event("stoped");
  EXPECT_EQ(starts().size(), 3u);
  const auto r = reports();
  ASSERT_EQ(r.size(), 3u);
  // The first two failures ask the service to keep the token, as another candidate follows; the
  // last one does not.
  const char* keep[] = {"1", "1", "0"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i]["sid"], "sid-" + std::to_string(i + 1));
    EXPECT_EQ(r[i]["ip"], "203.0.113." + std::to_string(i + 1));
    EXPECT_EQ(r[i]["port"], 443);
    EXPECT_EQ(r[i]["token"], "tok-" + std::to_string(i + 1));
    EXPECT_EQ(r[i]["stage"], "start");
    EXPECT_EQ(r[i]["keep_token"], keep[i]);
    EXPECT_EQ(r[i]["avoid_node"], "1");
  }
  // The whole error map is reported as text, with keys and values unquoted.
  EXPECT_EQ(r[0]["error"], "{error: network error, type: network}");
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(dialogs.count(), 1);
  EXPECT_EQ(dialogs[0][1].toString(), Tr::t("home_d4")) << "no status in a start failure's title";
  // One dialog closes the attempt, and its text is picked by rank among the errors of all three
  // candidates, not simply taken from the first.
  EXPECT_EQ(dialogs[0][2].toString(), Tr::t("home_v12")) << "rank 3 beats rank 1";
}

// These errors would repeat on any node, so the second candidate must stay untried.
TEST_F(Flow, CredentialAndClockErrorsStopTheFailover) {
  struct Case {
    const char* error;
    const char* message;
  };
  const Case cases[] = {{"user or password invalid", "home_v11"},
                        {"system clock incorrect", "home_v14"},
                        {"login verify fail", "home_v11"}};
  for (const Case& c : cases) {
    QSignalSpy dialogs(&UiFeedback::instance(), &UiFeedback::dialogRequested);
    posts.clear();
    sent.clear();
    candidatesReply = Json{{"candidates", Json::array({candidate(1), candidate(2)})}};
    clock.advance(3000);  // the fail toast's 2.5 s spacing is not under test here
    press(0);
    event("error", Json{{"error", c.error}});
    event("error", Json{{"error", c.error}});  // the same candidate twice: one report
    event("stoped");
    clock.advance(kReportMs);
    EXPECT_EQ(starts().size(), 1u) << c.error;
    ASSERT_EQ(reports().size(), 1u) << c.error;
    EXPECT_EQ(reports()[0]["keep_token"], "1") << c.error;
    // The node is not at fault here, so the service is not asked to avoid it, unlike in the
    // failover above.
    EXPECT_EQ(reports()[0]["avoid_node"], "0") << c.error;
    EXPECT_EQ(status(), 0) << c.error;
    ASSERT_EQ(dialogs.count(), 1) << c.error;
    EXPECT_EQ(dialogs[0][2].toString(), Tr::t(c.message)) << c.error;
  }
}

// The link to the core is lost, but the tunnel lives on. Once the link is back the flow asks for
// the state, and the answer 1 ends the resume without touching the connection.
TEST_F(Flow, ResumeWhenTheTunnelSurvived) {
  connect();
  const qint64 first = home().connentTime();
  flow().markDaemonResumePending();  // the link is lost
  EXPECT_TRUE(home().daemonResumePending);
  EXPECT_EQ(status(), 2) << "the first status 3 after a connect is held back";
  clock.advance(5000);
  flow().syncDaemonStateAfterWsConnected();
  clock.advance(100);
  ASSERT_EQ(count("getstate"), 1);
  event("getstate", Json{{"state", 1}});
  EXPECT_EQ(status(), 2);
  EXPECT_FALSE(home().daemonResumePending);
  EXPECT_EQ(home().connentTime(), first);
  EXPECT_EQ(starts().size(), 1u) << "no new start";
}

// The core comes back without a tunnel: state 0 makes the flow connect again from the start, with
// a new key and new candidates, while the user sees one continuous connection time.
TEST_F(Flow, ResumeRebuildsAfterACoreRestart) {
  connect();
  const qint64 first = home().connentTime();
  flow().markDaemonResumePending();
  event("stoped");  // the restarting core's stoped is ignored
  EXPECT_TRUE(home().daemonResumePending);
  clock.advance(4000);
  event("getstate", Json{{"state", 0}});
  // A second rebuild would show below as a third start or a third key request.
  service(0);  // the tick that arrives with it runs no second rebuild
  EXPECT_EQ(status(), 1);
  clock.advance(299);
  EXPECT_EQ(starts().size(), 1u);
  clock.advance(1);
  ASSERT_EQ(starts().size(), 2u) << "a new start 300 ms later";
  EXPECT_EQ(pubs, 2) << "with a fresh key";
  event("started");
  event("allocated", Json{{"ip", "10.8.0.6"}});
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(home().connentTime(), first) << "the old connect time is kept";
  EXPECT_FALSE(home().daemonResumePending);
}

// The 45 s limit on a resume, seen from both sides: it ends a resume shown as 3, does nothing
// while the panel still shows 2, and starts afresh when a rebuild begins.
TEST_F(Flow, ResumeLimitAndItsRestartOnRebuild) {
  QSignalSpy dialogs(&UiFeedback::instance(), &UiFeedback::dialogRequested);
  // A later link loss while the panel shows 3: idle at 45 s.
  connect();
  // Two are needed: the first after a connect is held back and the second sets the status to 3.
  event("reconnecting");
  event("reconnecting");
  ASSERT_EQ(status(), 3);
  flow().markDaemonResumePending();
  clock.advance(44999);
  EXPECT_EQ(status(), 3);
  clock.advance(1);
  EXPECT_EQ(status(), 0);
  EXPECT_FALSE(home().daemonResumePending);
  EXPECT_FALSE(sql::Sys::find("vpnstart"));
  event("getstate", Json{{"state", 0}});
  EXPECT_EQ(status(), 0) << "the later answer finds no resume";

  // Held back at 2, the first limit passes doing nothing; the rebuild 50 s
  // later is refused by the core and ends 45 s after it began.
  sent.clear();
  connect();
  flow().markDaemonResumePending();
  clock.advance(50000);
  EXPECT_EQ(status(), 2);
  EXPECT_TRUE(home().daemonResumePending);
  // The rebuild begins here, and with it a new 45 s limit: the 300 ms before the start and the
  // 44700 ms below add up to exactly 45000.
  event("getstate", Json{{"state", 0}});
  clock.advance(300);
  ASSERT_EQ(starts().size(), 2u);
  event("error", Json{{"error", "network error"}});
  event("stoped");
  EXPECT_EQ(status(), 1) << "no candidate left, the earlier success still counts: no dialog yet";
  EXPECT_EQ(dialogs.count(), 0);
  clock.advance(44700);
  EXPECT_EQ(status(), 0);
  ASSERT_EQ(dialogs.count(), 1);
  EXPECT_EQ(dialogs[0][2].toString(), Tr::t("home_v7"));
}

// A press during a resume is the user's decision to stop, so it drops the resume and sends a
// single "stop"; otherwise a later state answer could bring the connection back.
TEST_F(Flow, PowerButtonEndsAPendingResume) {
  connect();
  flow().markDaemonResumePending();
  press(2);
  EXPECT_FALSE(home().daemonResumePending);
  EXPECT_EQ(status(), 4);
  EXPECT_EQ(count("stop"), 1);
}

}  // namespace
