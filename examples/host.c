/* A small host: loads the plug-in, hands it a transport of its own (an
 * in-memory account), lists it, resolves a stream and shows each kind of
 * failure. Usage: host [PLUGIN]; without PLUGIN it loads LVPM_EXAMPLE_PLUGIN,
 * the path pkg-config or the CMake package gave at build time. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quarnel-io.h>
#include <trov.h>

#define ID "Zx8cVb7NmL6kJh5GfD4sAq"

static const char *answer(const char *url, long *code) {
  *code = 200;
  if (strstr(url, "apikey=refused")) { *code = 401; return ""; }
  if (strstr(url, "apikey=busy")) { *code = 429; return ""; }
  if (strstr(url, "apikey=garbled")) return "<html>maintenance</html>";
  if (strstr(url, "/account/info?")) return "{\"status\":\"success\"}";
  if (strstr(url, "/transfer/list?"))
    return "{\"status\":\"success\",\"transfers\":[{\"name\":\"Show.S01\","
           "\"folder_id\":\"Jk3d\"}]}";
  if (strstr(url, "/folder/list?"))
    return "{\"status\":\"success\",\"content\":[{\"id\":\"" ID "\","
           "\"name\":\"Show.S01E01.mkv\",\"type\":\"file\",\"size\":1024}]}";
  if (strstr(url, "/item/details?") && strstr(url, "id=" ID))
    return "{\"status\":\"success\",\"name\":\"Show.S01E01.mkv\",\"size\":1024,"
           "\"link\":\"https://cdn.example/Show.S01E01.mkv\"}";
  *code = 404;
  return "";
}

static char *dup_text(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = malloc(n);
  return p != NULL ? memcpy(p, s, n) : NULL;
}

/* The plug-in releases both texts with free(), since free_buf is NULL. */
static int get(void *ctx, const char *url, char **out_body, long *http_code,
               char **out_err) {
  (void)ctx;
  if (strstr(url, "apikey=offline")) {
    *out_err = dup_text("network unreachable");
    return -1;
  }
  *out_body = dup_text(answer(url, http_code));
  return *out_body != NULL ? 0 : -1;
}

static int post(void *ctx, const char *url, const char *body,
                const char *content_type, char **out_body, long *http_code,
                char **out_err) {
  (void)body;
  (void)content_type;
  return get(ctx, url, out_body, http_code, out_err);
}

static const quarnel_io io = {NULL, get, post, NULL};
static const trov_handler *h;
static lvpm_result_json_fn result_json;
static int failures;

/* Runs one call and shows its outcome: the answer, or code and message. */
static void show(const char *what, int rc, const char *out, int expected) {
  /* A success too large for out waits in the thread's result slot. */
  const char *text = rc == TROV_OK || out[0] != '\0' ? out : result_json();
  printf("%-24s %3d  %s\n", what, rc, text);
  if (rc != expected) {
    printf("  expected %d\n", expected);
    ++failures;
  }
}

#define KEY(k) "{\"APIKey\":\"" k "\"}"

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : LVPM_EXAMPLE_PLUGIN;
  const char *ok = KEY("k3y0f16charsxyz9");
  const char *entry = "{\"locator\":\"f" ID "\"}";
  char out[4096], tiny[8];
  trov_get_fn trov_get;
  lvpm_allow_writes_fn allow_writes;
  lvpm_use_curl_fn use_curl;
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 2;
  }
  *(void **)&trov_get = dlsym(lib, "trov_get");
  *(void **)&allow_writes = dlsym(lib, "lvpm_allow_writes");
  *(void **)&result_json = dlsym(lib, "lvpm_result_json");
  *(void **)&use_curl = dlsym(lib, "lvpm_use_curl");
  if (!trov_get || !allow_writes || !result_json || !use_curl) {
    fprintf(stderr, "host: %s is not the plug-in\n", path);
    return 2;
  }
  h = trov_get();
  printf("%s plug-in, caps 0x%x\n", h->runtime_type, h->caps);

  show("validate", h->validate(&io, ok, out, sizeof out), out, TROV_OK);
  show("list root", h->list(&io, ok, NULL, out, sizeof out), out, TROV_OK);
  show("list transfers", h->list(&io, ok, "transfers", out, sizeof out), out,
       TROV_OK);
  show("list tJk3d", h->list(&io, ok, "tJk3d", out, sizeof out), out, TROV_OK);
  show("stream_url", h->stream_url(&io, ok, entry, out, sizeof out), out,
       TROV_OK);

  /* Each kind of failure the host should be ready for. */
  show("settings without a key", h->validate(&io, "{}", out, sizeof out), out,
       TROV_E_CONFIG);
  show("no transport", h->validate(NULL, ok, out, sizeof out), out,
       TROV_E_NETWORK);
  show("network down", h->validate(&io, KEY("offline-key"), out, sizeof out),
       out, TROV_E_NETWORK);
  show("key refused", h->validate(&io, KEY("refused-key"), out, sizeof out),
       out, TROV_E_AUTH);
  show("rate limited", h->validate(&io, KEY("busy-key"), out, sizeof out), out,
       TROV_E_RATE);
  show("answer not JSON", h->validate(&io, KEY("garbled-key"), out, sizeof out),
       out, TROV_E_PROTOCOL);
  show("no such folder", h->list(&io, ok, "nowhere", out, sizeof out), out,
       TROV_E_NOTFOUND);
  show("entry not JSON", h->stream_url(&io, ok, "fZx8", out, sizeof out), out,
       TROV_E_CONFIG);
  show("download, gate closed",
       h->download(&io, ok, "{\"Link\":\"magnet:?xt=urn:btih:x\"}", out,
                   sizeof out), out, TROV_E_REFUSED_WRITE);
  allow_writes(1);
  show("download, no Link", h->download(&io, ok, "{}", out, sizeof out), out,
       TROV_E_CONFIG);
  allow_writes(0);
  show("built-in HTTP transport", use_curl(), "(none)", TROV_E_NOTSUPPORTED);
  /* Too small: the whole answer is still in lvpm_result_json(). */
  show("answer larger than out", h->list(&io, ok, "", tiny, sizeof tiny), tiny,
       TROV_E_BUFFER);

  dlclose(lib);
  printf("%s\n", failures == 0 ? "all outcomes as expected" : "UNEXPECTED");
  return failures == 0 ? 0 : 1;
}
