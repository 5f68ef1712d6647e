// Build constants and process-wide start-up values of the client.
#pragma once

#include <QString>
#include <QStringList>

#include "app/config/Settings.h"

class Conf {
 public:
  Conf() = delete;

  static inline const QString APP_NAME = QStringLiteral("BrimoVPN");
  static inline const QString APP_VERSION = QStringLiteral("1.3.20");
  static inline const QString APP_BUILD_ID = QStringLiteral("1");

  // Deployment values (settings with shipped defaults).
  static QString SERVER_SIGN_PK_B64();
  static QStringList builtinDomains();  // the four built-in API domains, in order
  // An API domain as a bare lower-case host name with a dot, or the empty text.
  // The stored lists, the domain fallback and the probes all read domains this way.
  static QString normalizeApiDomain(const QString& text);

  // API host names and remote domain-list sources; the boot and the domain
  // fallback replace them (UI thread only).
  static QStringList& domainloca();
  static QStringList& domainList();

  // The core's control endpoint, "http://127.0.0.1:35999" unless configured.
  static QString controlHost();
  static int controlPort();
  static QString controlBaseUrl();

  // host:port pairs tried by the start-up network check.
  static QStringList networkProbeTargets();
};

// The installed channel code; the empty text when none is set. Written once at boot.
QString installedChannel();
void setInstalledChannel(const QString& channel);
