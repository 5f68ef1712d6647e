// Subscriptions end to end: real HTTPS downloads from a loopback server with
// a test CA, and the sync into the real SQLite database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "app/modules/network/addnode/AddnodeController.h"
#include "app/modules/network/addnode/LinkParsers.h"
#include "app/core/async/RunTask.h"
#include "app/modules/network/addnode/Subscription.h"
#include "app/modules/network/addnode/SubscriptionDownload.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"
#include "app/utils/sql/Dbase.h"
#include "app/utils/sql/Rows.h"

using namespace addnode;

namespace {

// Planted as the credential in the leak test's links, then searched for in error texts, log
// records and the log file.
const QString kSecret = "Zq7SECRETx9";

// One helper process serves every test of the binary over HTTPS and HTTP, and its routes are set
// through requests to the plain HTTP port. It outlives the single test, so each test here uses
// route names of its own.
class Peer {
 public:
  // Built on the first call, which SetUp makes only after the QCoreApplication exists. If the
  // constructor throws, the static counts as not built and the next call tries again.
  static Peer& instance() {
    static Peer p;
    return p;
  }
  QString https(const QString& route) const {
    return QStringLiteral("https://127.0.0.1:%1/%2").arg(httpsPort).arg(route);
  }
  QString http(const QString& route) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(httpPort).arg(route);
  }

  // The spec tells the peer how to answer: the tests use body, status and headers, plus stream,
  // stall, drip and delay for slow or oversized replies. Setting a route again replaces its
  // answer, which is how a test changes a subscription between two syncs.
  void route(const QString& name, Json spec) {
    control("PUT", "/_route/" + name, QByteArray::fromStdString(spec.dump()));
  }
  void body(const QString& name, const QString& text) { route(name, Json{{"body", text.toStdString()}}); }
  // The peer's record of the requests to a route; the tests read "agents" and "count" from it.
  Json seen(const QString& name) { return Json::parse(control("GET", "/_seen/" + name, {}).toStdString()); }

  QString dir;
  int httpsPort = 0;
  int httpPort = 0;

 private:
  Peer() {
    // The process id in the path keeps test runs going on at the same time out of each other's
    // files.
    dir = QDir::tempPath() + QStringLiteral("/brimo-sub-%1").arg(getpid());
    QDir().mkpath(dir);
    // Read once by the client's trust setting, before the first download.
    qputenv("BRIMO_API_TEST_CA", (dir + "/ca.pem").toUtf8());
    // The script path comes from the environment, and the directory is its only argument. Its
    // first line of output must be JSON with both ports, for example {"https": 1, "http": 2}.
    proc.start("/usr/bin/python3", {qEnvironmentVariable("BRIMO_SUBSCRIPTION_PEER"), dir});
    if (!proc.waitForStarted(10000) || !proc.waitForReadyRead(60000))
      throw std::runtime_error("peer did not start");
    const Json ports = Json::parse(proc.readLine().toStdString());
    httpsPort = ports["https"];
    httpPort = ports["http"];
  }
  ~Peer() {
    // End of input asks the process to stop, and it is killed if it still runs after 3 seconds.
    // The second wait lets it finish before its directory is removed.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(3000)) proc.kill();
    proc.waitForFinished(3000);
    QDir(dir).removeRecursively();
  }
  QByteArray control(const QByteArray& method, const QString& path, const QByteArray& body) {
    // A bare blocking socket speaks HTTP here, so route control does not depend on the download
    // code under test.
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(httpPort));
    if (!s.waitForConnected(5000)) throw std::runtime_error("peer unreachable");
    // "connection: close" makes the disconnect mark the end of the reply, which the read loop
    // below relies on instead of a length.
    s.write(method + " " + path.toUtf8() + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray all;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000)) all += s.readAll();
    // The loop stops as soon as the state leaves Connected, so bytes that came with the disconnect
    // are picked up here.
    all += s.readAll();
    // The body starts after the four bytes of the blank line that ends the headers.
    return all.mid(all.indexOf("\r\n\r\n") + 4);
  }
  QProcess proc;
};

QString b64(const QString& s) { return QString::fromLatin1(s.toUtf8().toBase64()); }

// Runs on the same connection as the sync, which matters for a TEMP trigger because other
// connections do not see one. ASSERT_EQ needs a void function and leaves only this helper, so the
// calling test goes on after a failure.
void rawExec(const char* text) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(sql::Dbase::instance().db(), text, nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
}

