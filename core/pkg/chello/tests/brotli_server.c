/* A TLS 1.3 echo server on BoringSSL that compresses its certificate with
 * brotli, for the client's decompression test. Usage: CERT KEY. Prints
 * {"port": P} once listening on 127.0.0.1; serves one connection at a time
 * until it is signalled. */
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

static int compress_brotli(SSL* ssl, CBB* out, const uint8_t* in, size_t in_len) {
  (void)ssl;
  size_t cap = BrotliEncoderMaxCompressedSize(in_len);
  uint8_t* buf = NULL;
  if (cap == 0 || !CBB_reserve(out, &buf, cap)) return 0;
  size_t n = cap;
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in_len, in,
                             &n, buf))
    return 0;
  return CBB_did_write(out, n);
}

static void serve(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
      if (SSL_write(ssl, buf, n) != n) break;
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CERT KEY\n", argv[0]);
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx || !SSL_CTX_use_certificate_chain_file(ctx, argv[1]) ||
      !SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) ||
      !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) ||
      !SSL_CTX_add_cert_compression_alg(ctx, TLSEXT_cert_compression_brotli, compress_brotli, NULL)) {
    fprintf(stderr, "server set-up failed\n");
    return 1;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 8) != 0 ||
      getsockname(ls, (struct sockaddr*)&a, &len) != 0) {
    perror("listen");
    return 1;
  }
  printf("{\"port\": %d}\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd >= 0) serve(ctx, fd);
  }
}
