// curl_io.cpp: every host's transport over libcurl.
#include "curl_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "text.h"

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

}  // namespace

AnswerBody::AnswerBody(AnswerBody &&o) noexcept
    : p_(o.p_), n_(o.n_), cap_(o.cap_) {
  o.p_ = nullptr;
  o.n_ = o.cap_ = 0;
}

AnswerBody &AnswerBody::operator=(AnswerBody &&o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = o.p_;
    n_ = o.n_;
    cap_ = o.cap_;
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  return *this;
}

AnswerBody::~AnswerBody() { std::free(p_); }

// The block is left to the kernel's ordinary pages: an answer is written
// once and read once, and 2 MiB pages for it cost more to fault in than
// they save (the kernel clears each whole, and where the system hands
// free memory back to a hypervisor each comes back from it): a 297 MB
// answer arrived in 0.4 s instead of 0.9 to 1.2 s.
bool AnswerBody::reserve(std::size_t n) noexcept { return grow(n); }

bool AnswerBody::grow(std::size_t n) noexcept {
  if (n < cap_) return true;
  if (n >= SIZE_MAX / 2) return false;
  // realloc moves a block of mapped pages by remapping them: a large answer
  // is never copied on the way, nor held twice.
  char *p = static_cast<char *>(std::realloc(p_, n + 1));
  if (p == nullptr) return false;
  p_ = p;
  cap_ = n + 1;
  return true;
}

bool AnswerBody::append(const char *d, std::size_t n) noexcept {
  if (n >= SIZE_MAX / 2 - n_) return false;
  if (n_ + n >= cap_ && !grow(std::max<std::size_t>(n_ + n, 2 * cap_ + 4095)))
    return false;
  if (n != 0) std::memcpy(p_ + n_, d, n);
  n_ += n;
  return true;
}

char *AnswerBody::release() noexcept {
  if (p_ == nullptr && !grow(0)) return nullptr;
  p_[n_] = '\0';
  char *p = p_;
  p_ = nullptr;
  n_ = cap_ = 0;
  return p;
}

namespace {

// What one request collects while it runs: the body, and what the socket
// and progress callbacks need.
struct Sink {
  AnswerBody data;
  std::size_t cap = 0;
  CURL *handle = nullptr;  // asked for the answer's length when it starts
  bool over = false;
  // Set for a request made because of a redirect: such a request may not go
  // to a link-local address (where cloud metadata services answer).
  bool refuse_link_local = false;
  bool link_local_refused = false;
  // The transport that keeps the open sockets, so that interrupt() can end
  // the request from another thread; null without a cancel flag.
  CurlTransport *tracker = nullptr;
  const std::atomic<bool> *cancel = nullptr;
  CurlObserver *observer = nullptr;
  std::chrono::steady_clock::time_point began;
};

// Whether the answer on h came with a Content-Encoding (compressed).
bool encoded(CURL *h) {
  curl_header *hd = nullptr;
  return curl_easy_header(h, "Content-Encoding", 0, CURLH_HEADER, -1, &hd) ==
         CURLHE_OK;
}

size_t on_write(char *p, size_t size, size_t n, void *ud) {
  auto *s = static_cast<Sink *>(ud);
  const size_t len = size * n;
  if (s->data.size() == 0 && s->handle != nullptr && !encoded(s->handle)) {
    // An answer that says how long it is gets its whole block at once, and
    // one that says it is too long is refused before it is read. (The
    // length of a compressed answer is not the length of what it gives.)
    curl_off_t whole = -1;
    if (curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                          &whole) == CURLE_OK &&
        whole > 0) {
      if (static_cast<std::uint64_t>(whole) > s->cap) {
        s->over = true;
        return 0;
      }
      if (!s->data.reserve(static_cast<std::size_t>(whole))) return 0;
    }
  }
  if (len > s->cap - s->data.size()) {
    s->over = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  return s->data.append(p, len) ? len : 0;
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

// Called by libcurl at least once a second while a transfer waits, more
// often while data flows.
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *s = static_cast<Sink *>(ud);
  if (s->observer != nullptr) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - s->began);
    s->observer->waiting(static_cast<long>(ms.count()));
  }
  return s->cancel != nullptr && s->cancel->load() ? 1 : 0;
}

