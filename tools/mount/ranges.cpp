// ranges.cpp: range requests over libcurl, the windows of an open file and
// the stream that runs ahead of a reader.
#include "ranges.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <thread>

namespace lvpm_mount {
namespace {

// A redirect chain longer than this is a loop or worse.
constexpr int kMaxRedirects = 5;
// The stream keeps its bytes in blocks of this size, so that dropping what
// the reader has left behind moves nothing.
constexpr std::size_t kBlock = 1 << 20;
// What libcurl hands a stream at once, at most.
constexpr long kStreamPiece = 256 << 10;
// Dropped blocks a stream keeps for reuse.
constexpr std::size_t kSpareBlocks = 4;

// One exchange as libcurl's callbacks see it.
struct Exchange {
  CURL *h;
  Receiver *r;
  std::int64_t off;
  bool checked = false;   // the status was looked at
  bool wanted = false;    // the body is the part asked for
  bool ended = false;     // the receiver ended it
  std::int64_t range_start = -1;  // from Content-Range
};

std::size_t on_body(char *d, std::size_t sz, std::size_t n, void *ctx) {
  Exchange *x = static_cast<Exchange *>(ctx);
  const std::size_t len = sz * n;
  if (!x->checked) {
    x->checked = true;
    long code = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &code);
    // A whole answer serves only a read from the start.
    x->wanted = (code == 206 && x->range_start == x->off) ||
                (code == 200 && x->off == 0);
  }
  if (!x->wanted) return len;  // an error page or a redirect's body
  if (!x->r->take(d, len)) {
    x->ended = true;
    return 0;
  }
  return len;
}

std::size_t on_header(char *d, std::size_t sz, std::size_t n, void *ctx) {
  Exchange *x = static_cast<Exchange *>(ctx);
  // Only the start of a line matters: the header's name and a number.
  char line[96];
  const std::size_t len = std::min(sz * n, sizeof line - 1);
  for (std::size_t i = 0; i < len; ++i)
    line[i] = static_cast<char>(d[i] >= 'A' && d[i] <= 'Z' ? d[i] + 32 : d[i]);
  line[len] = '\0';
  std::int64_t start = -1;
  if (std::sscanf(line, "content-range: bytes %" SCNd64, &start) == 1)
    x->range_start = start;
  // A new answer (after a 100 Continue or the like) is looked at afresh.
  if (std::strncmp(line, "http/", 5) == 0) x->checked = false;
  return sz * n;
}

int on_progress(void *ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange *>(ctx)->r->stopped() ? 1 : 0;
}

// Gathers one window's bytes, at most want of them.
class WindowReceiver : public Receiver {
 public:
  WindowReceiver(std::string *out, std::size_t want) : out_(out), want_(want) {
    out_->clear();
  }
  bool take(const char *d, std::size_t n) noexcept override try {
    const std::size_t room = want_ - std::min(want_, out_->size());
    // A server that ignores Range sends the whole file: take what was
    // asked for and end the transfer.
    out_->append(d, std::min(n, room));
    return n <= room;
  } catch (...) {
    return false;
  }

 private:
  std::string *out_;
  std::size_t want_;
};

std::int64_t as_offset(std::size_t n) { return static_cast<std::int64_t>(n); }

}  // namespace

std::size_t next_window(std::int64_t off, std::size_t want,
                        std::int64_t last_end, std::size_t last_len,
                        std::size_t read_ahead, std::int64_t size) {
  // The kernel's read-ahead may ask a little past the newest window, or
  // for a piece of it again.
  const auto span = as_offset(last_len);
  const bool goes_on =
      last_end >= 0 && off >= last_end - span && off <= last_end + span;
  std::size_t len = goes_on ? std::max(last_len * 2, kFirstWindow) : kFirstWindow;
  len = std::min(len, read_ahead);
  len = std::max(len, want);
  if (off >= size) return 0;
  return static_cast<std::size_t>(std::min<std::int64_t>(as_offset(len), size - off));
}

// ---------------------------------------------------------------------------
// The client.

RangeClient::RangeClient(RangeOptions o) : o_(std::move(o)) {}

RangeClient::~RangeClient() {
  for (CURL *h : idle_) curl_easy_cleanup(h);
}

CURL *RangeClient::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      CURL *h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void RangeClient::give(CURL *h) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    idle_.push_back(h);
  } catch (...) {
    curl_easy_cleanup(h);
  }
}

