/*
 * trov.h: the handler record of a media-player plug-in and the exports of
 * libquarnel-lumiva-premiumize-client.so. Compiles as C99 and as C++.
 *
 * Conventions for everything declared here:
 *  - Every operation returns a result code (TROV_OK or a negative TROV_E_*).
 *  - Texts are NUL-terminated. Settings, arguments and configuration are JSON
 *    texts owned by the caller; the plug-in only reads them during the call.
 *  - out/cap: a buffer the caller owns and its size including the NUL. A
 *    successful call copies its answer there when it fits; a failed call
 *    copies the error JSON {"error":"<message>"} there when it fits.
 *  - Whatever a call returns is also kept in the calling thread's slots,
 *    readable with lvpm_result_json() and lvpm_last_error() until the same
 *    thread's next operation. The caller never frees texts the plug-in
 *    returns.
 *  - Messages never hold the API key.
 *  - Any number of threads may call at once. Each call uses only the
 *    transport record it is given (or the one selected for the flat exports).
 */
#ifndef TROV_H
#define TROV_H

#include <stddef.h>

#include "quarnel-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TROV_API __attribute__((visibility("default")))
#else
#define TROV_API
#endif

/* Result codes. Values are part of the ABI and are only ever added to. */
enum {
  TROV_OK = 0,
  TROV_E_AUTH = -1,           /* credentials refused (HTTP 401/403, API) */
  TROV_E_NOTFOUND = -2,       /* HTTP 404, unknown folder or item */
  TROV_E_RATE = -3,           /* HTTP 429 or an account/service limit */
  TROV_E_NETWORK = -4,        /* no transport, failed exchange, HTTP 5xx */
  TROV_E_PROTOCOL = -5,       /* answer outside the API; out of memory */
  TROV_E_NOTSUPPORTED = -6,   /* facility not provided */
  TROV_E_REFUSED_WRITE = -7,  /* download while writes are not allowed */
  TROV_E_CONFIG = -8,         /* unusable settings, entry or configuration */
  TROV_E_BUFFER = -9          /* output buffer too small or absent */
};

typedef struct trov_handler {
  const char *runtime_type; /* "Premiumize" */
  unsigned int caps;        /* capability bits */
  int (*validate)(const quarnel_io *io, const char *settings_json, char *out,
                  int cap);
  int (*list)(const quarnel_io *io, const char *settings_json,
              const char *folder_id, char *out, int cap);
  int (*stream_url)(const quarnel_io *io, const char *settings_json,
                    const char *entry_json, char *out, int cap);
  int (*download)(const quarnel_io *io, const char *settings_json,
                  const char *config_json, char *out, int cap);
} trov_handler;

/* The plug-in's one handler record; valid while the library is loaded. */
TROV_API const trov_handler *trov_get(void);

/* Opens (nonzero) or closes (0) the process-wide gate for download(). The
 * gate starts closed. Returns TROV_OK. */
TROV_API int lvpm_allow_writes(int enable);

/* Flat exports: the four operations over one process-wide transport.
 * With out NULL or cap <= 0 (fetch mode) a success returns TROV_OK and the
 * answer waits in lvpm_result_json(). */
TROV_API int lvpm_validate(const char *settings_json, char *out_json, int cap);
TROV_API int lvpm_list(const char *settings_json, const char *folder_id,
                       char *out_json, int cap);
TROV_API int lvpm_stream_url(const char *settings_json, const char *entry_json,
                             char *out_json, int cap);
TROV_API int lvpm_download(const char *settings_json, const char *config_json,
                           char *out_json, int cap);

/* Transport selection for the flat exports. lvpm_set_io copies the record
 * (its ctx must stay valid while selected); NULL returns to the built-in
 * default, which is no transport. An incomplete record gives TROV_E_CONFIG.
 * lvpm_use_curl gives TROV_E_NOTSUPPORTED: the plug-in has no HTTP stack.
 * lvpm_use_fake selects the scripted transport. */
TROV_API int lvpm_set_io(const quarnel_io *io);
TROV_API int lvpm_use_curl(void);
TROV_API int lvpm_use_fake(void);

TROV_API const char *lvpm_version(void);
TROV_API const char *lvpm_runtime_type(void);
TROV_API int lvpm_caps(void);
TROV_API const char *lvpm_base_url(void);

/* 1 and the numbers (each pointer may be NULL) when a season and episode are
 * recognised in filename; 0 with both outputs untouched otherwise. */
TROV_API int lvpm_parse_season_episode(const char *filename, int *out_season,
                                       int *out_episode);
TROV_API int lvpm_is_torrent_file(const char *bytes, size_t n);
TROV_API int lvpm_is_magnet_link(const char *link);
/* The URL without user information and with every apikey value masked; the
 * text stays valid until this thread's next lvpm_redact. */
TROV_API const char *lvpm_redact(const char *url);

/* The calling thread's last answer and last error; never NULL. */
TROV_API const char *lvpm_result_json(void);
TROV_API const char *lvpm_last_error(void);

/* Scripted transport: canned answers per method and exact URL. */
TROV_API void lvpm_fake_reset(void);
TROV_API int lvpm_fake_set(const char *method, const char *url, int http_code,
                           const char *body);
TROV_API int lvpm_fake_fail(const char *method, const char *url,
                            const char *transport_error);
TROV_API int lvpm_fake_calls(const char *method, const char *url);
TROV_API const char *lvpm_fake_last_body(const char *url);
TROV_API const char *lvpm_fake_last_url(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TROV_H */