// Why an answer larger than opts.max_body is refused, naming the option
// that moves the bound when the program has one.
std::string over_bound(const CurlOptions &opts) {
  std::string why = "answer larger than " + std::to_string(opts.max_body >> 20) + " MiB";
  if (!opts.max_body_option.empty())
    why += " (the bound is set with " + opts.max_body_option + ")";
  return why;
}

void first_line(std::string &s) {
  const std::size_t nl = s.find_first_of("\r\n");
  if (nl != std::string::npos) s.resize(nl);
}

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

struct AddrFree {
  void operator()(addrinfo *a) const noexcept { freeaddrinfo(a); }
};

// Whether host (as a URL writes it, an IPv6 address in brackets) is a
// link-local address or a name that resolves to one here. Looked at before
// a redirect is followed, since through a proxy the socket only ever sees
// the proxy's address. A name this machine cannot resolve passes: a proxy
// may know it, and without one the request fails anyway.
bool link_local_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    return false;
  const std::unique_ptr<addrinfo, AddrFree> owned(found);
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next)
    if (is_link_local(a->ai_addr, a->ai_addrlen)) return true;
  return false;
}

}  // namespace

std::string redirect_refusal(const std::string &from, const std::string &next) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return "out of memory";
  if (next.empty() ||
      curl_url_set(u.get(), CURLUPART_URL, next.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "redirect to an unusable address refused";
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  const bool http = iequal(scheme, "http");
  if (!http && !iequal(scheme, "https"))
    return "redirect to an " + scheme + ": URL refused (only http and https "
           "are followed)";
  if (http && iprefix(from, "https:"))
    return "redirect from https to http refused";
  if (link_local_host(url_part(u.get(), CURLUPART_HOST)))
    return "redirect to a link-local address refused";
  return "";
}

bool is_loopback_url(const std::string &url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") &&
         is_loopback(url_part(u.get(), CURLUPART_HOST));
}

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

void CurlTransport::drop_thread_handle() noexcept {
  Easy gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = handles_.find(std::this_thread::get_id());
    if (it == handles_.end()) return;
    gone = std::move(it->second);
    handles_.erase(it);
  }
  // Closed outside the lock: closing its sockets forgets them under it.
}

std::string CurlTransport::target_of(const char *url) const {
  std::string_view u(url);
  if (!opts_.api_root.empty() && !opts_.base_url.empty() &&
      u.substr(0, opts_.base_url.size()) == opts_.base_url)
    return opts_.api_root + std::string(u.substr(opts_.base_url.size()));
  return std::string(u);
}

namespace {

// One request as it goes out: its address, and for a POST its body and
// headers.
struct Request {
  std::string url;
  const char *body = nullptr;  // null for a GET
  curl_slist *headers = nullptr;
  bool head = false;  // a HEAD: a GET without the body
};

// What one attempt gave: the reason it failed, or the server's status with
// what the redirect and retry decisions need, as libcurl read them.
struct Attempt {
  std::string why;  // "" when the server answered
  bool dropped = false;  // the connection broke before an answer came
  long code = 0;
  long retry_after_s = -1;   // -1: the answer asked for no particular pause
  std::string location;      // the Location header as sent
  std::string redirect_url;  // the absolute address it leads to
};

// Set-up: the handle made ready for one request, its redirects not
// followed. Returns the first option libcurl refused.
CURLcode set_up(CURL *h, const CurlOptions &opts, const Request &rq,
                long left_ms, Sink &sink, char *errbuf) {
  // A reset keeps the handle's live connection, so the next request to the
  // same host reuses it.
  curl_easy_reset(h);
  CURLcode e = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (e == CURLE_OK) e = curl_easy_setopt(h, o, v);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, rq.url.c_str());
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
  set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(&sink));
  if (sink.tracker != nullptr) {
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(sink.tracker));
  }
  if (sink.cancel != nullptr || sink.observer != nullptr) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void *>(&sink));
  }
  if (rq.head) set(CURLOPT_NOBODY, 1L);
  if (rq.body != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(std::strlen(rq.body)));
    set(CURLOPT_POSTFIELDS, rq.body);
    set(CURLOPT_HTTPHEADER, rq.headers);
  }
  return e;
}

