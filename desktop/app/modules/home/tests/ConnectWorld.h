// The outside world of the connect tests: the test tunnel server as a child
// process, the full set of grants, and a wait for one task.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "app/global/controller/JsonRead.h"
#include "app/global/manager/tests/CoreSandbox.h"

namespace connecttest {

using Json = ctl::Json;

inline const char* kCustomKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const char* kCustomPassword = "pw-e2e-Secret-91";

// The test tunnel server as a child process; it ends when its stdin closes.
class TunnelServer {
 public:
  // Blocks until the server has written its first output, so a constructed object has usable
  // ports. A server that doesn't start within 10 seconds, or stays silent for 20 more, throws.
  explicit TunnelServer(QStringList extra = {}) {
    proc.setProgram("/usr/bin/python3");
    QStringList args{QString::fromLocal8Bit(qgetenv("BRIMO_TUNNEL_SERVER")),
                     "--host",
                     "127.0.0.1",
                     "--custom-key",
                     kCustomKey,
                     "--user",
                     QStringLiteral("alice:") + kCustomPassword};
    proc.setArguments(args + extra);
    // Errors go straight to the test's own output, which leaves stdout to the line parsed below.
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start();
    if (!proc.waitForStarted(10000) || !proc.waitForReadyRead(20000))
      throw std::runtime_error("tunnel server did not start");
    // The first line the server prints is a JSON object with its tunnel port and its control port.
    const Json info = Json::parse(proc.readLine().toStdString());
    port = info["port"].get<int>();
    control = info["control"].get<int>();
  }
  ~TunnelServer() {
    // Closing stdin asks the server to end; one still alive after 5 seconds is killed, so no child
    // outlasts its test.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(5000)) {
      proc.kill();
      proc.waitForFinished(5000);
    }
  }
  // Each request uses its own connection and is one line of JSON, answered by one line.
  Json op(const Json& req) {
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(control));
    if (!s.waitForConnected(5000)) throw std::runtime_error("tunnel control unreachable");
    s.write(QByteArray::fromStdString(req.dump() + "\n"));
    s.flush();
    QByteArray line;
    QElapsedTimer t;
    t.start();
    // A reply may arrive in pieces, so reading goes on until the newline or for about 20 seconds.
    // If nothing came, the parse below throws.
    while (!line.endsWith('\n') && t.elapsed() < 20000) {
      if (s.waitForReadyRead(200)) line += s.readAll();
    }
    return Json::parse(line.toStdString());
  }
  QProcess proc;
  int port = 0;
  int control = 0;
};

inline Json fullRights() {
  Json r = Json::object();
  for (const char* k : {"offnode", "swnode", "gentshunt", "forwardall", "customrules", "customnode"})
    r[k] = 2;
  return r;
}

template <class T>
T wait(QCoro::Task<T> t) {
  // Blocks the test until the task has finished and hands back its result.
  return syncWait(std::move(t));
}

}  // namespace connecttest
