// The connect flow with every real part: the home controller and its
// control socket, the real core started through the run.dll stand-in, the
// fake service (its node candidates point at the test tunnel server), and the
// test tunnel server, all on loopback. Power button -> getPub -> candidates ->
// "start" -> "started" -> "allocated" -> connected; stop -> "stoped" -> idle;
// failover across refused candidates; resume after the core is killed.
// ConnectTun: custom SOCKS5 and share-link nodes with the core's packets on a
// real TUN device; only connect_tun_lab.py runs them, inside its namespaces.
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QUrl>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "app/core/async/Clock.h"
#include "app/core/handshake/Handshake.h"
#include "app/core/handshake/tests/DeviceSessionPeer.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/core/services/Api.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/global/manager/tests/CoreSandbox.h"
#include "app/modules/home/tests/ConnectWorld.h"
#include "app/modules/home/HomeBinding.h"
#include "app/modules/home/controllers/ConnectFlow.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/routes/AppPages.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using Json = ctl::Json;
using testpeer::DeviceSessionPeer;
using namespace connecttest;

namespace {

class Connect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox = new CoreSandbox;
    qputenv("BRIMO_NET_JOURNAL", (sandbox->dir() + "/netjournal.json").toUtf8());
    qputenv("BRIMO_LEDGER", (sandbox->dir() + "/ledger.json").toUtf8());
    peer = &DeviceSessionPeer::get();
    tunnel = new TunnelServer;
    sql::Dbase::instance().setAppSupportDir(dbDir.path());
    store = new storage::SessionStore;
    store->clearDeviceTokenAndSession();
    keys = new storage::DeviceKeys{
        *store, [] { return AppController::to() ? AppController::to()->deviceIdNow() : QString(); }};
    hs = new handshake::HandshakeService(*store, *keys);
    wait(services::Api::configure(*keys, *hs, *store));
  }
  static void TearDownTestSuite() {
    delete tunnel;
    delete sandbox;  // kills every core it started
    sql::Dbase::instance().close();
  }

  void SetUp() override {
    ServiceLocator::instance().reset();
    Navigation::nested()->clear();
    AppShellHooks::instance() = {};
    ConnectFlow::install();  // the program links the flow whole; a test names it
    Get::put(std::make_unique<ServiceController>(), true);
    Get::put(std::make_unique<AppController>(), true);
    Get::put(std::make_unique<UserController>(), true);
    Get::put(std::make_unique<VpnController>(), true);
    wait(VpnController::to()->setSelectedVpn("rand"));
    wait(UserController::to()->setUser(Json{{"username", "demo@brimo.test"},
                                            {"grade", 1},
                                            {"timeLeft", 999999},
                                            {"permission_rules", fullRights()}}));
    tunnel->op(Json{{"op", "reset"}});
    peer->control("POST", "/config", Json{{"nodes", nodes(1)}});
    ASSERT_TRUE(wait(ServiceController::to().startService()));
    HomeBinding::dependencies();
    home = Get::find<HomeController>();
    ASSERT_TRUE(home && home->ws);
    ASSERT_TRUE(pumpUntil([&] { return home->ws->isConnected(); }, 15000));
  }
  void TearDown() override {
    if (HasFailure()) {  // what the two programs said, for the failure report
      P::flush();
      QFile f(P::logFilePath());
      const QString client = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
      std::cerr << "---- client log (tail)\n"
                << client.right(12000).toStdString() << "\n---- core log (tail)\n"
                << sandbox->coreLog().right(6000).toStdString() << "\n";
    }
    if (home && status() != 0) {
      pumpFor(1600);
      home->buttonVPN(2);
      pumpUntil([&] { return status() == 0; }, 10000);
    }
    ServiceLocator::instance().reset();  // closes the home controller and its socket
    Navigation::nested()->clear();
  }

  static Json nodes(int n) {
    Json out = Json::array();
    for (int i = 1; i <= n; ++i)
      out.push_back(Json{{"code", "e2e"},
                         {"sid", "e2e-node-" + std::to_string(i)},
                         {"protocol", "brimo"},
                         {"endpoint", "wss://127.0.0.1:" + std::to_string(tunnel->port)},
                         {"ip", "127.0.0.1"},
                         {"port", tunnel->port},
                         {"username", ""},
                         {"password", ""},
                         {"token", "e2e-token-" + std::to_string(i)},
                         {"tunnel_control", tunnel->control}});
    return out;
  }
  int status() { return VpnController::to()->connstatus(); }
  bool connected() { return status() == 2 && home->allocated().contains("ip"); }
  void pressAfterDebounce(int s) {
    pumpFor(1600);
    home->buttonVPN(s);
  }
  // Every log line of this run: the client's file and the core's.
  QString logs() {
    P::flush();
    QFile f(P::logFilePath());
    QString all = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    pumpFor(3200);  // the core flushes every 3 s
    return all + sandbox->coreLog();
  }

  static inline CoreSandbox* sandbox = nullptr;
  static inline DeviceSessionPeer* peer = nullptr;
  static inline TunnelServer* tunnel = nullptr;
  static inline QTemporaryDir dbDir;
  static inline storage::SessionStore* store = nullptr;
  static inline storage::DeviceKeys* keys = nullptr;
  static inline handshake::HandshakeService* hs = nullptr;
  HomeController* home = nullptr;
};

