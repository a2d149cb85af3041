// lvpm_io_fake.cpp: a transport that answers from scripted routes.
//
// Routes are keyed by method and exact URL and live until lvpm_fake_reset.
// One mutex guards the table, the request total and the last URL; answers
// are copied while it is held, so callers only ever see their own copies.
// Nothing here throws: all memory comes from malloc and a failed allocation
// is reported through the result, never by an exception.
#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lvpm_internal.h"

namespace {

struct route {
  char *method;
  char *url;
  char *body;       // null while the route fails
  char *err;        // null while the route answers
  char *last_body;  // last non-empty body sent to it, or null
  long code;
  int calls;
};

constexpr int kFirstRoutes = 32;
constexpr std::size_t kRewriteSize = 8200;
constexpr std::string_view kAgentKey = "agent=";
constexpr std::string_view kAgentWord = "lumiva";
constexpr const char *kBadKeyMark = "apikey=QX-NIL-TAG";
constexpr const char *kBadKeyBody =
    "{\"status\":\"error\",\"code\":\"authentication_failed\","
    "\"message\":\"Invalid api key\"}";
constexpr const char *kNotFoundBody =
    "The requested resource could not be found.";
constexpr const char *kDefaultError = "connection refused";
constexpr const char *kNullUrl = "null url";

lvpm_lock_t g_fl = PTHREAD_MUTEX_INITIALIZER;
route *g_r = nullptr;
int g_n = 0;
int g_cap = 0;
int g_total = 0;
char *g_last_url = nullptr;

void replace(char **slot, char *p) {
  std::free(*slot);
  *slot = p;
}

int is_method(const char *m) {
  return m != nullptr &&
         (std::strcmp(m, "GET") == 0 || std::strcmp(m, "POST") == 0);
}

route *find(const char *method, const char *url) {
  for (int i = 0; i < g_n; ++i) {
    route &r = g_r[i];
    if (std::strcmp(r.method, method) == 0 && std::strcmp(r.url, url) == 0) {
      return &r;
    }
  }
  return nullptr;
}

int grow_routes() {
  if (g_cap > INT_MAX / 2) return -1;
  const int cap = g_cap == 0 ? kFirstRoutes : g_cap * 2;
  void *p = std::realloc(g_r, static_cast<std::size_t>(cap) * sizeof(route));
  if (p == nullptr) return -1;
  g_r = static_cast<route *>(p);
  g_cap = cap;
  return 0;
}

// The route for the pair with its answer cleared, made when missing; its
// count and last body survive. Null when memory runs out. Mutex held.
route *upsert(const char *method, const char *url) {
  if (route *r = find(method, url)) {
    replace(&r->body, nullptr);
    replace(&r->err, nullptr);
    return r;
  }
  if (g_n == g_cap && grow_routes() != 0) return nullptr;
  TextPtr m(lvpm_strdup(method));
  TextPtr u(lvpm_strdup(url));
  if (!m || !u) return nullptr;
  route &r = g_r[g_n];
  r = route{};
  r.method = m.release();
  r.url = u.release();
  ++g_n;
  return &r;
}

// Installs an answer (body) or a failure (err), both already copied; the
// copies belong to the table afterwards, or are freed on failure.
int script(const char *method, const char *url, long code, char *body,
           char *err) {
  TextPtr b(body);
  TextPtr e(err);
  if (b == nullptr && e == nullptr) return TROV_E_BUFFER;
  LockGuard lock(&g_fl);
  route *r = upsert(method, url);
  if (r == nullptr) return TROV_E_BUFFER;
  r->code = code;
  r->body = b.release();
  r->err = e.release();
  return TROV_OK;
}

// The route registered under the agent word for a URL naming another agent,
// or null. Mutex held.
route *find_by_agent(const char *method, const char *url) {
  const char *key = std::strstr(url, kAgentKey.data());
  if (key == nullptr) return nullptr;
  const std::string_view prefix(url, static_cast<std::size_t>(key - url));
  const char *value = key + kAgentKey.size();
  const char *amp = std::strchr(value, '&');
  const std::string_view val(
      value, amp ? static_cast<std::size_t>(amp - value) : std::strlen(value));
  if (val == kAgentWord) return nullptr;
  const std::string_view rest = amp ? std::string_view(amp) : "";
  // A rewritten URL that would not fit is not tried at all: a cut one could
  // match the route of a different URL.
  const std::size_t len =
      prefix.size() + kAgentKey.size() + kAgentWord.size() + rest.size();
  if (len >= kRewriteSize) return nullptr;
  char buf[kRewriteSize];
  std::snprintf(buf, sizeof buf, "%.*s%.*s%.*s%.*s",
                static_cast<int>(prefix.size()), prefix.data(),
                static_cast<int>(kAgentKey.size()), kAgentKey.data(),
                static_cast<int>(kAgentWord.size()), kAgentWord.data(),
                static_cast<int>(rest.size()), rest.data());
  return find(method, buf);
}

// A key that the service would refuse gets a route of its own answering
// with the authentication envelope. Null when it cannot be made. Mutex held.
route *simulate_bad_key(const char *method, const char *url) {
  if (std::strstr(url, kBadKeyMark) == nullptr) return nullptr;
  TextPtr body(lvpm_strdup(kBadKeyBody));
  if (body == nullptr) return nullptr;
  route *r = upsert(method, url);
  if (r == nullptr) return nullptr;
  r->code = 200;
  r->body = body.release();
  return r;
}

int fake_do(const char *method, const char *url, const char *body,
            char **out_body, long *http_code, char **out_err) {
  *out_body = nullptr;
  *out_err = nullptr;
  *http_code = 0;
  if (url == nullptr) {
    *out_err = lvpm_strdup(kNullUrl);
    return -1;
  }
  {
    LockGuard lock(&g_fl);
    ++g_total;
    replace(&g_last_url, lvpm_strdup(url));
    route *r = find(method, url);
    if (r == nullptr) r = find_by_agent(method, url);
    if (r == nullptr) r = simulate_bad_key(method, url);
    if (r == nullptr) {
      *http_code = 404;
      *out_body = lvpm_strdup(kNotFoundBody);
    } else {
      ++r->calls;
      if (body != nullptr && body[0] != '\0') {
        replace(&r->last_body, lvpm_strdup(body));
      }
      if (r->err != nullptr) {
        *out_err = lvpm_strdup(r->err);
        return -1;
      }
      *http_code = r->code;
      *out_body = lvpm_strdup(r->body);
    }
  }
  if (*out_body == nullptr) {
    *out_err = lvpm_strdup(kOutOfMemory);
    return -1;
  }
  return 0;
}

int f_get(void *, const char *url, char **b, long *code, char **e) {
  return fake_do("GET", url, nullptr, b, code, e);
}

int f_post(void *, const char *url, const char *body, const char *,
           char **b, long *code, char **e) {
  return fake_do("POST", url, body ? body : "", b, code, e);
}

void f_free(void *, void *p) { std::free(p); }

constexpr quarnel_io g_fake = {nullptr, f_get, f_post, f_free};

// Keeps p as this thread's handed-out text and returns it, or "" for null.
const char *hand_out(char *p) {
  lvpm_tls_set(lvpm_tls_slot::fake_ret, p);
  return p ? p : "";
}

}  // namespace

