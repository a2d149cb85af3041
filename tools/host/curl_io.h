// curl_io.h: the hosts' HTTP transport, a quarnel_io record over
// libcurl. The plug-in has no HTTP stack of its own; this is what a host
// supplies.
#ifndef LVPM_TOOLS_CURL_IO_H
#define LVPM_TOOLS_CURL_IO_H

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quarnel-io.h"

namespace lvpm_tool {

// Told how a long exchange is going, for a progress display. Called on the
// thread that makes the request; none of these may throw.
class CurlObserver {
 public:
  virtual ~CurlObserver() = default;
  // Often (at least about once a second) while a request is on its way or
  // waits for its answer, with the time since the exchange began.
  virtual void waiting(long elapsed_ms) noexcept = 0;
  // Before the pause ahead of another attempt of a GET the service answered
  // with http_code (429 or 503), or whose connection was dropped before any
  // answer (http_code 0).
  virtual void retrying(long http_code, long wait_s) noexcept = 0;
  // Once the exchange is over, however it ended.
  virtual void finished() noexcept = 0;
};

// The default bound on one answer's size, in MiB: room for an item/listall
// answer of 4,000,000 files at 270 to 300 bytes a file, with a quarter to
// spare for longer names.
inline constexpr std::size_t kDefaultMaxAnswerMiB = 1536;

struct CurlOptions {
  // The plug-in's API base URL and, when not empty, the root it is mapped
  // onto (for a local mock). Both end in '/'.
  std::string base_url;
  std::string api_root;
  std::string user_agent;
  std::string ca_file;  // empty: the system's trust store
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 60000;  // the whole exchange, retries included
  long max_redirects = 5;  // followed by a link's GET; an API request follows none
  int get_retries = 2;          // extra attempts of a GET answered 429 or 503
  long retry_after_cap_s = 10;  // a longer Retry-After is not waited for
  std::size_t max_body = kDefaultMaxAnswerMiB << 20;
  // The option that sets max_body, named when an answer passes it.
  std::string max_body_option;
  // When set, another thread may raise it to end the exchange in progress
  // (see CurlTransport::interrupt) and to refuse further ones.
  const std::atomic<bool> *cancel = nullptr;
  // When set, hears how each exchange is going; it outlives the transport.
  CurlObserver *observer = nullptr;
};

// An answer's body as it arrives: one malloc'd block, handed to the
// plug-in as it is (the transport's free_buf frees it), so the answer is
// never copied whole. Its room grows by at least doubling, or is taken at
// once for an answer that gives its length.
class AnswerBody {
 public:
  AnswerBody() = default;
  AnswerBody(AnswerBody &&o) noexcept;
  AnswerBody &operator=(AnswerBody &&o) noexcept;
  ~AnswerBody();

  // Room for n bytes and a NUL, for an answer that grows no further (a
  // large block is mapped in huge pages); false when memory runs out.
  bool reserve(std::size_t n) noexcept;
  bool append(const char *d, std::size_t n) noexcept;
  std::size_t size() const { return n_; }
  // The block, NUL-terminated, for free(); null when memory runs out. The
  // body is empty afterwards.
  char *release() noexcept;

 private:
  // Room for n bytes and a NUL, kept free to grow without a copy.
  bool grow(std::size_t n) noexcept;

