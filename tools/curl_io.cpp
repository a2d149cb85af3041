// curl_io.cpp: the command-line host's transport over libcurl.
#include "curl_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85 or later is required (CURLOPT_PROTOCOLS_STR)"
#endif

namespace lvpm_tool {
namespace {

constexpr const char *kSchemes = "http,https";

struct UrlFree {
  void operator()(CURLU *u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char *p) const noexcept { curl_free(p); }
};
struct SlistFree {
  void operator()(curl_slist *l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

std::string url_part(CURLU *u, CURLUPart which) {
  char *s = nullptr;
  if (curl_url_get(u, which, &s, 0) != CURLUE_OK || s == nullptr) return "";
  std::unique_ptr<char, CurlTextFree> owned(s);
  return s;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal octets.
  int octets = 0;
  std::size_t i = 0;
  while (i < host.size()) {
    std::size_t j = i;
    int v = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) {
      v = v * 10 + (host[j] - '0');
      ++j;
    }
    if (j == i || v > 255) return false;
    if (octets == 0 && v != 127) return false;
    ++octets;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
    if (i == host.size()) return false;
  }
  return octets == 4;
}

// A heap text for the plug-in, which releases it through free_buf.
char *heap_text(std::string_view s) noexcept {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

int fail(char **out_err, std::string_view why) noexcept {
  *out_err = heap_text(why);
  return -1;
}

// What one exchange collects: the body, and the headers of the latest
// response that the redirect and retry decisions look at.
struct Sink {
  std::string data;
  std::size_t cap = 0;
  bool over = false;
  std::string location;
  std::string retry_after;
  bool has_retry_after = false;
};

size_t on_write(char *p, size_t size, size_t n, void *ud) {
  auto *s = static_cast<Sink *>(ud);
  const size_t len = size * n;
  if (len > s->cap - s->data.size()) {
    s->over = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  try {
    s->data.append(p, len);
  } catch (...) {
    return 0;
  }
  return len;
}

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
      return false;
  return true;
}

std::string header_value(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  const std::size_t b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  v = v.substr(b);
  const std::size_t e = v.find_last_not_of(" \t\r\n");
  return std::string(v.substr(0, e + 1));
}

size_t on_header(char *p, size_t size, size_t n, void *ud) {
  auto *s = static_cast<Sink *>(ud);
  const size_t len = size * n;
  try {
    const std::string_view line(p, len);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response begins
      s->location.clear();
      s->retry_after.clear();
      s->has_retry_after = false;
    } else if (header_is(line, "location")) {
      s->location = header_value(line);
    } else if (header_is(line, "retry-after")) {
      s->retry_after = header_value(line);
      s->has_retry_after = true;
    }
  } catch (...) {
    return 0;
  }
  return len;
}

std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32)
    return "unknown";
  return std::string(url.substr(0, colon)) + ":";
}

// Seconds to wait before the next attempt of a GET answered 429 or 503, or
// -1 when the server asks for longer than we are willing to wait.
long retry_wait(const Sink &s, int attempt, long cap_s) {
  if (!s.has_retry_after) return std::min(1L << attempt, cap_s);
  long secs = -1;
  const std::string &v = s.retry_after;
  if (!v.empty() && v.size() < 10 &&
      v.find_first_not_of("0123456789") == std::string::npos) {
    secs = std::stol(v);
  } else {
    const time_t when = curl_getdate(v.c_str(), nullptr);  // the date form
    if (when != -1) secs = std::max<long>(0, static_cast<long>(when - std::time(nullptr)));
  }
  return secs < 0 || secs > cap_s ? -1 : secs;
}

// Called by libcurl at least once a second while a transfer waits.
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool> *>(ud)->load() ? 1 : 0;
}

void first_line(std::string &s) {
  const std::size_t nl = s.find_first_of("\r\n");
  if (nl != std::string::npos) s.resize(nl);
}

}  // namespace

