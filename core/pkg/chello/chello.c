/* BoringSSL side of the browser-shaped TLS client. Compiled against Debian's
 * BoringSSL headers only; OpenSSL's never come near this file. */
#include "chello.h"

#include <brotli/decode.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>
#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* Thread keys come from the program's libc (see chello_host). These
 * definitions come first in this namespace's lookup order, so BoringSSL's and
 * libstdc++'s calls land here. */
static chello_host g_host;

EXPORT int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  if (!g_host.key_create) return EAGAIN;
  unsigned k = 0;
  int r = g_host.key_create(&k, destructor);
  if (r == 0) *key = k;
  return r;
}

EXPORT int pthread_key_delete(pthread_key_t key) {
  return g_host.key_delete ? g_host.key_delete(key) : EINVAL;
}

EXPORT void* pthread_getspecific(pthread_key_t key) {
  return g_host.getspecific ? g_host.getspecific(key) : NULL;
}

EXPORT int pthread_setspecific(pthread_key_t key, const void* value) {
  return g_host.setspecific ? g_host.setspecific(key, (uintptr_t)value) : EINVAL;
}

static void set_host(const chello_host* host) { g_host = *host; }

/* This namespace's libc sets up its per-thread ctype tables only on the
 * thread that loaded it; threads the program makes arrive without them, and
 * BoringSSL's parsers use ctype. uselocale fills them in. */
static void enter(void) {
  if (*__ctype_b_loc() == NULL) uselocale(LC_GLOBAL_LOCALE);
}

struct chello_conn {
  SSL* ssl;
  BIO* in;  /* ciphertext from the peer */
  BIO* out; /* ciphertext to the peer */
  int decompressed;
  unsigned long err;
};

/* Chrome 133's lists. TLS 1.3 suites are not configurable in BoringSSL; its
 * fixed order (AES-GCM first where the CPU has AES instructions) is Chrome's. */
static const char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
static const uint16_t kSigalgs[] = {
    SSL_SIGN_ECDSA_SECP256R1_SHA256, SSL_SIGN_RSA_PSS_RSAE_SHA256, SSL_SIGN_RSA_PKCS1_SHA256,
    SSL_SIGN_ECDSA_SECP384R1_SHA384, SSL_SIGN_RSA_PSS_RSAE_SHA384, SSL_SIGN_RSA_PKCS1_SHA384,
    SSL_SIGN_RSA_PSS_RSAE_SHA512,    SSL_SIGN_RSA_PKCS1_SHA512,
};
static const uint8_t kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
static const uint8_t kAlps[] = {'h', '2'};

static void keep_err(chello_conn* c) {
  c->err = ERR_get_error();
  ERR_clear_error();
}

static void set_err(char* dst, size_t cap, const char* what) {
  if (!dst || cap == 0) return;
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[200];
    ERR_error_string_n(e, buf, sizeof buf);
    snprintf(dst, cap, "%s: %s", what, buf);
  } else {
    snprintf(dst, cap, "%s", what);
  }
  ERR_clear_error();
}

static int brotli_decode(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen) {
  size_t got = outlen;
  if (BrotliDecoderDecompress(inlen, in, &got, out) != BROTLI_DECODER_RESULT_SUCCESS) return 0;
  return got == outlen;
}

/* A compressed Certificate message must decode to exactly the length the
 * server announced; BoringSSL has already capped that length. */
static int decompress_brotli(SSL* ssl, CRYPTO_BUFFER** out, size_t uncompressed_len, const uint8_t* in,
                             size_t in_len) {
  uint8_t* data = NULL;
  CRYPTO_BUFFER* buf = CRYPTO_BUFFER_alloc(&data, uncompressed_len);
  if (!buf) return 0;
  if (!brotli_decode(in, in_len, data, uncompressed_len)) {
    CRYPTO_BUFFER_free(buf);
    return 0;
  }
  struct chello_conn* c = SSL_get_app_data(ssl);
  if (c) c->decompressed = 1;
  *out = buf;
  return 1;
}

static SSL_CTX* new_ctx(char* err, size_t errcap) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    set_err(err, errcap, "context");
    return NULL;
  }
  /* Tunnel servers present no publicly valid certificate; the tunnel's
   * confidentiality rests on the tunnel cipher. */
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) || !SSL_CTX_set_strict_cipher_list(ctx, kCiphers) ||
      !SSL_CTX_set1_curves_list(ctx, "X25519:P-256:P-384") ||
      !SSL_CTX_set_verify_algorithm_prefs(ctx, kSigalgs, sizeof kSigalgs / sizeof kSigalgs[0]) ||
      !SSL_CTX_add_cert_compression_alg(ctx, TLSEXT_cert_compression_brotli, NULL, decompress_brotli)) {
    set_err(err, errcap, "context settings");
    SSL_CTX_free(ctx);
    return NULL;
  }
  SSL_CTX_set_grease_enabled(ctx, 1);
  SSL_CTX_set_permute_extensions(ctx, 1);
  SSL_CTX_enable_ocsp_stapling(ctx);
  SSL_CTX_enable_signed_cert_timestamps(ctx);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

