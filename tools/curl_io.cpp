// curl_io.cpp: the command-line host's transport over libcurl.
#include "curl_io.h"

#include <netinet/in.h>
#include <strings.h>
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

bool link_local_v4(const unsigned char *a) { return a[0] == 169 && a[1] == 254; }

// 169.254.0.0/16 and fe80::/10, the former also as an IPv4-mapped address.
bool is_link_local(const sockaddr *sa, std::size_t len) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, sa, sizeof v4);
    return link_local_v4(reinterpret_cast<const unsigned char *>(&v4.sin_addr));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, sa, sizeof v6);
    const unsigned char *b = v6.sin6_addr.s6_addr;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    // ::ffff:a.b.c.d, an IPv4 address in IPv6 dress
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                  0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, kMapped, sizeof kMapped) == 0 && link_local_v4(b + 12);
  }
  return false;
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

// What one request collects: the body, and the headers that the redirect
// and retry decisions look at.
struct Sink {
  std::string data;
  std::size_t cap = 0;
  bool over = false;
  std::string location;
  std::string retry_after;
  bool has_retry_after = false;
  // Set for a request made because of a redirect: such a request may not go
  // to a link-local address (where cloud metadata services answer).
  bool refuse_link_local = false;
  bool link_local_refused = false;
  // The transport that keeps the open sockets, so that interrupt() can end
  // the request from another thread; null without a cancel flag.
  CurlTransport *tracker = nullptr;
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

curl_socket_t on_open_socket(void *ud, curlsocktype, curl_sockaddr *a) {
  auto *s = static_cast<Sink *>(ud);
  if (s->refuse_link_local &&
      is_link_local(&a->addr, static_cast<std::size_t>(a->addrlen))) {
    s->link_local_refused = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd =
      socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD && s->tracker != nullptr &&
      !s->tracker->remember_socket(fd)) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int on_close_socket(void *ud, curl_socket_t fd) {
  static_cast<CurlTransport *>(ud)->forget_socket(fd);
  return close(fd);
}

// Called by libcurl at least once a second while a transfer waits.
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool> *>(ud)->load() ? 1 : 0;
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

void first_line(std::string &s) {
  const std::size_t nl = s.find_first_of("\r\n");
  if (nl != std::string::npos) s.resize(nl);
}

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

// Where a redirect from `from` to `location` leads: the absolute URL in
// *next, or the reason it is not followed.
std::string redirect_target(const std::string &from,
                            const std::string &location, std::string *next) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return "out of memory";
  // Resolved the way curl resolves a Location itself; a relative one is
  // taken against the URL that answered.
  constexpr unsigned kFlags =
      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), kFlags) !=
          CURLUE_OK)
    return "redirect to an unusable address refused";
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  const bool http = strcasecmp(scheme.c_str(), "http") == 0;
  if (!http && strcasecmp(scheme.c_str(), "https") != 0)
    return "redirect to an " + scheme + ": URL refused (only http and https "
           "are followed)";
  if (http && strncasecmp(from.c_str(), "https:", 6) == 0)
    return "redirect from https to http refused";
  *next = url_part(u.get(), CURLUPART_URL);
  return next->empty() ? "out of memory" : "";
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

namespace {

// One request, its redirect not followed. Returns "" when the server
// answered (the answer is in sink), else the reason it failed.
std::string perform(CURL *h, const CurlOptions &opts, const std::string &url,
                    const char *body, curl_slist *headers, long left_ms,
                    Sink &sink) {
  // A reset keeps the handle's live connection, so the next request to the
  // same host reuses it.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  CURLcode e = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (e == CURLE_OK) e = curl_easy_setopt(h, o, v);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, kSchemes);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) set(CURLOPT_CAINFO, opts.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, std::min(opts.connect_timeout_ms, left_ms));
  set(CURLOPT_TIMEOUT_MS, left_ms);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, opts.user_agent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void *>(&sink));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void *>(&sink));
  set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(&sink));
  if (sink.tracker != nullptr) {
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(sink.tracker));
  }
  if (opts.cancel != nullptr) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA,
        const_cast<void *>(static_cast<const void *>(opts.cancel)));
  }
  if (body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(std::strlen(body)));
    set(CURLOPT_POSTFIELDS, body);
    set(CURLOPT_HTTPHEADER, headers);
  }
  if (e == CURLE_OK) e = curl_easy_perform(h);
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(e);
  // The handle outlives this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
  if (e == CURLE_OK) return "";
  if (sink.link_local_refused) return "redirect to a link-local address refused";
  if (sink.over)
    return "answer larger than " + std::to_string(opts.max_body >> 20) +
           " MiB";
  first_line(why);
  return why;
}

}  // namespace