// The value of the answer's header `name`, or nothing when it sent none.
std::optional<std::string> answer_header(CURL *h, const char *name) {
  curl_header *hd = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hd) != CURLHE_OK ||
      hd == nullptr || hd->value == nullptr)
    return std::nullopt;
  return std::string(hd->value);
}

// The host a URL names, as libcurl reads it; "the service" when it cannot.
std::string host_of(const std::string &url) {
  std::string host = "the service";
  CURLU *u = curl_url();
  char *h = nullptr;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr)
    host = h;
  curl_free(h);
  curl_url_cleanup(u);
  return host;
}

// What a failed exchange means, in the words a person reads first (libcurl's
// own sentence follows it); "" when libcurl's words say it already.
std::string plain_words(CURLcode e, const std::string &host) {
  switch (e) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot find " + host + " (its name does not resolve; is the network up?)";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot find the proxy on the way to " + host;
    case CURLE_COULDNT_CONNECT:
      return "cannot reach " + host + " (nothing answers there, or the network is down)";
    case CURLE_OPERATION_TIMEDOUT:
      return host + " did not answer in time";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "the connection to " + host + " was dropped";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the certificate of " + host + " is not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return "the secure connection to " + host + " failed";
    default:
      return "";
  }
}

// Transfer: one request sent and its answer read.
Attempt transfer(CURL *h, const CurlOptions &opts, const Request &rq,
                 long left_ms, Sink &sink) {
  Attempt at;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  sink.handle = h;
  CURLcode e = set_up(h, opts, rq, left_ms, sink, errbuf);
  if (e == CURLE_OK) e = curl_easy_perform(h);
  std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(e);
  // The handle outlives this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
  if (e != CURLE_OK) {
    if (sink.link_local_refused) {
      at.why = "redirect to a link-local address refused";
    } else if (sink.over) {
      at.why = over_bound(opts);
    } else {
      first_line(why);
      if (why.empty()) why = "request failed";
      const std::string plain = plain_words(e, host_of(rq.url));
      at.why = plain.empty() ? why : plain + " (" + why + ")";
      at.dropped = e == CURLE_GOT_NOTHING || e == CURLE_RECV_ERROR ||
                   e == CURLE_SEND_ERROR;
    }
    return at;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &at.code);
  if (at.code >= 300 && at.code <= 399) {
    at.location = answer_header(h, "Location").value_or("");
    char *next = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
        next != nullptr)
      at.redirect_url = next;
  }
  // CURLINFO_RETRY_AFTER reads 0 both for "Retry-After: 0" and for no such
  // header; only the header's presence tells them apart.
  curl_off_t after = 0;
  if (answer_header(h, "Retry-After") &&
      curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &after) == CURLE_OK)
    at.retry_after_s = static_cast<long>(
        std::min<curl_off_t>(std::max<curl_off_t>(after, 0), LONG_MAX));
  return at;
}

// Tells the observer, if any, that the exchange is over when it goes out
// of scope.
struct Finish {
  CurlObserver *observer;
  ~Finish() {
    if (observer != nullptr) observer->finished();
  }
};

}  // namespace

long retry_pause(long code, long retry_after_s, int attempt,
                 const CurlOptions &opts, long left_ms) {
  if ((code != 429 && code != 503) || attempt >= opts.get_retries) return -1;
  const long wait = retry_after_s >= 0
                        ? retry_after_s
                        : std::min(1L << attempt, opts.retry_after_cap_s);
  if (wait > opts.retry_after_cap_s || wait * 1000 >= left_ms) return -1;
  return wait;
}

bool CurlTransport::is_api(const char *url) const {
  // Without a known base every request is treated as an API request, the
  // stricter kind.
  return opts_.base_url.empty() ||
         std::string_view(url).substr(0, opts_.base_url.size()) ==
             opts_.base_url;
}

// What an exchange gives back to exchange(): the status and body, or the
// reason it failed.
struct CurlTransport::Reply {
  std::string why;
  long code = 0;
  AnswerBody body;
};

