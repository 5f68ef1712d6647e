// OpenSSL client set-up of the WebSocket transport towards host names (the
// browser-shaped client towards IP literals is pkg/chello). Tunnel servers
// present no publicly valid certificate, so neither path verifies one; the
// tunnel's confidentiality rests on the tunnel cipher keyed through the
// service.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace service {

// The ordinary client used towards host names: the name as server name,
// ALPN "http/1.1".
void ConfigurePlainTls(SSL_CTX* ctx);
void ConfigurePlainTlsSsl(SSL* ssl, const std::string& serverName);

}  // namespace service
