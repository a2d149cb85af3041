/*
 * quarnel-io.h: the HTTP transport record a host hands to a plug-in.
 *
 * The plug-in never opens a connection itself. Every request goes through one
 * of the operations below, on the thread that called the plug-in, with no lock
 * of the plug-in held. Compiles as C99 and as C++.
 *
 * Contract, per call:
 *  - Before the call the plug-in sets *out_body and *out_err to NULL and
 *    *http_code to 0.
 *  - A result of 0 with *out_body set is a completed exchange, whatever the
 *    HTTP status in *http_code. *out_body is NUL-terminated text; bytes after
 *    the first NUL are not kept.
 *  - Any other result, or 0 with *out_body still NULL, is a failed exchange;
 *    *out_err, when set, is a human-readable reason (its first line is used).
 *  - Every non-NULL buffer put into *out_body or *out_err is handed back
 *    exactly once through free_buf(ctx, p), or released with free() when
 *    free_buf is NULL (such a transport must allocate with malloc).
 *  - http_post never receives a NULL url, body or content_type.
 *  - URLs are at most 8192 characters.
 *  - A record is usable when http_get and http_post are both set; ctx and
 *    free_buf may be NULL.
 */
#ifndef QUARNEL_IO_H
#define QUARNEL_IO_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quarnel_io {
  void *ctx;
  int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code,
                  char **out_err);
  int (*http_post)(void *ctx, const char *url, const char *body,
                   const char *content_type, char **out_body, long *http_code,
                   char **out_err);
  void (*free_buf)(void *ctx, void *p);
} quarnel_io;

/*
 * Percent-encodes s for a URL query or form value: ASCII letters, digits and
 * "-._~" stay, every other byte becomes %XX in upper case (a space is %20).
 * Returns a new text the caller releases with free(), or NULL when s is NULL
 * or memory runs out.
 */
static inline char *quarnel_percent_encode(const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  const unsigned char *p;
  size_t len = 0;
  char *out, *w;
  if (s == NULL) return NULL;
  for (p = (const unsigned char *)s; *p; ++p) {
    int keep = (*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') ||
               (*p >= 'a' && *p <= 'z') || *p == '-' || *p == '.' ||
               *p == '_' || *p == '~';
    len += keep ? 1 : 3;
  }
  out = (char *)malloc(len + 1);
  if (out == NULL) return NULL;
  w = out;
  for (p = (const unsigned char *)s; *p; ++p) {
    int keep = (*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') ||
               (*p >= 'a' && *p <= 'z') || *p == '-' || *p == '.' ||
               *p == '_' || *p == '~';
    if (keep) {
      *w++ = (char)*p;
    } else {
      *w++ = '%';
      *w++ = hex[*p >> 4];
      *w++ = hex[*p & 0x0F];
    }
  }
  *w = '\0';
  return out;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARNEL_IO_H */
