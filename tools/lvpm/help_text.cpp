// help_text.cpp: lvpm's help texts.
#include "help_text.h"

#include "option_table.h"

namespace lvpm_tool {
namespace {

// Puts together lvpm's help as one string, from fixed prose here and option rows generated from
// kOptionTable, so the option lists follow the table. help_text is the way in: it picks the
// program's summary or a command's entry, then appends the global options. Each option row passes
// through option_line, which builds the label and text, and wrapped, which lays them out in two
// columns. Printing and the exit status are left to the caller, and nothing here keeps state
// between calls.
constexpr const char *kSummary =
    R"(usage: lvpm [OPTIONS] COMMAND [ARGS]

A host for the Premiumize plug-in: it loads the plug-in, gives it an HTTP
transport and runs one operation against your account.

Commands:
  login                 read the API key, check it and keep it for later runs
  logout                remove the kept API key
  validate              check that the API key is accepted; say where it came
                        from
  ls [ID]               list the root, "transfers", "files", "unfinished" or a
                        folder by id
  stream ID             resolve an entry id (e.g. f…) to a playable URL
  download LINK --yes   add a magnet, a link or a torrent link as a transfer
  tour                  a short walk through the demo account (implies --demo)
  mount MOUNTPOINT      the account as a read-only folder (FUSE)
  help [COMMAND]        this text, or a command's (as COMMAND --help)
)";

constexpr const char *kGlobalHead =
    "\nGlobal options (before or after the command; --name=VALUE also "
    "works):\n";

// The newline after the opening parenthesis is part of the text: it leaves a blank line after the
// last option row. The order told here is the one find_key documents, so the two must change
// together.
constexpr const char *kKeySources =
    R"(
The API key comes from the first of: --api-key-file FILE, the environment
variable PREMIUMIZE_API_KEY, the key kept by lvpm login (in
$XDG_CONFIG_HOME/lvpm/api-key, by default ~/.config/lvpm/api-key).
)";

// Counted from 0: 24 characters come before the help text, on its first line and on continuation
// lines alike.
constexpr std::size_t kHelpColumn = 24;  // where an option's help begins
// The longest line wrapping aims for, label or indent included; this leaves 54 characters for the
// text itself.
constexpr std::size_t kHelpWidth = 78;

// text after a label of the first column, wrapped at word ends.
std::string wrapped(std::string label, std::string_view text) {
  // The label shares a line with the text only if at least two spaces can stand between them. A
  // label of 22 characters is padded by 2; one of 23 goes on a line of its own and the text starts
  // below it.
  std::string out = label.size() + 2 > kHelpColumn ? label + "\n" : label;
  std::size_t col = label.size() + 2 > kHelpColumn ? 0 : label.size();
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // The 1 is the space before the word: at col 70 a word of 7 ends at 78 and stays, one of 8
    // moves down. The first test keeps a line's first word from being wrapped, so a word longer
    // than the text column overruns the width instead of leaving an empty line.
    if (col > kHelpColumn && col + 1 + word.size() > kHelpWidth) {
      out += '\n';
      col = 0;
    }
    // True at the start of a line, after a label or a wrap, where padding takes the place of the
    // space between words.
    if (col < kHelpColumn) {
      out.append(kHelpColumn - col, ' ');
      col = kHelpColumn;
    } else {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    // Without a space left, word was the whole rest; the empty view ends the loop.
    text = space == std::string_view::npos ? std::string_view()
                                           : text.substr(space + 1);
  }
  // The loop only breaks lines between words, so the last one is closed here and rows can be
  // joined as they are.
  return out + '\n';
}

// One option of the table as help lists it.
std::string option_line(const OptionRow &o, unsigned host) {
  std::string label = "  ";
  if (o.short_name != 0) label += std::string("-") + o.short_name + ", ";
  label += "--" + std::string(o.name);
  if (!o.value_name.empty()) label += " " + std::string(o.value_name);
  std::string text(o.help);
  // The bounds are asked for the host whose help is being built, and join the text before wrapping
  // so that they wrap with it.
  if (const std::string b = option_bounds_text(o, host); !b.empty())
    text += " " + b;
  return wrapped(std::move(label), text);
}

// The options only the mount reads, for lvpm mount --help.
std::string mount_options() {
  std::string out;
  // An option lvpm reads too is left out, since help_text puts the global options after these and
  // it would be listed twice.
  for (const OptionRow &o : kOptionTable)
    if (read_by(o, kHostMount) && !read_by(o, kHostLvpm))
      out += option_line(o, kHostMount);
  return out;
}

// lvpm's options for every command, from the table, in its order.
std::string global_options() {
  std::string out = kGlobalHead;
  for (const OptionRow &o : kOptionTable) {
    // Options for download alone are described in that command's own entry below, so they don't
    // show up as global ones.
    if (!read_by(o, kHostLvpm) || o.download_only) continue;
    out += option_line(o, kHostLvpm);
  }
  return out + kKeySources;
}

