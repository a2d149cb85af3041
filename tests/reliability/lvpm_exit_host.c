/* A C host that exits while its threads still use the plug-in: it loads the
 * library with dlopen, starts four threads that list a small folder over and
 * over and read their last answer after every call, and calls exit(0) after
 * 20 ms without stopping them. The process must end with status 0 whatever
 * the threads were doing at that moment. Argument: the library's path. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quarnel-io.h"
#include "trov.h"

#define THREADS 4

static const char kAnswer[] =
    "{\"status\":\"success\",\"files\":[{\"id\":\"i1\",\"path\":\"a.mkv\","
    "\"size\":1},{\"id\":\"i2\",\"path\":\"b.mkv\",\"size\":2}]}";
static const char kSettings[] = "{\"APIKey\":\"k3yk3yk3yk3yk3yk\"}";

static const trov_handler *g_h;
static lvpm_result_json_fn g_result;

static char *dup_answer(void) {
  char *p = malloc(sizeof kAnswer);
  if (p != NULL) memcpy(p, kAnswer, sizeof kAnswer);
  return p;
}

static int get(void *ctx, const char *url, char **out_body, long *code,
               char **out_err) {
  (void)ctx;
  (void)url;
  (void)out_err;
  *out_body = dup_answer();
  *code = 200;
  return *out_body != NULL ? 0 : -1;
}

static int post(void *ctx, const char *url, const char *body,
                const char *ctype, char **out_body, long *code,
                char **out_err) {
  (void)body;
  (void)ctype;
  return get(ctx, url, out_body, code, out_err);
}

static void give_back(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

static const quarnel_io kIo = {NULL, get, post, give_back};

static void *work(void *arg) {
  volatile size_t seen = 0;
  (void)arg;
  for (;;) {
    /* Fetch mode: the answer is read only from the result slot. */
    if (g_h->list(&kIo, kSettings, "files", NULL, 0) != TROV_E_BUFFER) {
      fprintf(stderr, "lvpm_exit_host: listing failed\n");
      abort();
    }
    seen += strlen(g_result());
  }
  return NULL;
}

int main(int argc, char **argv) {
  void *lib;
  trov_get_fn get_fn;
  pthread_t t[THREADS];
  int i;
  struct timespec pause = {0, 20 * 1000 * 1000};

  if (argc != 2) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "lvpm_exit_host: %s\n", dlerror());
    return 2;
  }
  *(void **)(&get_fn) = dlsym(lib, "trov_get");
  *(void **)(&g_result) = dlsym(lib, "lvpm_result_json");
  if (get_fn == NULL || g_result == NULL) return 2;
  g_h = get_fn();
  for (i = 0; i < THREADS; ++i)
    if (pthread_create(&t[i], NULL, work, NULL) != 0) return 2;
  nanosleep(&pause, NULL);
  exit(0);
}