int CurlTransport::exchange(const char *url, const char *body,
                            const char *content_type, char **out_body,
                            long *http_code, char **out_err) noexcept {
  try {
    Reply r = run_exchange(url, body, content_type);
    if (!r.why.empty()) return fail(out_err, r.why);
    *http_code = r.code;
    *out_body = r.body.release();
    return *out_body != nullptr ? 0 : fail(out_err, "out of memory");
  } catch (...) {
    return fail(out_err, "out of memory");
  }
}

namespace {

// The headers of a POST: its content type as given, and no
// "Expect: 100-continue" round trip for big bodies. "" or the reason.
std::string post_headers(const char *content_type, Slist *headers) {
  if (std::strpbrk(content_type, "\r\n") != nullptr)
    return "content type holds a line break";
  curl_slist *l = curl_slist_append(
      nullptr, (std::string("Content-Type: ") + content_type).c_str());
  if (l != nullptr) headers->reset(l);
  l = l != nullptr ? curl_slist_append(l, "Expect:") : nullptr;
  return l == nullptr ? "out of memory" : "";
}

// The time-out covers the whole exchange: redirects, retries and the
// pauses between them.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(long total_ms)
      : began_(Clock::now()), end_(began_ + std::chrono::milliseconds(total_ms)) {}
  Clock::time_point began() const { return began_; }
  long left_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now())
            .count());
  }

 private:
  Clock::time_point began_, end_;
};

// What one request collects into, for the options opts; tracker keeps its
// sockets. A request made because of a redirect refuses link-local
// addresses.
Sink sink_for(const CurlOptions &opts, CurlTransport *tracker, bool redirected,
              std::chrono::steady_clock::time_point began) {
  Sink sink;
  sink.cap = opts.max_body;
  sink.refuse_link_local = redirected;
  sink.cancel = opts.cancel;
  sink.observer = opts.observer;
  sink.began = began;
  sink.tracker = tracker;
  return sink;
}

// Points rq at the address the redirect in at leads to, counted in
// *redirects: "" or the reason it is not followed.
std::string follow_redirect(const Attempt &at, long max_redirects, Request *rq,
                            long *redirects) {
  if (*redirects == max_redirects)
    return "more than " + std::to_string(max_redirects) + " redirects";
  std::string refused = redirect_refusal(rq->url, at.redirect_url);
  if (!refused.empty()) return refused;
  rq->url = at.redirect_url;
  ++*redirects;
  return "";
}

}  // namespace