std::vector<sql::Nodes> rows() { return sql::Nodes::list().value_or(std::vector<sql::Nodes>{}); }

// Turns the outcome into text so that a test can compare it in one line. Success gives "no error",
// which then shows up in the mismatch; an exception of another type passes through and fails the
// test.
QString downloadError(const QString& url, DownloadLimits lim = {}) {
  try {
    async::runTask(_downloadSubscription(url, lim));
  } catch (const DownloadError& e) {
    return e.text();
  }
  return "no error";
}

// Gives each test an empty database in a per-process directory and a signed-in user, while the
// peer process is shared.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QCoreApplication::instance()) {
      // QCoreApplication keeps a reference to argc and uses argv for its whole life, so they are
      // static. The application is created once and stays for the later tests.
      static int argc = 1;
      static char name[] = "subscription_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
    peer = &Peer::instance();
    // Closed before the directory is removed, so that no open database loses its files; the new
    // start directory is set after that.
    sql::Dbase::instance().close();
    QDir(tmp()).removeRecursively();
    sql::Dbase::instance().setAppSupportDir(tmp());
    sql::Dbase::instance().setDeviceIdSource(
        [] { return QStringLiteral("5d0f8c1e-2a47-4b6e-9c13-7e8f0a2b4c6d"); });
    // The check is static and outlives any controller, so a test that replaces it would affect the
    // next one without this reset.
    AddnodeController::setSignedInCheck([] { return true; });
  }
  void TearDown() override { sql::Dbase::instance().close(); }
  static QString tmp() { return QDir::tempPath() + QStringLiteral("/brimo-subdb-%1").arg(getpid()); }

  // Uses a new controller for each sync, so what carries over between two calls lies in the
  // database or in shared state. The prefix goes in through nameField, as the form would pass it.
  SyncResult sync(const QString& url, const QString& prefix = {}) {
    AddnodeController c;
    c.nameField = prefix;
    return async::runTask(c.syncSubscriptionUrl(url));
  }
  Peer* peer = nullptr;
};

// Three nodes of different kinds. The user part of the ss link is base64, and the parser is
// expected to find the user "aes-256-gcm" in it.
const QString kLinks =
    "vless://11111111-1111-1111-1111-111111111111@a.example:443?security=tls#Alpha\n"
    "trojan://pw2@b.example:443#Beta\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@c.example:8388#Gamma\n";

TEST_F(SubscriptionTest, BodiesInEveryFormYieldTaggedNodes) {
  const QString clash =
      "port: 7890\nproxies:\n"
      "  - {name: Delta, type: trojan, server: d.example, port: 443, password: \"pw#4\", network: ws, "
      "ws-opts: {path: /ws, headers: {Host: cdn.example}}}\n"
      "rules:\n  - MATCH,DIRECT\n";
  peer->body("b64", b64(kLinks));
  peer->body("plain", kLinks);
  peer->body("clash", clash);
  AddnodeController c;
  for (const QString route : {"b64", "plain"}) {
    const auto nodes = async::runTask(c.getSerDataList(peer->https(route), {}));
    ASSERT_EQ(nodes.size(), 3u) << route.toStdString();
    EXPECT_EQ(nodes[0]["name"], "Alpha");
    EXPECT_EQ(nodes[2]["user"], "aes-256-gcm");
    for (int i = 0; i < 3; ++i) {
      // The index is the node's position in the body, counted from 0.
      EXPECT_EQ(nodes[i]["subscription_index"], i);
      EXPECT_EQ(nodes[i]["subscription_url"], peer->https(route).toStdString());
      EXPECT_EQ(nodes[i]["subscription_id"], _subscriptionId(peer->https(route)).toStdString());
      // The key is computed again from the already tagged node, so this also shows that the tags
      // do not change it.
      EXPECT_EQ(nodes[i]["subscription_item_key"], _subscriptionItemKey(nodes[i]).toStdString());
    }
  }
  const auto nodes = async::runTask(c.getSerDataList(peer->https("clash"), {}));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["user"], "pw#4");
  // The "#" of the password must be written as %23, or it would start the fragment: "pw#4" becomes
  // "pw%234", and the path "/ws" becomes "%2Fws".
  EXPECT_EQ(nodes[0]["endpoint"], "trojan://pw%234@d.example:443?type=ws&path=%2Fws&host=cdn.example#Delta");
  EXPECT_EQ(peer->seen("b64")["agents"], Json::array({"BrimoVPN"}));

  // The same subscription as "sub://" + base64 of its URL: same id and URL.
  const auto viaSub = async::runTask(c.getSerDataList("sub://" + b64(peer->https("b64")) + "#name", {}));
  ASSERT_EQ(viaSub.size(), 3u);
  EXPECT_EQ(viaSub[0]["subscription_id"], _subscriptionId(peer->https("b64")).toStdString());
}

