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
 *  - URLs are at most QUARNEL_URL_MAX (8192) bytes long; see below.
 *  - A record is usable when http_get and http_post are both set; ctx and
 *    free_buf may be NULL.
 *
 * What the plug-in asks of a transport:
 *  - Do the exchange and report it; do not judge the status. 401, 404, 429
 *    or 500 are completed exchanges (return 0): the plug-in maps statuses to
 *    its result codes itself. Return nonzero only when no HTTP answer came
 *    (no connection, TLS failure, time-out, a refused redirect), with a
 *    one-line reason in *out_err; the plug-in quotes its first line, with
 *    any apikey value masked, in its message (TROV_E_NETWORK).
 *  - Send the body and the Content-Type exactly as given. The plug-in sends
 *    "application/x-www-form-urlencoded" forms (key=value, the value
 *    percent-encoded) and, for a torrent upload, a ready-made body of
 *    "multipart/form-data; boundary=lvpmtorrent". It sends no other headers
 *    and expects none; user agent, time-outs, redirects, TLS and retries are
 *    the transport's choice (a POST may already have changed the account, so
 *    retrying one is unsafe).
 *  - URLs are absolute. Most start with the plug-in's API base URL and carry
 *    the user's key as the query parameter apikey: keep them out of logs.
 *    download also fetches the user's own link with http_get (a web link that
 *    may answer with a magnet link or a torrent file), so a transport must
 *    be ready for any URL the user gives; refusing schemes other than http
 *    and https is wise.
 *  - Threads: the plug-in may call the same record from several threads at
 *    once (one call per host thread that runs an operation), so a transport
 *    with shared state in ctx guards it itself. Each call returns when its
 *    exchange is over; nothing is asynchronous.
 *  - The plug-in keeps no pointer to the record, ctx or any buffer after the
 *    call, except for the copy lvpm_set_io keeps (see trov.h).
 *
 * Two kinds of URL reach a transport:
 *  - API requests: every http_post, and every http_get whose URL starts with
 *    lvpm_base_url() ("https://www.premiumize.me/api/", trov.h). They carry
 *    the user's key in the query (apikey=...). A transport may map that
 *    prefix elsewhere (a test server, a proxy) and may refuse anything
 *    outside it that is not a user's link.
 *  - A user's own link: download's "Link" when it is no magnet link
 *    (lvpm_is_magnet_link), fetched with http_get as the configuration
 *    gives it, whatever its scheme, up to twice (once for a magnet behind
 *    it, once for a torrent file). Nothing else is ever fetched from outside the API.
 *
 * A completed exchange must set *http_code to the HTTP status. An API
 * answer is judged by it first: left at 0, it is read as the status 0 and
 * the operation fails with "<endpoint> answered HTTP 0" (TROV_E_PROTOCOL).
 * A user's link is judged by its body alone.
 *
 * A user's link that redirects to a magnet link (a Location that begins
 * with "magnet:?") is answered as a completed exchange with that magnet
 * link as the whole body (the project's own transport reports the redirect's
 * 3xx status with it): a body that begins with "magnet:?" is the link's
 * magnet, and its first line is what download submits. A transport that
 * fails such a redirect as a refused scheme loses these links.
 *
 * Bodies are text both ways. The plug-in reads strlen(*out_body) bytes of
 * an answer and never posts a body holding a NUL byte. A torrent file
 * nearly always holds NUL bytes (its "pieces" are binary), so the plug-in
 * sees it cut at the first one: when that start still looks like a torrent
 * file (lvpm_is_torrent_file) but is no longer one whole, download sends
 * the user's link itself to the service (transfer/create with src = the
 * link), which fetches the file on its own; when the start does not look
 * like one, download fails with "Link is not a magnet, a redirect-to-magnet
 * or a torrent file". Only a torrent file without NUL bytes is uploaded.
 *
 * A minimal transport over a fixed answer, for illustration:
 *
 *     static char *copy_text(const char *s) {
 *       size_t n = strlen(s) + 1;
 *       char *p = malloc(n);
 *       return p ? memcpy(p, s, n) : NULL;
 *     }
 *     static int get(void *ctx, const char *url, char **out_body,
 *                    long *http_code, char **out_err) {
 *       (void)ctx; (void)url; (void)out_err;
 *       *out_body = copy_text("{\"status\":\"success\"}");
 *       if (*out_body == NULL) return -1;
 *       *http_code = 200;
 *       return 0;
 *     }
 *     static int post(void *ctx, const char *url, const char *body,
 *                     const char *content_type, char **out_body,
 *                     long *http_code, char **out_err) {
 *       (void)body; (void)content_type;
 *       return get(ctx, url, out_body, http_code, out_err);
 *     }
 *     quarnel_io io = {NULL, get, post, NULL};   (free_buf NULL: free())
 */
