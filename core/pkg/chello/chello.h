/* The browser-shaped TLS client: a C interface to a shared object built on
 * Debian's BoringSSL. BoringSSL exports the same symbol names as OpenSSL, so
 * the object is loaded into a link-map namespace of its own and only
 * chello_get_api crosses over. The caller owns the socket: ciphertext moves
 * through feed/take, so the caller's time limits and closes stay in force.
 * Memory never changes hands between the two namespaces (each has its own
 * allocator): every buffer is the caller's. */
#ifndef BRIMO_CHELLO_H
#define BRIMO_CHELLO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHELLO_ABI 1

/* Results of handshake, read, write and shutdown. */
#define CHELLO_OK 0
#define CHELLO_WANT_READ (-1) /* feed more ciphertext, then call again */
#define CHELLO_CLOSED (-2)    /* the peer's close_notify */
#define CHELLO_TRUNCATED (-3) /* the transport ended without close_notify */
#define CHELLO_ERROR (-4)     /* see last_error */

typedef struct chello_conn chello_conn;

/* The program's thread-key functions. A second libc keeps a key table of its
 * own but shares each thread's key slots with the program's libc, so keys
 * made on both sides would land in the same slots, and the program's libc
 * runs the destructors at thread exit. The library takes every key from the
 * program's libc instead. */
typedef struct chello_host {
  int (*key_create)(unsigned* key, void (*destructor)(void*));
  int (*key_delete)(unsigned key);
  void* (*getspecific)(unsigned key);
  int (*setspecific)(unsigned key, uintptr_t value); /* a pointer, never read */
} chello_host;

typedef struct chello_api {
  int abi;
  /* Called once, before anything else. */
  void (*set_host)(const chello_host* host);
  /* A client towards server_name (no SNI when empty or NULL), ALPN "http/1.1".
   * NULL on failure, with the reason in err. */
  chello_conn* (*conn_new)(const char* server_name, char* err, size_t errcap);
  void (*conn_free)(chello_conn* c);
  int (*handshake)(chello_conn* c);
  /* Plaintext: bytes read (> 0) or a result code. */
  long (*read)(chello_conn* c, void* buf, size_t len);
  /* Plaintext: len (all of it is taken) or CHELLO_ERROR. */
  long (*write)(chello_conn* c, const void* buf, size_t len);
  /* Queues our close_notify; CHELLO_OK once queued. */
  int (*shutdown)(chello_conn* c);
  /* Transport side: ciphertext received, its end, and ciphertext to send. */
  int (*feed)(chello_conn* c, const void* data, size_t len);
  void (*feed_eof)(chello_conn* c);
  size_t (*pending)(const chello_conn* c);
  size_t (*take)(chello_conn* c, void* buf, size_t cap);
  /* After the handshake: selected ALPN (its length; copied up to cap),
   * protocol version (0x0303, 0x0304) and whether the server's certificate
   * came compressed. */
  size_t (*alpn)(const chello_conn* c, char* out, size_t cap);
  int (*version)(const chello_conn* c);
  int (*cert_decompressed)(const chello_conn* c);
  /* The library's packed code of the last CHELLO_ERROR (0: none known), and
   * the text of such a code (terminated, cut to cap). */
  unsigned long (*last_error)(const chello_conn* c);
  void (*error_text)(unsigned long code, char* out, size_t cap);
  /* The certificate decoder on its own: 1 when in decodes to exactly outlen
   * bytes in out. */
  int (*brotli_decode)(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen);
} chello_api;

const chello_api* chello_get_api(void);

#ifdef __cplusplus
}
#endif

#endif