Fetched RangeClient::get_once(CURL *h, const std::string &url,
                              std::int64_t off, std::int64_t last, Receiver &r,
                              std::string *next) {
  next->clear();
  Exchange x{h, &r, off};
  char range[64];
  if (last >= 0)
    std::snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, off, last);
  else
    std::snprintf(range, sizeof range, "%" PRId64 "-", off);
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RANGE, range);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o_.timeout_ms);
  if (last >= 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o_.timeout_ms);
  } else {
    // A stream lasts as long as the reading; only a stall ends it. Larger
    // pieces from libcurl take it fewer calls into the stream.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamPiece);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, (o_.timeout_ms + 999) / 1000));
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!o_.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, o_.user_agent.c_str());
  if (!o_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o_.ca_file.c_str());

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300 && code < 400 && rc == CURLE_OK) {
    char *loc = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK &&
        loc != nullptr)
      *next = loc;
    return Fetched::kFailed;
  }
  if (code == 403 || code == 404 || code == 410) return Fetched::kExpired;
  if (!x.wanted) return Fetched::kFailed;
  return rc == CURLE_OK || x.ended ? Fetched::kOk : Fetched::kFailed;
}

Fetched RangeClient::get(const std::string &url, std::int64_t off,
                         std::int64_t last, Receiver &r) {
  CURL *h = take();
  if (h == nullptr) return Fetched::kFailed;
  std::string at = url, next;
  Fetched got = Fetched::kFailed;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (o_.may_fetch && !o_.may_fetch(at)) break;
    got = get_once(h, at, off, last, r, &next);
    if (got != Fetched::kFailed || next.empty()) break;
    at = next;
  }
  give(h);
  return got;
}

Fetched RangeClient::fetch(const std::string &url, std::int64_t off,
                           std::size_t len, std::int64_t size,
                           std::string *out) {
  WindowReceiver r(out, len);
  Fetched got = get(url, off, off + as_offset(len) - 1, r);
  // A part cut short, where the file does not end, is no part.
  const auto expect = static_cast<std::size_t>(
      std::min<std::int64_t>(as_offset(len), size - off));
  if (got == Fetched::kOk && out->size() < expect) got = Fetched::kFailed;
  return got;
}

Fetched RangeClient::stream(const std::string &url, std::int64_t off,
                            Receiver &r) {
  return get(url, off, -1, r);
}

// ---------------------------------------------------------------------------
// The stream: one request from an offset to the file's end on a thread of
// its own, which waits while it is read_ahead bytes ahead of the reader.

class Stream : public Receiver {
 public:
  enum class Got { kOk, kMiss, kExpired, kFailed };

  Stream(RangeClient &client, const std::string &url, std::int64_t from)
      : client_(client),
        ahead_(client.options().read_ahead),
        timeout_(client.options().timeout_ms),
        base_(from),
        wanted_(from) {
    thread_ = std::thread([this, url] { run(url); });
  }

  ~Stream() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // Whether a read at off is the stream's: from what it still holds to a
  // little past what it will hold once the reader catches up.
  bool covers(std::int64_t off) {
    std::lock_guard<std::mutex> lock(mu_);
    return off >= base_ && off <= wanted_ + as_offset(ahead_);
  }

  // Bytes [off, off + n) once they have arrived: into buf, or, when they
  // are exactly one of its blocks and taken is given, as that block itself
  // (*taken, from malloc, the caller's to free).
  Got read(char *buf, std::size_t n, std::int64_t off, char **taken) {
    std::unique_lock<std::mutex> lock(mu_);
    if (off < base_) return Got::kMiss;
    const std::int64_t end = off + as_offset(n);
    wanted_ = std::max(wanted_, end);
    cv_.notify_all();
    std::int64_t seen = held_end();
    while (held_end() < end && !done_) {
      // No byte for a whole timeout: the server stalls.
      if (cv_.wait_for(lock, std::chrono::milliseconds(timeout_)) ==
              std::cv_status::timeout &&
          held_end() == seen) {
        stop_ = true;
        return Got::kFailed;
      }
      seen = held_end();
    }
    if (held_end() < end) {
      if (end_ == Fetched::kExpired) return Got::kExpired;
      // It stopped for want of a reader, or the server ended it early.
      return idle_ ? Got::kMiss : Got::kFailed;
    }
    if (!held_in_memory(off, n)) return Got::kMiss;
    if (Block *whole = just_block(off, n); whole != nullptr && taken != nullptr)
      *taken = whole->mem.release();
    else
      copy_out(buf, n, off);
    drop_behind(off);
    return Got::kOk;
  }