TEST_F(Connect, ServiceNodeUpAndDown) {
  const size_t before = peer->requests("/node/candidates").size();
  home->buttonVPN(0);
  EXPECT_EQ(status(), 1);
  ASSERT_TRUE(pumpUntil([&] { return connected(); }, 30000)) << "status " << status();
  EXPECT_EQ(home->allocated()["ip"], "10.8.0.6");
  EXPECT_EQ(home->allocated()["remoteIp"], "127.0.0.1");
  EXPECT_EQ(home->serverIp(), "127.0.0.1");
  const Json asked = peer->requests("/node/candidates");
  ASSERT_EQ(asked.size(), before + 1);
  const QString pub = QString::fromStdString(asked.back()["plain"]["s"].get<std::string>());
  EXPECT_TRUE(QRegularExpression(R"(^\{"s":"\d+\.\d+"\}$)").match(pub).hasMatch()) << pub.toStdString();
  const Json hello = tunnel->op(Json{{"op", "handshakes"}})["handshakes"].back();
  EXPECT_EQ(hello["headers"]["Token"], "e2e-token-1");
  EXPECT_EQ(hello["headers"]["VersionNum"], "1.3.20.1");
  // The service ticks fill the figures.
  ASSERT_TRUE(pumpUntil([&] { return !home->timeed().isEmpty() && home->uploadSpeed() != "-- KB"; }, 5000));
  const auto row = sql::Sys::find("vpnstart");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value["connvpn"]["type"], 1);

  pressAfterDebounce(2);
  EXPECT_EQ(status(), 4);
  ASSERT_TRUE(pumpUntil([&] { return status() == 0; }, 10000));
  EXPECT_EQ(home->serverIp(), "0.0.0.0");
  EXPECT_FALSE(sql::Sys::find("vpnstart"));

  // Nothing secret in either log: the node token, the service's key answer,
  // the device id.
  const QString all = logs();
  EXPECT_FALSE(all.contains("e2e-token-1"));
  const std::string tp =
      hello["headers"].contains("Authorization") ? hello["headers"]["Authorization"].get<std::string>() : "";
  EXPECT_FALSE(!tp.empty() && all.contains(QString::fromStdString(tp).mid(9)));
  const QString did = AppController::to()->deviceIdNow();
  EXPECT_FALSE(all.contains(did))
      << all.mid(std::max<qsizetype>(0, all.indexOf(did) - 300), 400).toStdString();
}

TEST_F(Connect, CustomNodeWithPassword) {
  sql::Nodes row;
  row.name = "own server";
  row.value = Json{{"protocol", "brimo"},  {"endpoint", ""},      {"ip", "127.0.0.1"},
                   {"port", tunnel->port}, {"username", "alice"}, {"password", kCustomPassword},
                   {"sig", kCustomKey}};
  const qint64 id = sql::Nodes::insert(row);
  wait(VpnController::to()->loadNodes());
  wait(VpnController::to()->setSelectedVpn(QString::number(id)));
  home->buttonVPN(0);
  ASSERT_TRUE(pumpUntil([&] { return connected(); }, 30000)) << "status " << status();
  EXPECT_EQ(home->getIpAdd(), "10.8.0.6") << "a custom node shows its allocated address";
  pressAfterDebounce(2);
  ASSERT_TRUE(pumpUntil([&] { return status() == 0; }, 10000));
  const QString all = logs();
  EXPECT_FALSE(all.contains(kCustomPassword));
  EXPECT_FALSE(all.contains(kCustomKey));
  sql::Nodes::remove(id);
}

