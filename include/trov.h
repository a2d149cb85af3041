/*
 * trov.h: the handler record of a media-player plug-in and the exports of
 * libquarnel-lumiva-premiumize-client.so, a plug-in that connects a host to a
 * user's Premiumize account. Compiles as C99 and as C++.
 *
 * This header and quarnel-io.h are the whole manual: what every export and
 * every record member takes and returns, who owns what, which threads may
 * call, every result code, and the JSON of every input and answer.
 *
 * ==========================================================================
 * Loading
 * ==========================================================================
 * Open the library by its full path and take the handler record:
 *
 *     void *lib = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
 *     trov_get_fn get;
 *     *(void **)&get = dlsym(lib, "trov_get");
 *     const trov_handler *h = get();
 *
 * The file is libquarnel-lumiva-premiumize-client.so, with no version suffix
 * and no versioned SONAME, so it is installed into a folder of its own,
 * LIBDIR/quarnel-lumiva-premiumize-client/ (for Debian
 * /usr/lib/<triplet>/quarnel-lumiva-premiumize-client/), and not on the
 * loader's path. pkg-config's variable "plugin" (pkg-config --variable=plugin
 * quarnel-lumiva-premiumize-client) and the CMake package's variable
 * quarnel-lumiva-premiumize-client_PLUGIN give the installed file's full
 * path. Every export below has a pointer type (lvpm_..._fn, trov_get_fn) for
 * dlsym. Hosts may also link the library directly (-lquarnel-lumiva-
 * premiumize-client) and call the exports by name.
 *
 * Never unload the library while one of its functions runs on any thread.
 * Unloading releases the scripted transport's routes and every thread's
 * texts (result, error, redaction); otherwise a thread's texts are released
 * when that thread ends. Texts returned before an unload are invalid after.
 * Exiting the process (exit() or a return from main) releases no thread's
 * texts: threads that still run operations or read their texts while the
 * process exits may go on doing so until it ends.
 *
 * ==========================================================================
 * Versions, and what a version may change
 * ==========================================================================
 * The version is major.minor.patch. LVPM_VERSION_MAJOR, _MINOR, _PATCH and
 * LVPM_VERSION_NUM (0xMMmmpp, one number to compare) below are the version
 * of these headers, i.e. of the library the host was built against;
 * lvpm_version() is the version of the library the host opened. A host
 * checks the one against the other without parsing text itself:
 *
 *     if (!lvpm_version_compatible(version_fn()))   (version_fn: dlsym of
 *       refuse the library;                           "lvpm_version")
 *
 * Within one major version:
 *  - Records (trov_handler, quarnel_io) never change shape: no member is
 *    added, removed, moved or retyped. A record with more members would be
 *    a new type with a new name.
 *  - Exports are never removed and never change type or meaning. Every
 *    export carries the symbol version LVPM_1.0; an export added by a later
 *    minor version carries that version's node (LVPM_1.1, ...).
 *  - Result codes and caps bits are only ever added; a value never changes
 *    meaning. A host treats an unknown negative code as a failure (its
 *    message is in lvpm_last_error()) and ignores caps bits it does not know.
 *  - JSON answers may gain members; a host ignores the members it does not
 *    know. The members documented here keep their names, types and order.
 *    Inputs may gain optional members whose absence keeps today's behaviour.
 *  - Messages are for people and may change in any version, even a patch.
 * A minor version adds (exports, codes, caps bits, JSON members); a patch
 * version changes behaviour only where it was a fault. A major version may
 * change anything above: records, exports, codes, JSON. Where it can, it
 * keeps the old exports beside the new ones under their old symbol version
 * (LVPM_1.0), so a host built against 1.x that is handed a 2.x library
 * still finds what it was linked with; lvpm_version_compatible() says no to
 * it all the same, and a host that opens the library with dlopen should
 * follow that.

 * ==========================================================================
 * Conventions for everything declared here
 * ==========================================================================
 * Results. Every operation returns TROV_OK (0) or a negative TROV_E_* code.
 * Branch on the code; the message is for people and its wording may change.
 *
 * Texts. Every char pointer is a NUL-terminated byte string. Settings,
 * arguments and configuration are JSON texts (RFC 8259, UTF-8, read strictly:
 * no comments, no trailing commas, nothing after the value) owned by the
 * caller and only read during the call. A text the plug-in returns (answer
 * and error slots, constants, lvpm_redact, lvpm_fake_last_*) belongs to the
 * plug-in: never free or write it.
 *
 * Output buffer (out, cap). out is a buffer the caller owns, cap its size in
 * bytes including the terminating NUL; out may be NULL and cap 0 or less, in
 * which case nothing is written to it.
 *  - Success: when strlen(answer) + 1 <= cap the whole answer is copied with
 *    its NUL and the call returns TROV_OK. Otherwise nothing is copied (an
 *    answer is never cut), out[0] becomes NUL when out is usable, and the
 *    call returns TROV_E_BUFFER; the whole answer is still in
 *    lvpm_result_json() and lvpm_last_error() reads "output buffer too
 *    small". Listings of large accounts run to many megabytes: read them
 *    back from lvpm_result_json(), or use a flat export's fetch mode.
 *  - Failure: the error JSON (below) is copied when it fits, else out[0]
 *    becomes NUL; the call returns the failure's own code (never
 *    TROV_E_BUFFER for a failure). If memory runs out while the error JSON
 *    is built, out is left as it was; the code and the slots are still set.
 *
 * Error JSON: {"error":"<message>"}, for example
 *     {"error":"APIKey is empty"}
 * The message is one line of at most 767 bytes. Every occurrence of the
 * user's API key (4 bytes or longer, as typed or percent-encoded) is
 * replaced by as many '*', and URLs in it show "apikey=***". A message may
 * hold bytes that are not UTF-8: a transport's error text is quoted as it
 * is, and a cut may fall inside a character.
 *
 * Result slots. Every operation also leaves its outcome in two texts of the
 * calling thread, lvpm_result_json() and lvpm_last_error(); see "Outcomes"
 * below for how long they last.
 *
 * Threads. Any number of threads may call any function at once. The
 * plug-in starts no threads, holds no lock while a transport runs, calls the
 * transport only on the thread that called the plug-in, and keeps no state
 * between calls except the write gate, the flat exports' transport
 * selection, the scripted transport's routes and each thread's slots.
 *
 * Memory. The plug-in allocates with malloc. Running out of memory never
 * crashes or aborts: an operation fails with TROV_E_PROTOCOL and the message
 * "out of memory" (or "out of memory serialising the add result"), a
 * scripted transport control with TROV_E_BUFFER. No C++ exception leaves the
 * library. It logs nothing, reads no files or environment variables, and
 * opens no connection itself: every request goes through the host's
 * quarnel_io transport (quarnel-io.h).
 *
 * ==========================================================================
 * Outcomes: result slots, TROV_E_BUFFER, cancelling
 * ==========================================================================
 * The operations are the record's validate, list, stream_url and download
 * and the flat exports lvpm_validate, lvpm_list, lvpm_stream_url and
 * lvpm_download. Each one, whatever its result, leaves its outcome in the
 * calling thread's two result slots: lvpm_result_json() (the whole answer;
 * "" after a failure) and lvpm_last_error() (the message; "" after a
 * success, "output buffer too small" for TROV_E_BUFFER).
 *  - What ends a slot's text: the same thread's next operation, which
 *    replaces both texts before it returns; the thread's end; unloading the
 *    library. Nothing else does: lvpm_result_json, lvpm_last_error,
 *    trov_get, lvpm_allow_writes, lvpm_set_io, lvpm_use_curl, lvpm_use_fake,
 *    the constant getters (lvpm_version, ...), the pure functions
 *    (lvpm_parse_season_episode, lvpm_is_torrent_file, lvpm_is_magnet_link,
 *    quarnel_percent_encode), lvpm_redact (its text is a third one of its
 *    own) and the scripted transport's controls (lvpm_fake_last_body and
 *    lvpm_fake_last_url share a fourth) leave the slots as they are.
 *  - A slot's text may be passed in as an argument of the same thread's
 *    next operation (say the answer of a stream_url as the next entry): an
 *    operation is done with its arguments before it replaces the slots.
 *    Keep a copy of anything needed after that operation.
 *  - Another thread never sees this thread's slots through the getters. The
 *    pointer itself may be handed to another thread, which may read the text
 *    until the owning thread's next operation or its end; ordering the two
 *    (a lock, a queue) is the host's part.
 *
 * TROV_E_BUFFER has two meanings, one per way of asking for the answer:
 *  - With a usable out (a record operation, or a flat export with out set
 *    and cap > 0): the operation succeeded but its answer does not fit out.
 *    Nothing was copied (out[0] is NUL) and the whole answer waits in
 *    lvpm_result_json(); the size needed is strlen(lvpm_result_json()) + 1.
 *    Read it from the slot (no request is repeated) or run the operation
 *    again with cap at least that size. A record operation called with out
 *    NULL or cap <= 0 answers this way too.
 *  - A flat export in fetch mode (out NULL or cap <= 0) returns TROV_OK with
 *    the answer in lvpm_result_json(); TROV_E_BUFFER there means the
 *    operation succeeded but memory ran out keeping its answer, and
 *    lvpm_result_json() is "": there is no size to read, only the operation
 *    to run again later.
 * (The scripted transport's controls also return TROV_E_BUFFER when memory
 * runs out.) A failure never returns TROV_E_BUFFER: its own code comes back
 * even when the error JSON does not fit out.
 *
 * Cancelling. Nothing stops a running operation from outside: there is no
 * cancel call, and the plug-in waits for each exchange it starts. A host
 * cancels an operation through its transport: make the exchange in progress
 * and every later one of that operation fail (return nonzero, *out_err
 * "cancelled" or the like). Each failed exchange ends the operation with
 * TROV_E_NETWORK, except in download, where a failed transfer/directdl only
 * means nothing is instantly available: a transfer created before the
 * cancel stays in the account unless its transfer/delete got through.

 * ==========================================================================
 * Settings JSON (settings_json of every operation)
 * ==========================================================================
 * The user's settings for this handler, one JSON object of at most 1 MiB
 * (1048576 bytes). Members read (names exact and case-sensitive; the first
 * occurrence of a name counts; all other members are ignored):
 *   "RuntimeType"  when present and not empty, must be exactly "Premiumize"
 *   "APIKey"       the Premiumize API key; sent with every request
 *   "ClientSecret" the API key when "APIKey" gives none
 *   "CustomName"   a client name ("ClientId" when it gives none); accepted,
 *                  not sent anywhere by this version
 *   "ID"           the configuration's ID, echoed by validate
 * A value counts as text when it is a string, an integer (its decimal
 * digits) or true/false ("true", "false"); null, fractions, arrays and
 * objects count as absent. Spaces, tabs, CR and LF around a value are
 * removed; a value left empty counts as absent. Example:
 *     {"RuntimeType":"Premiumize","APIKey":"k3y0f16charsxyz9","ID":"den"}
 * Failures, all TROV_E_CONFIG:
 *   "settings are NULL"
 *   "settings are larger than 1 MiB"
 *   "settings are not a JSON object"
 *   "RuntimeType is \"<value>\", this handler is \"Premiumize\""
 *   "APIKey is empty"          (neither "APIKey" nor "ClientSecret" gives one)
 * Settings are checked first, before the transport: with bad settings and a
 * NULL transport the settings failure is reported.
 *
 * ==========================================================================
 * Listing entry and list paths
 * ==========================================================================
 * list answers a JSON array of listing entries, written without spaces;
 * keys always in this order:
 *   "name"    string   the text to show
 *   "path"    string   see below
 *   "folder"  boolean  true when the entry can be listed into
 *   "size"    integer  bytes, -1 when the service gives none or gives one
 *                      above 2^63-1 (always -1 for the root's folders and
 *                      for transfers)
 *   "id"      string   "t" + a transfer's folder id, or "f" + a cloud id
 *   "locator" string   what stream_url resolves
 * Root entries carry only "name", "path", "folder" and "size".
 * An id or link from the service that holds a zero byte (\u0000) counts as
 * absent, so it can never name another item; names and paths are cut there.
 *
 * List paths (folder_id), matched exactly and case-sensitively:
 *   NULL or ""                the root: two folders, no request sent
 *   "transfers", "/transfers" every transfer that has a folder (POST
 *                             transfer/list); transfers still running have
 *                             none and are left out
 *   "transfer-ids", "/transfer-ids"
 *                             the "transfers" listing, each entry with one
 *                             member more at its end: "transfer", the
 *                             transfer's own id as download's answer gives
 *                             it (when the service gives one), so that a
 *                             host finds the folder of the transfer it just
 *                             added; not a root entry
 *   "files", "/files"         every cloud file, flat (GET item/listall);
 *                             "name" and "path" are the file's path
 *                             (its name when it has none)
 *   "unfinished", "/unfinished"
 *                             every transfer that has no folder yet (POST
 *                             transfer/list): running, queued, or given up
 *                             on; not a root entry, so the root listing
 *                             stays as it is (see below for its entries)
 *   an entry's "id"           the contents of that folder (GET folder/list):
 *                             "t" or "f" followed by a letter, digit, '_' or
 *                             '-', and the rest of the id
 *   anything else             TROV_E_NOTFOUND "no such folder: <path>"
 *                             (also "t", "f", "t/...", "Files")
 * A root entry's "path" and a folder entry's "id" are list paths. Rows the
 * service sends without the members an entry needs are left out; they are
 * never an error. Examples:
 *   root:
 *     [{"name":"transfers","path":"transfers","folder":true,"size":-1},
 *      {"name":"files","path":"files","folder":true,"size":-1}]
 *   "transfers":
 *     [{"name":"Show.S02.1080p.WEB","path":"tJkFdHblMameU2FT2HbmOmw",
 *       "folder":true,"size":-1,"id":"tJkFdHblMameU2FT2HbmOmw",
 *       "locator":"tJkFdHblMameU2FT2HbmOmw"}]
 *   "files":
 *     [{"name":"Big Buck Bunny/Big Buck Bunny.mp4",
 *       "path":"Big Buck Bunny/Big Buck Bunny.mp4","folder":false,
 *       "size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug",
 *       "locator":"faVkQ-7I5Zep9p2f0H2mjug"}]
 *   a folder (a sub-folder, then a file with a direct link):
 *     [{"name":"Extras","path":"Extras","folder":true,"size":-1,
 *       "id":"fQw3rTy9UiOp0AsDfGhJkLz","locator":"fQw3rTy9UiOp0AsDfGhJkLz"},
 *      {"name":"Show.S02E05.mkv","path":"Show.S02E05.mkv","folder":false,
 *       "size":1503238553,"id":"fZx8cVb7NmL6kJh5GfD4sAq",
 *       "locator":"https://cdn.example/dl/Show.S02E05.mkv"}]
 *   "unfinished": the first five keys as above ("folder" false, "size"
 *   -1, "path" the same text as "name", which is "" while the service
 *   names the transfer none), no "id" or "locator" (there is nothing to
 *   list or play yet), then:
 *     "transfer" string   the transfer's own id, as transfer/list gives it
 *     "status"   string   the service's word ("running", "queued",
 *                         "waiting", "error", ...), "" when it gives none
 *     "progress" integer  percent done, 0 to 100, from the service's
 *                         fraction; -1 when it gives none
 *     "eta"      integer  seconds left, from the service's message ("ETA
 *                         is 3 minutes"); -1 when it names none
 *     [{"name":"Big Buck Bunny","path":"Big Buck Bunny","folder":false,
 *       "size":-1,"transfer":"0BM3a7i39yiWHrpQ1MQzxw","status":"running",
 *       "progress":37,"eta":180}]
 * (Shown across lines here; the answer has no spaces or line breaks.)
 *
 * ==========================================================================
 * Stream result (stream_url)
 * ==========================================================================
 * entry_json is one listing entry as list gave it, or any JSON object with
 * the same keys. Read, in this order, the first that is a non-empty string:
 * "locator", "link", "path"; else "id", "item_id". Other keys are ignored.
 *  - A locator made of "f" or "t" and id characters only (letters, digits,
 *    '_', '-') is resolved by its id without the letter, through GET
 *    item/details; so is an "id" or "item_id" (sent as given).
 *  - An absolute http:// or https:// URL (scheme in any case) whose
 *    authority is plain ASCII, as locator, link or path, is answered at
 *    once, without a request, as the "url".
 *  - Anything else fails with TROV_E_CONFIG "entry link is not an http or
 *    https URL", before any request: a root entry ("files"), a local path,
 *    "file:", "javascript:" or option-like text never reaches the player.
 * Answer, keys in this order: "url" string, "name" string ("" when none),
 * "size" integer (-1 when none). Examples:
 *     {"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4",
 *      "name":"Big Buck Bunny.mp4","size":276134947}      (resolved)
 *     {"url":"https://cdn.example/dl/Show.S02E05.mkv","name":"","size":-1}
 *                                                          (direct)
 * Failures: TROV_E_CONFIG "entry is not a JSON object" (also NULL);
 * TROV_E_CONFIG "entry link is not an http or https URL";
 * TROV_E_NOTFOUND "entry has no locator/link/path/id"; TROV_E_NOTFOUND
 * "item/details returned no link"; TROV_E_NOTFOUND "item/details gave a
 * link that is not a web link (http or https); it is refused" (a file:,
 * local or other link that a player must never be handed); and the request
 * failures below.
 *
 * ==========================================================================
 * Download configuration JSON (download's config_json)
 * ==========================================================================
 * One JSON object; keys exact and case-sensitive, first occurrence counts, a
 * value of another type counts as its default, other keys are ignored:
 *   "Link"            string, required, at most 3072 bytes: a magnet link,
 *                     a web link that answers with a magnet link, or a web
 *                     link to a .torrent file
 *   "FullSeason"      true when the link is a whole season; default false
 *   "Season"          integer, the wanted season; default 0
 *   "Episode"         integer, the wanted episode; default 0
 *   "KeepInstantOnly" true to remove the new transfer again when nothing
 *                     is instantly available; default false
 * Example:
 *     {"Link":"magnet:?xt=urn:btih:5a8b...&dn=Show.S02","FullSeason":true,
 *      "Season":2,"Episode":5,"KeepInstantOnly":true}
 * Failures, all TROV_E_CONFIG: "config is not a JSON object", "Link is
 * empty", "Link longer than 3 KiB".
 *
 * What download sends:
 *  1. transfer/create. A magnet link (lvpm_is_magnet_link) is posted as the
 *     form field src. Any other link is fetched with GET through the
 *     transport (so http_get also sees the user's own URLs): an answer that
 *     begins with "magnet:?" has its first line posted instead; otherwise the
 *     link is fetched a second time and, when the answer is a torrent file,
 *     uploaded as multipart/form-data (boundary lvpmtorrent, one part named
 *     "file") or, when it cannot be uploaded whole, posted as src. Anything
 *     else fails with TROV_E_PROTOCOL "Link is not a magnet, a
 *     redirect-to-magnet or a torrent file".
 *  2. POST transfer/directdl with src = the link. A failure here only means
 *     nothing is instantly available.
 *  3. Only when no file was chosen and KeepInstantOnly is true: POST
 *     transfer/delete of the new transfer.
 * The file chosen from directdl's rows (at most the first 4097), among
 * those with a link: with FullSeason true and Episode above 0, the first
 * whose file name lvpm_parse_season_episode() reads as that Season and
 * Episode (none: no file, never a fallback); otherwise the largest (the
 * first among equals; a row without a size is never chosen).
 *
 * Download result, instant (keys in this order; Payload is transfer/create's
 * answer as the service sent it, minified, or null when the account already
 * held the content):
 *     {"InstantURL":"https://cdn.example/dl/Show.S02E05.mkv",
 *      "InstantName":"Show.S02E05.mkv","InstantSize":1503238553,
 *      "Payload":{"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o",
 *                 "name":"Show.S02","type":"torrent"}}
 * InstantSize is -1 for an episode whose row had no size.
 * Not instant: transfer/create's answer alone (also after the transfer was
 * removed again), or {} when the account already held the content:
 *     {"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o","name":"Show.S02",
 *      "type":"torrent"}
 * When the account already holds the content (the service answers "You
 * already added this job."), nothing is added and nothing is removed.
 * Failures: TROV_E_REFUSED_WRITE "download() adds transfers to the account;
 * call lvpm_allow_writes(1) first" (checked before the configuration is
 * read; nothing is sent); the configuration failures above; for
 * transfer/create "transfer/create answered HTTP <status>" (code by status),
 * "transfer/create: <envelope message>" and "transfer/create returned no
 * id" (TROV_E_PROTOCOL); the request failures of transfer/delete. A transfer
 * created before a later step failed stays in the account.
 *
 * ==========================================================================
 * Request failures (every operation that sends a request)
 * ==========================================================================
 * Requests go to lvpm_base_url() + the endpoint + "?apikey=<key>" (and the
 * operation's parameters), through the transport:
 *   TROV_E_NETWORK  "no transport" (NULL io, or a record without http_get
 *                   or http_post); "GET <url>: <reason>" or "POST <url>:
 *                   <reason>" for a failed exchange, with the first line of
 *                   the transport's out_err ("transport failure" when it gave
 *                   none); "request URL longer than 8 KiB"
 *   by HTTP status  "<endpoint> answered HTTP <status>": 401, 403
 *                   TROV_E_AUTH; 404 TROV_E_NOTFOUND; 429 TROV_E_RATE;
 *                   500-599 TROV_E_NETWORK; anything else outside 200-299
 *                   TROV_E_PROTOCOL
 *   API error       "<endpoint>: Premiumize error <code>: <message>" (or
 *                   "...error: <message>" without a code; "(no message)"
 *                   without one) for a 2xx answer whose "status" is not
 *                   "success", classed by its "code", else by how its
 *                   "message" begins:
 *                   TROV_E_AUTH      codes authentication_failed,
 *                                    permission_denied; messages "Not logged
 *                                    in", "Invalid api key", "API key",
 *                                    "customer_id and pin parameter missing"
 *                   TROV_E_RATE      codes limit_exceeded, space_exceeded,
 *                                    rate_limit_reached,
 *                                    account_limit_reached,
 *                                    service_limit_reached, slow_down;
 *                                    messages "Limit", "You have reached"
 *                   TROV_E_NOTFOUND  code not_found; messages "File not
 *                                    found", "Folder not found", "Transfer
 *                                    not found", "Invalid id", "Invalid ID",
 *                                    "No such", "item not found", "Could not
 *                                    decode folder id"
 *                   TROV_E_PROTOCOL  any other
 *   TROV_E_PROTOCOL "<endpoint>: response is not a JSON object",
 *                   "<endpoint>: the API returned no result"
 * The endpoints: account/info, transfer/list, item/listall, folder/list,
 * item/details, transfer/create, transfer/directdl, transfer/delete.
 */
