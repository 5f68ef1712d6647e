// TLS client set-up of the WebSocket transport. Tunnel servers present no
// publicly valid certificate, so neither path verifies one; the tunnel's
// confidentiality rests on the tunnel cipher keyed through the service.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace service {

// The browser-shaped hello used towards IP-literal hosts: Chrome's cipher
// and signature-algorithm order, the groups OpenSSL has, its extension set
// where that is safe, ALPN "http/1.1".
void ConfigureBrowserHello(SSL_CTX* ctx);
// Per connection: server name, OCSP and SCT requests.
void ConfigureBrowserHelloSsl(SSL* ssl, const std::string& serverName);

// The ordinary client used towards host names: the name as server name,
// ALPN "http/1.1".
void ConfigurePlainTls(SSL_CTX* ctx);
void ConfigurePlainTlsSsl(SSL* ssl, const std::string& serverName);

}  // namespace service