std::string check_api_root(const std::string &url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return "out of memory";
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "not a URL";
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return "only http and https are accepted";
  if (!url_part(u.get(), CURLUPART_USER).empty() ||
      !url_part(u.get(), CURLUPART_PASSWORD).empty())
    return "a user name or password does not belong in the URL";
  if (!url_part(u.get(), CURLUPART_QUERY).empty() ||
      !url_part(u.get(), CURLUPART_FRAGMENT).empty())
    return "a query or fragment does not belong in the URL";
  if (scheme == "http" && !is_loopback(url_part(u.get(), CURLUPART_HOST)))
    return "plain http is accepted only for a loopback address";
  return "";
}

CurlTransport::CurlTransport(CurlOptions opts) : opts_(std::move(opts)) {
  if (!opts_.api_root.empty() && opts_.api_root.back() != '/')
    opts_.api_root += '/';
  io_.ctx = this;
  io_.http_get = &CurlTransport::on_get;
  io_.http_post = &CurlTransport::on_post;
  io_.free_buf = [](void *, void *p) { std::free(p); };
}

curl_socket_t CurlTransport::on_open_socket(void *ud, curlsocktype,
                                            curl_sockaddr *addr) {
  auto *self = static_cast<CurlTransport *>(ud);
  const curl_socket_t fd =
      socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  try {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->sockets_.push_back(fd);
  } catch (...) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlTransport::on_close_socket(void *ud, curl_socket_t fd) {
  auto *self = static_cast<CurlTransport *>(ud);
  {
    // Forgotten before it is closed, so interrupt() never touches a number
    // that has been handed out again.
    std::lock_guard<std::mutex> lock(self->mu_);
    auto &v = self->sockets_;
    v.erase(std::remove(v.begin(), v.end(), fd), v.end());
  }
  return close(fd);
}

void CurlTransport::interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  for (curl_socket_t fd : sockets_) shutdown(fd, SHUT_RDWR);
}

int CurlTransport::on_get(void *ctx, const char *url, char **out_body,
                          long *http_code, char **out_err) {
  return static_cast<CurlTransport *>(ctx)->exchange(url, nullptr, nullptr,
                                                     out_body, http_code,
                                                     out_err);
}

int CurlTransport::on_post(void *ctx, const char *url, const char *body,
                           const char *content_type, char **out_body,
                           long *http_code, char **out_err) {
  return static_cast<CurlTransport *>(ctx)->exchange(
      url, body != nullptr ? body : "",
      content_type != nullptr ? content_type
                              : "application/x-www-form-urlencoded",
      out_body, http_code, out_err);
}

CURL *CurlTransport::thread_handle() {
  std::lock_guard<std::mutex> lock(mu_);
  Easy &slot = handles_[std::this_thread::get_id()];
  if (!slot) slot.reset(curl_easy_init());
  return slot.get();
}

std::string CurlTransport::target_of(const char *url) const {
  std::string_view u(url);
  if (!opts_.api_root.empty() && !opts_.base_url.empty() &&
      u.substr(0, opts_.base_url.size()) == opts_.base_url)
    return opts_.api_root + std::string(u.substr(opts_.base_url.size()));
  return std::string(u);
}

