/*
 * Turns contact and site texts into links and decides which links reach the system's opener. The
 * texts come from AppController's configuration or from a caller, are trimmed, and become an
 * optional QUrl, where nullopt means that no link could be made. The opening methods pass that URL
 * to openChecked, the one place here that calls platform::openUrl. Nothing is cached, so a
 * configuration change shows on the next call.
 */
#include "app/global/controller/OfficialContact.h"

#include <QUrlQuery>

#include "app/config/Settings.h"
#include "app/global/controller/AppController.h"
#include "app/utils/log/P.h"
#include "platform/urlopen/UrlOpener.h"

namespace {
QString confText(const char* key) {
  AppController* app = AppController::to();
  return app ? ctl::jtext(app->confValue(key)).trimmed() : QString();
}

// Strict mode refuses malformed text instead of repairing it; empty text also gives nullopt.
std::optional<QUrl> parsed(const QString& text) {
  const QUrl u(text, QUrl::StrictMode);
  if (!u.isValid()) return std::nullopt;
  return u;
}
}  // namespace

QString OfficialContact::linkHost() { return conf::value(conf::kMessengerLinkHost).trimmed(); }

QString OfficialContact::telegram() {
  // The first key with text wins, and one holding only spaces counts as unset.
  for (const char* k : {"tgservice", "official_tg", "telegram", "tg"}) {
    const QString v = confText(k);
    if (!v.isEmpty()) return v;
  }
  return QString();
}

std::optional<QUrl> OfficialContact::telegramUri(const QString& contact) {
  const QString t = contact.trimmed();
  if (t.isEmpty()) return std::nullopt;
  const QString host = linkHost();
  if (t.startsWith('@')) return parsed("https://" + host + "/" + t.mid(1));
  // This must precede the general parse: "host/name" has no scheme but does have a slash, so the
  // later steps would refuse it.
  if (t.startsWith(host + "/")) return parsed("https://" + t);
  if (const auto u = parsed(t); u && !u->scheme().isEmpty()) return u;
  if (!t.contains('/') && !t.contains(' ')) return parsed("https://" + host + "/" + t);
  return std::nullopt;
}

QString OfficialContact::telegramDisplay(const QString& contact) {
  const QString t = contact.trimmed();
  if (t.isEmpty()) return QString();
  if (t.startsWith('@')) return t;
  const auto uri = telegramUri(t);
  if (!uri) return t;
  const QString domain = QUrlQuery(*uri).queryItemValue("domain");
  if (!domain.isEmpty()) return "@" + domain;
  const QStringList segments = uri->path().split('/', Qt::SkipEmptyParts);
  if (!segments.isEmpty() && !segments.first().trimmed().isEmpty()) return "@" + segments.first().trimmed();
  return t;
}

bool OfficialContact::openChecked(const QUrl& url, bool messengerScheme) {
  const QString scheme = url.scheme().toLower();
  if (scheme == "http" || scheme == "https" || (messengerScheme && scheme == "tg"))
    return platform::openUrl(url);
  P::warning("[OfficialContact] not opened: scheme \"" + scheme + "\" is not allowed");
  return false;
}

bool OfficialContact::openTelegram(const QString& contact) {
  const auto uri = telegramUri(contact);
  return uri ? openChecked(*uri, true) : false;
}

QString OfficialContact::website() {
  const QString w = confText("website");
  return w.isEmpty() ? conf::value(conf::kDefaultWebsite) : w;
}

std::optional<QUrl> OfficialContact::websiteUri(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  // A scheme is kept even if openChecked will refuse it; https is added only when there is none.
  if (const auto u = parsed(t); u && !u->scheme().isEmpty()) return u;
  return parsed("https://" + t);
}

bool OfficialContact::openWebsite(const QString& text) {
  const auto uri = websiteUri(text);
  return uri ? openChecked(*uri, false) : false;
}

bool OfficialContact::openWebAddress(const QString& address) {
  const auto u = parsed(address.trimmed());
  // Unlike openWebsite, this adds no scheme, so a bare host name is refused.
  if (!u || u->scheme().isEmpty()) {
    P::warning("[OfficialContact] not opened: not an address");
    return false;
  }
  return openChecked(*u, false);
}
