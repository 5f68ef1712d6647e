// Node latency: targets from records, the core's "/speedtest" answered by a
// small local stand-in (the core itself answers that path with its decoy
// 403 today), and the direct TCP fallback against a listener, a refused port
// and, in a network namespace of the test's own, a black-holed address.
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/utils/nodes/NodeLatencyTester.h"
#include "reserved_port.h"

using namespace nodes;

namespace {

// QCoreApplication keeps a reference to argc and uses argv for its whole life, hence the statics.
// The object is not deleted here, and further calls find it and do nothing.
void ensureApp() {
  static int argc = 1;
  static char name[] = "latency_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs a coroutine to its end from plain test code: body stores the result and quits a local event
// loop, which meanwhile delivers the socket and timer events. body captures by reference, so the
// lambda has to stay alive until the task is done.
template <class T>
T run(QCoro::Task<T>&& task) {
  QEventLoop loop;
  std::optional<T> out;
  auto body = [&]() -> QCoro::Task<void> {
    out = co_await std::move(task);
    loop.quit();
  };
  auto t = body();
  // A task that never suspended has already called quit(), which has no effect on a loop not yet
  // running; exec() would then wait forever.
  if (!out) loop.exec();
  return *out;
}

// A port nothing listens on, held for the whole run so no other program takes it.
quint16 refusedPort() {
  static brimo_gtest::ReservedPort refused;
  return refused.port();
}

// Answers every request with one canned HTTP reply and keeps the bodies.
struct CoreStandIn {
  QTcpServer server;
  // Read only when a request is complete, so a test can change it between two calls.
  QByteArray reply;
  std::vector<Json> bodies;
  CoreStandIn() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        // Each connection has its own buffer, owned by the slot and released with it.
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
          *buf += s->readAll();
          const qsizetype end = buf->indexOf("\r\n\r\n");
          if (end < 0) return;
          const qsizetype cl = buf->toLower().indexOf("content-length:");
          // Relies on the request carrying a Content-Length, as the client's hand-written POST
          // does.
          const qint64 len = buf->mid(cl + 15, buf->indexOf("\r\n", cl) - cl - 15).trimmed().toLongLong();
          if (buf->size() - end - 4 < len) return;
          // Parsing without exceptions stores a discarded value for a malformed body, so a bad
          // request shows up in a comparison.
          bodies.push_back(Json::parse(buf->mid(end + 4, len).toStdString(), nullptr, false));
          s->write(reply);
          s->disconnectFromHost();
        });
      }
    });
    // The client takes the core's address from the environment, so building this object redirects
    // it.
    qputenv("BRIMO_CONTROL_HOST", "127.0.0.1");
    qputenv("BRIMO_CONTROL_PORT", QByteArray::number(server.serverPort()));
  }
  void answerJson(const Json& j) {
    const QByteArray b = QByteArray::fromStdString(j.dump());
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            QByteArray::number(b.size()) + "\r\n\r\n" + b;
  }
  // Once this server is gone another program could get its port. The variable is therefore moved
  // to the reserved port, where a connection is refused.
  ~CoreStandIn() { qputenv("BRIMO_CONTROL_PORT", QByteArray::number(refusedPort())); }
};

// Wraps a record the way a node list does; the tester reads only "value".
Json entry(Json record) { return Json{{"code", "7"}, {"value", std::move(record)}}; }

