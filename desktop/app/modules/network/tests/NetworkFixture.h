// The network screen's tests: a GUI application (the clipboard), a fresh
// application folder with a real database, the boot controllers, a signed-in
// user, the nested navigator at "/network", and a record of the toasts and
// snack bars.
#pragma once

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "app/core/locator/ServiceLocator.h"
#include "app/global/controller/AppController.h"
#include "app/global/controller/UserController.h"
#include "app/global/controller/VpnController.h"
#include "app/global/controller/tests/ControllerFixture.h"
#include "app/modules/home/controllers/HomeController.h"
#include "app/modules/network/NetworkController.h"
#include "app/modules/network/NodeListOps.h"
#include "app/modules/network/addnode/AddnodeController.h"
#include "app/routes/AppPages.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/sql/Rows.h"

namespace nettest {

using Json = nlohmann::ordered_json;
using ctltest::run;

inline void ensureGuiApp() {
  static int argc = 1;
  static char name[] = "network_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

// A port nothing listens on: bound and never listening, held for the whole
// run. A port let go could be taken by any other program on the machine.
inline quint16 refusedPort() {
  static const quint16 port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    return ntohs(a.sin_port);
  }();
  return port;
}

struct Feedback {
  QStringList toasts;  // "kind:text"
  QStringList snacks;  // "title:text", at the bottom or the top
  QStringList topSnacks;
  QMetaObject::Connection a, b, c;
  Feedback() {
    a = QObject::connect(&UiFeedback::instance(), &UiFeedback::toast,
                         [this](const QString& k, const QString& t) { toasts << k + ":" + t; });
    b = QObject::connect(&UiFeedback::instance(), &UiFeedback::snackbar,
                         [this](const QString& k, const QString& t) { snacks << k + ":" + t; });
    c = QObject::connect(&UiFeedback::instance(), &UiFeedback::snackbarTop,
                         [this](const QString& k, const QString& t, int) {
                           snacks << k + ":" + t;
                           topSnacks << k + ":" + t;
                         });
  }
  ~Feedback() {
    QObject::disconnect(a);
    QObject::disconnect(b);
    QObject::disconnect(c);
  }
};

class Fixture : public ctltest::Fixture {
 protected:
  void SetUp() override {
    ensureGuiApp();
    ctltest::Fixture::SetUp();
    qputenv("BRIMO_CONTROL_HOST", "127.0.0.1");
    qputenv("BRIMO_CONTROL_PORT", QByteArray::number(refusedPort()));
    ServiceLocator::instance().reset();
    Get::put(std::make_unique<AppController>());
    Get::put(std::make_unique<UserController>());
    Get::put(std::make_unique<VpnController>());
    run(VpnController::to()->_bootstrap());
    signIn(true);
    AddnodeController::setSignedInCheck([] {  // as the program has it: the user record decides
      const UserController* u = UserController::to();
      return u && !ctl::jtext(u->getUser("username")).isEmpty();
    });
    NodeListOps::instance().resetHooks();
    if (UiFeedback::instance().busy()) UiFeedback::instance().closeBusy();
    feedback = std::make_unique<Feedback>();
  }
  void TearDown() override {
    feedback.reset();
    NodeListOps::instance().resetHooks();
    HomeHooks::instance() = HomeHooks{};
    Navigation::nested()->clear();
    Navigation::root()->clear();
    ServiceLocator::instance().reset();
    ctltest::Fixture::TearDown();
  }
  void signIn(bool on) {
    if (on)
      run(UserController::to()->setUser({{"username", "demo"}, {"grade", 2}}));
    else
      run(UserController::to()->clearLogin());
  }
  NetworkController& network() {
    Navigation::nested()->offAllNamed("/network");
    return *NetworkController::to();
  }
  static qint64 addNode(const QString& name, Json record) {
    record["name"] = Json{{"tw", name.toStdString()}};
    return sql::Nodes::insert(sql::Nodes{0, name, record, QString(), QString()});
  }
  static qint64 addMember(const QString& name, const QString& sub,
                          const QString& url = "https://sub.test/list") {
    return addNode(name, Json{{"ip", "127.0.0.1"},
                              {"port", 9},
                              {"subscription_id", sub.toStdString()},
                              {"subscription_url", url.toStdString()}});
  }
  static int nodeCount() {
    const auto rows = sql::Nodes::list();
    return rows ? int(rows->size()) : 0;
  }
  std::unique_ptr<Feedback> feedback;
};

// A plain HTTP server on loopback answering every GET with one body, after
// an optional delay; counts the requests.
struct SubscriptionPeer {
  QTcpServer server;
  QByteArray body;
  int delayMs = 0;
  int requests = 0;
  SubscriptionPeer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
          *buf += s->readAll();
          if (!buf->contains("\r\n\r\n")) return;
          ++requests;
          const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          QTimer::singleShot(delayMs, s, [s, reply] {
            s->write(reply);
            s->disconnectFromHost();
          });
        });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/sub").arg(server.serverPort()); }
  // A base64 list of SOCKS5 links, one per name.
  void serve(const QStringList& names) {
    QStringList lines;
    for (int i = 0; i < names.size(); ++i)
      lines << QStringLiteral("socks5://u%1:p%1@127.0.0.1:%2#%3").arg(i).arg(2000 + i).arg(names[i]);
    body = lines.join('\n').toUtf8().toBase64();
  }
};

}  // namespace nettest