bool CurlTransport::is_api(const char *url) const {
  // Without a known base every request is treated as an API request, the
  // stricter kind.
  return opts_.base_url.empty() ||
         std::string_view(url).substr(0, opts_.base_url.size()) ==
             opts_.base_url;
}

int CurlTransport::exchange(const char *url, const char *body,
                            const char *content_type, char **out_body,
                            long *http_code, char **out_err) noexcept {
  try {
    if (url == nullptr) return fail(out_err, "no URL");
    if (opts_.cancel != nullptr && opts_.cancel->load())
      return fail(out_err, "cancelled");
    const bool is_get = body == nullptr;
    // Only the GET of a user's link (a web link handed in for a download)
    // follows redirects. An API request carries the key in its query, and a
    // redirect that repeats the query would take the key elsewhere.
    const bool follow = is_get && !is_api(url);
    std::string target = target_of(url);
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

    // The time-out covers the whole exchange: redirects, retries and the
    // pauses between them.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(opts_.total_timeout_ms);
    auto left_ms = [&] {
      return static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                Clock::now())
              .count());
    };

    long redirects = 0;
    for (int attempt = 0;; ++attempt) {
      const long left = left_ms();
      if (left <= 0)
        return fail(out_err, "timed out after " +
                                 std::to_string(opts_.total_timeout_ms) +
                                 " ms");
      Sink sink;
      sink.cap = opts_.max_body;
      sink.refuse_link_local = redirects > 0;
      if (opts_.cancel != nullptr) sink.tracker = this;
      const std::string why =
          perform(h, opts_, target, body, headers.get(), left, sink);
      if (!why.empty()) return fail(out_err, why);
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

      if (code >= 300 && code <= 399 && !follow)
        return fail(out_err, "HTTP " + std::to_string(code) +
                                 " redirect not followed (" +
                                 (is_get ? "API requests" : "POST requests") +
                                 " are not redirected)");
      if (follow && is_redirect(code) && !sink.location.empty()) {
        // A link that redirects to a magnet: the magnet is what the plug-in
        // is looking for, so it becomes the answer.
        if (sink.location.rfind("magnet:?", 0) == 0) {
          *http_code = code;
          *out_body = heap_text(sink.location);
          return *out_body != nullptr ? 0 : fail(out_err, "out of memory");
        }
        if (redirects == opts_.max_redirects)
          return fail(out_err, "more than " +
                                   std::to_string(opts_.max_redirects) +
                                   " redirects");
        std::string next;
        const std::string refused =
            redirect_target(target, sink.location, &next);
        if (!refused.empty()) return fail(out_err, refused);
        target = std::move(next);
        ++redirects;
        attempt = -1;  // each address gets its own retries
        continue;
      }

      // Only a GET is repeated: a POST may already have changed the account.
      if (is_get && (code == 429 || code == 503) &&
          attempt < opts_.get_retries) {
        const long wait = retry_wait(sink, attempt, opts_.retry_after_cap_s);
        // A pause that would use up the time left is not taken.
        if (wait >= 0 && wait * 1000 < left_ms()) {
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

bool CurlTransport::remember_socket(curl_socket_t fd) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.push_back(fd);
    return true;
  } catch (...) {
    return false;
  }
}

void CurlTransport::forget_socket(curl_socket_t fd) noexcept {
  // Forgotten before it is closed, so interrupt() never touches a number
  // that has been handed out again.
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd),
                 sockets_.end());
}

void CurlTransport::interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  for (curl_socket_t fd : sockets_) shutdown(fd, SHUT_RDWR);
}

}  // namespace lvpm_tool