// Shown in the program's help only. The numbers are plain text that nothing ties to the kExit
// constants, so a changed status has to be changed here as well.
constexpr const char *kExitStatus = R"(
Exit status:
  0 success            11 key refused        12 not found
  13 rate limited      14 network or 5xx     15 unexpected answer
  16 not supported     17 write refused      18 bad settings or input
  19 answer too big    2 usage error         3 set-up: no key, key file,
  1 anything else                              --cacert file or plug-in
)";

struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

// Searched by name, so the order is free. A command without an entry gets "unknown command" from
// its --help, even if it can be run. Each text ends in a newline, except mount's, which ends in
// the @MOUNT@ marker because the option rows put there bring their own.
constexpr CommandHelp kCommandHelp[] = {
    {"login", R"(usage: lvpm login [OPTIONS]

Reads the API key from the terminal without showing it (or from standard
input when that is not a terminal), checks it with the service, and keeps it
in $XDG_CONFIG_HOME/lvpm/api-key (by default ~/.config/lvpm/api-key), a file
only you can read. Later runs use it when PREMIUMIZE_API_KEY is not set and
--api-key-file is not given. Nothing is kept when the key is refused.
)"},
    {"logout", R"(usage: lvpm logout [OPTIONS]

Removes the key kept by lvpm login. A key in PREMIUMIZE_API_KEY or in a file
given with --api-key-file is not touched.
)"},
    {"validate", R"(usage: lvpm validate [--json] [OPTIONS]

Asks the service whether the API key is accepted, says where the key came
from (never the key itself), and prints the configuration ID the plug-in
reports.
)"},
    {"ls", R"(usage: lvpm ls [ID] [--json] [OPTIONS]

Lists one level of the account as a table of kind, size, name and id; the id
column is what ls and stream take next. Without ID it lists the root;
"transfers" lists the account's transfers, "files" every cloud file, and a
folder id from an earlier listing that folder (t… for a transfer's folder,
f… for a cloud folder). On a terminal, names too long for its width are
shortened with "…"; piped output keeps them whole. "unfinished" lists the
transfers that have no folder yet, those the service is fetching, has queued
or gave up on, with their status, the share done and the time left.
)"},
    {"stream", R"(usage: lvpm stream ID [--json] [OPTIONS]

Resolves an entry id from a listing (such as fZx8cVb7NmL6kJh5GfD4sA1) to a
playable URL with the file's name and size.
)"},
    {"download", R"(usage: lvpm download LINK [--full-season] [--season N] [--episode N]
                     [--keep-instant-only | --wait[=MINUTES]] [--json] [OPTIONS]
                     --yes

Adds LINK (a magnet, a web link answering with a magnet, or a link to a
torrent file) to the account as a new transfer. When the service can serve
it at once, prints the playable file: the largest one, or that episode of a
season pack with --season and --episode (either one implies --full-season,
so another episode is never picked instead; --episode needs --season).
--keep-instant-only removes the transfer again when nothing is instantly
available. --wait waits up to MINUTES (60 when bare) for content the
service is still fetching, checking again every 20 seconds. When the
account already holds LINK, nothing is added and nothing is removed.

This changes your account, so lvpm refuses without --yes.
)"},
    {"tour", R"(usage: lvpm tour [OPTIONS]

Runs a short tour of the demo account: validate, the root, the cloud files,
a nested folder, a stream and a season-pack download picking S02E05.
Needs no key and no network.
)"},
    {"mount", R"(usage: lvpm mount [--read-ahead MIB] [--listing-ttl SECONDS] [--daemon]
                  [--allow-other] [OPTIONS] MOUNTPOINT

Mounts the account on MOUNTPOINT, an empty folder, as a read-only tree of
its cloud files and folders, made from one listing of the whole account and
listed again on the first look after --listing-ttl. Any program can then
read the files: each open asks the service for the file's link, and reads
fetch the bytes asked for with HTTP range requests. A name the file system
cannot hold as it is gets another by the rules in lvpm(1); none is dropped.
The key is checked before anything is mounted. Runs in the foreground until
fusermount3 -u MOUNTPOINT, Ctrl-C or SIGTERM unmounts it; --daemon goes to
the background once mounted.

Mount options:
@MOUNT@)"},
    {"help", R"(usage: lvpm help [COMMAND]

Prints the help of lvpm, or of COMMAND (the same as lvpm COMMAND --help).
)"},
};

}  // namespace

std::optional<std::string> help_text(std::string_view cmd) {
  // The empty name comes from a bare "lvpm help", or from --help with no command.
  if (cmd.empty())
    return std::string(kSummary) + global_options() + kExitStatus;
  for (const CommandHelp &h : kCommandHelp) {
    if (h.name != cmd) continue;
    std::string text(h.text);
    // Only an entry holding the marker is changed; 7 is the length of "@MOUNT@". The replacement
    // works on the copy in text, as the table is constant.
    if (const std::size_t at = text.find("@MOUNT@"); at != std::string::npos)
      text.replace(at, 7, mount_options());
    return text + global_options();
  }
  return std::nullopt;
}

}  // namespace lvpm_tool
