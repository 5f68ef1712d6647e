#include "cmd/service/tls_hello.h"

#include <openssl/ct.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace service {

namespace {

const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* kSigalgs =
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512";

// Extensions OpenSSL does not implement, sent with fixed bodies. Each is
// safe to offer: a server answers them only in ways that need no support
// here (GREASE is never answered; ALPS only with ALPN "h2", which we do not
// offer; ECH retry configs are ignored by a GREASE sender).
struct CustomExt {
  unsigned type;
  std::vector<unsigned char> body;
};

int AddCb(SSL*, unsigned, unsigned, const unsigned char** out, size_t* outlen, X509*, size_t, int*, void* arg) {
  auto* e = static_cast<CustomExt*>(arg);
  *out = e->body.data();
  *outlen = e->body.size();
  return 1;
}
void FreeCb(SSL*, unsigned, unsigned, const unsigned char*, void*) {}
int ParseCb(SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*, void*) { return 1; }

unsigned Grease() {
  unsigned char r = 0;
  RAND_bytes(&r, 1);
  unsigned n = r & 0x0f;
  return (n << 12) | 0x0a00 | (n << 4) | 0x0a;
}

int CtAccept(const CT_POLICY_EVAL_CTX*, const STACK_OF(SCT)*, void*) { return 1; }

void Common(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
}

}  // namespace

void ConfigureBrowserHello(SSL_CTX* ctx) {
  Common(ctx);
  SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
  SSL_CTX_set_cipher_list(ctx, kTls12Suites);
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  SSL_CTX_set1_sigalgs_list(ctx, kSigalgs);
  SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
  auto* exts = new std::vector<CustomExt>();
  unsigned g1 = Grease(), g2 = Grease();
  if (g2 == g1) g2 ^= 0x1010;
  exts->push_back({g1, {}});
  exts->push_back({17613, {0x00, 0x03, 0x02, 'h', '2'}});  // application_settings
  std::vector<unsigned char> ech = {0x00, 0x00, 0x01, 0x00, 0x01};  // outer, HKDF-SHA256, AES-128-GCM
  unsigned char rnd[1 + 32 + 144];
  RAND_bytes(rnd, sizeof rnd);
  ech.push_back(rnd[0]);  // config id
  ech.push_back(0x00);
  ech.push_back(0x20);
  ech.insert(ech.end(), rnd + 1, rnd + 33);
  ech.push_back(0x00);
  ech.push_back(144);
  ech.insert(ech.end(), rnd + 33, rnd + sizeof rnd);
  exts->push_back({65037, ech});       // GREASE encrypted_client_hello
  exts->push_back({g2, {0x00}});       // trailing GREASE
  for (auto& e : *exts) {
    SSL_CTX_add_custom_ext(ctx, e.type, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS, AddCb, FreeCb, &e,
                           ParseCb, nullptr);
  }
  // The bodies are freed with the context.
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                            [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
                                              delete static_cast<std::vector<CustomExt>*>(p);
                                            });
  SSL_CTX_set_ex_data(ctx, idx, exts);
}

void ConfigureBrowserHelloSsl(SSL* ssl, const std::string& serverName) {
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  SSL_set_ct_validation_callback(ssl, CtAccept, nullptr);
}

void ConfigurePlainTls(SSL_CTX* ctx) { Common(ctx); }

void ConfigurePlainTlsSsl(SSL* ssl, const std::string& serverName) {
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
}

}  // namespace service