#ifndef TROV_H
#define TROV_H

#include <stddef.h>

#include "quarnel-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TROV_API __attribute__((visibility("default")))
#else
#define TROV_API
#endif

/* Result codes. Values are part of the ABI and are only ever added to. */
enum {
  TROV_OK = 0,
  /* The service refused the key: HTTP 401 or 403, or an API error of the
   * authentication class. */
  TROV_E_AUTH = -1,           /* credentials refused (HTTP 401/403, API) */
  /* HTTP 404, an API not-found error, a list path that names no folder, an
   * entry with nothing to resolve. */
  TROV_E_NOTFOUND = -2,       /* HTTP 404, unknown folder or item */
  /* HTTP 429, or an API error of the limit class. */
  TROV_E_RATE = -3,           /* HTTP 429 or an account/service limit */
  /* No usable transport, a failed exchange, HTTP 500-599. */
  TROV_E_NETWORK = -4,        /* no transport, failed exchange, HTTP 5xx */
  /* An answer outside the API (not JSON, no "status", an unclassified API
   * error, an unexpected HTTP status), a link that is no transfer, and the
   * plug-in running out of memory ("out of memory"). */
  TROV_E_PROTOCOL = -5,       /* answer outside the API; out of memory */
  /* A facility the plug-in does not have: lvpm_use_curl. */
  TROV_E_NOTSUPPORTED = -6,   /* facility not provided */
  /* download while the write gate is closed (lvpm_allow_writes). */
  TROV_E_REFUSED_WRITE = -7,  /* download while writes are not allowed */
  /* Unusable caller input: settings, download configuration, an entry that
   * is not a JSON object, an incomplete transport record for lvpm_set_io,
   * bad arguments to lvpm_fake_set and lvpm_fake_fail. */
  TROV_E_CONFIG = -8,         /* unusable settings, entry or configuration */
  /* A successful answer that does not fit out (see the output buffer rule);
   * the scripted transport's controls when memory runs out. */
  TROV_E_BUFFER = -9          /* output buffer too small or absent */
};