CurlTransport::Reply CurlTransport::run_exchange(const char *url,
                                                 const char *body,
                                                 const char *content_type) {
  auto failed = [](std::string why) {
    Reply r;
    r.why = std::move(why);
    return r;
  };
  if (url == nullptr) return failed("no URL");
  if (opts_.cancel != nullptr && opts_.cancel->load())
    return failed("cancelled");
  const bool is_get = body == nullptr;
  Request rq;
  rq.url = target_of(url);
  rq.body = body;
  CURL *h = thread_handle();
  if (h == nullptr) return failed("curl_easy_init failed");
  Slist headers;
  if (!is_get) {
    const std::string why = post_headers(content_type, &headers);
    if (!why.empty()) return failed(why);
    rq.headers = headers.get();
  }
  const Deadline deadline(opts_.total_timeout_ms);
  const Finish finish{opts_.observer};
  // Only the GET of a user's link (a web link handed in for a download)
  // follows redirects. An API request carries the key in its query, and a
  // redirect that repeats the query would take the key elsewhere.
  const bool follow = is_get && !is_api(url);
  long redirects = 0;
  for (int attempt = 0;; ++attempt) {
    const long left = deadline.left_ms();
    if (left <= 0)
      return failed("timed out after " +
                    std::to_string(opts_.total_timeout_ms) + " ms");
    Sink sink = sink_for(opts_, opts_.cancel != nullptr ? this : nullptr,
                         redirects > 0, deadline.began());
    const Attempt at = transfer(h, opts_, rq, left, sink);
    if (!at.why.empty()) {
      // A connection that broke before any answer is retried as a 503 is:
      // the GET changed nothing, and a server restarting behind its proxy
      // drops connections for a moment.
      const bool stopped = opts_.cancel != nullptr && opts_.cancel->load();
      const long wait = is_get && at.dropped && !stopped
                            ? retry_pause(503, -1, attempt, opts_,
                                          deadline.left_ms())
                            : -1;
      if (wait < 0) return failed(at.why);
      if (opts_.observer != nullptr) opts_.observer->retrying(0, wait);
      std::this_thread::sleep_for(std::chrono::seconds(wait));
      continue;
    }
    if (at.code >= 300 && at.code <= 399 && !follow)
      return failed(
          "HTTP " + std::to_string(at.code) + " redirect not followed (" +
          (is_get ? "API requests" : "POST requests") + " are not redirected)");
    if (follow && is_redirect(at.code) && !at.location.empty()) {
      // A link that redirects to a magnet: the magnet is what the plug-in
      // is looking for, so it becomes the answer.
      if (at.location.rfind("magnet:?", 0) == 0) {
        Reply r{"", at.code, {}};
        if (!r.body.append(at.location.data(), at.location.size()))
          return failed("out of memory");
        return r;
      }
      const std::string refused =
          follow_redirect(at, opts_.max_redirects, &rq, &redirects);
      if (!refused.empty()) return failed(refused);
      attempt = -1;  // each address gets its own retries
      continue;
    }
    // Only a GET is repeated: a POST may already have changed the account.
    const long wait = is_get ? retry_pause(at.code, at.retry_after_s, attempt,
                                           opts_, deadline.left_ms())
                             : -1;
    if (wait < 0) return Reply{"", at.code, std::move(sink.data)};
    if (opts_.observer != nullptr) opts_.observer->retrying(at.code, wait);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

std::optional<std::string> CurlTransport::final_url(
    const std::string &url,
    const std::function<std::string(const std::string &)> &hop_refusal,
    std::string *why) {
  const auto failed = [why](std::string reason) -> std::optional<std::string> {
    *why = std::move(reason);
    return std::nullopt;
  };
  if (opts_.cancel != nullptr && opts_.cancel->load()) return failed("cancelled");
  CURL *h = thread_handle();
  if (h == nullptr) return failed("curl_easy_init failed");
  Request rq;
  rq.url = url;
  rq.head = true;
  const Deadline deadline(opts_.total_timeout_ms);
  const Finish finish{opts_.observer};
  for (long redirects = 0;;) {
    const long left = deadline.left_ms();
    if (left <= 0)
      return failed("timed out after " +
                    std::to_string(opts_.total_timeout_ms) + " ms");
    Sink sink = sink_for(opts_, opts_.cancel != nullptr ? this : nullptr,
                         redirects > 0, deadline.began());
    const Attempt at = transfer(h, opts_, rq, left, sink);
    if (!at.why.empty()) return failed(at.why);
    // Any other answer is the player's to read: a server that takes no
    // HEAD may still serve the GET.
    if (!is_redirect(at.code) || at.location.empty()) return rq.url;
    std::string refused =
        follow_redirect(at, opts_.max_redirects, &rq, &redirects);
    if (refused.empty()) refused = hop_refusal(rq.url);
    if (!refused.empty()) return failed(refused);
  }
}

std::vector<std::optional<std::string>> CurlTransport::final_urls(
    const std::vector<std::string> &urls,
    const std::function<std::string(const std::string &)> &hop_refusal,
    std::vector<std::string> *whys, std::size_t parallel) {
  std::vector<std::optional<std::string>> out(urls.size());
  whys->assign(urls.size(), std::string());
  std::atomic<std::size_t> next{0};
  const auto work = [&]() noexcept {
    for (std::size_t i = next++; i < urls.size(); i = next++) {
      try {
        out[i] = final_url(urls[i], hop_refusal, &(*whys)[i]);
      } catch (...) {
        out[i].reset();
        (*whys)[i] = "out of memory";
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(parallel, urls.size());
  try {
    while (helpers.size() + 1 < wanted)
      helpers.emplace_back([&] {
        work();
        drop_thread_handle();
      });
  } catch (...) {
    // No more threads: the ones there are, and this one, do the rest.
  }
  work();
  for (std::thread &t : helpers) t.join();
  return out;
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