#ifndef QUARNEL_IO_H
#define QUARNEL_IO_H

#include <stdlib.h>

/*
 * The longest URL the plug-in hands to http_get or http_post: QUARNEL_URL_MAX
 * bytes, not counting the terminating NUL. It bounds the whole request URL
 * the plug-in builds (API base URL, endpoint path and every query parameter,
 * the percent-encoded API key and ids among them) and the user's own link
 * that download fetches. The plug-in checks before every call and refuses a
 * longer URL without calling the transport (TROV_E_NETWORK, "request URL
 * longer than 8 KiB"); a URL of exactly QUARNEL_URL_MAX bytes is sent.
 *
 * A transport may therefore copy a URL into a buffer of QUARNEL_URL_MAX + 1
 * bytes without checking its length. A host that passes text which ends up
 * in a request URL (a folder id, a listing entry, a link) can check against
 * the same figure to refuse an over-long argument with its own message
 * before calling the plug-in.
 */
#define QUARNEL_URL_MAX 8192

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quarnel_io {
  /* The transport's own state, passed unchanged as the first argument of
   * every operation; the plug-in never looks inside. May be NULL. */
  void *ctx;
  /* One HTTP GET of url. On a completed exchange: return 0, *out_body = the
   * response body (NUL-terminated, the transport's buffer), *http_code = the
   * status. On failure: return nonzero, optionally *out_err = a reason.
   * Required. */
  int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code,
                  char **out_err);
  /* One HTTP POST of body (NUL-terminated; its length is strlen(body)) to
   * url with the Content-Type content_type; results as http_get. Required. */
  int (*http_post)(void *ctx, const char *url, const char *body,
                   const char *content_type, char **out_body, long *http_code,
                   char **out_err);
  /* Releases a buffer that http_get or http_post put into *out_body or
   * *out_err; called exactly once per such buffer, never with NULL, on the
   * thread of the call that produced it. NULL: the plug-in calls free(). */
  void (*free_buf)(void *ctx, void *p);
} quarnel_io;

/* The record's operations as types, for a transport's own declarations. */
typedef int (*quarnel_http_get_fn)(void *ctx, const char *url, char **out_body,
                                   long *http_code, char **out_err);
typedef int (*quarnel_http_post_fn)(void *ctx, const char *url,
                                    const char *body, const char *content_type,
                                    char **out_body, long *http_code,
                                    char **out_err);
typedef void (*quarnel_free_buf_fn)(void *ctx, void *p);

/*
 * Percent-encodes s for a URL query or form value: ASCII letters, digits and
 * "-._~" stay, every other byte becomes %XX in upper case (a space is %20).
 * Returns a new text the caller releases with free(), or NULL when s is NULL
 * or memory runs out. "" gives a new "". Bytes 0x80 and above are encoded
 * like any other (0xC3 is %C3). Pure; any thread. The plug-in encodes every
 * query and form value this way, so a scripted route's URL for a key k holds
 * quarnel_percent_encode(k).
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