  // Called inside libcurl: nothing may leave it but the answer.
  bool take(const char *d, std::size_t n) noexcept override try {
    std::unique_lock<std::mutex> lock(mu_);
    // Ahead of the reader by the read-ahead: wait for it, but not for
    // ever (a paused player); the next read then starts a new stream.
    while (!stop_ && held_end() - wanted_ >= as_offset(ahead_)) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(timeout_ / 2 + 1)) ==
              std::cv_status::timeout &&
          held_end() - wanted_ >= as_offset(ahead_)) {
        idle_ = true;
        return false;
      }
    }
    if (stop_) return false;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size == kBlock) {
        // A block the reader left behind serves again: fresh memory costs
        // the kernel a fault a page.
        Memory mem;
        if (!spare_.empty()) {
          mem = std::move(spare_.back());
          spare_.pop_back();
        } else {
          mem.reset(static_cast<char *>(std::malloc(kBlock)));
          if (!mem) return false;
        }
        blocks_.push_back(Block{std::move(mem), 0});
      }
      Block &b = blocks_.back();
      const std::size_t part = std::min(n, kBlock - b.size);
      std::memcpy(b.mem.get() + b.size, d, part);
      b.size += part;
      held_ += part;
      d += part;
      n -= part;
    }
    lock.unlock();
    cv_.notify_all();
    return true;
  } catch (...) {
    return false;
  }

  bool stopped() noexcept override {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

 private:
  void run(const std::string &url) {
    Fetched got = Fetched::kFailed;
    try {
      got = client_.stream(url, base_, *this);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      end_ = got;
    }
    cv_.notify_all();
  }

  struct Free {
    void operator()(char *p) const noexcept { std::free(p); }
  };
  using Memory = std::unique_ptr<char, Free>;
  // Every block but the newest is full; one handed to a reader keeps its
  // size and place, without its memory.
  struct Block {
    Memory mem;
    std::size_t size = 0;
  };

  std::int64_t held_end() const { return base_ + as_offset(held_); }

  // Whether none of the blocks that hold [off, off + n) was handed over:
  // the kernel asks for pages again only when it has lost them.
  bool held_in_memory(std::int64_t off, std::size_t n) const {
    const auto at = static_cast<std::size_t>(off - base_);
    for (std::size_t i = at / kBlock; i <= (at + n - 1) / kBlock; ++i)
      if (!blocks_[i].mem) return false;
    return true;
  }

  // The block that is exactly [off, off + n), if one is.
  Block *just_block(std::int64_t off, std::size_t n) {
    const auto at = static_cast<std::size_t>(off - base_);
    if (at % kBlock != 0 || n != kBlock) return nullptr;
    Block &b = blocks_[at / kBlock];
    return b.size == kBlock ? &b : nullptr;
  }

  void copy_out(char *buf, std::size_t n, std::int64_t off) const {
    std::size_t at = static_cast<std::size_t>(off - base_);
    for (std::size_t i = at / kBlock; n > 0; ++i) {
      const Block &b = blocks_[i];
      const std::size_t in = at % kBlock;
      const std::size_t part = std::min(n, b.size - in);
      std::memcpy(buf, b.mem.get() + in, part);
      buf += part;
      n -= part;
      at += part;
    }
  }

  // Blocks the reader is well past go; some stay behind it for the
  // kernel's read-ahead, which asks for pieces out of order.
  void drop_behind(std::int64_t off) {
    const std::int64_t keep = as_offset(std::max(ahead_ / 2, kBlock));
    while (blocks_.size() > 1 && off - base_ > keep + as_offset(kBlock)) {
      base_ += as_offset(blocks_.front().size);
      held_ -= blocks_.front().size;
      if (blocks_.front().mem && spare_.size() < kSpareBlocks)
        spare_.push_back(std::move(blocks_.front().mem));
      blocks_.pop_front();
    }
  }

  RangeClient &client_;
  const std::size_t ahead_;
  const long timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;    // from base_ on
  std::vector<Memory> spare_;  // dropped blocks' memory, for reuse
  std::int64_t base_;
  std::size_t held_ = 0;
  std::int64_t wanted_;  // the furthest end a reader asked for
  bool stop_ = false, done_ = false, idle_ = false;
  Fetched end_ = Fetched::kOk;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// An open file.

OpenFile::OpenFile(RangeClient &client, std::string url, std::int64_t size,
                   std::function<std::optional<std::string>()> resolve)
    : client_(client),
      url_(std::move(url)),
      size_(size),
      resolve_(std::move(resolve)) {}

OpenFile::~OpenFile() = default;

const OpenFile::Window *OpenFile::holding(std::int64_t off, std::size_t n) {
  for (Window &w : windows_) {
    const std::int64_t end = w.off + as_offset(w.data.size());
    if (off >= w.off && off + as_offset(n) <= end) {
      w.used = ++clock_;
      return &w;
    }
  }
  return nullptr;
}

bool OpenFile::resolve_again() {
  if (gone_ || !resolve_) return false;
  std::optional<std::string> fresh = resolve_();
  if (!fresh) return false;
  url_ = std::move(*fresh);
  return true;
}

bool OpenFile::fill(std::int64_t off, std::size_t want) {
  const std::size_t len = next_window(off, want, last_end_, last_len_,
                                      client_.options().read_ahead, size_);
  if (len == 0) return false;
  // The window least recently used makes room.
  Window *slot = nullptr;
  if (windows_.size() < kWindows) {
    slot = &windows_.emplace_back();
  } else {
    slot = &windows_[0];
    for (Window &w : windows_)
      if (w.used < slot->used) slot = &w;
  }
  slot->off = off;
  slot->used = ++clock_;
  Fetched got = gone_ ? Fetched::kFailed
                      : client_.fetch(url_, off, len, size_, &slot->data);
  if (got == Fetched::kExpired && resolve_again()) {
    got = client_.fetch(url_, off, len, size_, &slot->data);
    // A new link that is gone as well: the file is, and is not asked for
    // again at every read.
    gone_ = got == Fetched::kExpired;
  }
  if (got != Fetched::kOk) {
    slot->data.clear();
    slot->data.shrink_to_fit();
    return false;
  }
  last_end_ = off + as_offset(slot->data.size());
  last_len_ = slot->data.size();
  return true;
}

std::optional<long> OpenFile::from_stream(char *buf, std::size_t n,
                                          std::int64_t off, bool start,
                                          char **taken) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (start || !stream_) {
      if (gone_) return -EIO;
      stream_.reset();
      stream_ = std::make_unique<Stream>(client_, url_, off);
      start = false;
    }
    switch (stream_->read(buf, n, off, taken)) {
      case Stream::Got::kOk:
        last_end_ = off + as_offset(n);
        last_len_ = std::max(last_len_, n);
        return static_cast<long>(n);
      case Stream::Got::kMiss:
        stream_.reset();
        return std::nullopt;
      case Stream::Got::kFailed:
        stream_.reset();
        return -EIO;
      case Stream::Got::kExpired:
        stream_.reset();
        if (attempt > 0 || !resolve_again()) {
          gone_ = gone_ || attempt > 0;
          return -EIO;
        }
        start = true;
        break;
    }
  }
  gone_ = true;
  return -EIO;
}

