/*
 * Cleans the two lists of a stored JSON configuration and puts them into Conf. Items are filtered
 * one by one, so a bad entry is dropped without spoiling its neighbours, and each list is applied
 * on its own: one can change while the other stays.
 */
#include "app/core/boot/DomainLists.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "app/config/Conf.h"

namespace {
QStringList unique(const QStringList& in) {
  QStringList out;
  for (const QString& s : in) {
    if (!out.contains(s)) out << s;
  }
  return out;
}
}  // namespace

QString normalizeApiDomain(const QString& text) { return Conf::normalizeApiDomain(text); }

QStringList sanitizeApiDomainList(const QJsonValue& value) {
  QStringList out;
  if (!value.isArray()) return out;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) continue;
    const QString d = normalizeApiDomain(item.toString());
    if (!d.isEmpty()) out << d;
  }
  return out;
}

QStringList sanitizeUrlList(const QJsonValue& value) {
  QStringList out;
  if (!value.isArray()) return out;
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) continue;
    const QString t = item.toString().trimmed();
    // Strict mode rejects a malformed URL instead of mending it. The trimmed text is what gets
    // stored, not a rebuilt form.
    const QUrl url(t, QUrl::StrictMode);
    if (!url.isValid()) continue;
    const QString scheme = url.scheme().toLower();
    if ((scheme == "https" || scheme == "http") && !url.host().isEmpty()) out << t;
  }
  return out;
}

void applyStoredDomainLists(const QString& ddConfJson) {
  if (ddConfJson.isEmpty()) return;
  const QJsonDocument doc = QJsonDocument::fromJson(ddConfJson.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject conf = doc.object();
  const QStringList domains = sanitizeApiDomainList(conf.value("domainloca"));
  // Stored domains come first and the built-in ones stay behind them as a reserve. A built-in
  // domain that is also stored keeps its earlier place.
  if (!domains.isEmpty()) Conf::domainloca() = unique(domains + Conf::builtinDomains());
  const QStringList urls = sanitizeUrlList(conf.value("domainList"));
  if (!urls.isEmpty()) Conf::domainList() = unique(urls);
}
