// term.h: what lvpm prints and how: exit statuses, the key starred out of
// every text, names made harmless for the terminal, columns by display
// width, and the progress line shown while a request waits.
#ifndef LVPM_TOOLS_TERM_H
#define LVPM_TOOLS_TERM_H

#include <cstddef>
#include <string>
#include <string_view>

#include "curl_io.h"
#include "text.h"

namespace lvpm_tool {

// Exit statuses. A plug-in result code c (negative) exits with 10 - c.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitSetup = 3,
};
int exit_for(int rc);

// Texts that never reach the output as they are: each later say(),
// to_stderr() and scrub() shows them as stars, also percent-encoded with
// escape digits in either case. Texts under 4 bytes are not kept.
void add_secret(const std::string &s);
std::string scrub(std::string s);

// Messages that name `from` (the plug-in's API base URL) name `to` instead,
// the address the requests actually went to.
void map_address(std::string from, std::string to);

// Standard output, starred.
void say(std::string text);
// Standard output a piece at a time, starred as say() stars a whole text:
// writes *text but for its last few bytes (all of it when last), which stay
// in *text for the next piece, so that a secret split between two pieces is
// still found whole.
void say_part(std::string *text, bool last);
// One line "lvpm: MSG" on stderr, starred, made printable, on one line.
void to_stderr(std::string msg);
int fail(int status, std::string msg);
void warn(std::string msg);

std::string human_size(long long n);

// Selects the user's character type locale, or C.UTF-8 when that one does
// not read UTF-8, so that display widths come from the C library.
void init_locale();
// Terminal columns of UTF-8 text (wcwidth per code point: 2 for wide
// characters, 0 for combining marks).
std::size_t columns(std::string_view s);
// s padded with spaces to `width` columns.
std::string pad(const std::string &s, std::size_t width);
// s cut to at most `width` columns, ending in "…" when it was cut.
std::string shorten(const std::string &s, std::size_t width);
// The width of the terminal standard output goes to, or 0 when it goes
// elsewhere (a pipe, a file): the window size, else COLUMNS, else 80.
std::size_t output_width();

// The one-line indicator on stderr while a request takes more than a
// second, and the note of a retry; cleared when the answer comes. Silent
// unless enabled and stderr is a terminal.
class Progress : public CurlObserver {
 public:
  explicit Progress(bool enabled);
  void waiting(long elapsed_ms) noexcept override;
  void retrying(long http_code, long wait_s) noexcept override;
  void finished() noexcept override;

 private:
  void show(const char *text) noexcept;
  bool on_;
  bool shown_ = false;
  long second_ = -1;  // the second last shown
};

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_TERM_H