/* Bits of trov_handler.caps (and lvpm_caps()). This plug-in sets
 * TROV_CAPS_THIS_PLUGIN, 47 (0x2F). */
#define TROV_CAP_VALIDATE 0x01u    /* validate checks the key */
#define TROV_CAP_LIST 0x02u        /* list browses the account */
#define TROV_CAP_STREAM_URL 0x04u  /* stream_url resolves entries */
#define TROV_CAP_DOWNLOAD 0x08u    /* download adds transfers (write gate) */
#define TROV_CAP_OWN_HTTP 0x10u    /* has an HTTP transport of its own
                                      (lvpm_use_curl succeeds); not set */
#define TROV_CAP_SCRIPTED_IO 0x20u /* has the scripted transport
                                      (lvpm_use_fake, lvpm_fake_*) */
#define TROV_CAPS_THIS_PLUGIN                                       \
  (TROV_CAP_VALIDATE | TROV_CAP_LIST | TROV_CAP_STREAM_URL |        \
   TROV_CAP_DOWNLOAD | TROV_CAP_SCRIPTED_IO)

/* The fixed list paths besides the root (see "Listing entry and list
 * paths"); each also answers with a leading '/'. The root lists the first
 * two. */
#define TROV_PATH_TRANSFERS "transfers"
#define TROV_PATH_FILES "files"
#define TROV_PATH_UNFINISHED "unfinished"
#define TROV_PATH_TRANSFER_IDS "transfer-ids"

