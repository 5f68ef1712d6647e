// download_server.py for the client's tests: started once per test binary on
// an ephemeral loopback port, in a folder of its own (files it serves under
// files/); its test CA is trusted through the client's trust setting, which
// is read before the first download.
#pragma once

#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include <nlohmann/json.hpp>

class DownloadPeer {
 public:
  static DownloadPeer& instance() {
    static DownloadPeer p;
    return p;
  }
  // path: "f/NAME" (made-up bytes) or "d/NAME" (the file files/NAME).
  QString url(const QString& path, const QString& query = {}) const {
    return QStringLiteral("https://127.0.0.1:%1/%2%3")
        .arg(port)
        .arg(path, query.isEmpty() ? QString() : "?" + query);
  }
  // The Range headers the server saw for NAME, in order ("" for none).
  QStringList seen(const QString& name) const {
    QProcess p;
    p.start("/usr/bin/python3",
            {"-c",
             "import ssl,sys,urllib.request;c=ssl.create_default_context(cafile=sys.argv[1]);"
             "print(urllib.request.urlopen(sys.argv[2],context=c).read().decode())",
             dir + "/ca.pem", QStringLiteral("https://127.0.0.1:%1/_seen/%2").arg(port).arg(name)});
    p.waitForFinished(20000);
    const auto j = nlohmann::json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
    QStringList out;
    if (j.is_array())
      for (const auto& x : j)
        out << (x.is_string() ? QString::fromStdString(x.get<std::string>()) : QString());
    return out;
  }
  QString dir;
  int port = 0;

 private:
  DownloadPeer() {
    dir = QDir::tempPath() + QStringLiteral("/brimo-dl-peer-%1").arg(getpid());
    QDir().mkpath(dir + "/files");
    qputenv("BRIMO_API_TEST_CA", (dir + "/ca.pem").toUtf8());
    proc.start("/usr/bin/python3", {qEnvironmentVariable("BRIMO_DOWNLOAD_PEER"), dir});
    if (!proc.waitForStarted(10000) || !proc.waitForReadyRead(60000))
      throw std::runtime_error("peer did not start");
    port = nlohmann::json::parse(proc.readLine().toStdString())["port"];
  }
  ~DownloadPeer() {
    proc.closeWriteChannel();
    if (!proc.waitForFinished(3000)) proc.kill();
    proc.waitForFinished(3000);
    QDir(dir).removeRecursively();
  }
  QProcess proc;
};