TEST(LatencyTarget, FromRecords) {
  using T = std::optional<LatencyTarget>;
  struct Case {
    Json record;
    T target;
  };
  // A usable link wins over the address fields, an unusable one gives way to ip and port, and
  // those to origin_ip and origin_port. Port 0 and "abc" both count as no port, "https" is not a
  // latency scheme, and a null endpoint lets sercode speak.
  const Case cases[] = {
      {{{"endpoint", "wss://n1.example.test:8443/ws"}}, LatencyTarget{"n1.example.test", 8443}},
      {{{"endpoint", "wss://n1.example.test/ws"}}, LatencyTarget{"n1.example.test", 443}},
      {{{"endpoint", "ws://n1.example.test"}}, LatencyTarget{"n1.example.test", 80}},
      {{{"endpoint", "SOCKS5://u:p@10.0.0.5"}}, LatencyTarget{"10.0.0.5", 1080}},
      {{{"sercode", " trojan://pw@t.example.test "}}, LatencyTarget{"t.example.test", 443}},
      {{{"endpoint", "vmess://eyJhZGQiOiJ4In0="}, {"ip", "10.1.1.1"}, {"port", 8080}},
       LatencyTarget{"10.1.1.1", 8080}},
      {{{"endpoint", "ss://YWVzOnB3QA@s.example.test"}}, T{}},  // ss needs its port
      {{{"endpoint", "ss://YWVzOnB3QA@s.example.test:8388"}}, LatencyTarget{"s.example.test", 8388}},
      {{{"endpoint", "https://h.example.test"}, {"ip", "10.1.1.2"}, {"port", "443"}},
       LatencyTarget{"10.1.1.2", 443}},
      {{{"ip", "10.1.1.3"}, {"port", 0}, {"origin_ip", "10.1.1.4"}, {"origin_port", "22"}},
       LatencyTarget{"10.1.1.4", 22}},
      {{{"ip", "10.1.1.3"}, {"port", "abc"}}, T{}},
      {{{"endpoint", nullptr}, {"sercode", "wss://x.example.test:1"}}, LatencyTarget{"x.example.test", 1}},
      {Json::object(), T{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(NodeLatencyTester::_latencyTarget(c.record), c.target);
  }
}

TEST(Latency, CoreAnswersAreUsedAsTheyAre) {
  ensureApp();
  // This listener would accept a direct dial and give "N ms", so the error results below can only
  // have come from the core.
  QTcpServer node;  // the direct test must not be the one answering
  node.listen(QHostAddress::LocalHost, 0);
  CoreStandIn core;
  const Json record{
      {"endpoint", "vmess://eyJhZGQiOiJ4In0="}, {"ip", "127.0.0.1"}, {"port", node.serverPort()}};
  struct Case {
    Json answer;
    QString result;
  };
  const Case cases[] = {
      {{{"ok", true}, {"latency_ms", 12}, {"host", "127.0.0.1"}}, "12ms"},
      {{{"ok", true}}, "0ms"},
      {{{"ok", false}, {"error", "no-target"}}, "--"},
      {{{"ok", false}, {"error", "dial tcp: i/o timeout"}}, "timeout"},
      {{{"ok", false}, {"error", "connection refused"}}, "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    core.answerJson(c.answer);
    EXPECT_EQ(run(NodeLatencyTester::test(entry(record))), c.result);
  }
  ASSERT_FALSE(core.bodies.empty());
  // The link is passed on whole, while host and port come from the address fields because a vmess
  // link yields no target.
  EXPECT_EQ(
      core.bodies[0],
      (Json{{"endpoint", "vmess://eyJhZGQiOiJ4In0="}, {"host", "127.0.0.1"}, {"port", node.serverPort()}}));

  // The core's decoy page for a path it does not serve: not JSON, so the client dials itself.
  core.reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nForbidden";
  const QString direct = run(NodeLatencyTester::test(entry(record)));
  // The measured time varies, so only its form is checked: some text before "ms".
  EXPECT_TRUE(direct.endsWith("ms") && direct != "ms") << direct.toStdString();
  // An ss link without a port and no address: the core is asked with the link; nothing to dial after.
  core.answerJson({{"ok", false}, {"error", "no-target"}});
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"endpoint", "ss://YWVzOnB3QA@s.example.test"}}))), "--");
  // An empty host and port 0 tell the core that no target was found.
  EXPECT_EQ(core.bodies.back(),
            (Json{{"endpoint", "ss://YWVzOnB3QA@s.example.test"}, {"host", ""}, {"port", 0}}));
}

