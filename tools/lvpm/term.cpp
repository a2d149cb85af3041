// term.cpp: lvpm's output.
#include "term.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "trov.h"

namespace lvpm_tool {

// Turns result codes into exit statuses, writes the program's text with secrets starred, and
// measures and fits text by terminal columns. Text for either stream passes through one shared set
// of secrets, so a secret must be added before anything that might hold it is printed. Messages
// for stderr also get the address mapping and are made printable on one line. Widths depend on a
// flag that init_locale sets, so it has to run before columns, pad or shorten. The progress line
// bypasses stdio and writes fixed wording straight to stderr.
int exit_for(int rc) {
  switch (rc) {
    case TROV_OK: return kExitOk;
    case TROV_E_AUTH:
    case TROV_E_NOTFOUND:
    case TROV_E_RATE:
    case TROV_E_NETWORK:
    case TROV_E_PROTOCOL:
    case TROV_E_NOTSUPPORTED:
    case TROV_E_REFUSED_WRITE:
    case TROV_E_CONFIG:
    case TROV_E_BUFFER: return 10 - rc;
  }
  // A code not listed above ends as a plain failure rather than as a computed status.
  return kExitFailure;
}

namespace {

Secrets g_secrets;
// An empty g_map_from means no mapping.
std::string g_map_from, g_map_to;

bool g_utf8_locale = false;

// Display width of one code point. Without a UTF-8 locale: one column, two
// for the wide East Asian blocks.
std::size_t width_of(unsigned cp) {
  if (g_utf8_locale) {
    const int w = wcwidth(static_cast<wchar_t>(cp));
    // wcwidth gives -1 for an unprintable character, counted here as one column; 0 for a combining
    // mark is kept.
    return w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) ||
                    (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) ||
                    (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) ||
                    (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || cp >= 0x1F300;
  return wide ? 2 : 1;
}

// Carries on after a partial write or an interrupting signal, and gives up silently on any other
// error.
void write_all(int fd, const char *p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void add_secret(const std::string &s) { g_secrets.add(s); }

std::string scrub(std::string s) { return g_secrets.scrub(std::move(s)); }

void map_address(std::string from, std::string to) {
  g_map_from = std::move(from);
  g_map_to = std::move(to);
}

void say(std::string text) {
  const std::string s = scrub(std::move(text));
  std::fwrite(s.data(), 1, s.size(), stdout);
}

void say_part(std::string *text, bool last) {
  std::string s = scrub(std::move(*text));
  const std::size_t span = g_secrets.longest_span();
  // One byte less than the longest span is enough to hold back: with a span of 12 and 100 bytes of
  // text, 89 are written and 11 wait. With no secrets kept, nothing is held back.
  const std::size_t keep =
      last || span == 0 ? 0 : std::min(s.size(), span - 1);
  std::fwrite(s.data(), 1, s.size() - keep, stdout);
  s.erase(0, s.size() - keep);
  *text = std::move(s);
}

void to_stderr(std::string msg) {
  // An empty search text would match everywhere. The search resumes after the inserted text, so a
  // replacement that contains the original cannot loop.
  if (!g_map_from.empty())
    for (std::size_t at = msg.find(g_map_from); at != std::string::npos;
         at = msg.find(g_map_from, at + g_map_to.size()))
      msg.replace(at, g_map_from.size(), g_map_to);
  for (char &c : msg)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  // Buffered standard output goes first, so the two streams keep their order on a shared terminal.
  std::fflush(stdout);
  // Starred before anything is replaced, so the key is still whole.
  const std::string line = "lvpm: " + printable(scrub(msg)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int fail(int status, std::string msg) {
  to_stderr(std::move(msg));
  return status;
}

void warn(std::string msg) { to_stderr("warning: " + std::move(msg)); }

std::string human_size(long long n) {
  if (n < 0) return "-";
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char *kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  // Stops at TiB, so larger sizes just grow the number; 1536 bytes give "1.5 KiB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  // As printf's "%.1f" writes it (both round the exact value), faster.
  char buf[40];
  const auto r = std::to_chars(buf, buf + 32, v, std::chars_format::fixed, 1);
  std::string out(buf, r.ptr);
  out += ' ';
  out += kUnits[u];
  return out;
}

void init_locale() {
  auto utf8 = [] {
    const char *cs = nl_langinfo(CODESET);
    return cs != nullptr && std::strcmp(cs, "UTF-8") == 0;
  };
  if (std::setlocale(LC_CTYPE, "") == nullptr || !utf8())
    std::setlocale(LC_CTYPE, "C.UTF-8");
  // Asked again because C.UTF-8 may be unavailable too; width_of then uses its own table.
  g_utf8_locale = utf8();
}

std::size_t columns(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Every other ASCII byte takes one column, as wcwidth says.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != 0 && c < 0x80) {
      ++w;
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t len = utf8_at(s.substr(i), &cp);
    w += len != 0 ? width_of(cp) : 1;
    // A byte that does not decode counts as one column and is stepped over alone, so the loop
    // always advances.
    i += len != 0 ? len : 1;
  }
  return w;
}

std::string pad(const std::string &s, std::size_t width) {
  const std::size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string shorten(const std::string &s, std::size_t width) {
  if (columns(s) <= width) return s;
  // There is no room even for the ellipsis, and width - 1 below would wrap around.
  if (width == 0) return "";
  std::string out;
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    std::size_t len = utf8_at(std::string_view(s).substr(i), &cp);
    const std::size_t cw = len != 0 ? width_of(cp) : 1;
    if (len == 0) len = 1;
    // At width 4, three wide characters keep only the first: a second would make 4 columns, over
    // the 3 available.
    if (w + cw > width - 1) break;  // one column stays for the ellipsis
    out.append(s, i, len);
    w += cw;
    i += len;
  }
  return out + "\u2026";
}

std::size_t output_width() {
  if (isatty(STDOUT_FILENO) == 0) return 0;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  const char *env = std::getenv("COLUMNS");
  if (env != nullptr) {
    char *end = nullptr;
    const long n = std::strtol(env, &end, 10);
    // The whole value must be a number from 1 to 9999; "80x" is ignored.
    if (end != env && *end == '\0' && n > 0 && n < 10000)
      return static_cast<std::size_t>(n);
  }
  return 80;
}

Progress::Progress(bool enabled)
    : on_(enabled && isatty(STDERR_FILENO) != 0) {}

void Progress::show(const char *text) noexcept {
  char line[160];
  // Back to the line's start, the text, and the rest of the line cleared.
  const int n = std::snprintf(line, sizeof line, "\rlvpm: %s\x1b[K", text);
  if (n > 0)
    write_all(STDERR_FILENO, line,
              std::min(static_cast<std::size_t>(n), sizeof line - 1));
  shown_ = true;
}

void Progress::waiting(long elapsed_ms) noexcept {
  // Draws at most once for each second: calls at 2300 and 2800 ms both give 2, so the latter
  // returns.
  if (!on_ || elapsed_ms < 1000 || elapsed_ms / 1000 == second_) return;
  second_ = elapsed_ms / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "waiting for the service\u2026 %ld s",
                second_);
  show(text);
}

void Progress::retrying(long http_code, long wait_s) noexcept {
  if (!on_) return;
  char text[96];
  if (http_code == 0)
    std::snprintf(text, sizeof text, "connection dropped, retrying in %ld s",
                  wait_s);
  else
    std::snprintf(text, sizeof text, "service busy (HTTP %ld), retrying in %ld s",
                  http_code, wait_s);
  show(text);
  // Forgets the second last shown, so the next wait redraws over this note even at the same count.
  second_ = -1;
}

void Progress::finished() noexcept {
  if (shown_) write_all(STDERR_FILENO, "\r\x1b[K", 4);
  shown_ = false;
  second_ = -1;
}

}  // namespace lvpm_tool
