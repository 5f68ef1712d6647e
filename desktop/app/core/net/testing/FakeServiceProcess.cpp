/*
 * Starts one Python peer process per test binary, waits for the ready file it writes, and exports
 * its CA, verification key and unserved built-in domains as environment variables. Control calls
 * travel as short blocking HTTP exchanges to the port the peer reported, so a test can script
 * replies and read back what the peer recorded. The peer and its scratch directory last until the
 * process exits, while a Stores object belongs to one test and installs its preferences as the
 * shared instance for as long as it lives.
 */
#include "app/core/net/testing/FakeServiceProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <filesystem>
#include <stdexcept>

#include "app/config/Settings.h"

namespace nettest {

void ensureApp() {
  static int argc = 1;
  // The arguments are static because QCoreApplication keeps references to them for its whole life,
  // which here lasts until the process ends.
  static char name[] = "net-test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

QString randomLoopback() {
  auto* r = QRandomGenerator::global();
  return QString("127.%1.%2.%3").arg(r->bounded(1, 255)).arg(r->bounded(0, 256)).arg(r->bounded(2, 255));
}

namespace {
// Plain HTTP/1.0 to the control port; the peer closes after each answer.
QByteArray httpCall(int port, const QByteArray& method, const QString& path, const QByteArray& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  // The limit applies to each recv. When 30 s pass without data, recv returns -1 and the loop
  // below ends with what has arrived so far.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("control connect failed");
  }
  QByteArray req = method + " " + path.toUtf8() +
                   " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.constData(), size_t(req.size()), 0);
  QByteArray out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, int(n));
  }
  ::close(fd);
  const int at = out.indexOf("\r\n\r\n");
  // An answer without a complete header block yields an empty array, which control() and get()
  // turn into a discarded Json value instead of an exception.
  return at < 0 ? QByteArray() : out.mid(at + 4);
}

QString peerScript() {
  const QByteArray p = qgetenv("BRIMO_SERVICE_API_PEER");
  if (p.isEmpty()) throw std::runtime_error("BRIMO_SERVICE_API_PEER not set");
  return QString::fromUtf8(p);
}
}  // namespace

FakeServiceProcess& FakeServiceProcess::instance() {
  static FakeServiceProcess* peer = new FakeServiceProcess();  // ends with the process (atexit kills it)
  return *peer;
}

FakeServiceProcess::FakeServiceProcess() {
  for (int i = 0; i < 3; ++i) hosts << randomLoopback();
  for (int i = 0; i < 4; ++i) deadBuiltins << randomLoopback();
  const QString ready = dir_.filePath("ready.json");
  const QString seed = "11223344556677889900aabbccddeeff11223344556677889900aabbccddeeff";
  const std::string script = peerScript().toStdString();
  const std::string listen = hosts.join(",").toStdString();
  const std::string certDir = dir_.filePath("certs").toStdString();
  const std::string readyS = ready.toStdString();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", script.c_str(), "--listen", listen.c_str(), "--cert-dir",
          certDir.c_str(), "--ready-file", readyS.c_str(), "--sign-seed-hex", seed.toLatin1().constData(),
          static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the atexit handlers inherited from the parent, and the
    // parent notices the failure when the ready file does not appear.
    _exit(127);
  }
  pid_ = pid;
  // A lambda passed to atexit cannot capture, so the pid and the path are kept in statics.
  // Auto-removal is turned off because the handler deletes the directory itself, after the child
  // has ended.
  static qint64 childPid = pid;
  static std::string scratch = dir_.path().toStdString();
  dir_.setAutoRemove(false);
  atexit([] {
    ::kill(pid_t(childPid), SIGTERM);
    ::waitpid(pid_t(childPid), nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  // Waits up to 300 x 50 ms = 15 s, after which opening the file fails and the constructor throws.
  for (int i = 0; i < 300 && !QFile::exists(ready); ++i) QThread::msleep(50);  // the peer writes its CA first
  QFile f(ready);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("service peer did not start");
  const Json info = Json::parse(f.readAll().toStdString());
  ca = QString::fromStdString(info["ca"].get<std::string>());
  verifyKey = QString::fromStdString(info["verify_key_b64"].get<std::string>());
  controlPort = info["control_port"].get<int>();
  qputenv("BRIMO_API_TEST_CA", ca.toUtf8());
  qputenv("SERVER_SIGN_PK_B64", verifyKey.toUtf8());
  for (int i = 0; i < 4; ++i)
    qputenv(("BRIMO_API_DOMAIN_" + QByteArray::number(i + 1)).constData(), deadBuiltins[i].toUtf8());
}

FakeServiceProcess::~FakeServiceProcess() = default;

Json FakeServiceProcess::control(const QString& path, const Json& body) {
  const QByteArray out = httpCall(controlPort, "POST", path, QByteArray::fromStdString(body.dump()));
  return Json::parse(out.toStdString(), nullptr, false);
}

Json FakeServiceProcess::get(const QString& path) {
  const QByteArray out = httpCall(controlPort, "GET", path, {});
  return Json::parse(out.toStdString(), nullptr, false);
}

void FakeServiceProcess::script(const QString& path, const Json& replies, const QString& host) {
  Json cmd = Json::object();
  cmd["path"] = path.toStdString();
  cmd["replies"] = replies;
  if (!host.isEmpty()) cmd["host"] = host.toStdString();
  control("/script", cmd);
}

std::vector<Json> FakeServiceProcess::requests(const QString& path) {
  std::vector<Json> out;
  const Json all = get("/requests");
  // A malformed answer parses to a discarded value, which is not an array, so it counts as no
  // requests.
  if (!all.is_array()) return out;
  for (const Json& r : all)
    if (path.isEmpty() || r.value("path", "") == path.toStdString()) out.push_back(r);
  return out;
}

Stores::Stores() {
  // Each object is built on the one before it, so this order is fixed. The constant device id lets
  // tests compare headers and envelopes with a known value.
  protect = std::make_unique<dataprotect::KeyFileDataProtect>(dir.filePath("dp.key"));
  store = std::make_unique<storage::SessionStore>(prefs, *protect);
  keys = std::make_unique<storage::DeviceKeys>(*store, [] { return QStringLiteral("test-device-0001"); });
  storage::TypedPrefs::setInstance(&prefs);
}

// The destructor body runs before the members are destroyed, so the shared pointer is cleared
// while prefs still exists.
Stores::~Stores() { storage::TypedPrefs::setInstance(nullptr); }

}  // namespace nettest