TEST_F(Connect, FailoverPastTwoRefusedCandidates) {
  peer->control("POST", "/config", Json{{"nodes", nodes(3)}});
  const size_t before = peer->requests("/node/connectFail").size();
  // The tunnel server refuses the first two handshakes: 502 then 503.
  tunnel->op(Json{{"op", "script"}, {"answers", {{{"status", 502}}, {{"status", 503}}}}});
  home->buttonVPN(0);
  ASSERT_TRUE(pumpUntil([&] { return connected(); }, 40000)) << "status " << status();
  const Json reports = peer->requests("/node/connectFail");
  ASSERT_EQ(reports.size(), before + 2);
  const Json r1 = reports[before]["plain"], r2 = reports[before + 1]["plain"];
  EXPECT_EQ(r1["sid"], "e2e-node-1");
  EXPECT_EQ(r2["sid"], "e2e-node-2");
  EXPECT_EQ(r1["keep_token"], "1");
  EXPECT_EQ(r2["keep_token"], "1");
  EXPECT_EQ(r1["avoid_node"], "1");
  EXPECT_EQ(r1["stage"], "start");
  EXPECT_NE(r1["error"].get<std::string>().find("network error"), std::string::npos) << r1["error"];
  EXPECT_NE(r2["error"].get<std::string>().find("maximum number of connections"), std::string::npos)
      << r2["error"];
  const Json hello = tunnel->op(Json{{"op", "handshakes"}})["handshakes"].back();
  EXPECT_EQ(hello["headers"]["Token"], "e2e-token-3");
}

TEST_F(Connect, ResumeAfterTheCoreIsKilled) {
  home->buttonVPN(0);
  ASSERT_TRUE(pumpUntil([&] { return connected(); }, 30000)) << "status " << status();
  const qint64 first = home->connentTime();
  const int pid = sandbox->corePid();
  ASSERT_GT(pid, 0);
  const size_t asked = peer->requests("/node/candidates").size();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(pumpUntil([&] { return home->daemonResumePending; }, 10000));
  EXPECT_EQ(status(), 2) << "the first status 3 after a connect is held back";
  // The link-loss handler restarts the core; the flow asks for its state,
  // finds no tunnel and connects again with a fresh key and candidates.
  ASSERT_TRUE(pumpUntil([&] { return sandbox->corePid() != pid && sandbox->corePid() > 0; }, 20000));
  ASSERT_TRUE(pumpUntil([&] { return !home->daemonResumePending && connected(); }, 40000))
      << "status " << status();
  EXPECT_EQ(home->connentTime(), first) << "the old connect time is kept";
  EXPECT_EQ(peer->requests("/node/candidates").size(), asked + 1);
}

// Run by connect_tun_lab.py in a namespace whose TUN device backs the core's
// adapter; its proxies and a web server behind them are on the other side of
// a veth pair.
class ConnectTun : public Connect {
 protected:
  void SetUp() override {
    if (qEnvironmentVariable("BRIMO_TAP_LINUX_TUN").isEmpty())
      GTEST_SKIP() << "needs connect_tun_lab.py's namespaces and TUN device";
    Connect::SetUp();
    if (HasFatalFailure()) return;
    // startService's initTap made the adapter anew; the core's TUN device
    // backs it all the same.
    ASSERT_TRUE(
        pumpUntil([&] { return sandbox->coreLog().contains("tap adapter backed by linux tun"); }, 5000));
  }

