// ranges.cpp: range requests over libcurl and the windows of an open file.
#include "ranges.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace lvpm_mount {
namespace {

// A redirect chain longer than this is a loop or worse.
constexpr int kMaxRedirects = 5;

// What one exchange gathers: the body up to the bytes asked for, and where
// the server says its part begins.
struct Sink {
  std::string *out;
  std::size_t want;
  std::int64_t range_start = -1;  // from Content-Range
  bool overflow = false;
};

std::size_t on_body(char *d, std::size_t sz, std::size_t n, void *ctx) {
  Sink *s = static_cast<Sink *>(ctx);
  const std::size_t len = sz * n;
  const std::size_t room = s->want - std::min(s->want, s->out->size());
  if (len > room) {
    // A server that ignores Range sends the whole file: take what was asked
    // for and end the transfer.
    s->out->append(d, room);
    s->overflow = true;
    return 0;
  }
  s->out->append(d, len);
  return len;
}

std::size_t on_header(char *d, std::size_t sz, std::size_t n, void *ctx) {
  Sink *s = static_cast<Sink *>(ctx);
  const std::string_view line(d, sz * n);
  constexpr std::string_view kName = "content-range:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = (line[i] | 0x20) == kName[i] || line[i] == kName[i];
    std::int64_t start = -1;
    if (match && std::sscanf(std::string(line.substr(kName.size())).c_str(),
                             " bytes %" SCNd64, &start) == 1)
      s->range_start = start;
  }
  return sz * n;
}

}  // namespace

std::size_t next_window(std::int64_t off, std::size_t want,
                        std::int64_t last_end, std::size_t last_len,
                        std::size_t read_ahead, std::int64_t size) {
  // The kernel's read-ahead may ask a little past the newest window, or
  // for a piece of it again.
  const auto span = static_cast<std::int64_t>(last_len);
  const bool goes_on =
      last_end >= 0 && off >= last_end - span && off <= last_end + span;
  std::size_t len = goes_on ? std::max(last_len * 2, kFirstWindow) : kFirstWindow;
  len = std::min(len, read_ahead);
  len = std::max(len, want);
  if (off >= size) return 0;
  return static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(len), size - off));
}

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

Fetched RangeClient::fetch_once(CURL *h, const std::string &url,
                                std::int64_t off, std::size_t len,
                                std::string *out, std::string *next) {
  out->clear();
  next->clear();
  Sink sink{out, len};
  char range[64];
  std::snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, off,
                off + static_cast<std::int64_t>(len) - 1);
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RANGE, range);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o_.timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o_.timeout_ms);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Redirects are followed here, one by one, each link checked first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!o_.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, o_.user_agent.c_str());
  if (!o_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o_.ca_file.c_str());

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.overflow))
    return Fetched::kFailed;
  if (code >= 300 && code < 400) {
    char *loc = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK &&
        loc != nullptr)
      *next = loc;
    return Fetched::kFailed;
  }
  if (code == 403 || code == 404 || code == 410) return Fetched::kExpired;
  // A whole answer serves only a read from the start.
  if (code == 200 && off == 0) return Fetched::kOk;
  if (code != 206 || sink.range_start != off) return Fetched::kFailed;
  return Fetched::kOk;
}

Fetched RangeClient::fetch(const std::string &url, std::int64_t off,
                           std::size_t len, std::int64_t size,
                           std::string *out) {
  CURL *h = take();
  if (h == nullptr) return Fetched::kFailed;
  std::string at = url, next;
  Fetched got = Fetched::kFailed;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (o_.may_fetch && !o_.may_fetch(at)) break;
    got = fetch_once(h, at, off, len, out, &next);
    if (got != Fetched::kFailed || next.empty()) break;
    at = next;
  }
  give(h);
  // A part cut short, where the file does not end, is no part.
  const std::size_t expect = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(len), size - off));
  if (got == Fetched::kOk && out->size() < expect) got = Fetched::kFailed;
  return got;
}

OpenFile::OpenFile(RangeClient &client, std::string url, std::int64_t size,
                   std::function<std::optional<std::string>()> resolve)
    : client_(client),
      url_(std::move(url)),
      size_(size),
      resolve_(std::move(resolve)) {}

const OpenFile::Window *OpenFile::holding(std::int64_t off, std::size_t n) {
  for (Window &w : windows_) {
    const std::int64_t end = w.off + static_cast<std::int64_t>(w.data.size());
    if (off >= w.off && off + static_cast<std::int64_t>(n) <= end) {
      w.used = ++clock_;
      return &w;
    }
  }
  return nullptr;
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
  if (got == Fetched::kExpired && resolve_) {
    if (std::optional<std::string> fresh = resolve_()) {
      url_ = std::move(*fresh);
      got = client_.fetch(url_, off, len, size_, &slot->data);
    }
    // A new link that is gone as well: the file is, and is not asked for
    // again at every read.
    gone_ = got == Fetched::kExpired;
  }
  if (got != Fetched::kOk) {
    slot->data.clear();
    slot->data.shrink_to_fit();
    return false;
  }
  last_end_ = off + static_cast<std::int64_t>(slot->data.size());
  last_len_ = slot->data.size();
  return true;
}

long OpenFile::read(char *buf, std::size_t n, std::int64_t off) {
  if (off < 0) return -EINVAL;
  if (off >= size_ || n == 0) return 0;
  n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - off));
  std::lock_guard<std::mutex> lock(mu_);
  const Window *w = holding(off, n);
  if (w == nullptr) {
    if (!fill(off, n)) return -EIO;
    w = holding(off, n);
    if (w == nullptr) return -EIO;
  }
  std::memcpy(buf, w->data.data() + (off - w->off), n);
  return static_cast<long>(n);
}

}  // namespace lvpm_mount
