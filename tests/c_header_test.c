/* The host headers compiled as strict C99, and the plug-in loaded the way a
 * C host loads it. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarnel-io.h"
#include "trov.h"

/* The result codes and caps bits are ABI that abidiff cannot see (the
 * functions return int): a changed value fails the build of this test. */
typedef char result_codes_are_fixed
    [(TROV_OK == 0 && TROV_E_AUTH == -1 && TROV_E_NOTFOUND == -2 &&
      TROV_E_RATE == -3 && TROV_E_NETWORK == -4 && TROV_E_PROTOCOL == -5 &&
      TROV_E_NOTSUPPORTED == -6 && TROV_E_REFUSED_WRITE == -7 &&
      TROV_E_CONFIG == -8 && TROV_E_BUFFER == -9) ? 1 : -1];
typedef char caps_bits_are_fixed
    [(TROV_CAP_VALIDATE == 1u && TROV_CAP_LIST == 2u &&
      TROV_CAP_STREAM_URL == 4u && TROV_CAP_DOWNLOAD == 8u &&
      TROV_CAP_OWN_HTTP == 16u && TROV_CAP_SCRIPTED_IO == 32u &&
      TROV_CAPS_THIS_PLUGIN == 47u) ? 1 : -1];
/* Hosts built against the header size URL buffers by it: it never changes. */
typedef char url_ceiling_is_fixed[(QUARNEL_URL_MAX == 8192) ? 1 : -1];

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "c_header_test: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  char *enc = quarnel_percent_encode("a b/+\xC3");
  void *lib;
  trov_get_fn get;
  lvpm_caps_fn caps;
  quarnel_http_get_fn http_get = NULL;
  quarnel_io io = {NULL, NULL, NULL, NULL};
  const trov_handler *h;

  failures += check(enc != NULL && strcmp(enc, "a%20b%2F%2B%C3") == 0,
                    "percent-encoding");
  free(enc);
  failures += check(quarnel_percent_encode(NULL) == NULL, "null encodes to null");

  lib = dlopen(LVPM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "c_header_test: %s\n", dlerror());
    return 1;
  }
  *(void **)(&get) = dlsym(lib, "trov_get");
  failures += check(get != NULL, "trov_get is exported");
  if (get != NULL) {
    h = get();
    failures += check(h != NULL && strcmp(h->runtime_type, "Premiumize") == 0,
                      "runtime type");
    failures += check(h != NULL && h->caps == 47u, "caps");
    failures += check(h != NULL && h->caps == TROV_CAPS_THIS_PLUGIN &&
                          (h->caps & TROV_CAP_OWN_HTTP) == 0,
                      "named caps bits");
    failures += check(h != NULL && h->validate && h->list && h->stream_url &&
                          h->download,
                      "four operations");
  }
  *(void **)(&caps) = dlsym(lib, "lvpm_caps");
  failures += check(caps != NULL && caps() == (int)TROV_CAPS_THIS_PLUGIN,
                    "lvpm_caps through its pointer type");
  io.http_get = http_get;
  failures += check(io.http_get == NULL, "transport operation types");
  failures += check(TROV_OK == 0 && TROV_E_AUTH == -1 && TROV_E_BUFFER == -9,
                    "result codes");
  dlclose(lib);
  return failures == 0 ? 0 : 1;
}