TEST_F(SubscriptionTest, DownloadLimitsAndRedirects) {
  peer->body("target", kLinks);
  peer->route("to-http", {{"status", 302}, {"headers", {{"location", peer->http("target").toStdString()}}}});
  // The location has no host, so it must be resolved against the address that was requested.
  peer->route("to-https", {{"status", 301}, {"headers", {{"location", "/target"}}}});
  // Builds a chain from hop1 to hop7, where only hop7 has a body. Starting at hop2 takes five
  // redirects, just within the limit; starting at hop1 takes six.
  for (int i = 1; i <= 6; ++i)
    peer->route(QString("hop%1").arg(i),
                {{"status", 307}, {"headers", {{"location", QString("/hop%1").arg(i + 1).toStdString()}}}});
  peer->body("hop7", kLinks);
  // Streams 6291456 bytes, so the limit has to act on the amount received.
  peer->route("huge", {{"stream", 6 * 1024 * 1024}});
  // This body has 5242881 bytes, one more than the limit allows.
  peer->route("huge-length", {{"body", std::string(5 * 1024 * 1024 + 1, 'x')}});
  peer->route("missing", {{"status", 404}, {"body", "gone"}});
  peer->route("stall", {{"body", "vless://"}, {"stall", 10}});
  peer->route("drip", {{"drip", 0.1}});

  EXPECT_EQ(downloadError(peer->https("to-http")),
            "subscription download failed: redirect to a less safe address refused");
  EXPECT_EQ(async::runTask(_downloadSubscription(peer->https("to-https"))), kLinks);
  EXPECT_EQ(async::runTask(_downloadSubscription(peer->https("hop2"))), kLinks);  // 5 redirects
  EXPECT_EQ(downloadError(peer->https("hop1")), "subscription download failed: too many redirects");
  EXPECT_EQ(downloadError(peer->https("huge")), "subscription body is larger than 5242880 bytes");
  EXPECT_EQ(downloadError(peer->https("huge-length")), "subscription body is larger than 5242880 bytes");
  EXPECT_EQ(downloadError(peer->https("missing")), "subscription download failed: HTTP status 404");
  // Short limits keep the test quick; each case below sets them so that the limit it checks runs
  // out first.
  DownloadLimits quick;
  quick.receiveMs = 400;
  EXPECT_EQ(downloadError(peer->https("stall"), quick), "subscription download timed out while receiving");
  // A peer that never stops sending: the total limit ends it (silences stay short).
  quick.receiveMs = 10000;
  quick.totalMs = 1500;
  EXPECT_EQ(downloadError(peer->https("drip"), quick), "subscription download took too long");
  // A peer that takes the connection and never answers the TLS hello: the connect limit ends it.
  QTcpServer silent;
  // Port 0 lets the system pick a free port. The TCP connection succeeds but nobody answers on it,
  // so the connect limit has to cover the TLS handshake as well.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  quick.connectMs = 400;
  quick.totalMs = 10000;
  EXPECT_EQ(downloadError(QString("https://127.0.0.1:%1/x").arg(silent.serverPort()), quick),
            "subscription download timed out while connecting");
  // A plain-text server is refused by TLS; nothing listens on a closed port.
  EXPECT_EQ(downloadError(QString("https://127.0.0.1:%1/target").arg(peer->httpPort)),
            "subscription download failed: TLS or certificate error");

  // The cases above with shortened limits say nothing about the defaults, so these are checked by
  // value. The hop chain relies on the default of five redirects.
  const DownloadLimits shipped;
  EXPECT_EQ(shipped.connectMs, 12000);
  EXPECT_EQ(shipped.receiveMs, 20000);
  EXPECT_EQ(shipped.maxRedirects, 5);

  // What the form and the refreshes see: a failure thrown, nothing stored.
  AddnodeController c;
  EXPECT_THROW(async::runTask(c.getSerDataList(peer->https("huge"), {})), DownloadError);
  EXPECT_TRUE(rows().empty());
}

