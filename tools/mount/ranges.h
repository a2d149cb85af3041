// ranges.h: a file's bytes over HTTP Range requests, with libcurl of its
// own (the plug-in's API transport never carries file content). A read
// after a seek fetches a small window; a read that goes on from it starts
// one streaming request, which runs ahead of the reader by at most the
// read-ahead bound; a seek far away ends it and starts a small window
// again.
#ifndef LVPM_TOOLS_MOUNT_RANGES_H
#define LVPM_TOOLS_MOUNT_RANGES_H

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lvpm_mount {

// The first window after a seek: what a player's probe or a random read
// needs, without fetching megabytes it throws away.
inline constexpr std::size_t kFirstWindow = 256 << 10;
// Windows an open file keeps: the kernel's read-ahead asks for pieces out
// of order, so the one before the newest must still be there.
inline constexpr std::size_t kWindows = 3;

// The length of the window that a read at off starts, given where the
// newest window ended (-1: none yet) and how long it was (0: none): twice
// the last for a read that goes on from it (one that starts within the
// last window's length of its end), else kFirstWindow; never above read_ahead, never below want, and
// never past the file's size.
std::size_t next_window(std::int64_t off, std::size_t want,
                        std::int64_t last_end, std::size_t last_len,
                        std::size_t read_ahead, std::int64_t size);

struct RangeOptions {
  long timeout_ms = 60000;  // one request, redirects included
  std::size_t read_ahead = 8 << 20;
  std::string ca_file;     // "" for the system's
  std::string user_agent;
  // Whether a link (the first or one redirected to) may be fetched.
  std::function<bool(const std::string &)> may_fetch;
};

// How one range request ended.
enum class Fetched {
  kOk,
  kExpired,  // 403, 404 or 410: the link is worth resolving again
  kFailed,   // anything else: no answer in time, a refused redirect, ...
};

// What receives an answer's body as it arrives. Called on the thread that
// makes the request.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Takes the next bytes; false ends the transfer (a clean end).
  virtual bool take(const char *d, std::size_t n) noexcept = 0;
  // Whether the transfer is to end now; asked while it waits too.
  virtual bool stopped() noexcept { return false; }
};

// Easy handles kept between requests, so their connections are reused;
// any thread may use it.
class RangeClient {
 public:
  explicit RangeClient(RangeOptions o);
  ~RangeClient();
  RangeClient(const RangeClient &) = delete;
  RangeClient &operator=(const RangeClient &) = delete;

  // Bytes [off, off + len) of url into *out (exactly len of them, fewer
  // only where the file ends at `size`), within the timeout.
  Fetched fetch(const std::string &url, std::int64_t off, std::size_t len,
                std::int64_t size, std::string *out);
  // Bytes of url from off to its end into r, for as long as r takes them;
  // only a stall as long as the timeout ends it.
  Fetched stream(const std::string &url, std::int64_t off, Receiver &r);
  const RangeOptions &options() const { return o_; }

 private:
  // A request of the bytes from off (to last, or the end when last < 0),
  // its redirects followed one by one, each checked first.
  Fetched get(const std::string &url, std::int64_t off, std::int64_t last,
              Receiver &r);
  Fetched get_once(CURL *h, const std::string &url, std::int64_t off,
                   std::int64_t last, Receiver &r, std::string *next);
  CURL *take();
  void give(CURL *h);

  RangeOptions o_;
  std::mutex mu_;
  std::vector<CURL *> idle_;
};

class Stream;

// One open file: its link, its size, the windows fetched so far and, while
// it is read in order, one streaming request ahead of the reader. Reads of
// one open file take turns; different open files read at once.
class OpenFile {
 public:
  // resolve gives a fresh link for the file, for when the one it has
  // expired; nothing when there is none.
  OpenFile(RangeClient &client, std::string url, std::int64_t size,
           std::function<std::optional<std::string>()> resolve);
  ~OpenFile();

  // Up to n bytes at off into buf: the count (0 past the end), or -EIO.
  // With taken, bytes the stream holds as one block of their own may come
  // as that block instead (*taken set, from malloc, the caller's to free),
  // which saves copying them.
  long read(char *buf, std::size_t n, std::int64_t off,
            char **taken = nullptr);

 private:
  struct Window {
    std::int64_t off = 0;
    std::string data;
    std::uint64_t used = 0;  // when it last served a read
  };
  const Window *holding(std::int64_t off, std::size_t n);
  bool fill(std::int64_t off, std::size_t want);
  // Serves the read from the stream, starting one at off first when asked;
  // nothing when the stream does not bring those bytes.
  std::optional<long> from_stream(char *buf, std::size_t n, std::int64_t off,
                                  bool start, char **taken);
  // A fresh link after one expired; false when there is none.
  bool resolve_again();

  RangeClient &client_;
  std::string url_;
  const std::int64_t size_;
  std::function<std::optional<std::string>()> resolve_;
  bool gone_ = false;  // a link resolved again was gone too
  std::mutex mu_;
  std::vector<Window> windows_;
  std::unique_ptr<Stream> stream_;
  std::uint64_t clock_ = 0;
  std::int64_t last_end_ = -1;
  std::size_t last_len_ = 0;
};

}  // namespace lvpm_mount

#endif  // LVPM_TOOLS_MOUNT_RANGES_H
