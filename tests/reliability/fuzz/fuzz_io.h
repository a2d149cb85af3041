// fuzz_io.h: a transport whose answers come from the fuzz input. Each request
// takes the next field: "!text" fails the exchange with that reason,
// "<digits> <body>" answers with that status, anything else answers 200 with
// the field as body. When the fields run out every request fails. "{url}",
// "{key}" and "{ekey}" in a field stand for the request URL and the API key
// as typed and percent-encoded, so answers can echo them anywhere.
#ifndef LVPM_FUZZ_IO_H
#define LVPM_FUZZ_IO_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarnel-io.h"

namespace lvpm_fuzz {

class FuzzIo {
 public:
  FuzzIo(std::vector<std::string> answers, std::string key,
         std::string encoded_key)
      : answers_(std::move(answers)),
        key_(std::move(key)),
        ekey_(std::move(encoded_key)) {
    io_ = {this, &FuzzIo::get, &FuzzIo::post, &FuzzIo::release};
  }
  FuzzIo(const FuzzIo &) = delete;
  FuzzIo &operator=(const FuzzIo &) = delete;

  const quarnel_io *io() const { return &io_; }
  const std::vector<std::string> &urls() const { return urls_; }
  int outstanding() const { return handed_ - freed_; }

 private:
  static void replace_all(std::string *s, const std::string &from,
                          const std::string &to) {
    for (std::size_t at = s->find(from); at != std::string::npos;
         at = s->find(from, at + to.size()))
      s->replace(at, from.size(), to);
  }

  char *dup(std::string s, const std::string &url) {
    replace_all(&s, "{url}", url);
    replace_all(&s, "{key}", key_);
    replace_all(&s, "{ekey}", ekey_);
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    ++handed_;
    return p;
  }

  int serve(const char *url, char **out_body, long *code, char **out_err) {
    urls_.emplace_back(url);
    if (next_ >= answers_.size()) {
      *out_err = dup("no answer for {url}", url);
      return -1;
    }
    const std::string &a = answers_[next_++];
    if (!a.empty() && a[0] == '!') {
      *out_err = dup(a.substr(1), url);
      return -1;
    }
    std::size_t digits = 0;
    while (digits < a.size() && digits < 4 && a[digits] >= '0' &&
           a[digits] <= '9')
      ++digits;
    if (digits > 0 && digits < a.size() && a[digits] == ' ') {
      *code = std::strtol(a.substr(0, digits).c_str(), nullptr, 10);
      *out_body = dup(a.substr(digits + 1), url);
    } else {
      *code = 200;
      *out_body = dup(a, url);
    }
    return 0;
  }

  static int get(void *ctx, const char *url, char **out_body, long *code,
                 char **out_err) {
    return static_cast<FuzzIo *>(ctx)->serve(url, out_body, code, out_err);
  }
  static int post(void *ctx, const char *url, const char *, const char *,
                  char **out_body, long *code, char **out_err) {
    return static_cast<FuzzIo *>(ctx)->serve(url, out_body, code, out_err);
  }
  static void release(void *ctx, void *p) {
    ++static_cast<FuzzIo *>(ctx)->freed_;
    std::free(p);
  }

  quarnel_io io_{};
  std::vector<std::string> answers_;
  std::string key_;
  std::string ekey_;
  std::size_t next_ = 0;
  std::vector<std::string> urls_;
  int handed_ = 0;
  int freed_ = 0;
};

}  // namespace lvpm_fuzz

#endif  // LVPM_FUZZ_IO_H