long OpenFile::read(char *buf, std::size_t n, std::int64_t off, char **taken) {
  if (off < 0) return -EINVAL;
  if (off >= size_ || n == 0) return 0;
  n = static_cast<std::size_t>(
      std::min<std::int64_t>(as_offset(n), size_ - off));
  std::lock_guard<std::mutex> lock(mu_);
  if (stream_ && stream_->covers(off)) {
    if (std::optional<long> got = from_stream(buf, n, off, false, taken))
      return *got;
  } else {
    stream_.reset();
  }
  if (const Window *w = holding(off, n)) {
    std::memcpy(buf, w->data.data() + (off - w->off), n);
    return static_cast<long>(n);
  }
  // A read that goes on from the last one is read in order: a stream takes
  // over from the windows.
  const auto span = as_offset(std::max(last_len_, kFirstWindow));
  if (last_end_ >= 0 && off >= last_end_ - span && off <= last_end_ + span) {
    if (std::optional<long> got = from_stream(buf, n, off, true, taken))
      return *got;
  }
  if (!fill(off, n)) return -EIO;
  const Window *w = holding(off, n);
  if (w == nullptr) return -EIO;
  std::memcpy(buf, w->data.data() + (off - w->off), n);
  return static_cast<long>(n);
}

}  // namespace lvpm_mount
