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
/* A false condition gives the array size -1, which the compiler must reject; a true one gives a
   harmless one-byte type. The plug-in's mask is 1 + 2 + 4 + 8 + 32 = 47, so TROV_CAP_OWN_HTTP (16)
   is the one bit left out. */
typedef char caps_bits_are_fixed
    [(TROV_CAP_VALIDATE == 1u && TROV_CAP_LIST == 2u &&
      TROV_CAP_STREAM_URL == 4u && TROV_CAP_DOWNLOAD == 8u &&
      TROV_CAP_OWN_HTTP == 16u && TROV_CAP_SCRIPTED_IO == 32u &&
      TROV_CAPS_THIS_PLUGIN == 47u) ? 1 : -1];
/* Hosts built against the header size URL buffers by it: it never changes. */
typedef char url_ceiling_is_fixed[(QUARNEL_URL_MAX == 8192) ? 1 : -1];

/* Each part fills one byte: 1.2.3 becomes 0x010203. This pins the formula only; a part above 255
   would spill into its neighbour. */
typedef char version_number_is_hex
    [(LVPM_VERSION_NUM == ((LVPM_VERSION_MAJOR << 16) |
                           (LVPM_VERSION_MINOR << 8) | LVPM_VERSION_PATCH))
         ? 1 : -1];

/* Returns 1 on failure so callers can add results up, and does not exit, so one run reports
   several failures. */
static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "c_header_test: %s\n", what);
  return ok ? 0 : 1;
}

/* Version texts a library might report, read by the header's helpers. */
static int check_versions(void) {
  /* The number is -1 for a text that must be refused. 255.255.255 is the largest readable version,
     since each part has to fit in a byte; extra digits, as in 01.002.0003, are refused too. */
  static const struct {
    const char *text;
    long number;
  } cases[] = {
      {"1.0.0", 0x010000L},   {"1.2.3", 0x010203L},  {"0.0.0", 0},
      {"255.255.255", 0xFFFFFFL}, {"256.0.0", -1},   {"1.0", -1},
      {"1.0.0.0", -1},        {"1.0.0-rc1", -1},     {" 1.0.0", -1},
      {"1..0", -1},           {"01.002.0003", -1},   {"", -1},
      {"v1.0.0", -1},         {"1.0.0\n", -1},
  };
  char same[32], next_minor[32], next_major[32], older[32];
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Prints the text itself instead of going through check, so the failing row can be told from
       the others. */
    if (lvpm_version_number(cases[i].text) != cases[i].number) {
      fprintf(stderr, "c_header_test: version \"%s\"\n", cases[i].text);
      ++failures;
    }
  }
  failures += check(lvpm_version_number(NULL) == -1, "NULL version");
  failures += check(lvpm_version_number(LVPM_VERSION_STRING) == LVPM_VERSION_NUM,
                    "LVPM_VERSION_STRING reads as LVPM_VERSION_NUM");
  /* The neighbouring versions are built from the header's macros, so these checks need no edit
     when the version is raised. */
  snprintf(same, sizeof same, "%d.%d.%d", LVPM_VERSION_MAJOR,
           LVPM_VERSION_MINOR, LVPM_VERSION_PATCH);
  snprintf(next_minor, sizeof next_minor, "%d.%d.0", LVPM_VERSION_MAJOR,
           LVPM_VERSION_MINOR + 1);
  snprintf(next_major, sizeof next_major, "%d.0.0", LVPM_VERSION_MAJOR + 1);
  snprintf(older, sizeof older, "%d.0.0", LVPM_VERSION_MAJOR - 1);
  failures += check(strcmp(same, LVPM_VERSION_STRING) == 0, "version string");
  failures += check(lvpm_version_compatible(same), "same version serves");
  failures += check(lvpm_version_compatible(next_minor), "later minor serves");
  failures += check(!lvpm_version_compatible(next_major), "next major refused");
  failures += check(!lvpm_version_compatible(older), "older major refused");
  failures += check(!lvpm_version_compatible(NULL) &&
                        !lvpm_version_compatible("garbage"),
                    "unreadable version refused");
  return failures;
}