TEST_F(SubscriptionTest, SyncInsertsUpdatesAndRemovesStaleRows) {
  peer->body("s", kLinks +
                      "vless://33333333-3333-3333-3333-333333333333@e.example:443\n"
                      "socks5://noauth.example:1080#NoAuth\n");
  // The three counts are inserted, updated and removed rows, in that order.
  EXPECT_EQ(sync(peer->https("s")), (SyncResult{4, 0, 0}));  // the SOCKS5 node without auth is skipped
  auto first = rows();
  ASSERT_EQ(first.size(), 4u);
  // The number is the place in the list counted from 1, so index 3 gives "VLESS 4".
  EXPECT_EQ(first[3].name, "VLESS 4");  // unnamed: kind and number
  const Json& rec = first[0].value;
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // Compares the order of the fields as well as their names: the Json type keeps insertion order,
  // so moving a field in the code that builds the record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ip",
                                            "name",
                                            "port",
                                            "username",
                                            "password",
                                            "protocol",
                                            "endpoint",
                                            "sercode",
                                            "codekey",
                                            "origin_ip",
                                            "origin_port",
                                            "c1",
                                            "c2",
                                            "c3",
                                            "sig",
                                            "subscription_id",
                                            "subscription_url",
                                            "subscription_item_key",
                                            "subscription_index",
                                            "subscription_updated_at"}));
  // For a link of a common scheme both fields hold the same text; a node code with its own
  // endpoint differs, as a later test shows.
  EXPECT_EQ(rec["endpoint"], rec["sercode"]);
  EXPECT_EQ(first[0].sid, "");

  // Unchanged: every row updated in place, none removed.
  EXPECT_EQ(sync(peer->https("s")), (SyncResult{0, 4, 0}));
  auto second = rows();
  // The ids stay the same, so an update must not be done as delete and insert.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(second[i].id, first[i].id);

  // Gamma leaves, Alpha loses its name, a new unnamed node comes with a prefix.
  peer->body("s",
             "vless://11111111-1111-1111-1111-111111111111@a.example:443?security=tls\n"
             "trojan://pw2@b.example:443#Beta\n"
             "vless://33333333-3333-3333-3333-333333333333@e.example:443\n"
             "trojan://pw9@f.example:443\n");
  // Alpha, Beta and the e.example node match their old rows, f.example is new, and Gamma's row is
  // removed: 1, 3 and 1. The spaces around the prefix must be trimmed.
  EXPECT_EQ(sync(peer->https("s"), " Mine "), (SyncResult{1, 3, 1}));
  auto third = rows();
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(third[0].name, "Alpha");  // kept from its row
  // This node is now third and a prefix is set, yet it keeps "VLESS 4": for an unnamed node the
  // stored name wins over a newly made one.
  EXPECT_EQ(third[2].name, "VLESS 4");
  // A new unnamed node gets the prefix and its place in the list, here the fourth.
  EXPECT_EQ(third[3].name, "Mine 4");
  for (const auto& r : third) EXPECT_NE(r.name, "Gamma");

  // Nothing parses any more: no nodes, nothing removed.
  peer->body("s", "vless://nohost-and-no-port\n");
  // The text has a known scheme but gives no usable node. An empty result must not count as "all
  // nodes left", or one bad reply would wipe the four stored rows.
  EXPECT_EQ(sync(peer->https("s")), (SyncResult{0, 0, 0}));
  EXPECT_EQ(rows().size(), 4u);
  // No link at all: the failure reaches the caller.
  peer->body("s", "<html>maintenance</html>");
  try {
    sync(peer->https("s"));
    ADD_FAILURE() << "no failure";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.text(), "subscription has no supported nodes");
  }
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(SubscriptionTest, ItemKeyMatchingAndOtherRowsStayUntouched) {
  peer->body("k", "trojan://pw2@b.example:443#Beta\n");
  const QString url = peer->https("k");
  // The name differs from the served "Beta" on purpose: the match must come from the item key,
  // which does not depend on the name.
  ParsedNode node = _parseThirdPartyUri("trojan://pw2@b.example:443#Old");
  tagSubscriptionNode(node, "trojan://pw2@b.example:443#Old", url, 0, 1);
  Json stale = node;
  // Values the served link does not contain, so finding them after the sync proves that they came
  // from the old row.
  stale["origin_ip"] = "10.9.9.9";
  stale["origin_port"] = "1";
  stale["subscription_item_key"] = _subscriptionItemKey(node).toStdString();
  // Two rows with the same key (the later one is kept), one foreign custom node.
  const qint64 early = sql::Nodes::insert({0, "early", stale, "", ""});
  const qint64 late = sql::Nodes::insert({0, "late", stale, "sid-7", ""});
  // This row has no subscription fields, so the sync must neither update, remove nor count it.
  const qint64 own = sql::Nodes::insert({0, "mine", Json{{"ip", "9.9.9.9"}, {"protocol", "socks5"}}, "", ""});
  // The later duplicate is updated and the earlier one removed, which gives 0 inserted, 1 updated
  // and 1 removed.
  EXPECT_EQ(sync(url), (SyncResult{0, 1, 1}));
  const auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, late);
  // A name given in the link replaces the stored one, unlike the case of an unnamed link.
  EXPECT_EQ(after[0].name, "Beta");
  EXPECT_EQ(after[0].sid, "sid-7");
  EXPECT_EQ(after[0].value["origin_ip"], "10.9.9.9");  // kept across syncs
  EXPECT_EQ(after[0].value["origin_port"], "1");
  EXPECT_EQ(after[1].id, own);
  EXPECT_NE(after[0].id, early);
}