  // The page at BRIMO_E2E_WEB (routed into the TUN device), fetched by curl.
  static QString fetch() {
    QProcess p;
    p.start("curl", {"-s", "-m", "10", "--noproxy", "*", qEnvironmentVariable("BRIMO_E2E_WEB")});
    if (!pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 15000)) {
      p.kill();
      p.waitForFinished(5000);
    }
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  static QString winhost(const QStringList& args) {
    QProcess p;
    p.start(CoreSandbox::distDir() + "/cmd/winhost", QStringList{"--state", sandbox->hostStatePath()} + args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
  }
  // The index of the TAP adapter (initTap makes it anew).
  static QString tapIndex() {
    static const QRegularExpression line(R"(^interface (\d+) description = TAP-Windows)",
                                         QRegularExpression::MultilineOption);
    return line.match(winhost({"print"})).captured(1);
  }
  // What the simulated host shows beyond `before`, without (unless all) what
  // stays by design: the adapter's own settings and on-link routes, the
  // physical interface's metric and the DNS flush counter.
  static QStringList hostChanges(const QString& before, bool all = false) {
    const QString tap = tapIndex();
    QStringList out;
    for (const QString& l : winhost({"diff", before}).split('\n', Qt::SkipEmptyParts)) {
      const QStringList w = l.split(' ', Qt::SkipEmptyParts);
      const QString key = w.value(3).chopped(w.value(3).endsWith(':') ? 1 : 0);
      const bool kept =
          (l.startsWith("~ interface " + tap + " ") &&
           QStringList{"addresses", "up", "v4", "v6", "dhcp"}.contains(key.section('.', 0, 0))) ||
          (l.startsWith("~ interface 7 v4.") && (key == "v4.metric" || key == "v4.automaticMetric")) ||
          l.startsWith("~ dnsFlushCount") || l.startsWith("~ dns flush") ||
          ((" " + l).contains(" route ") && l.contains(" if " + tap + " ") && l.contains(" proto 2 "));
      if (all || !kept) out << l;
    }
    return out;
  }
  // Power button on the custom node, connected with the host set up for the
  // tunnel, power button again, idle, and the host as before.
  void connectThrough(const Json& node, const QString& proxyIp) {
    sql::Nodes row;
    row.name = "lab node";
    row.value = node;
    const qint64 id = sql::Nodes::insert(row);
    wait(VpnController::to()->loadNodes());
    wait(VpnController::to()->setSelectedVpn(QString::number(id)));
    const QString before = sandbox->dir() + "/host-before.json";
    winhost({"snapshot", before});
    home->buttonVPN(0);
    ASSERT_TRUE(pumpUntil([&] { return connected(); }, 40000)) << "status " << status();
    EXPECT_EQ(home->allocated()["ip"], "10.88.0.2");
    EXPECT_EQ(VpnController::to()->connvpn()["type"], 2);
    ASSERT_TRUE(pumpUntil([&] { return hostChanges(before, true).join('\n').contains("8000::/1"); }, 10000));
    // The proxy's address bypasses the tunnel.
    EXPECT_TRUE(hostChanges(before, true)
                    .join('\n')
                    .contains("+ route " + proxyIp + "/32 via 192.168.1.1 if 7 metric 5 "))
        << hostChanges(before, true).join('\n').toStdString();
    // Real traffic: TUN device -> core -> the node's proxy -> the web server.
    EXPECT_EQ(fetch().toStdString(), qEnvironmentVariable("BRIMO_E2E_WEB_BODY").toStdString());
    pressAfterDebounce(2);
    ASSERT_TRUE(pumpUntil([&] { return status() == 0; }, 15000));
    EXPECT_TRUE(pumpUntil([&] { return hostChanges(before).isEmpty(); }, 15000))
        << hostChanges(before).join('\n').toStdString();
    sql::Nodes::remove(id);
  }
};

TEST_F(ConnectTun, Socks5Node) {
  const Json socks = Json::parse(qEnvironmentVariable("BRIMO_E2E_SOCKS").toStdString());
  connectThrough(Json{{"protocol", "socks5h"},
                      {"ip", socks["ip"]},
                      {"port", socks["port"]},
                      {"username", socks["username"]},
                      {"password", socks["password"]}},
                 QString::fromStdString(socks["ip"].get<std::string>()));
  EXPECT_FALSE(logs().contains(QString::fromStdString(socks["password"].get<std::string>())));
}

TEST_F(ConnectTun, ShareLinkNode) {
  const QString link = qEnvironmentVariable("BRIMO_E2E_LINK");
  if (link.isEmpty()) GTEST_SKIP() << "no share-link server in the lab (see connect_tun_lab.py's output)";
  const QUrl u(link);
  connectThrough(Json{{"protocol", u.scheme().toStdString()},
                      {"endpoint", link.toStdString()},
                      {"ip", u.host().toStdString()},
                      {"port", u.port()}},
                 u.host());
  EXPECT_FALSE(logs().contains(u.userName())) << "the link's id in a log";
}

}  // namespace