static chello_conn* conn_new(const char* server_name, char* err, size_t errcap) {
  enter();
  if (err && errcap) err[0] = 0;
  SSL_CTX* ctx = new_ctx(err, errcap);
  if (!ctx) return NULL;
  chello_conn* c = calloc(1, sizeof *c);
  SSL* ssl = c ? SSL_new(ctx) : NULL;
  SSL_CTX_free(ctx); /* the SSL holds its own reference */
  if (!ssl) {
    set_err(err, errcap, "connection");
    free(c);
    return NULL;
  }
  c->ssl = ssl;
  c->in = BIO_new(BIO_s_mem());
  c->out = BIO_new(BIO_s_mem());
  if (!c->in || !c->out) {
    set_err(err, errcap, "buffers");
    BIO_free(c->in);
    BIO_free(c->out);
    SSL_free(ssl);
    free(c);
    return NULL;
  }
  BIO_set_mem_eof_return(c->in, -1); /* empty means "more to come" until feed_eof */
  SSL_set_bio(ssl, c->in, c->out);
  SSL_set_app_data(ssl, c);
  SSL_set_connect_state(ssl);
  SSL_set_enable_ech_grease(ssl, 1);
  if (SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) != 0 ||
      !SSL_add_application_settings(ssl, kAlps, sizeof kAlps, NULL, 0) ||
      (server_name && server_name[0] && !SSL_set_tlsext_host_name(ssl, server_name))) {
    set_err(err, errcap, "connection settings");
    SSL_free(ssl);
    free(c);
    return NULL;
  }
  return c;
}

static void conn_free(chello_conn* c) {
  enter();
  if (!c) return;
  SSL_free(c->ssl); /* frees both BIOs */
  free(c);
}

/* Maps a failed call to a result code; ret is the call's return value. */
static int result(chello_conn* c, int ret) {
  switch (SSL_get_error(c->ssl, ret)) {
    case SSL_ERROR_WANT_READ: return CHELLO_WANT_READ;
    case SSL_ERROR_ZERO_RETURN: return CHELLO_CLOSED;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) return CHELLO_TRUNCATED;
      keep_err(c);
      return CHELLO_ERROR;
    default: keep_err(c); return CHELLO_ERROR;
  }
}

static int handshake(chello_conn* c) {
  enter();
  ERR_clear_error();
  int r = SSL_do_handshake(c->ssl);
  if (r == 1) return CHELLO_OK;
  int code = result(c, r);
  return code == CHELLO_CLOSED ? CHELLO_ERROR : code;
}

static long conn_read(chello_conn* c, void* buf, size_t len) {
  enter();
  if (len == 0) return CHELLO_ERROR;
  if (len > 0x40000000) len = 0x40000000;
  ERR_clear_error();
  int r = SSL_read(c->ssl, buf, (int)len);
  if (r > 0) return r;
  return result(c, r);
}

static long conn_write(chello_conn* c, const void* buf, size_t len) {
  enter();
  size_t done = 0;
  ERR_clear_error();
  /* The output buffer grows as needed, so a write never waits. */
  while (done < len) {
    size_t n = len - done;
    if (n > 0x40000000) n = 0x40000000;
    int r = SSL_write(c->ssl, (const uint8_t*)buf + done, (int)n);
    if (r <= 0) {
      result(c, r);
      return CHELLO_ERROR;
    }
    done += (size_t)r;
  }
  return (long)len;
}

static int conn_shutdown(chello_conn* c) {
  enter();
  ERR_clear_error();
  int r = SSL_shutdown(c->ssl);
  if (r >= 0) return CHELLO_OK;
  int code = result(c, r);
  return code == CHELLO_WANT_READ ? CHELLO_OK : code;
}

static int feed(chello_conn* c, const void* data, size_t len) {
  while (len > 0) {
    int n = len > 0x40000000 ? 0x40000000 : (int)len;
    int w = BIO_write(c->in, data, n);
    if (w <= 0) {
      keep_err(c);
      return CHELLO_ERROR;
    }
    data = (const uint8_t*)data + w;
    len -= (size_t)w;
  }
  return CHELLO_OK;
}

static void feed_eof(chello_conn* c) { BIO_set_mem_eof_return(c->in, 0); }

static size_t pending(const chello_conn* c) { return BIO_pending(c->out); }

static size_t take(chello_conn* c, void* buf, size_t cap) {
  if (cap > 0x40000000) cap = 0x40000000;
  int r = BIO_read(c->out, buf, (int)cap);
  return r > 0 ? (size_t)r : 0;
}

static size_t alpn(const chello_conn* c, char* out, size_t cap) {
  const uint8_t* p = NULL;
  unsigned n = 0;
  SSL_get0_alpn_selected(c->ssl, &p, &n);
  if (out && cap) memcpy(out, p, n < cap ? n : cap);
  return n;
}

static int version(const chello_conn* c) { return SSL_version(c->ssl); }

static int cert_decompressed(const chello_conn* c) { return c->decompressed; }

static unsigned long last_error(const chello_conn* c) { return c->err; }

static void error_text(unsigned long code, char* out, size_t cap) {
  enter();
  if (out && cap) ERR_error_string_n(code, out, cap);
}

static const chello_api kApi = {
    CHELLO_ABI,        set_host,   conn_new,   conn_free,     handshake, conn_read, conn_write,
    conn_shutdown,     feed,       feed_eof,   pending,       take,      alpn,      version,
    cert_decompressed, last_error, error_text, brotli_decode,
};

EXPORT const chello_api* chello_get_api(void) { return &kApi; }