/* The name of a result code, e.g. "TROV_E_AUTH", for a host's messages and
 * logs; "unknown result code" for a value this header does not know (one
 * added by a later minor version). Never NULL. */
static inline const char *trov_result_name(int code) {
  switch (code) {
    case TROV_OK: return "TROV_OK";
    case TROV_E_AUTH: return "TROV_E_AUTH";
    case TROV_E_NOTFOUND: return "TROV_E_NOTFOUND";
    case TROV_E_RATE: return "TROV_E_RATE";
    case TROV_E_NETWORK: return "TROV_E_NETWORK";
    case TROV_E_PROTOCOL: return "TROV_E_PROTOCOL";
    case TROV_E_NOTSUPPORTED: return "TROV_E_NOTSUPPORTED";
    case TROV_E_REFUSED_WRITE: return "TROV_E_REFUSED_WRITE";
    case TROV_E_CONFIG: return "TROV_E_CONFIG";
    case TROV_E_BUFFER: return "TROV_E_BUFFER";
    default: return "unknown result code";
  }
}

/* The version of these headers (see "Versions" above). The build of the
 * library reads these three lines: they are the project's one version. */
#define LVPM_VERSION_MAJOR 1
#define LVPM_VERSION_MINOR 0
#define LVPM_VERSION_PATCH 0
/* 0xMMmmpp, as lvpm_version_number() computes it: 0x010000 for 1.0.0, so
 * "LVPM_VERSION_NUM >= 0x010200" reads "1.2.0 or later". */