int CurlTransport::exchange(const char *url, const char *body,
                            const char *content_type, char **out_body,
                            long *http_code, char **out_err) noexcept {
  try {
    if (url == nullptr) return fail(out_err, "no URL");
    if (opts_.cancel != nullptr && opts_.cancel->load())
      return fail(out_err, "cancelled");
    const bool is_get = body == nullptr;
    const std::string target = target_of(url);
    CURL *h = thread_handle();
    if (h == nullptr) return fail(out_err, "curl_easy_init failed");

    Slist headers;
    if (!is_get) {
      if (std::strpbrk(content_type, "\r\n") != nullptr)
        return fail(out_err, "content type holds a line break");
      // Sent as given; no "Expect: 100-continue" round trip for big bodies.
      curl_slist *l = curl_slist_append(
          nullptr, (std::string("Content-Type: ") + content_type).c_str());
      if (l != nullptr) headers.reset(l);
      l = l != nullptr ? curl_slist_append(l, "Expect:") : nullptr;
      if (l == nullptr) return fail(out_err, "out of memory");
    }

    for (int attempt = 0;; ++attempt) {
      // A reset keeps the handle's live connection, so the next request to
      // the same host reuses it.
      curl_easy_reset(h);
      char errbuf[CURL_ERROR_SIZE];
      errbuf[0] = '\0';
      Sink sink;
      sink.cap = opts_.max_body;

      CURLcode e = CURLE_OK;
      auto set = [&](CURLoption o, auto v) {
        if (e == CURLE_OK) e = curl_easy_setopt(h, o, v);
      };
      set(CURLOPT_ERRORBUFFER, errbuf);
      set(CURLOPT_URL, target.c_str());
      set(CURLOPT_PROTOCOLS_STR, kSchemes);
      set(CURLOPT_REDIR_PROTOCOLS_STR, kSchemes);
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, opts_.max_redirects);
      set(CURLOPT_SSL_VERIFYPEER, 1L);
      set(CURLOPT_SSL_VERIFYHOST, 2L);
      if (!opts_.ca_file.empty()) set(CURLOPT_CAINFO, opts_.ca_file.c_str());
      set(CURLOPT_CONNECTTIMEOUT_MS,
          std::min(opts_.connect_timeout_ms, opts_.total_timeout_ms));
      set(CURLOPT_TIMEOUT_MS, opts_.total_timeout_ms);
      set(CURLOPT_NOSIGNAL, 1L);
      set(CURLOPT_USERAGENT, opts_.user_agent.c_str());
      set(CURLOPT_ACCEPT_ENCODING, "");
      set(CURLOPT_WRITEFUNCTION, &on_write);
      set(CURLOPT_WRITEDATA, static_cast<void *>(&sink));
      set(CURLOPT_HEADERFUNCTION, &on_header);
      set(CURLOPT_HEADERDATA, static_cast<void *>(&sink));
      if (opts_.cancel != nullptr) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(CURLOPT_XFERINFODATA, const_cast<void *>(
                                      static_cast<const void *>(opts_.cancel)));
        set(CURLOPT_OPENSOCKETFUNCTION, &CurlTransport::on_open_socket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(this));
        set(CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::on_close_socket);
        set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(this));
      }
      if (!is_get) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(std::strlen(body)));
        set(CURLOPT_POSTFIELDS, body);
        set(CURLOPT_HTTPHEADER, headers.get());
      }
      if (e != CURLE_OK) {
        std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(e);
        first_line(why);
        return fail(out_err, why);
      }

      const CURLcode rc = curl_easy_perform(h);
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      if (rc != CURLE_OK) {
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
          const std::string &loc = sink.location;
          if (!loc.empty()) {
            // A link that redirects to a magnet: the magnet is what the
            // plug-in is looking for, so it becomes the answer.
            if (is_get && loc.rfind("magnet:?", 0) == 0) {
              *http_code = code;
              *out_body = heap_text(loc);
              return *out_body != nullptr ? 0 : fail(out_err, "out of memory");
            }
            return fail(out_err, "redirect to an " + scheme_of(loc) +
                                     " URL refused (only http and https are "
                                     "followed)");
          }
        }
        if (sink.over)
          return fail(out_err, "answer larger than " +
                                   std::to_string(opts_.max_body >> 20) +
                                   " MiB");
        std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        first_line(why);
        return fail(out_err, why);
      }

      // Only a GET is repeated: a POST may already have changed the account.
      if (is_get && (code == 429 || code == 503) &&
          attempt < opts_.get_retries) {
        const long wait = retry_wait(sink, attempt, opts_.retry_after_cap_s);
        if (wait >= 0) {
          std::this_thread::sleep_for(std::chrono::seconds(wait));
          continue;
        }
      }
      *http_code = code;
      *out_body = heap_text(sink.data);
      return *out_body != nullptr ? 0 : fail(out_err, "out of memory");
    }
  } catch (...) {
    return fail(out_err, "out of memory");
  }
}

}  // namespace lvpm_tool
