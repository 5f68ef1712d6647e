/*
 * Serves the client's deployment values by asking the conf settings again on each call, so a
 * changed environment variable shows in the next call. The two domain lists and the channel are
 * instead kept in function-local statics: domainloca() copies the built-in domains on first use
 * and does not follow later setting changes, while domainList() starts empty.
 */
#include "app/config/Conf.h"

#include <QUrl>

QString Conf::SERVER_SIGN_PK_B64() { return conf::value(conf::kServerSignPk); }

QStringList Conf::builtinDomains() {
  return {conf::value(conf::kApiDomain1), conf::value(conf::kApiDomain2), conf::value(conf::kApiDomain3),
          conf::value(conf::kApiDomain4)};
}

QStringList& Conf::domainloca() {
  static QStringList list = builtinDomains();
  return list;
}

QStringList& Conf::domainList() {
  static QStringList list;
  return list;
}

QString Conf::controlHost() { return conf::value(conf::kControlHost); }
int Conf::controlPort() { return conf::intValue(conf::kControlPort); }
QString Conf::controlBaseUrl() {
  return QStringLiteral("http://%1:%2").arg(controlHost()).arg(controlPort());
}

QStringList Conf::networkProbeTargets() { return conf::listValue(conf::kNetProbes); }

namespace {
QString& channelValue() {
  static QString v;
  return v;
}
}  // namespace

QString installedChannel() { return channelValue(); }
void setInstalledChannel(const QString& channel) { channelValue() = channel; }

QString Conf::normalizeApiDomain(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return QString();
  // Without a scheme QUrl would take a bare host name as a path and host() would be empty.
  if (!t.startsWith("http://") && !t.startsWith("https://")) t = "https://" + t;
  const QUrl url(t, QUrl::StrictMode);
  if (!url.isValid()) return QString();
  // Only the host survives, lower-cased by QUrl: "Api.Example.com:8443/v1" gives
  // "api.example.com", while "localhost" has no dot and gives the empty text.
  const QString host = url.host().trimmed();
  return host.contains('.') ? host : QString();
}