#define LVPM_VERSION_NUM                                                 \
  ((LVPM_VERSION_MAJOR << 16) | (LVPM_VERSION_MINOR << 8) |             \
   LVPM_VERSION_PATCH)
#define LVPM_VERSION_STR_(x) #x
#define LVPM_VERSION_STR(x) LVPM_VERSION_STR_(x)
/* "1.0.0": what lvpm_version() of this very version returns. */
#define LVPM_VERSION_STRING                                              \
  LVPM_VERSION_STR(LVPM_VERSION_MAJOR) "." LVPM_VERSION_STR(             \
      LVPM_VERSION_MINOR) "." LVPM_VERSION_STR(LVPM_VERSION_PATCH)

/* The number of a version text "major.minor.patch" (decimal parts of 0 to
 * 255, nothing before or after), in LVPM_VERSION_NUM's form; -1 for NULL or
 * any other text. */
static inline long lvpm_version_number(const char *text) {
  long num = 0;
  int part;
  if (text == NULL) return -1;
  for (part = 0; part < 3; ++part) {
    long value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
      value = value * 10 + (*text - '0');
      if (++digits > 3 || value > 255) return -1;
    }
    if (digits == 0) return -1;
    num = (num << 8) | value;
    if (part < 2) {
      if (*text != '.') return -1;
      ++text;
    }
  }
  return *text == '\0' ? num : -1;
}

