/*
 * Loads the additional CA certificates from the configured PEM file and hands out the same list
 * afterwards.
 */
#include "app/utils/tls/ExtraTrust.h"

namespace tls {

QList<QSslCertificate> extraTrust() {
  // The setting is read at the first call only; later changes have no effect.
  static const QList<QSslCertificate> certs = [] {
    const QString path = conf::value(kExtraTrustCaFile);
    if (path.isEmpty()) return QList<QSslCertificate>();
    return QSslCertificate::fromPath(path, QSsl::Pem);
  }();
  return certs;
}

}  // namespace tls
