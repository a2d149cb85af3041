/* Prints the value of every result code and caps macro of trov.h, then the
 * value the library itself gives for each code it can be made to return,
 * then each fixed list path (TROV_PATH_*) that the library routes; one it
 * answers "no such folder" fails the run.
 * abi_check.cmake compiles it afresh from the current header on every run
 * (the names come from that header, through abi_names.h) and compares both
 * columns with the committed list, so neither a changed header nor a library
 * built from an older one goes unnoticed.
 * Usage: abi_values <library>
 * Output: "header <name> <value>" lines, then "library <name> <value>". */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trov.h"

static void *sym(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "abi_values: %s is not exported\n", name);
    exit(2);
  }
  return p;
}

static void library(const char *name, long value) {
  printf("library %s %ld\n", name, value);
}

/* Unrouted requests of the scripted transport answer HTTP 404, so a routed
 * path fails with that, never with "no such folder". */
static int routed(void *lib, const char *settings, const char *path) {
  lvpm_list_fn list;
  lvpm_last_error_fn last_error;
  *(void **)&list = sym(lib, "lvpm_list");
  *(void **)&last_error = sym(lib, "lvpm_last_error");
  (void)list(settings, path, NULL, 0);
  return strncmp(last_error(), "no such folder", 14) != 0;
}

static int paths(void *lib, const char *settings) {
  int rc = 0;
#define P(name)                                                      \
  if (routed(lib, settings, name)) {                                 \
    printf("header %s %s\nlibrary %s %s\n", #name, name, #name, name); \
  } else {                                                           \
    fprintf(stderr, "abi_values: the library does not list %s\n", name); \
    rc = 2;                                                          \
  }
#include "abi_paths.h"
#undef P
  return rc;
}

int main(int argc, char **argv) {
  static const char kSettings[] = "{\"APIKey\":\"abivalueskey1\",\"ID\":\"x\"}";
  static const char kBadKey[] = "{\"APIKey\":\"QX-NIL-TAG\",\"ID\":\"x\"}";
  void *lib;
  lvpm_validate_fn validate;
  lvpm_download_fn download;
  lvpm_fake_set_fn fake_set;
  lvpm_fake_last_url_fn last_url;
  char url[8200];
  char small[2];

#define X(name) printf("header %s %ld\n", #name, (long)(name));
#include "abi_names.h"
#undef X

  if (argc != 2) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "abi_values: %s\n", dlerror());
    return 2;
  }
  *(void **)&validate = sym(lib, "lvpm_validate");
  *(void **)&download = sym(lib, "lvpm_download");
  *(void **)&fake_set = sym(lib, "lvpm_fake_set");
  *(void **)&last_url = sym(lib, "lvpm_fake_last_url");

  library("TROV_CAPS_THIS_PLUGIN", ((lvpm_caps_fn)sym(lib, "lvpm_caps"))());
  library("TROV_E_CONFIG", validate(NULL, NULL, 0));
  /* No transport is selected when the library is loaded. */
  library("TROV_E_NETWORK", validate(kSettings, NULL, 0));
  library("TROV_E_NOTSUPPORTED", ((lvpm_use_curl_fn)sym(lib, "lvpm_use_curl"))());
  ((lvpm_use_fake_fn)sym(lib, "lvpm_use_fake"))();
  library("TROV_E_REFUSED_WRITE", download(kSettings, "{}", NULL, 0));
  library("TROV_E_AUTH", validate(kBadKey, NULL, 0));
  /* An unrouted request answers 404; its URL then gets the answers. */
  library("TROV_E_NOTFOUND", validate(kSettings, NULL, 0));
  if (strlen(last_url()) >= sizeof url) return 2;
  strcpy(url, last_url());
  fake_set("GET", url, 429, "{}");
  library("TROV_E_RATE", validate(kSettings, NULL, 0));
  fake_set("GET", url, 200, "not json");
  library("TROV_E_PROTOCOL", validate(kSettings, NULL, 0));
  fake_set("GET", url, 200, "{\"status\":\"success\"}");
  library("TROV_OK", validate(kSettings, NULL, 0));
  library("TROV_E_BUFFER", validate(kSettings, small, (int)sizeof small));
  return paths(lib, kSettings);
}
