/* Compiler and platform glue of the core's lwIP build (Linux and Windows
 * builds with a C99 compiler). */
#ifndef BRIMO_LWIP_ARCH_CC_H
#define BRIMO_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
void brimo_lwip_assert(const char *msg, const char *file, int line);
unsigned int brimo_lwip_rand(void);
unsigned short brimo_lwip_chksum(const void *data, int len);
unsigned short brimo_lwip_chksum_copy(void *dst, const void *src, unsigned short len);
void *brimo_lwip_malloc(size_t size);
void *brimo_lwip_calloc(size_t n, size_t size);
void brimo_lwip_free(void *p);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) brimo_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() ((u32_t)brimo_lwip_rand())
#define LWIP_ERRNO_STDINCLUDE 1

#endif