TEST(Latency, WithoutCoreTheClientDialsItself) {
  ensureApp();
  // A refused port makes the core request fail at once, without using up its connect limit.
  qputenv("BRIMO_CONTROL_PORT", QByteArray::number(refusedPort()));
  QTcpServer node;
  node.listen(QHostAddress::LocalHost, 0);
  const QString up = run(NodeLatencyTester::test(entry({{"ip", "127.0.0.1"}, {"port", node.serverPort()}})));
  EXPECT_TRUE(up.endsWith("ms") && up.size() > 2) << up.toStdString();
  // A name takes the lookup path, which the literal address above skips.
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"ip", "localhost"}, {"port", node.serverPort()}}))).right(2),
            "ms");
  // A refused connection is an error, not a timeout.
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"ip", "127.0.0.1"}, {"port", refusedPort()}}))), "fail");
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"endpoint", "ss://YWVzOnB3QA@s.example.test"}}))), "--");
  // A value that is no object ends in "--" before the core is asked.
  EXPECT_EQ(run(NodeLatencyTester::test(Json{{"value", "not a record"}})), "--");
}

// Runs inside the namespace made by the next test, which starts this binary
// there for it (disabled otherwise, so that an ordinary run skips nothing).
TEST(LatencyInNamespace, DISABLED_BlackHoleTimesOut) {
  // Without the namespace the address below would go out over the machine's real network.
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("BRIMO_LATENCY_NETNS")) << "runs inside the test's own namespace";
  ensureApp();
  qputenv("BRIMO_CONTROL_PORT", QByteArray::number(refusedPort()));
  // The next hop drops packets for this address without an answer, so the dial runs into its 4 s
  // limit.
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"endpoint", "wss://10.77.0.9:443/ws"}}))), "timeout");
  // The .invalid domain is reserved and never resolves; a failed lookup gives "fail", not
  // "timeout".
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"ip", "no-such-node.invalid"}, {"port", 443}}))), "fail");
  // Loopback still works in the namespace, so the timeout above comes from the route and not from
  // a dead network.
  QTcpServer node;
  node.listen(QHostAddress::LocalHost, 0);
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"ip", "127.0.0.1"}, {"port", node.serverPort()}}))).right(2),
            "ms");
  EXPECT_EQ(run(NodeLatencyTester::test(entry({{"ip", "127.0.0.1"}, {"port", refusedPort()}}))), "fail");
}

// Returns the shell's exit code, or a negative number when it could not be started or crashed.
int sh(const QString& cmd) { return QProcess::execute("/bin/sh", {"-c", cmd}); }

TEST(Latency, DirectTestInANamespace) {
  // Creating network namespaces needs root, so an ordinary user's run is skipped here.
  if (geteuid() != 0 || sh("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs root and ip(8)";
  ensureApp();
  const QString pid = QString::number(getpid());
  // The process id keeps parallel runs apart. The interface names use a shorter prefix because
  // Linux allows them only 15 characters.
  const QString a = "brlat" + pid + "a", b = "brlat" + pid + "b", va = "bl" + pid + "a",
                vb = "bl" + pid + "b";
  // a: the client; b: the next hop, which drops what is not its own (no forwarding).
  const QString setup =
      QString(
          "ip netns add %1 && ip netns add %2 && ip link add %3 netns %1 type veth peer name %4 netns %2 && "
          "ip -n %1 link set lo up && ip -n %1 addr add 10.99.0.1/30 dev %3 && ip -n %1 link set %3 up && "
          "ip -n %2 addr add 10.99.0.2/30 dev %4 && ip -n %2 link set %4 up && "
          "ip -n %1 route add 10.77.0.0/24 via 10.99.0.2")
          .arg(a, b, va, vb);
  const int made = sh(setup);
  // The commands are chained with &&, so a failure can leave part of the setup behind. Both names
  // are deleted, and errors for one that was never made are hidden.
  if (made != 0) {
    sh("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
    GTEST_SKIP() << "no network namespaces here";
  }
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The test in the child refuses to run without this variable.
  env.insert("BRIMO_LATENCY_NETNS", a);
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The filter picks the one disabled test, and the second flag is needed for it to run at all.
  child.start("ip", {"netns", "exec", a, QCoreApplication::applicationFilePath(),
                     "--gtest_filter=LatencyInNamespace.*", "--gtest_also_run_disabled_tests"});
  const bool finished = child.waitForFinished(60000);
  const QString out = QString::fromLocal8Bit(child.readAll());
  // The namespaces are removed before the checks, because a failing ASSERT returns at once and
  // would leave them behind.
  sh("ip netns del " + a + "; ip netns del " + b);
  ASSERT_TRUE(finished);
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // The exit code is also 0 when the filter matches nothing, so the output must show that one test
  // really passed.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
