// test_io.h: a recording transport for tests. Answers come from a queue of
// scripted replies (or one default reply); every request is recorded with its
// method, URL, body and content type, and every buffer handed out is counted
// until it comes back through free_buf.
#ifndef LVPM_TEST_IO_H
#define LVPM_TEST_IO_H

#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quarnel-io.h"

namespace lvpm_test {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;          // "" for a GET
  std::string content_type;  // "" for a GET
};

struct Reply {
  int rc = 0;                       // the transport's result
  long code = 200;                  // HTTP status
  std::optional<std::string> body;  // nullopt: leave *out_body null
  std::optional<std::string> err;   // nullopt: leave *out_err null
  // Bytes after the text, as if the body held a NUL at body->size().
  std::string after_nul;
};

inline Reply ok(std::string body, long code = 200) {
  Reply r;
  r.code = code;
  r.body = std::move(body);
  return r;
}
inline Reply fail(std::optional<std::string> err = std::nullopt) {
  Reply r;
  r.rc = -1;
  r.body.reset();
  r.err = std::move(err);
  return r;
}

class TestIo {
 public:
  explicit TestIo(bool with_free_buf = true) {
    io_.ctx = this;
    io_.http_get = &TestIo::get;
    io_.http_post = &TestIo::post;
    io_.free_buf = with_free_buf ? &TestIo::release : nullptr;
  }
  TestIo(const TestIo &) = delete;
  TestIo &operator=(const TestIo &) = delete;

  const quarnel_io *io() const { return &io_; }
  quarnel_io *mutable_io() { return &io_; }

  // Replies are used in order; when the queue is empty, fallback answers.
  void push(Reply r) { replies_.push_back(std::move(r)); }
  void set_fallback(Reply r) { fallback_ = std::move(r); }

  const std::vector<Request> &requests() const { return requests_; }
  // Buffers handed out and not yet given back through free_buf.
  int outstanding() const { return handed_out_ - freed_; }
  int freed() const { return freed_; }

 private:
  static char *dup(const std::string &s, const std::string &tail) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1 + tail.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    std::memcpy(p + s.size() + 1, tail.data(), tail.size());
    p[s.size() + 1 + tail.size()] = '\0';
    return p;
  }

  int answer(Request req, char **out_body, long *code, char **out_err) {
    requests_.push_back(std::move(req));
    Reply r = fallback_;
    if (!replies_.empty()) {
      r = std::move(replies_.front());
      replies_.pop_front();
    }
    if (r.body) {
      *out_body = dup(*r.body, r.after_nul);
      ++handed_out_;
    }
    if (r.err) {
      *out_err = dup(*r.err, "");
      ++handed_out_;
    }
    *code = r.code;
    return r.rc;
  }

  static int get(void *ctx, const char *url, char **out_body, long *code,
                 char **out_err) {
    return static_cast<TestIo *>(ctx)->answer({"GET", url, "", ""}, out_body,
                                              code, out_err);
  }
  static int post(void *ctx, const char *url, const char *body,
                  const char *content_type, char **out_body, long *code,
                  char **out_err) {
    return static_cast<TestIo *>(ctx)->answer(
        {"POST", url, body, content_type}, out_body, code, out_err);
  }
  static void release(void *ctx, void *p) {
    ++static_cast<TestIo *>(ctx)->freed_;
    std::free(p);
  }

  quarnel_io io_{};
  std::deque<Reply> replies_;
  Reply fallback_ = ok("The requested resource could not be found.", 404);
  std::vector<Request> requests_;
  int handed_out_ = 0;
  int freed_ = 0;
};

}  // namespace lvpm_test

#endif  // LVPM_TEST_IO_H
