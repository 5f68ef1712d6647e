// The service's official messenger contact and web site, from the server
// configuration: display texts, links, and opening them. Only http and https
// addresses (and the messenger's own "tg" scheme for its links) are opened;
// anything else is logged and left alone.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

class OfficialContact {
 public:
  OfficialContact() = delete;
  static QString telegram();
  static QString telegramDisplay(const QString& contact);
  static std::optional<QUrl> telegramUri(const QString& contact);
  static bool openTelegram(const QString& contact);
  static QString website();
  static std::optional<QUrl> websiteUri(const QString& text);
  static bool openWebsite(const QString& text);

  // Opens an address from the service (web pages, notification links) when
  // it is http or https; false otherwise.
  static bool openWebAddress(const QString& address);
  static bool openChecked(const QUrl& url, bool messengerScheme);
  static QString linkHost();
};
