/*
 * Sets up OpenSSL clients in two steps: the context gets the protocol settings, each connection
 * its server name.
 */
#include "cmd/service/tls_hello.h"

namespace service {

namespace {
// The leading 8 counts the characters of http/1.1.
const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
}  // namespace

void ConfigurePlainTls(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
}

void ConfigurePlainTlsSsl(SSL* ssl, const std::string& serverName) {
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
}

}  // namespace service
