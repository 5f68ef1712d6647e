/*
 * Runs the fake service as a Python child process and points this process at it through the
 * environment and the current API domain. The constructor starts the script, waits for its ready
 * file and takes the CA, verify key and control port from it. Tests then steer and inspect the
 * peer over plain HTTP on that control port, apart from the client's own traffic to port 443.
 */
#include "app/core/handshake/tests/ServicePeer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QThread>
#include <stdexcept>

#include "app/core/net/NetClient.h"

namespace testpeer {

ServicePeer& ServicePeer::get() {
  static ServicePeer peer;
  return peer;
}

ServicePeer::ServicePeer() {
  auto* rng = QRandomGenerator::global();
  host = QString("127.%1.%2.%3").arg(rng->bounded(1, 255)).arg(rng->bounded(1, 255)).arg(rng->bounded(2, 255));
  const QString ready = dir_.filePath("ready.json");
  const QString script = qEnvironmentVariable("BRIMO_SERVICE_API_PEER");
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The control port is passed as 0; the real one is read back from the ready file.
  QStringList args = {script, "--listen", host, "--port", "443", "--cert-dir", dir_.filePath("certs"),
                      "--control-port", "0", "--ready-file", ready, "--sign-seed-hex", QString(64, QChar('7'))};
  if (qEnvironmentVariableIsSet("BRIMO_PEER_VERBOSE")) args << "--verbose";
  proc_.start("/usr/bin/python3", args);
  if (!proc_.waitForStarted(20000)) throw std::runtime_error("service peer did not start");
  QElapsedTimer t;
  t.start();
  while (!QFile::exists(ready)) {
    if (t.elapsed() > 60000 || proc_.state() == QProcess::NotRunning)
      throw std::runtime_error("service peer not ready");
    QThread::msleep(20);
  }
  QFile f(ready);
  f.open(QIODevice::ReadOnly);
  const Json info = Json::parse(f.readAll().toStdString());
  verifyKeyB64 = QString::fromStdString(info["verify_key_b64"].get<std::string>());
  controlPort = info["control_port"].get<int>();
  qputenv("BRIMO_API_TEST_CA", QString::fromStdString(info["ca"].get<std::string>()).toUtf8());
  qputenv("SERVER_SIGN_PK_B64", verifyKeyB64.toUtf8());
  net::currentApiDomain() = host;
}

// Runs at program exit, as the peer is a function static. The wait lets the killed process end
// before the members go, the process object first and then its temporary directory.
ServicePeer::~ServicePeer() {
  proc_.kill();
  proc_.waitForFinished(5000);
}

// Blocks on a nested event loop, so other pending Qt events run during the call. Any method other
// than "GET" is sent as a POST.
Json ServicePeer::control(const QByteArray& method, const QString& path, const Json& body) {
  QNetworkAccessManager nam;
  QNetworkRequest req(QUrl(QString("http://127.0.0.1:%1%2").arg(controlPort).arg(path)));
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  req.setTransferTimeout(20000);
  QNetworkReply* r = method == "GET" ? nam.get(req) : nam.post(req, QByteArray::fromStdString(body.dump()));
  QEventLoop loop;
  QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!r->isFinished()) loop.exec();
  const QByteArray raw = r->readAll();
  // Deletion is deferred to the event loop, so the reply can still be asked for its error on the
  // next line.
  r->deleteLater();
  if (r->error() != QNetworkReply::NoError) throw std::runtime_error("peer control failed: " + path.toStdString());
  return Json::parse(raw.toStdString());
}

Json ServicePeer::requests(const QString& path) {
  Json out = Json::array();
  // The control port returns the requests for all paths; the match is on the full path, so
  // "/device/register" picks "/cli/v2/device/register" alone.
  for (const Json& r : control("GET", "/requests"))
    if (r.value("path", "") == ("/cli/v2" + path).toStdString()) out.push_back(r);
  return out;
}

}  // namespace testpeer