const quarnel_io *lvpm_io_fake() { return &g_fake; }

extern "C" {

TROV_API void lvpm_fake_reset(void) {
  LockGuard lock(&g_fl);
  for (int i = 0; i < g_n; ++i) {
    route &r = g_r[i];
    std::free(r.method);
    std::free(r.url);
    std::free(r.body);
    std::free(r.err);
    std::free(r.last_body);
  }
  std::free(g_r);
  g_r = nullptr;
  g_n = 0;
  g_cap = 0;
  g_total = 0;
  replace(&g_last_url, nullptr);
}

namespace {
// A host that unloads the library without resetting would otherwise lose
// the table's memory for the rest of the process.
__attribute__((destructor)) void release_table_at_unload() { lvpm_fake_reset(); }
}  // namespace

TROV_API int lvpm_fake_set(const char *method, const char *url, int http_code,
                           const char *body) {
  if (!is_method(method) || url == nullptr) return TROV_E_CONFIG;
  return script(method, url, http_code, lvpm_strdup(body ? body : ""),
                nullptr);
}

TROV_API int lvpm_fake_fail(const char *method, const char *url,
                            const char *transport_error) {
  if (!is_method(method) || url == nullptr) return TROV_E_CONFIG;
  return script(method, url, 0, nullptr,
                lvpm_strdup(transport_error ? transport_error : kDefaultError));
}

TROV_API int lvpm_fake_calls(const char *method, const char *url) {
  LockGuard lock(&g_fl);
  if (url == nullptr) return g_total;
  int n = 0;
  for (int i = 0; i < g_n; ++i) {
    const route &r = g_r[i];
    if (std::strcmp(r.url, url) != 0) continue;
    if (method != nullptr && std::strcmp(r.method, method) != 0) continue;
    n += r.calls;
  }
  return n;
}

TROV_API const char *lvpm_fake_last_body(const char *url) {
  char *copy = nullptr;
  if (url != nullptr) {
    LockGuard lock(&g_fl);
    const route *r = find("POST", url);
    if (r != nullptr && r->last_body != nullptr) {
      copy = lvpm_strdup(r->last_body);
    }
  }
  return hand_out(copy);
}

TROV_API const char *lvpm_fake_last_url(void) {
  char *copy = nullptr;
  {
    LockGuard lock(&g_fl);
    copy = lvpm_strdup(g_last_url ? g_last_url : "");
  }
  return hand_out(copy);
}

}  // extern "C"