/* Every code has its own name; unknown ones one shared text. */
static int check_result_names(void) {
  /* Kept by hand: a code added to trov.h is tested here only once it is listed. */
  static const int codes[] = {TROV_OK, TROV_E_AUTH, TROV_E_NOTFOUND,
                              TROV_E_RATE, TROV_E_NETWORK, TROV_E_PROTOCOL,
                              TROV_E_NOTSUPPORTED, TROV_E_REFUSED_WRITE,
                              TROV_E_CONFIG, TROV_E_BUFFER};
  int failures = 0;
  size_t i, j;
  for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
    const char *n = trov_result_name(codes[i]);
    failures += check(strncmp(n, "TROV_", 5) == 0, "result name");
    /* Comparing with earlier entries only takes each pair once, 45 pairs for ten codes, and never
       a code with itself. */
    for (j = 0; j < i; ++j)
      failures += check(strcmp(n, trov_result_name(codes[j])) != 0,
                        "result names differ");
  }
  failures += check(strcmp(trov_result_name(TROV_E_AUTH), "TROV_E_AUTH") == 0,
                    "TROV_E_AUTH's name");
  /* These values lie just outside the range at either end: -10 below TROV_E_BUFFER (-9) and 1
     above TROV_OK (0). */
  failures += check(strcmp(trov_result_name(-10), "unknown result code") == 0 &&
                        strcmp(trov_result_name(1), "unknown result code") == 0,
                    "unknown code");
  return failures;
}

/* The directly called helpers are checked before dlopen, so their failures are still printed when
   the library cannot be loaded. */
int main(void) {
  int failures = 0;
  /* The input ends in a lone byte above ASCII, which must become %C3 by itself. A space must
     become %20, not a plus sign. The caller frees the result. */
  char *enc = quarnel_percent_encode("a b/+\xC3");
  void *lib;
  trov_get_fn get;
  lvpm_caps_fn caps;
  lvpm_version_fn version;
  quarnel_http_get_fn http_get = NULL;
  quarnel_io io = {NULL, NULL, NULL, NULL};
  const trov_handler *h;

  failures += check(enc != NULL && strcmp(enc, "a%20b%2F%2B%C3") == 0,
                    "percent-encoding");
  free(enc);
  failures += check(quarnel_percent_encode(NULL) == NULL, "null encodes to null");
  failures += check_versions();
  failures += check_result_names();

  /* RTLD_NOW makes an unresolved function fail here, not at its first call. */
  lib = dlopen(LVPM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "c_header_test: %s\n", dlerror());
    return 1;
  }
  *(void **)(&get) = dlsym(lib, "trov_get");
  failures += check(get != NULL, "trov_get is exported");
  if (get != NULL) {
    h = get();
    /* Every check on h tests it for null first, so a null handler counts as failures and does not
       crash the test. */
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
  *(void **)(&version) = dlsym(lib, "lvpm_version");
  /* Compatibility alone would also accept a later minor version; the strcmp demands exactly the
     header's version. */
  failures += check(version != NULL && lvpm_version_compatible(version()) &&
                        strcmp(version(), LVPM_VERSION_STRING) == 0,
                    "the library is this header's version");
  *(void **)(&caps) = dlsym(lib, "lvpm_caps");
  failures += check(caps != NULL && caps() == (int)TROV_CAPS_THIS_PLUGIN,
                    "lvpm_caps through its pointer type");
  /* The assignment is the real test: it compiles cleanly only if the named function type fits the
     struct's field. */
  io.http_get = http_get;
  failures += check(io.http_get == NULL, "transport operation types");
  failures += check(TROV_OK == 0 && TROV_E_AUTH == -1 && TROV_E_BUFFER == -9,
                    "result codes");
  /* Must follow the last call through get, version and caps, whose code may be unmapped here. */
  dlclose(lib);
  /* The count is reduced to 0 or 1 because an exit status keeps only its low eight bits: 256
     failures would read as success. */
  return failures == 0 ? 0 : 1;
}
