// help_text.cpp: lvpm's help texts.
#include "help_text.h"

namespace lvpm_tool {
namespace {

// Holds lvpm's help as fixed text and puts each answer together on request. help_text joins the
// summary, the global options and the exit statuses for the program as a whole, or one command's
// own text and the global options. The pieces are simply concatenated, so each ends with a line
// break and the shared ones open with an empty line to stand apart from what precedes them.
// Nothing is computed from the option parser or the command table: a changed default, limit or
// command has to be edited here too.
constexpr const char *kSummary =
    R"(usage: lvpm [OPTIONS] COMMAND [ARGS]

A host for the Premiumize plug-in: it loads the plug-in, gives it an HTTP
transport and runs one operation against your account.

Commands:
  login                 read the API key, check it and keep it for later runs
  logout                remove the kept API key
  validate              check that the API key is accepted; say where it came
                        from
  ls [ID]               list the root, "transfers", "files" or a folder by id
  stream ID             resolve an entry id (e.g. f…) to a playable URL
  download LINK --yes   add a magnet, a link or a torrent link as a transfer
  tour                  a short walk through the demo account (implies --demo)
  help [COMMAND]        this text, or a command's (as COMMAND --help)
)";

// Shared by the program's help and every command's, so an option described here shows up in all of
// them. The line break right after the opening parenthesis is part of the text and makes the empty
// line above the heading.
constexpr const char *kGlobalOptions =
    R"(
Global options (before or after the command; --name=VALUE also works):
  --api-key-file FILE   read the API key from FILE (first line, at most 4 KiB
                        in all)
  --plugin PATH         the plug-in to load (default: the one installed with
                        lvpm)
  --api-root URL        send API requests to URL instead of the service
                        (http or https; plain http only to a loopback address)
  --cacert FILE         trust the certificates in FILE instead of the system's
  --timeout SECONDS     give up on a request, retries included, after SECONDS
                        (above 0, at most 86400; default 60)
  --max-answer MIB      refuse an answer larger than MIB MiB (1 to 65536;
                        default 1536, an account of about 4,000,000 files)
  --json                print the plug-in's answer as it is
  -q, --quiet           no progress line while a request waits
  --demo                use the plug-in's scripted transport and a built-in
                        demo account; no network, no key needed
  --version             print the versions of lvpm, the plug-in and libcurl
  -h, --help            print help

The API key comes from the first of: --api-key-file FILE, the environment
variable PREMIUMIZE_API_KEY, the key kept by lvpm login (in
$XDG_CONFIG_HOME/lvpm/api-key, by default ~/.config/lvpm/api-key).
)";

// Laid out in columns, so an entry can run on below itself: the last line holds status 1 on the
// left and the rest of status 3 on the right. Only the program's own help includes this part.
constexpr const char *kExitStatus = R"(
Exit status:
  0 success            11 key refused        12 not found
  13 rate limited      14 network or 5xx     15 unexpected answer
  16 not supported     17 write refused      18 bad settings or input
  19 answer too big    2 usage error         3 set-up: no key, key file,
  1 anything else                              --cacert file or plug-in
)";

// Both views point at string literals, which live as long as the program, so the table owns and
// copies nothing.
struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

// The raw strings end at the first closing parenthesis followed directly by a double quote, so no
// text may contain that pair. A command listed in kSummary needs a row here as well, or asking for
// its help finds nothing.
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
shortened with "…"; piped output keeps them whole.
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
    {"help", R"(usage: lvpm help [COMMAND]

Prints the help of lvpm, or of COMMAND (the same as lvpm COMMAND --help).
)"},
};

}  // namespace

std::optional<std::string> help_text(std::string_view cmd) {
  // The first piece becomes a std::string because two C strings cannot be joined with +.
  if (cmd.empty())
    return std::string(kSummary) + kGlobalOptions + kExitStatus;
  // Names are compared exactly, case included: "ls" gives its text followed by the global options,
  // while "LS" matches no row. If two rows shared a name, the first would win.
  for (const CommandHelp &h : kCommandHelp)
    if (h.name == cmd) return std::string(h.text) + kGlobalOptions;
  // An unknown command gives no value instead of an empty text, so the caller can tell it apart
  // and report it.
  return std::nullopt;
}

}  // namespace lvpm_tool