TEST_F(SubscriptionTest, AFailedWriteLeavesTheOldRowsWhole) {
  peer->body("t", kLinks);
  ASSERT_EQ(sync(peer->https("t")), (SyncResult{3, 0, 0}));
  const auto before = rows();
  // Makes inserts into nodes fail while updates and deletes still work, so the sync can break off
  // halfway through its writes.
  rawExec("CREATE TEMP TRIGGER boom BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // One renamed node to update and one new node to insert: the insert fails, and a rename already
  // written must be undone with it.
  peer->body(
      "t",
      "trojan://pw2@b.example:443#Beta renamed\nvless://77777777-7777-7777-7777-777777777777@n.example:1\n");
  EXPECT_THROW(sync(peer->https("t")), sql::SqlError);
  // Without the trigger the same body syncs: n.example is inserted, Beta updated, and Alpha and
  // Gamma removed, hence 1, 1 and 2 at the end.
  rawExec("DROP TRIGGER boom");
  const auto after = rows();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].value, before[i].value);
  }
  // And the database takes the next sync.
  EXPECT_EQ(sync(peer->https("t")), (SyncResult{1, 1, 2}));
}

TEST_F(SubscriptionTest, ASecondSyncJoinsTheRunningOne) {
  // The delay keeps the first download open while the second sync starts.
  peer->route("slow", {{"body", kLinks.toStdString()}, {"delay", 0.5}});
  const QString url = peer->https("slow");
  // Two controllers show that the running sync is found through state shared between them, not
  // through a member of one.
  AddnodeController a, b;
  std::optional<SyncResult> ra, rb;
  // The captures live in the lambda object, not in the coroutine, so "both" has to stay alive
  // until runTask returns.
  auto both = [&]() -> QCoro::Task<void> {
    // A QCoro task starts running when it is called, so both syncs are under way before the first
    // co_await.
    auto ta = a.syncSubscriptionUrl(url);
    // The wrapped form must be reduced to the plain URL before a running sync is looked up, or
    // this would download a second time.
    auto tb = b.syncSubscriptionUrl("sub://" + b64(url));
    ra = co_await std::move(ta);
    rb = co_await std::move(tb);
  };
  async::runTask(both());
  EXPECT_EQ(*ra, (SyncResult{3, 0, 0}));
  EXPECT_EQ(*rb, *ra);
  EXPECT_EQ(peer->seen("slow")["count"], 1);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(SubscriptionTest, NoSignedInUserChangesNothing) {
  peer->body("u", kLinks);
  AddnodeController::setSignedInCheck([] { return false; });
  // Set up before the sync, since a spy records only signals sent after its creation.
  QSignalSpy toasts(&UiFeedback::instance(), &UiFeedback::toast);
  EXPECT_EQ(sync(peer->https("u")), (SyncResult{}));
  EXPECT_TRUE(rows().empty());
  ASSERT_EQ(toasts.size(), 1);
  EXPECT_EQ(toasts[0][0].toString(), "error");
  // A text that is no subscription gives nothing and stores nothing either.
  AddnodeController::setSignedInCheck([] { return true; });
  // A single node link is a valid text but not a subscription, so the result is all zeros and no
  // exception.
  EXPECT_EQ(sync("vless://11111111-1111-1111-1111-111111111111@a.example:443"), (SyncResult{}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(SubscriptionTest, OwnNodeCodesKeepTheirEndpoint) {
  const Json code{{"ip", "203.0.113.5"},
                  {"port", 8443},
                  {"user", "u1"},
                  {"pass", "p1"},
                  {"token", "tok"},
                  {"name", "Own"},
                  {"endpoint", "wss://203.0.113.5:8443/t"}};
  const QString link = encodePlainNodeCode(code);
  peer->body("own", link + "\n");
  EXPECT_EQ(sync(peer->https("own")), (SyncResult{1, 0, 0}));
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // The endpoint comes from inside the code, while sercode keeps the whole link as it was served.
  EXPECT_EQ(r[0].value["endpoint"], "wss://203.0.113.5:8443/t");
  EXPECT_EQ(r[0].value["sercode"], link.toStdString());
  EXPECT_EQ(r[0].value["port"], 8443);
  EXPECT_EQ(r[0].value["protocol"], "brimo");
  // The key joins protocol, address, port, user, password and token with "|".
  EXPECT_EQ(r[0].value["subscription_item_key"], "brimo|203.0.113.5|8443|u1|p1|tok");
}

TEST_F(SubscriptionTest, SecretsOfBadLinksReachNoLogAndNoError) {
  std::vector<UILogRecord> sent;  // what would reach the core's log
  P::setRemoteWriter([&](const UILogRecord& r) { sent.push_back(r); });
  // Eight links, each broken in its own way and each carrying the secret, so that the different
  // failure paths all get a chance to print it.
  const QString bad =
      QStringList{
          "vless://" + kSecret + "@h.example",                     // no port
          "trojan://" + kSecret + "@:443",                         // no host
          "ss://" + b64("aes-256-gcm:" + kSecret) + "@h.example",  // no port
          "ss://" + b64("aes-256-gcm:" + kSecret + "@h.example"),  // legacy without port
          "vmess://" + b64("{\"add\":\"h\",\"id\":\"" + kSecret + "\"}"),
          "vmess://" + b64("{\"add\":\"h\",\"port\":1,\"id\":\"" + kSecret + "\""),
          "socks5://" + kSecret + ":" + kSecret + "@:0",
          "bbb://" + kSecret,
      }
          .join('\n');
  // The good node at the end shows that bad lines are skipped one by one and do not fail the whole
  // body.
  peer->body("leak", bad + "\ntrojan://ok@h.example:443#fine\n");
  peer->route("leak-clash",
              {{"body", ("proxies:\n  - {name: x, type: ss, server: h.example, port: 1, cipher: aes-256-gcm, "
                         "password: " +
                         kSecret + ", plugin: obfs}\n")
                            .toStdString()}});
  std::vector<QString> errors;
  AddnodeController c;
  EXPECT_EQ(async::runTask(c.getSerDataList(peer->https("leak"), {})).size(), 1u);
  try {
    // The secret is also put into the query of the URL, because an error text might quote the
    // address.
    async::runTask(c.getSerDataList(peer->https("leak-clash") + "?token=" + kSecret, {}));
  } catch (const ParseError& e) {
    errors.push_back(e.text());
  }
  for (const QString& one : bad.split('\n')) {
    try {
      // Each bad link alone, with the secret as the second argument too.
      async::runTask(c.getSerDataList(one, kSecret));
    } catch (const std::exception& e) {
      errors.push_back(QString::fromUtf8(e.what()));
    }
  }
  try {
    async::runTask(c.getSerDataList(bad, {}));
  } catch (const std::exception& e) {
    errors.push_back(QString::fromUtf8(e.what()));
  }
  // The writer holds a reference to the local "sent", so it is removed before that goes out of
  // scope.
  P::setRemoteWriter({});
  // One error from the clash body, eight from the single links and one from the whole text make
  // ten. The exact count matters because a call that did not throw would leave nothing to check.
  EXPECT_EQ(errors.size(), 10u);
  for (const QString& e : errors) EXPECT_FALSE(e.contains(kSecret)) << e.toStdString();
  bool skipLogged = false;
  for (const UILogRecord& r : sent) {
    EXPECT_FALSE(r.message.contains(kSecret)) << r.message.toStdString();
    skipLogged |= r.message.startsWith("[AddNode] skip subscription node: ");
  }
  // Shows that the skip messages did reach the writer; with no records the loop above would pass
  // without testing anything.
  EXPECT_TRUE(skipLogged);
  P::debug("flushed to file");
  // Buffered lines must be on disk before the file is read, or a leak could be missed.
  P::flush();
  QFile log(P::logFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_FALSE(log.readAll().contains(kSecret.toUtf8()));
}

}  // namespace