/* 1 when library_version (what the opened library's lvpm_version() returns)
 * can serve a host built with these headers: the same major version, and at
 * least this version, so every export, code and member the host knows is
 * there. 0 otherwise, also for NULL or text of another form. No allocation,
 * any thread. */
static inline int lvpm_version_compatible(const char *library_version) {
  const long num = lvpm_version_number(library_version);
  return num >= LVPM_VERSION_NUM && (num >> 16) == LVPM_VERSION_MAJOR;
}

/*
 * The handler record. One constant instance, returned by trov_get(); the
 * host only reads it. Each operation takes:
 *   io            the transport for this call (quarnel-io.h); the plug-in
 *                 only reads the record and uses it during the call. NULL
 *                 gives TROV_E_NETWORK "no transport" (after the settings
 *                 are checked).
 *   settings_json the Settings JSON above; an API key is required.
 *   one argument  below; NULL is allowed where said.
 *   out, cap      the output buffer (conventions above).
 * and returns a result code. Every operation may run on any thread, many at
 * once, each with its own transport or the same one.
 */
typedef struct trov_handler {
  /* "Premiumize": the value RuntimeType must carry and validate reports. */
  const char *runtime_type; /* "Premiumize" */
  /* TROV_CAP_* bits; 47 here. */
  unsigned int caps;        /* capability bits */
  /* Checks the key with GET account/info. Answer:
   *     {"RuntimeType":"Premiumize","ID":"<id>"}
   * where <id> is the settings' "ID", or when it has none one generated
   * anew on every call from the system's random source (getrandom, else
   * /dev/urandom; the host's rand() sequence is never touched): 36 characters 8-4-4-4-12 of lower-case hex and '-',
   * the third group starting with '4' and the fourth with '9', e.g.
   *     {"RuntimeType":"Premiumize",
   *      "ID":"3e2c0196-d078-4a23-9eaf-cc587abc7eaf"}
   * Codes: TROV_OK, TROV_E_CONFIG (settings), TROV_E_NETWORK, TROV_E_AUTH,
   * TROV_E_RATE, TROV_E_NOTFOUND, TROV_E_PROTOCOL (request failures;
   * also "no random source" when an ID must be generated and neither
   * random source answers), TROV_E_BUFFER. */
  int (*validate)(const quarnel_io *io, const char *settings_json, char *out,
                  int cap);
  /* Lists one level of the account: folder_id is a list path (NULL is the
   * root). Answer: a JSON array of listing entries. Codes: as validate, and
   * TROV_E_NOTFOUND "no such folder: <path>". */
  int (*list)(const quarnel_io *io, const char *settings_json,
              const char *folder_id, char *out, int cap);
  /* Turns a listing entry (entry_json) into the stream result. The entry is
   * read before any request. Codes: as validate, and TROV_E_CONFIG,
   * TROV_E_NOTFOUND for the entry (Stream result above). */
  int (*stream_url)(const quarnel_io *io, const char *settings_json,
                    const char *entry_json, char *out, int cap);
  /* Adds config_json's link to the account as a new transfer and picks its
   * instantly playable file (Download configuration above). Changes the
   * account, so it works only while lvpm_allow_writes(1) is in force.
   * Codes: as validate, and TROV_E_REFUSED_WRITE, TROV_E_CONFIG for the
   * configuration. */
  int (*download)(const quarnel_io *io, const char *settings_json,
                  const char *config_json, char *out, int cap);
} trov_handler;

