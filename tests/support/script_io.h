// script_io.h: a transport for the reliability tests that answers by method
// and exact URL, as the scripted transport inside the library does, so one
// table of routes can drive both. Its own work runs with allocation-failure
// injection paused: it is the host's code, and only the library's
// allocations are to be refused. It keeps no request log, so a run leaves
// the heap as it found it.
#ifndef LVPM_SCRIPT_IO_H
#define LVPM_SCRIPT_IO_H

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quarnel-io.h"

#if defined(LVPM_WITH_ALLOC_FAIL)
#include "support/alloc_fail.h"
#define LVPM_HOST_CODE lvpm_alloc::Pause lvpm_host_code_pause
#else
#define LVPM_HOST_CODE (void)0
#endif

namespace lvpm_test {

struct Route {
  std::string method;  // "GET" or "POST"
  std::string url;
  long code = 200;
  std::string body;
  bool fail = false;  // a transport failure with err as its reason
  std::string err;
};

inline Route answer(std::string method, std::string url, long code,
                    std::string body) {
  return {std::move(method), std::move(url), code, std::move(body), false, {}};
}
inline Route failure(std::string method, std::string url, std::string err) {
  return {std::move(method), std::move(url), 0, {}, true, std::move(err)};
}

constexpr const char *kNotFoundBody =
    "The requested resource could not be found.";

class ScriptIo {
 public:
  explicit ScriptIo(const std::vector<Route> &routes = {}) {
    io_ = {this, &ScriptIo::get, &ScriptIo::post, &ScriptIo::release};
    for (const Route &r : routes) routes_[r.method + " " + r.url] = r;
  }
  ScriptIo(const ScriptIo &) = delete;
  ScriptIo &operator=(const ScriptIo &) = delete;

  const quarnel_io *io() const { return &io_; }
  void add(const Route &r) { routes_[r.method + " " + r.url] = r; }

  int calls() const { return calls_; }
  int outstanding() const { return handed_ - freed_; }
  void reset_counts() {
    calls_ = 0;
    handed_ = 0;
    freed_ = 0;
  }

 private:
  static char *dup(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }

  int serve(const char *method, const char *url, char **out_body, long *code,
            char **out_err) {
    LVPM_HOST_CODE;
    ++calls_;
    const auto it = routes_.find(std::string(method) + " " + url);
    if (it == routes_.end()) {
      *code = 404;
      *out_body = dup(kNotFoundBody);
      ++handed_;
      return 0;
    }
    const Route &r = it->second;
    if (r.fail) {
      *out_err = dup(r.err);
      ++handed_;
      return -1;
    }
    *code = r.code;
    *out_body = dup(r.body);
    ++handed_;
    return 0;
  }

  static int get(void *ctx, const char *url, char **out_body, long *code,
                 char **out_err) {
    return static_cast<ScriptIo *>(ctx)->serve("GET", url, out_body, code,
                                               out_err);
  }
  static int post(void *ctx, const char *url, const char *, const char *,
                  char **out_body, long *code, char **out_err) {
    return static_cast<ScriptIo *>(ctx)->serve("POST", url, out_body, code,
                                               out_err);
  }
  static void release(void *ctx, void *p) {
    ++static_cast<ScriptIo *>(ctx)->freed_;
    std::free(p);
  }

  quarnel_io io_{};
  std::map<std::string, Route> routes_;
  int calls_ = 0;
  int handed_ = 0;
  int freed_ = 0;
};

}  // namespace lvpm_test

#endif  // LVPM_SCRIPT_IO_H