  char *p_ = nullptr;
  std::size_t n_ = 0, cap_ = 0;
};

// Checks an --api-root value: http or https, and plain http only towards a
// loopback address. Returns "" when usable, else the reason.
std::string check_api_root(const std::string &url);

// Whether url is an http(s) URL whose host is a loopback address: a local
// stand-in of the service, not the service.
bool is_loopback_url(const std::string &url);

// Whether the redirect from `from` to `next` (absolute, as libcurl resolved
// it) may be followed: only to http or https, not from https to http, and
// not to a link-local address, written so or resolved so here. "" when it
// may, else the reason.
std::string redirect_refusal(const std::string &from, const std::string &next);

// The pause in seconds before another attempt of a GET whose attempt number
// `attempt` (from 0) the service answered with code, retry_after_s its
// Retry-After (-1: none), or -1 when it is not tried again. Only 429 and
// 503 are retried, at most opts.get_retries times (a GET whose connection
// was dropped before any answer is retried as a 503 without Retry-After). The server's Retry-After
// is followed up to opts.retry_after_cap_s; without one the pause doubles
// from a second. A pause that would use up the left_ms left is not taken.
long retry_pause(long code, long retry_after_s, int attempt,
                 const CurlOptions &opts, long left_ms);

// Owns curl's process-wide state for as long as it lives.
class CurlGlobal {
 public:
  CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal &) = delete;
  CurlGlobal &operator=(const CurlGlobal &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

class CurlTransport {
 public:
  explicit CurlTransport(CurlOptions opts);
  CurlTransport(const CurlTransport &) = delete;
  CurlTransport &operator=(const CurlTransport &) = delete;

  // The record to hand to the plug-in; valid while this object lives.
  const quarnel_io *io() const { return &io_; }

  // Where a link leads, for a host that hands it to a player, which would
  // follow its redirects unchecked: each redirect followed here with one
  // request without a body (HEAD), under redirect_refusal and hop_refusal
  // (the host's own rule for each address it leads to: "" or why not). The
  // last address, whatever it answered, or nothing with *why set.
  std::optional<std::string> final_url(
      const std::string &url,
      const std::function<std::string(const std::string &)> &hop_refusal,
      std::string *why);

  // final_url for each of urls, up to `parallel` at once on threads of its
  // own, so that a film's link and its subtitles' cost a first frame about
  // one round trip, not one each. (*whys)[i] says why where the i-th
  // result is empty. An observer hears from each of the threads.
  std::vector<std::optional<std::string>> final_urls(
      const std::vector<std::string> &urls,
      const std::function<std::string(const std::string &)> &hop_refusal,
      std::vector<std::string> *whys, std::size_t parallel);

  // Ends every exchange in progress now, from any thread, by shutting its
  // sockets down. Raise the cancel flag first, so that none starts again.
  void interrupt();

  // Kept by the socket callbacks while a cancel flag is set: the sockets
  // curl has open. remember_socket is false when it cannot keep one.
  bool remember_socket(curl_socket_t fd) noexcept;
  void forget_socket(curl_socket_t fd) noexcept;

 private:
  struct EasyFree {
    void operator()(CURL *h) const noexcept { curl_easy_cleanup(h); }
  };
  using Easy = std::unique_ptr<CURL, EasyFree>;

  static int on_get(void *ctx, const char *url, char **out_body,
                    long *http_code, char **out_err);
  static int on_post(void *ctx, const char *url, const char *body,
                     const char *content_type, char **out_body,
                     long *http_code, char **out_err);

  int exchange(const char *url, const char *body, const char *content_type,
               char **out_body, long *http_code, char **out_err) noexcept;
  // The body of exchange(), which may throw; the answer or the reason in
  // *why.
  struct Reply;
  Reply run_exchange(const char *url, const char *body,
                     const char *content_type);
  CURL *thread_handle();
  // Closes the calling thread's handle, for a thread that ends.
  void drop_thread_handle() noexcept;
  std::string target_of(const char *url) const;
  // Whether url lies under the plug-in's API base URL.
  bool is_api(const char *url) const;

  CurlOptions opts_;
  quarnel_io io_{};
  std::mutex mu_;  // guards sockets_ and handles_
  // Sockets curl has open, kept only with a cancel flag. Declared before
  // the handles, whose cleanup still closes sockets.
  std::vector<curl_socket_t> sockets_;
  // One easy handle per calling thread, so each thread keeps its own
  // connection alive between requests.
  std::unordered_map<std::thread::id, Easy> handles_;
};

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_CURL_IO_H
