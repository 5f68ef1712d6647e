// Certificate authorities the client trusts besides the system's (a test
// deployment's own CA), for every HTTPS request of the client.
#pragma once

#include <QList>
#include <QSslCertificate>

#include "app/config/Settings.h"

namespace tls {

// Test only: a PEM file of CA certificates trusted besides the system's.
inline constexpr conf::Key kExtraTrustCaFile{"BRIMO_API_TEST_CA", ""};

// The certificates of that file, read once; empty when unset.
QList<QSslCertificate> extraTrust();

}  // namespace tls