/* The plug-in's one handler record; never NULL, constant, valid while the
 * library is loaded. Any thread. */
TROV_API const trov_handler *trov_get(void);

/* Opens (nonzero) or closes (0) the process-wide gate for download(). The
 * gate starts closed. Returns TROV_OK.
 * Any thread, without a lock: each download reads the gate once when it
 * starts, so a change affects downloads that start after it. Open it only
 * while the user has asked for a change to the account. */
TROV_API int lvpm_allow_writes(int enable);

/* Flat exports: the four operations over one process-wide transport.
 * With out NULL or cap <= 0 (fetch mode) a success returns TROV_OK and the
 * answer waits in lvpm_result_json().
 * Each is the record's operation of the same name, called with the transport
 * selected (below) when the call starts; with none selected they fail with
 * TROV_E_NETWORK "no transport". With a usable out they return exactly what
 * the record's operation returns. In fetch mode a failure returns its code
 * with the message in lvpm_last_error(); a success returns TROV_OK, with
 * lvpm_last_error() "" and the whole answer in lvpm_result_json() (or
 * TROV_E_BUFFER when memory ran out keeping it there). */
TROV_API int lvpm_validate(const char *settings_json, char *out_json, int cap);
TROV_API int lvpm_list(const char *settings_json, const char *folder_id,
                       char *out_json, int cap);
TROV_API int lvpm_stream_url(const char *settings_json, const char *entry_json,
                             char *out_json, int cap);
TROV_API int lvpm_download(const char *settings_json, const char *config_json,
                           char *out_json, int cap);

/* Transport selection for the flat exports. lvpm_set_io copies the record
 * (its ctx must stay valid while selected); NULL returns to the built-in
 * default, which is no transport. An incomplete record gives TROV_E_CONFIG.
 * lvpm_use_curl gives TROV_E_NOTSUPPORTED: the plug-in has no HTTP stack.
 * lvpm_use_fake selects the scripted transport.
 * lvpm_set_io: TROV_OK, or TROV_E_CONFIG for a record without http_get or
 * http_post (the selection is then unchanged). The caller may release its
 * record at once; its ctx must stay valid while selected and until flat
 * operations that started before a change have returned (each works on the
 * copy it took when it started).
 * lvpm_use_curl: always TROV_E_NOTSUPPORTED; the selection is unchanged.
 * lvpm_use_fake: always TROV_OK.
 * All three are safe on any thread at any time. */
TROV_API int lvpm_set_io(const quarnel_io *io);
TROV_API int lvpm_use_curl(void);
TROV_API int lvpm_use_fake(void);

/* Constant texts and numbers, never NULL, valid while the library is
 * loaded: the library's version "1.0.0" (major.minor.patch; see "Versions"
 * above and lvpm_version_compatible()); the runtime type "Premiumize"; the caps, 47; the
 * API base URL "https://www.premiumize.me/api/" that every request starts
 * with (a transport may map it elsewhere, e.g. to a test server). */
TROV_API const char *lvpm_version(void);
TROV_API const char *lvpm_runtime_type(void);
TROV_API int lvpm_caps(void);
TROV_API const char *lvpm_base_url(void);

/* 1 and the numbers (each pointer may be NULL) when a season and episode are
 * recognised in filename; 0 with both outputs untouched otherwise.
 * filename may be NULL (0). Forms, tried in this order, ASCII letters in any
 * case: "S01E02" (also "S1E2", "S01 E02", "E02.S01", "S01Ep05"), "Season 1
 * Episode 2", "1x02", an absolute number between spaces ("Show 123 .mkv":
 * episode 123 of season 1; 892 to 1199 count as season 21; not when the
 * name holds "season"), "E05" alone (season 1; not when the name holds
 * "season"), "S01ep05". Numbers are 1 or 2 digits (1 to 4 for the absolute
 * form) and must be above 0. The download uses the same recognition. Pure:
 * no allocation, any thread. */
TROV_API int lvpm_parse_season_episode(const char *filename, int *out_season,
                                       int *out_episode);
/* 1 when the n bytes look like a torrent file (they start with 'd', are at
 * least 16 bytes long and hold the key "4:info" and either "8:announce" or
 * both "6:length" and "4:path"), else 0. bytes may be NULL (0). Pure. */
TROV_API int lvpm_is_torrent_file(const char *bytes, size_t n);
/* 1 when link starts with "magnet:?" and holds "xt=urn:btih:" followed by a
 * 40-digit hex or a 32-character base32 hash (ended by '&' or the end); such
 * links are submitted to the service directly. Else 0; link may be NULL.
 * Pure. */
