// lvpm: a command-line host for the Premiumize plug-in. It loads the plug-in
// with dlopen, hands it a libcurl transport (or, with --demo, the plug-in's
// own scripted one) and calls the handler record's operations.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "curl_io.h"
#include "demo.h"
#include "json_text.h"
#include "lvpm_version.h"
#include "plugin.h"
#include "quarnel-io.h"
#include "trov.h"

namespace lvpm_tool {
namespace {

// Turns a command line into one plug-in operation and its outcome into text and an exit status.
// main_impl() registers the environment's key for starring, parses and checks the arguments,
// builds the settings JSON, opens the plug-in and gives it a transport before run() picks the
// command. Each command passes the settings to the plug-in, reports a failed outcome through
// fail(), and otherwise prints the raw answer or a readable form of it. Output goes through say()
// or to_stderr(), which both star the texts in g_secrets, so a key has to be added there before
// anything that may contain it is printed.
constexpr const char *kVersion = LVPM_VERSION_TEXT;
constexpr const char *kKeyEnv = "PREMIUMIZE_API_KEY";

// Exit statuses. A plug-in result code c (negative) exits with 10 - c.
enum Exit : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitSetup = 3,
};

// Only the listed codes get a status of their own: a code of -3 among them would exit with 13. Any
// other code falls through to the general failure, so a new plug-in code needs a case here and a
// line in the help text.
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
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// Output. Everything printed passes through scrub(), so the key cannot leak
// even when an argument or an answer happens to carry it.

struct Secret {
  std::string text;
  bool encoded;  // percent-encoded: its escapes match in either case
};

// Filled by add_secret() and read by scrub(). It starts empty, and text printed before a key is
// added is not starred for that key.
std::vector<Secret> g_secrets;

void add_secret(const std::string &s) {
  // A very short text would match inside ordinary words and star them.
  if (s.size() < 4) return;
  g_secrets.push_back({s, false});
  char *enc = quarnel_percent_encode(s.c_str());
  if (enc != nullptr) {
    // A key that encoding leaves unchanged needs no second entry. The encoded form is stored
    // because a key can turn up that way in a URL.
    if (s != enc) g_secrets.push_back({enc, true});
    std::free(enc);
  }
}

// Whether s holds k at `at`. In a percent-encoded k the two digits after
// each '%' match in either case, as "%2b" and "%2B" name the same byte.
bool secret_at(std::string_view s, std::size_t at, const Secret &k) {
  // The subtraction is unsigned, so at must not exceed s.size(); the loop in scrub() keeps it
  // below.
  if (s.size() - at < k.text.size()) return false;
  for (std::size_t j = 0; j < k.text.size(); ++j) {
    // For an encoded "a%2Bb", j = 2 follows the '%' directly and j = 3 is two after it, so both
    // compare without case. "a%2bb" matches and "A%2Bb" does not.
    const bool digit = k.encoded && ((j >= 1 && k.text[j - 1] == '%') ||
                                     (j >= 2 && k.text[j - 2] == '%'));
    const unsigned char a = s[at + j], b = k.text[j];
    if (digit ? std::tolower(a) != std::tolower(b) : a != b) return false;
  }
  return true;
}

std::string scrub(std::string s) {
  for (const Secret &k : g_secrets)
    for (std::size_t at = 0; at < s.size();) {
      if (!secret_at(s, at, k)) {
        ++at;
        continue;
      }
      // The stars take as many bytes as the text they cover, so the rest of s does not move and
      // the search goes on right behind them.
      s.replace(at, k.text.size(), std::string(k.text.size(), '*'));
      at += k.text.size();
    }
  return s;
}

// Scrubs one call's text at a time, so a key split over two calls would not be found. Callers
// build a whole message or table first. fwrite with a length also writes any zero byte.
void say(const std::string &text) {
  const std::string s = scrub(text);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// The length of the well-formed UTF-8 sequence at the start of s, with its
// code point in *cp; 0 when s does not start with one.
std::size_t utf8_at(std::string_view s, unsigned *cp) {
  // On a return of 0 *cp may be untouched or hold a partial value, so callers must test the length
  // before they use it. As an example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, with
  // length 2.
  if (s.empty()) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only start overlong forms. They end in the last
  // branch, like a stray continuation byte or F5 and above.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    *cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    *cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as malformed, and the loop below can index s without
  // a further check.
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = s[k];
    // Only the second byte has a narrowed range; later ones take 0x80 to 0xBF.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  return len;
}

// Code points that would steer the terminal: the C0 and C1 controls, DEL,
// and the bidirectional embeddings, overrides and isolates, which can make
// a name show as something else.
bool steers_terminal(unsigned cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Names come from the service (and from torrents), messages from the service
// and the command line: each character that steers the terminal and each
// byte that is not part of well-formed UTF-8 becomes '?'.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    const std::size_t len = utf8_at(s.substr(i), &cp);
    if (len == 0 || steers_terminal(cp)) {
      out += '?';
      // A bad byte is skipped alone, so decoding picks up again at the next one: E2 followed by
      // '(' becomes "?(".
      i += len == 0 ? 1 : len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// Line breaks and tabs become blanks first, which keeps a message on one line; printable() would
// turn them into '?'.
void to_stderr(std::string msg) {
  for (char &c : msg)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  // stdout is buffered, so it is flushed here to keep earlier output ahead of the message when
  // both go to the same terminal.
  std::fflush(stdout);
  // Starred before anything is replaced, so the key is still whole.
  const std::string line = "lvpm: " + printable(scrub(msg)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Hands the status back so that a caller can report and leave in one statement.
int fail(int status, std::string msg) {
  to_stderr(std::move(msg));
  return status;
}

void warn(std::string msg) { to_stderr("warning: " + std::move(msg)); }

// A negative size stands for unknown, which is what the commands pass when the answer has no size.
// 1536 gives "1.5 KiB".
std::string human_size(long long n) {
  if (n < 0) return "-";
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char *kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  // Stops at TiB, the last unit, so larger sizes show as a bigger number of TiB. Even the largest
  // long long gives 8388608.0 TiB, which fits in buf.
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

// Terminal columns of UTF-8 text: one per code point, two for the wide East
// Asian blocks.
std::size_t columns(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    const std::size_t len = utf8_at(s.substr(i), &cp);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) ||
                      (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) ||
                      (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) ||
                      (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || cp >= 0x20000;
    // cp is meaningless when len is 0, so a malformed byte counts as one column and is stepped
    // over alone.
    w += len != 0 && wide ? 2 : 1;
    i += len != 0 ? len : 1;
  }
  return w;
}

// Pads by columns, not bytes: two wide characters take six bytes but four columns, so a width of 6
// adds two blanks. A text that is already too wide is returned whole, not cut.
std::string pad(const std::string &s, std::size_t width) {
  const std::size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// ---------------------------------------------------------------------------
// Command line.

struct Args {
  // The first argument that is not an option; the later ones go to pos.
  std::string command;
  std::vector<std::string> pos;
  std::string plugin, key_file, api_root, cacert;
  // Empty unless the option was given, so main_impl() can leave the transport's own default in
  // place.
  std::optional<double> timeout;
  bool demo = false, json = false, help = false, version = false;
  bool yes = false, full_season = false, keep_instant_only = false;
  std::optional<long long> season, episode;
  // Collected while parsing because an option may come before the command. check_command() looks
  // at them once the command is known, and names the first one in its error.
  std::vector<std::string> download_only;  // such options given, by name
};

// How an option is stored: a flag, a text, or parsed further in parse().
struct OptionDef {
  // At most one of flag and text is set. With both null the option still takes a value, and
  // parse() converts it by name; a new option of that kind needs its own branch there, since the
  // last branch treats what is left as --season or --episode.
  std::string_view name;
  bool download_only;
  bool Args::*flag;
  std::string Args::*text;
};

// Names are matched whole, so an abbreviation is an unknown option.
constexpr OptionDef kOptions[] = {
    {"--plugin", false, nullptr, &Args::plugin},
    {"--api-key-file", false, nullptr, &Args::key_file},
    {"--api-root", false, nullptr, &Args::api_root},
    {"--cacert", false, nullptr, &Args::cacert},
    {"--timeout", false, nullptr, nullptr},
    {"--demo", false, &Args::demo, nullptr},
    {"--json", false, &Args::json, nullptr},
    {"--help", false, &Args::help, nullptr},
    {"--version", false, &Args::version, nullptr},
    {"--season", true, nullptr, nullptr},
    {"--episode", true, nullptr, nullptr},
    {"--full-season", true, &Args::full_season, nullptr},
    {"--keep-instant-only", true, &Args::keep_instant_only, nullptr},
    {"--yes", true, &Args::yes, nullptr},
};

constexpr const char *kMainHelp =
    R"(usage: lvpm [OPTIONS] COMMAND [ARGS]

A host for the Premiumize plug-in: it loads the plug-in, gives it an HTTP
transport and runs one operation against your account.

Commands:
  validate              check that the API key is accepted
  ls [PATH]             list the root, "transfers", "files" or a folder id
  stream ID             resolve an entry id (e.g. f…) to a playable URL
  download LINK --yes   add a magnet, a link or a torrent link as a transfer
  tour                  a short walk through the demo account (implies --demo)
  help [COMMAND]        this text, or a command's

Options:
  --api-key-file FILE   read the API key from FILE (first line, at most 4 KiB
                        in all); otherwise it comes from the environment
                        variable PREMIUMIZE_API_KEY
  --plugin PATH         the plug-in to load (default: the one installed with lvpm)
  --api-root URL        send API requests to URL instead of the service
                        (plain http only to a loopback address)
  --cacert FILE         trust the certificates in FILE instead of the system's
  --timeout SECONDS     give up on a request, retries included, after SECONDS
                        (default 60)
  --json                print the plug-in's answer as it is
  --demo                use the plug-in's scripted transport and a built-in
                        demo account; no network, no key needed
  --version             print the version
  --help                print help (also after a command)

Exit status:
  0 success            11 key refused        12 not found
  13 rate limited      14 network or 5xx     15 unexpected answer
  16 not supported     17 write refused      18 bad settings or input
  19 answer too big    2 usage error         3 no key, or plug-in not loadable
  1 anything else
)";

struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

// Looked up by find_help(). A new command needs an entry here, one in kArity and a branch in
// run().
constexpr CommandHelp kCommandHelp[] = {
    {"validate", R"(usage: lvpm validate [--json]

Asks the service whether the API key is accepted and prints the
configuration ID the plug-in reports.
)"},
    {"ls", R"(usage: lvpm ls [PATH] [--json]

Lists one level of the account as a table of kind, size, name and id.
PATH is empty for the root, "transfers" for the account's transfers,
"files" for every cloud file, or a folder id from an earlier listing
(t… for a transfer's folder, f… for a cloud folder).
)"},
    {"stream", R"(usage: lvpm stream ID [--json]

Resolves an entry id from a listing (such as fZx8cVb7NmL6kJh5GfD4sA1) to a
playable URL with the file's name and size.
)"},
    {"download", R"(usage: lvpm download LINK [--full-season] [--season N] [--episode N]
                     [--keep-instant-only] [--json] --yes

Adds LINK (a magnet, a web link answering with a magnet, or a link to a
torrent file) to the account as a new transfer. When the service can serve
it at once, prints the playable file: the largest one, or with --full-season,
--season and --episode that episode of a season pack. --keep-instant-only
removes the transfer again when nothing is instantly available.

This changes your account, so lvpm refuses without --yes.
)"},
    {"tour", R"(usage: lvpm tour

Runs a short tour of the demo account: validate, the root, the cloud files,
a nested folder, a stream and a season-pack download picking S02E05.
Needs no key and no network.
)"},
    {"help", R"(usage: lvpm help [COMMAND]
)"},
};

// The pointer leads into the static table and stays valid; null means there is no such command.
const CommandHelp *find_help(std::string_view cmd) {
  for (const CommandHelp &h : kCommandHelp)
    if (h.name == cmd) return &h;
  return nullptr;
}

// The limit of six digits keeps std::stoll from overflowing and throwing. Signs and blanks are
// refused: "007" gives 7, while "-5" and "1000000" give nothing.
std::optional<long long> whole_number(const std::string &s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

// Returns "" or the usage error.
std::string parse(const std::vector<std::string> &argv, Args *a) {
  // Set by "--", after which an argument starting with '-' is taken as the command or a positional
  // argument.
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string &arg = argv[i];
    // A lone "-" and an empty argument are not options.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      (a->command.empty() ? a->command : a->pos.emplace_back()) = arg;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") {
      a->help = true;
      continue;
    }
    // "--season=2" has eq = 8 and the name "--season". Without a '=' eq is npos and the name is
    // the whole argument.
    const std::size_t eq = arg.find('=');
    // Only the name is ever echoed: a value might be a secret.
    const std::string name = arg.substr(0, eq);
    const OptionDef *opt_def = nullptr;
    for (const OptionDef &o : kOptions)
      if (o.name == name) opt_def = &o;
    if (opt_def == nullptr) return "unknown option " + name;
    if (opt_def->download_only) a->download_only.push_back(name);
    if (opt_def->flag != nullptr) {
      // Refused rather than ignored, as "--json=no" would otherwise switch the flag on.
      if (eq != std::string::npos) return "option " + name + " takes no value";
      a->*opt_def->flag = true;
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      // The next argument is the value whatever it looks like, even with a leading '-'. Advancing
      // i keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      return "option " + name + " needs a value";
    }
    if (opt_def->text != nullptr) {
      // When an option is repeated, the last value wins.
      a->*opt_def->text = value;
    } else if (name == "--timeout") {
      char *end = nullptr;
      errno = 0;
      const double t = std::strtod(value.c_str(), &end);
      // *end catches trailing text such as "5s", and errno a value out of range. !(t > 0) is also
      // true for NaN, which t <= 0 would let through, and infinity fails the upper bound.
      if (value.empty() || *end != '\0' || errno != 0 || !(t > 0) ||
          t > 86400)
        return "--timeout needs a number of seconds between 0 and 86400";
      a->timeout = t;
    } else {
      const auto n = whole_number(value);
      if (!n) return name + " needs a whole number";
      (name == "--season" ? a->season : a->episode) = n;
    }
  }
  return "";
}

// Returns "" or the usage error for the command's arguments.
std::string check_command(const Args &a) {
  struct Arity {
    std::string_view cmd;
    std::size_t min, max;
  };
  constexpr Arity kArity[] = {{"validate", 0, 0}, {"ls", 0, 1},
                              {"stream", 1, 1},   {"download", 1, 1},
                              {"tour", 0, 0},     {"help", 0, 1}};
  const Arity *ar = nullptr;
  for (const Arity &x : kArity)
    if (x.cmd == a.command) ar = &x;
  if (ar == nullptr) return "unknown command " + a.command;
  // Only stream and download have a minimum above 0, so two wordings are enough. Another command
  // that needs an argument would get the text for a link.
  if (a.pos.size() < ar->min)
    return a.command + " needs " +
           (a.command == "stream" ? "an entry ID" : "a LINK");
  if (a.pos.size() > ar->max) return "too many arguments for " + a.command;
  if (a.command != "download" && !a.download_only.empty())
    return a.download_only.front() + " is an option of download";
  if (a.demo && !a.api_root.empty())
    return "--demo runs offline; --api-root does not apply";
  return "";
}

// ---------------------------------------------------------------------------
// Set-up: key, plug-in, transport.

std::string trim(std::string s) {
  const char *ws = " \t\r\n";
  const std::size_t b = s.find_first_not_of(ws);
  // Returning here for a blank text means the search from the end below must find something. For "
  // ab\n" b is 1 and the last position 2, which gives a length of 2.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Limits the whole file, not just its first line.
constexpr std::size_t kMaxKeyFile = 4096;

// Owns the descriptor, so every return in read_key_file() closes it. It cannot be copied, as two
// owners would close the same number twice. A failed open leaves -1, which is not closed.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// The first line of a key file, or nothing with *why set. A key file is
// small: reading stops after 4 KiB, so a device or a huge file cannot eat
// the memory.
std::optional<std::string> read_key_file(const std::string &path,
                                         std::string *why) {
  const std::string what = "API key file " + path;
  // O_NOCTTY keeps a terminal named as the key file from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  // fstat runs only when open succeeded, so errno belongs to whichever call failed.
  if (f.fd < 0 || fstat(f.fd, &st) != 0) {
    *why = "cannot read " + what + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Opening a directory for reading succeeds, so it has to be told apart here.
  if (S_ISDIR(st.st_mode)) {
    *why = what + " is a directory";
    return std::nullopt;
  }
  // Only a warning; the key is still read. Pipes and devices are left out, since the advice to
  // change the mode is meant for a regular file.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    warn(what + " can be read by group or others (chmod 600 " + path + ")");

  // One byte more than allowed tells a file of exactly 4096 bytes, which is accepted, from a
  // longer one.
  std::string text(kMaxKeyFile + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, as from a pipe, so it is repeated until the end of the
  // file or a full buffer.
  while (got < text.size()) {
    const ssize_t n = read(f.fd, &text[got], text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      // Interrupted by a signal before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      *why = "cannot read " + what + ": " + std::strerror(errno);
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFile) {
    *why = what + " is longer than 4 KiB";
    return std::nullopt;
  }
  text.resize(got);
  // Removed before trimming, because trim() does not count these bytes as blanks and they would
  // become part of the key.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a byte-order mark
  // Without a line break find gives npos and the whole text is the line. trim() also drops the
  // '\r' of a CRLF ending.
  text = trim(text.substr(0, text.find('\n')));
  // A blank first line is an error even when a later line has text.
  if (text.empty()) {
    *why = what + " holds no key on its first line";
    return std::nullopt;
  }
  return text;
}

// The key, or nothing with *why set.
std::optional<std::string> load_key(const Args &a, std::string *why) {
  // A given file takes precedence, and its failure is final: the environment is not tried instead.
  if (!a.key_file.empty()) return read_key_file(a.key_file, why);
  const char *env = std::getenv(kKeyEnv);
  // A variable that is unset, empty or only blanks ends in the same error.
  std::string key = trim(env != nullptr ? env : "");
  if (key.empty()) {
    *why = std::string("no API key: set ") + kKeyEnv +
           " or pass --api-key-file FILE";
    return std::nullopt;
  }
  return key;
}

// What the commands share. plugin is borrowed: main_impl() owns it and keeps it until run() has
// returned. settings is the JSON passed to each operation.
struct Context {
  Plugin *plugin = nullptr;
  std::string settings;
  bool demo = false;
};

// ---------------------------------------------------------------------------
// Commands.

int report(const Outcome &o) { return fail(exit_for(o.rc), o.text); }

// --json prints the answer as the plug-in gave it.
bool print_raw(const Args &a, const Outcome &o) {
  // Tells the caller whether the answer has been printed, so it can stop before parsing. Callers
  // test the result code first, so a failed operation ends in report() even with --json.
  if (a.json) say(o.text + "\n");
  return a.json;
}

int bad_answer() {
  return fail(exit_for(TROV_E_PROTOCOL), "the plug-in's answer is not JSON");
}

int cmd_validate(const Args &a, Context &c) {
  const Outcome o = c.plugin->validate(c.settings);
  if (o.rc != TROV_OK) return report(o);
  if (print_raw(a, o)) return kExitOk;
  // r below points into the document d owns, so d has to outlive every use of it.
  JsonDoc d = parse_json(o.text);
  if (!d) return bad_answer();
  yyjson_val *r = yyjson_doc_get_root(d.get());
  say("API key accepted (runtime type " + printable(get_str(r, "RuntimeType")) +
      ", configuration ID " + printable(get_str(r, "ID")) + ")\n");
  return kExitOk;
}

int cmd_ls(const Args &a, Context &c) {
  const std::string path = a.pos.empty() ? "" : a.pos[0];
  const Outcome o = c.plugin->list(c.settings, path);
  if (o.rc != TROV_OK) return report(o);
  if (print_raw(a, o)) return kExitOk;
  JsonDoc d = parse_json(o.text);
  // yyjson_is_arr() is false for null, so text that does not parse and JSON that is not an array
  // take the same way out.
  yyjson_val *arr = d ? yyjson_doc_get_root(d.get()) : nullptr;
  if (!yyjson_is_arr(arr)) return bad_answer();

  struct Row {
    std::string kind, size, name, id;
  };
  std::vector<Row> rows;
  // Four is the width of the headings "NAME" and "SIZE", the least these columns need.
  std::size_t name_w = 4, size_w = 4;
  std::size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, n, e) {
    Row r;
    r.kind = get_true(e, "folder") ? "dir" : "file";
    // A missing size becomes -1, which shows as "-".
    r.size = human_size(get_int(e, "size", -1));
    r.name = printable(get_str(e, "name"));
    // Root entries carry no id; their path is what ls takes next.
    r.id = printable(get_str(e, "id"));
    if (r.id.empty()) r.id = printable(get_str(e, "path"));
    // Capped so that one very long name does not push every id far to the right; in that row alone
    // the id moves out.
    name_w = std::max(name_w, std::min<std::size_t>(columns(r.name), 72));
    size_w = std::max(size_w, r.size.size());
    rows.push_back(std::move(r));
  }
  if (rows.empty()) {
    say("(empty)\n");
    return kExitOk;
  }
  // Written after all rows are collected, since the column widths depend on the widest one.
  std::ostringstream t;
  auto line = [&](const std::string &kind, const std::string &size,
                  const std::string &name, const std::string &id) {
    // Sizes are right-aligned. size_w is at least the length of every size and of the heading, so
    // the unsigned subtraction cannot wrap.
    t << pad(kind, 4) << "  " << std::string(size_w - size.size(), ' ') << size
      << "  " << pad(name, name_w) << "  " << id << "\n";
  };
  line("KIND", "SIZE", "NAME", "ID");
  for (const Row &r : rows) line(r.kind, r.size, r.name, r.id);
  say(t.str());
  return kExitOk;
}

int cmd_stream(const Args &a, Context &c) {
  // The locator goes through the JSON writer, which does the quoting, and no text comes back when
  // the argument cannot be written as JSON.
  const auto entry = JsonWriter().str("locator", a.pos[0]).text();
  if (!entry) return fail(kExitUsage, "the entry ID is not valid UTF-8 text");
  const Outcome o = c.plugin->stream_url(c.settings, *entry);
  if (o.rc != TROV_OK) return report(o);
  if (print_raw(a, o)) return kExitOk;
  JsonDoc d = parse_json(o.text);
  if (!d) return bad_answer();
  yyjson_val *r = yyjson_doc_get_root(d.get());
  const std::string name = get_str(r, "name");
  say("name  " + (name.empty() ? "-" : printable(name)) + "\nsize  " +
      human_size(get_int(r, "size", -1)) + "\nurl   " +
      printable(get_str(r, "url")) + "\n");
  return kExitOk;
}

int cmd_download(const Args &a, Context &c) {
  JsonWriter cfg;
  cfg.str("Link", a.pos[0])
      .boolean("FullSeason", a.full_season)
      .boolean("KeepInstantOnly", a.keep_instant_only);
  // Left out of the configuration when not given, so the plug-in can tell an absent season from
  // season 0.
  if (a.season) cfg.integer("Season", *a.season);
  if (a.episode) cfg.integer("Episode", *a.episode);
  const auto config = cfg.text();
  if (!config) return fail(kExitUsage, "the link is not valid UTF-8 text");
  // The demo's answers for this link have to be in place before the plug-in sends its requests
  // below.
  if (c.demo && !demo_prepare_download(*c.plugin, a.pos[0]))
    return fail(kExitSetup, "the scripted transport refused the demo routes");

  // Writes are allowed for this one call and switched off again before its outcome is looked at,
  // so the failure path leaves them off too.
  c.plugin->allow_writes(true);
  const Outcome o = c.plugin->download(c.settings, *config);
  c.plugin->allow_writes(false);
  if (o.rc != TROV_OK) return report(o);
  if (print_raw(a, o)) return kExitOk;
  JsonDoc d = parse_json(o.text);
  if (!d) return bad_answer();
  yyjson_val *r = yyjson_doc_get_root(d.get());
  yyjson_val *payload = yyjson_obj_get(r, "Payload");
  // InstantURL decides the shape of the answer: with it the added transfer sits under "Payload",
  // without it the root object is the transfer.
  const bool instant = yyjson_obj_get(r, "InstantURL") != nullptr;
  yyjson_val *added = instant ? payload : r;
  // The plug-in reports content the account already holds without an id.
  std::string transfer = printable(get_str(added, "id"));
  const std::string tname = printable(get_str(added, "name"));
  if (transfer.empty()) transfer = "(already in the account)";
  if (!tname.empty()) transfer += "  " + tname;
  if (instant) {
    say("instant   " + printable(get_str(r, "InstantName")) + " (" +
        human_size(get_int(r, "InstantSize", -1)) + ")\nurl       " +
        printable(get_str(r, "InstantURL")) + "\ntransfer  " + transfer +
        "\n");
  } else {
    say("transfer  " + transfer + "\nstatus    not instantly available" +
        (a.keep_instant_only ? "; the transfer was removed again" : "") +
        "\n");
  }
  return kExitOk;
}

// Declared ahead because cmd_tour() runs its steps through run(), which in turn starts cmd_tour().
int run(const Args &a, Context &c);

std::string quoted(const std::string &s) {
  // Used only for the command lines the tour shows; the steps themselves run from the unquoted
  // arguments.
  if (s.find_first_of(" &?'\"$;|") == std::string::npos) return s;
  std::string q = "'";
  // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and opens
  // them again: it's becomes 'it'\''s'.
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

int cmd_tour(Context &c) {
  const DemoLinks &l = demo_links();
  // Each step is kept as arguments, so the line shown and the command run come from the same data.
  const std::vector<std::vector<std::string>> steps = {
      {"validate"},
      {"ls"},
      {"ls", "files"},
      {"ls", kDemoNestedFolder},
      {"stream", kDemoStreamItem},
      {"download", l.season_pack, "--full-season", "--season", "2",
       "--episode", "5", "--yes"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string shown = "$ lvpm --demo";
    for (const std::string &s : steps[i]) shown += " " + quoted(s);
    say((i > 0 ? "\n" : "") + shown + "\n");
    // Fresh for each step, as parse() adds to what is there and options would carry over from the
    // step before.
    Args sub;
    sub.demo = true;
    parse(steps[i], &sub);
    // Goes straight to run(), past the checks in main_impl(), so the steps here must be valid as
    // written. The first step that fails ends the tour with its status.
    const int st = run(sub, c);
    if (st != kExitOk) return st;
  }
  return kExitOk;
}

// Expects arguments that check_command() would accept: cmd_stream() and cmd_download() read pos[0]
// without testing that it exists.
int run(const Args &a, Context &c) {
  if (a.command == "validate") return cmd_validate(a, c);
  if (a.command == "ls") return cmd_ls(a, c);
  if (a.command == "stream") return cmd_stream(a, c);
  if (a.command == "download") return cmd_download(a, c);
  if (a.command == "tour") return cmd_tour(c);
  return fail(kExitUsage, "unknown command " + a.command);
}

// Needs no key and no plug-in. Asking for an unknown command's help is a usage error.
int help(std::string_view cmd) {
  if (cmd.empty()) {
    say(kMainHelp);
    return kExitOk;
  }
  const CommandHelp *h = find_help(cmd);
  if (h == nullptr) return fail(kExitUsage, "unknown command " + std::string(cmd));
  say(std::string(h->text));
  return kExitOk;
}

int main_impl(int argc, char **argv) {
  {
    // Done before parsing so that even a usage error repeating the key shows stars. This happens
    // in demo mode too.
    const char *env = std::getenv(kKeyEnv);
    if (env != nullptr) add_secret(trim(env));
  }
  Args a;
  const std::string usage =
      parse(std::vector<std::string>(argv + 1, argv + argc), &a);
  if (!usage.empty()) return fail(kExitUsage, usage + " (see lvpm --help)");
  // Comes before any check of the command, so --version works alone or next to one.
  if (a.version) {
    say(std::string("lvpm ") + kVersion + "\n");
    return kExitOk;
  }
  if (a.command == "help") return help(a.pos.empty() ? "" : a.pos[0]);
  if (a.command.empty()) {
    if (a.help) return help("");
    return fail(kExitUsage, "no command given (see lvpm --help)");
  }
  // Before check_command(), so "lvpm stream --help" works without the entry id.
  if (a.help) return help(a.command);
  const std::string bad = check_command(a);
  if (!bad.empty()) return fail(kExitUsage, bad + " (see lvpm --help)");
  if (!a.api_root.empty()) {
    const std::string reason = check_api_root(a.api_root);
    if (!reason.empty()) return fail(kExitUsage, "--api-root: " + reason);
  }
  // Tested before the key is read or the plug-in opened, so a refused download touches neither. It
  // applies to --demo as well.
  if (a.command == "download" && !a.yes)
    return fail(exit_for(TROV_E_REFUSED_WRITE),
                "download adds a transfer to your account; run it again "
                "with --yes to go ahead");

  Context c;
  c.demo = a.demo || a.command == "tour";
  std::string key = kDemoKey;
  if (!c.demo) {
    std::string why;
    const auto k = load_key(a, &why);
    if (!k) return fail(kExitSetup, why);
    key = *k;
    // Needed for a key from a file, which is not known until now. One from the environment is
    // added a second time, which changes nothing in the output.
    add_secret(key);
  }
  const auto settings =
      JsonWriter().str("RuntimeType", "Premiumize").str("APIKey", key).text();
  if (!settings) return fail(kExitSetup, "the API key is not valid UTF-8 text");
  c.settings = *settings;

  // Filled by whichever open call fails.
  std::string why;
  std::unique_ptr<Plugin> plugin = a.plugin.empty()
                                       ? Plugin::open_default(&why)
                                       : Plugin::open(a.plugin, &why);
  if (!plugin) return fail(kExitSetup, why);
  c.plugin = plugin.get();

  if (c.demo) {
    // The order matters: the plug-in is switched to its scripted transport first, and the demo
    // routes are installed only when that worked.
    if (!plugin->use_fake() || !demo_install(*plugin))
      return fail(kExitSetup, "the plug-in's scripted transport is not usable");
    return run(a, c);
  }

  // Must outlive the transport. Locals are destroyed in reverse order, so the transport below goes
  // first, after run() has returned.
  CurlGlobal curl;
  if (!curl.ok()) return fail(kExitSetup, "libcurl could not be initialised");
  CurlOptions opts;
  opts.base_url = plugin->base_url();
  opts.api_root = a.api_root;
  opts.ca_file = a.cacert;
  opts.user_agent = std::string("lvpm/") + kVersion + " libcurl/" +
                    curl_version_info(CURLVERSION_NOW)->version;
  if (a.timeout) {
    // Seconds become whole milliseconds: 1.5 gives 1500. A tiny value such as 0.0001 rounds to 0
    // and is raised to 1.
    opts.total_timeout_ms =
        std::max(1L, static_cast<long>(std::llround(*a.timeout * 1000)));
  }
  CurlTransport transport(opts);
  // The plug-in needs its transport before run() starts an operation.
  plugin->set_io(transport.io());
  return run(a, c);
}

}  // namespace
}  // namespace lvpm_tool

int main(int argc, char **argv) {
  // Turns an exception such as a failed allocation into a message with the key starred and exit
  // status 1, where it would otherwise end the program abruptly.
  try {
    return lvpm_tool::main_impl(argc, argv);
  } catch (const std::exception &e) {
    return lvpm_tool::fail(lvpm_tool::kExitFailure, e.what());
  }
}