TROV_API int lvpm_is_magnet_link(const char *link);
/* The URL without user information and with every apikey value masked; the
 * text stays valid until this thread's next lvpm_redact.
 * Every "apikey=" parameter (name in any case) after '?' or '&' becomes
 * "apikey=***"; user:password@ before the host is dropped. The result is at
 * most 2047 bytes (longer ones are cut), "" for NULL or when memory for the
 * thread's buffer runs out; never NULL. Copy the previous answer before
 * passing it back in. Any thread. */
TROV_API const char *lvpm_redact(const char *url);

/* The calling thread's last answer and last error; never NULL, "" on a
 * thread that has run no operation. See "Result slots" above. */
TROV_API const char *lvpm_result_json(void);
TROV_API const char *lvpm_last_error(void);

/* Scripted transport: canned answers per method and exact URL. *
 * An in-process transport that answers from routes instead of a network,
 * for tests and demos; lvpm_use_fake() selects it for the flat exports. A
 * route is a method ("GET" or "POST", exact case) and an exact URL: for an
 * API request lvpm_base_url() + endpoint + "?apikey=" + the percent-encoded
 * key (quarnel_percent_encode) + the operation's parameters, e.g.
 * "&includebreadcrumbs=true&id=<id>" for folder/list. Routes live until
 * lvpm_fake_reset() (or the library is unloaded) and are shared by all
 * threads behind one lock.
 *
 * A request is answered by its route; with none it succeeds at the transport
 * level with HTTP 404 and "The requested resource could not be found.". A
 * URL holding "apikey=QX-NIL-TAG" and no route answers as the service does
 * for a refused key (HTTP 200, code authentication_failed). A route for a
 * URL whose "agent=" parameter is "lumiva" also answers the same URL with
 * any other agent value.
 *
 * lvpm_fake_reset: removes every route and clears the counts and last URL.
 * lvpm_fake_set: the route answers http_code and body (NULL is ""). Setting
 *   a route again replaces its answer and keeps its count.
 * lvpm_fake_fail: the route fails in the transport with transport_error
 *   (NULL is "connection refused").
 *   Both return TROV_OK; TROV_E_CONFIG for a method other than "GET" or
 *   "POST" or a NULL url (nothing changes); TROV_E_BUFFER when memory runs
 *   out.
 * lvpm_fake_calls: with url NULL, every request since the last reset; else
 *   the requests answered by the routes of that url (of that method, or of
 *   both when method is NULL); 0 for a url without routes.
 * lvpm_fake_last_body: the last non-empty body posted to the POST route of
 *   url, or "". lvpm_fake_last_url: the URL of the most recent request as it
 *   was requested, or "". Both never NULL; the text stays valid until the
 *   same thread's next call of either.
 */
TROV_API void lvpm_fake_reset(void);
TROV_API int lvpm_fake_set(const char *method, const char *url, int http_code,
                           const char *body);
TROV_API int lvpm_fake_fail(const char *method, const char *url,
                            const char *transport_error);
TROV_API int lvpm_fake_calls(const char *method, const char *url);
TROV_API const char *lvpm_fake_last_body(const char *url);
TROV_API const char *lvpm_fake_last_url(void);

/* Pointer types of the exports, for dlsym. */
typedef const trov_handler *(*trov_get_fn)(void);
typedef int (*lvpm_allow_writes_fn)(int enable);
typedef int (*lvpm_validate_fn)(const char *settings_json, char *out_json,
                                int cap);
typedef int (*lvpm_list_fn)(const char *settings_json, const char *folder_id,
                            char *out_json, int cap);
typedef int (*lvpm_stream_url_fn)(const char *settings_json,
                                  const char *entry_json, char *out_json,
                                  int cap);
typedef int (*lvpm_download_fn)(const char *settings_json,
                                const char *config_json, char *out_json,
                                int cap);
typedef int (*lvpm_set_io_fn)(const quarnel_io *io);
typedef int (*lvpm_use_curl_fn)(void);
typedef int (*lvpm_use_fake_fn)(void);
typedef const char *(*lvpm_version_fn)(void);
typedef const char *(*lvpm_runtime_type_fn)(void);
typedef int (*lvpm_caps_fn)(void);
typedef const char *(*lvpm_base_url_fn)(void);
typedef int (*lvpm_parse_season_episode_fn)(const char *filename,
                                            int *out_season, int *out_episode);
typedef int (*lvpm_is_torrent_file_fn)(const char *bytes, size_t n);
typedef int (*lvpm_is_magnet_link_fn)(const char *link);
typedef const char *(*lvpm_redact_fn)(const char *url);
typedef const char *(*lvpm_result_json_fn)(void);
typedef const char *(*lvpm_last_error_fn)(void);
typedef void (*lvpm_fake_reset_fn)(void);
typedef int (*lvpm_fake_set_fn)(const char *method, const char *url,
                                int http_code, const char *body);
typedef int (*lvpm_fake_fail_fn)(const char *method, const char *url,
                                 const char *transport_error);
typedef int (*lvpm_fake_calls_fn)(const char *method, const char *url);
typedef const char *(*lvpm_fake_last_body_fn)(const char *url);
typedef const char *(*lvpm_fake_last_url_fn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TROV_H */
