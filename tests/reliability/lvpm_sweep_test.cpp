// Allocation-failure sweep: every operation and each of its paths runs with
// the k-th allocation refused, for k = 1, 2, ... until a run meets no refusal,
// once failing a single allocation and once failing every allocation from the
// k-th on. Each run must end without a leak, with a result code and message
// that the failure tables allow, and with slots that agree with the caller's
// buffer. The refusals reach yyjson too: the interposer sits in front of the
// C library's allocator for the whole executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_fail.h"
#include "support/fixtures.h"
#include "lvpm_internal.h"
#include "support/script_io.h"

namespace {

using lvpm_test::answer;
using lvpm_test::api;
using lvpm_test::failure;
using lvpm_test::Route;
using lvpm_test::ScriptIo;

using lvpm_test::kKey;
// The ID in these settings makes the validate answer predictable, so it is compared as text.
// kSettings has no ID, and its validate answer has to be matched by shape instead.
constexpr const char *kSettingsId =
    R"({"APIKey":"k3yk3yk3yk3yk3yk","CustomName":"lumiva-host","ID":"acct-7"})";
// The blanks around the key are part of the test: validate_settings_id and validate_generated_id
// are scripted with the same request URL, so the key must be trimmed before a request is built
// from it.
constexpr const char *kSettings = R"({"APIKey":" k3yk3yk3yk3yk3yk "})";
// Needs percent-encoding, so the handler also scrubs its encoded form.
constexpr const char *kOddKey = "ab+cd/ef=gh";
constexpr const char *kOddSettings = R"({"APIKey":"ab+cd/ef=gh"})";
using lvpm_test::kRoot;

enum class Op { validate, list, stream, download };

struct Fail {
  int rc;
  std::string msg;
};

// One path through the library, with what the service answers and which outcomes are allowed. An
// outcome without a refusal must fit rc with text or matches exactly; degraded, degraded_match and
// also come into play once a run had an allocation refused.
struct Scenario {
  std::string name;
  Op op;
  std::string settings;
  // Left unset, it reaches the operation as a null pointer and not as an empty string; list_root
  // asks for the root this way.
  std::optional<std::string> arg;
  // Opens the write gate for the length of the sweep. A download scenario that leaves it false
  // expects TROV_E_REFUSED_WRITE.
  bool writes = false;
  // Scripted twice: ScriptIo serves these routes when the handler record is called, and
  // install_fake puts the same ones into the fake transport for the flat exports.
  std::vector<Route> routes;
  int rc = TROV_OK;     // outcome without any refusal
  std::string text;     // its answer, or its message when rc fails
  // Matches the answer when it varies from run to run (a generated ID).
  std::function<bool(const std::string &)> matches;
  // Other successful answers a refusal may lead to by design.
  std::vector<std::string> degraded;
  // Asked only when an allocation was refused, so a fallback answer in an undisturbed run still
  // counts as wrong.
  std::function<bool(const std::string &)> degraded_match;
  // Failures a refusal may lead to beyond the common ones.
  std::vector<Fail> also;
  bool any_get_failure = false;  // a cut-short "GET <url>: <reason>" is fine
};

// Request URL for the ordinary key. The loops that count with a local k hide this function, so
// routes have to be built before such a loop begins.
std::string k(const std::string &ep, const std::string &more = "") {
  return api(kKey, ep, more);
}

// Expected answer for instant content, compared byte for byte, so key order and spacing matter.
// The URL and name go in unescaped and must not hold quotes or backslashes. An empty name gives
// "InstantName":"" and leaves the other fields as they are.
std::string instant(const std::string &url, const std::string &name,
                    long long size) {
  return R"({"InstantURL":")" + url + R"(","InstantName":")" + name +
         R"(","InstantSize":)" + std::to_string(size) +
         R"(,"Payload":)" + lvpm_test::kCreated + "}";
}

// Accepts lower-case hex in groups of 8-4-4-4-12, where the third group starts with 4 and the
// fourth with 9. The compiled pattern is kept for the whole process; that does not show up as a
// leak because judge runs after the leak table is closed.
bool is_generated_id(const std::string &a) {
  static const std::regex shape(
      R"(\{"RuntimeType":"Premiumize","ID":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-9[0-9a-f]{3}-[0-9a-f]{12}"\})");
  return std::regex_match(a, shape);
}

// The two requests that change the account. Each download scenario adds its own transfer/directdl
// answer and, where the link has to be fetched first, a GET route for it.
std::vector<Route> download_routes() {
  using namespace lvpm_test;
  return {answer("POST", k("transfer/create"), 200, kCreated),
          answer("POST", k("transfer/delete"), 200, kDeleted)};
}

// Each name becomes part of a GoogleTest test name, so it must be unique and made of letters,
// digits and underscores only. A scenario that succeeds needs either text or matches, since
// expected_answer falls back to comparing with text.
std::vector<Scenario> scenarios() {
  using namespace lvpm_test;
  std::vector<Scenario> v;
  const std::string info = k("account/info");
  v.push_back({.name = "validate_settings_id",
               .op = Op::validate,
               .settings = kSettingsId,
               .routes = {answer("GET", info, 200, kAccountInfo)},
               .text = R"({"RuntimeType":"Premiumize","ID":"acct-7"})",
               // An ID that cannot be copied reads as absent.
               .degraded_match = is_generated_id});
  v.push_back({.name = "validate_generated_id",
               .op = Op::validate,
               .settings = kSettings,
               .routes = {answer("GET", info, 200, kAccountInfo)},
               .matches = is_generated_id});
  // No routes are scripted: the root listing is expected without any request.
  v.push_back({.name = "list_root", .op = Op::list, .settings = kSettings,
               .text = kRoot});
  v.push_back({.name = "list_transfers",
               .op = Op::list,
               .settings = kSettings,
               .arg = "transfers",
               .routes = {answer("POST", k("transfer/list"), 200,
                                 kTransferList)},
               .text = kTransferListAnswer});
  // The service gives the same body as in list_transfers; the expected answer keeps just the one
  // running entry, which shows that the filtering is done by the library.
  v.push_back({.name = "list_unfinished",
               .op = Op::list,
               .settings = kSettings,
               .arg = "unfinished",
               .routes = {answer("POST", k("transfer/list"), 200,
                                 kTransferList)},
               .text = R"([{"name":"Big Buck Bunny","path":"Big Buck Bunny",)"
                       R"("folder":false,"size":-1,)"
                       R"("transfer":"0BM3a7i39yiWHrpQ1MQzxw",)"
                       R"("status":"running","progress":37,"eta":180}])"});
  // The path is written with a leading slash here and still has to lead to item/listall.
  v.push_back({.name = "list_files",
               .op = Op::list,
               .settings = kSettings,
               .arg = "/files",
               .routes = {answer("GET", k("item/listall"), 200, kListAll)},
               .text = kListAllAnswer});
  v.push_back({.name = "list_folder",
               .op = Op::list,
               .settings = kSettings,
               .arg = "tJkFdHblMameU2FT2HbmOmw",
               .routes = {answer("GET", k("folder/list", kFolderQuery), 200,
                                 kFolderList)},
               .text = kFolderListAnswer});
  // A locator that is already a URL goes into the answer without a request. The entry's own name
  // and size (a.mkv and 3) are not carried over: the answer has an empty name and size -1.
  v.push_back({.name = "stream_direct",
               .op = Op::stream,
               .settings = kSettings,
               .arg = R"({"name":"a.mkv","locator":"https://cdn.example/dl/a.mkv","size":3})",
               .text = R"({"url":"https://cdn.example/dl/a.mkv","name":"","size":-1})"});
  // One route serves both item scenarios: the first passes the ID itself, the second a locator
  // made of the letter f and the same ID, so the f has to be dropped before the request.
  const std::string details = k("item/details", "&id=aVkQ-7I5Zep9p2f0H2mjug");
  v.push_back({.name = "stream_item_id",
               .op = Op::stream,
               .settings = kSettings,
               .arg = R"({"id":"aVkQ-7I5Zep9p2f0H2mjug"})",
               .routes = {answer("GET", details, 200, kItemDetails)},
               .text = kItemDetailsAnswer});
  v.push_back({.name = "stream_item_locator",
               .op = Op::stream,
               .settings = kSettings,
               .arg = R"({"name":"Big Buck Bunny.mp4","locator":"faVkQ-7I5Zep9p2f0H2mjug"})",
               .routes = {answer("GET", details, 200, kItemDetails)},
               .text = kItemDetailsAnswer});

  const std::string created = kCreated;
  Scenario magnet{.name = "download_magnet_instant",
                  .op = Op::download,
                  .settings = kSettings,
                  .arg = std::string(R"({"Link":")") + kMagnet + R"("})",
                  .writes = true,
                  .routes = download_routes(),
                  .text = instant("https://cdn.example/dl/Show.S02E04.mkv",
                                  "Show.S02E04.mkv", 1598112000),
                  // Content whose listing cannot be had counts as not
                  // instant; a file name that cannot be copied reads "".
                  .degraded = {created,
                               instant("https://cdn.example/dl/Show.S02E04.mkv",
                                       "", 1598112000)}};
  magnet.routes.push_back(
      answer("POST", k("transfer/directdl"), 200, kDirectSeason));
  v.push_back(magnet);

  const std::string redirect = "https://links.example/get?id=7";
  Scenario redir{.name = "download_redirect_to_magnet",
                 .op = Op::download,
                 .settings = kSettings,
                 .arg = R"({"Link":")" + redirect + R"("})",
                 .writes = true,
                 .routes = download_routes(),
                 .text = created,
                 // A failed first fetch is not reported: the second fetch,
                 // which gets the magnet again, decides.
                 .also = {{TROV_E_PROTOCOL,
                           "Link is not a magnet, a redirect-to-magnet or a "
                           "torrent file"}}};
  // The body has a second line after the magnet, so the test also covers taking the link from the
  // first line only.
  redir.routes.push_back(answer("GET", redirect, 200,
                                "magnet:?xt=urn:btih:ABC\r\nmore text\r\n"));
  redir.routes.push_back(
      answer("POST", k("transfer/directdl"), 200, kNotCached));
  v.push_back(redir);

  const std::string tlink = "https://files.example/Show.S02.torrent";
  // Gets the same transfer/directdl body as the magnet scenario, but Season 2 and Episode 5 must
  // pick Show.S02E05.mkv, where the plain magnet expects Show.S02E04.mkv.
  Scenario upload{.name = "download_torrent_upload_season_pack",
                  .op = Op::download,
                  .settings = kSettings,
                  .arg = R"({"Link":")" + tlink +
                         R"(","FullSeason":true,"Season":2,"Episode":5,"KeepInstantOnly":true})",
                  .writes = true,
                  .routes = download_routes(),
                  .text = instant("https://cdn.example/dl/Show.S02E05.mkv",
                                  "Show.S02E05.mkv", 1503238553),
                  .degraded = {created,
                               instant("https://cdn.example/dl/Show.S02E05.mkv",
                                       "", 1503238553)}};
  upload.routes.push_back(answer("GET", tlink, 200, torrent("Show.S02")));
  upload.routes.push_back(
      answer("POST", k("transfer/directdl"), 200, kDirectSeason));
  v.push_back(upload);

  // Nothing instant is found and KeepInstantOnly is set, so the new transfer is deleted again, yet
  // the answer is still the one from transfer/create. If the reply to the delete cannot be parsed
  // for lack of memory, the whole operation may fail with the message listed in also.
  Scenario drop{.name = "download_not_instant_delete",
                .op = Op::download,
                .settings = kSettings,
                .arg = std::string(R"({"Link":")") + kMagnet +
                       R"(","KeepInstantOnly":true})",
                .writes = true,
                .routes = download_routes(),
                .text = created,
                .also = {{TROV_E_PROTOCOL,
                          "transfer/delete: out of memory"}}};
  drop.routes.push_back(answer("POST", k("transfer/directdl"), 200, kNoLinks));
  v.push_back(drop);

  // The counterpart without KeepInstantOnly: content that is not cached gives the plain
  // transfer/create answer.
  Scenario keep{.name = "download_not_instant_keep",
                .op = Op::download,
                .settings = kSettings,
                .arg = std::string(R"({"Link":")") + kMagnet + R"("})",
                .writes = true,
                .routes = download_routes(),
                .text = created};
  keep.routes.push_back(
      answer("POST", k("transfer/directdl"), 200, kNotCached));
  v.push_back(keep);

  // Failures: the error JSON is built, the key scrubbed as typed and encoded.
  const std::string odd_folder =
      api(kOddKey, "folder/list", "&includebreadcrumbs=true&id=X7");
  // The f of "fX7" is dropped to give id=X7. Scrubbing keeps the length of what it hides: the key
  // as typed has 11 characters and becomes 11 asterisks, its encoded form ab%2Bcd%2Fef%3Dgh has 17
  // and becomes 17.
  v.push_back(
      {.name = "error_envelope_echoes_key",
       .op = Op::list,
       .settings = kOddSettings,
       .arg = "fX7",
       .routes = {answer("GET", odd_folder, 200,
                         R"({"status":"error","message":"bad key ab+cd/ef=gh in apikey=ab%2Bcd%2Fef%3Dgh"})")},
       .rc = TROV_E_PROTOCOL,
       .text = "folder/list: Premiumize error: bad key *********** in "
               "apikey=*****************"});
  const std::string odd_info = api(kOddKey, "account/info");
  // The key in a URL is replaced by three asterisks whatever its length, unlike the scrubbing in
  // the scenario above. The reason ends at the first line break, so "second line" must not appear
  // in the message.
  v.push_back({.name = "error_transport_echoes_url",
               .op = Op::validate,
               .settings = kOddSettings,
               .routes = {failure("GET", odd_info,
                                  "cannot reach " + odd_info + "\nsecond line")},
               .rc = TROV_E_NETWORK,
               .text = "GET https://www.premiumize.me/api/account/"
                       "info?apikey=***: cannot reach "
                       "https://www.premiumize.me/api/account/info?apikey=***",
               .any_get_failure = true});
  // The 401 decides the result code, and the message names only the endpoint and the status. The
  // body, which repeats the key, is not quoted.
  Scenario refused{.name = "error_http_status",
                   .op = Op::download,
                   .settings = kOddSettings,
                   .arg = std::string(R"({"Link":")") + kMagnet + R"("})",
                   .writes = true,
                   .routes = {answer("POST", api(kOddKey, "transfer/create"),
                                     401, "ab+cd/ef=gh is not valid")},
                   .rc = TROV_E_AUTH,
                   .text = "transfer/create answered HTTP 401"};
  v.push_back(refused);
  // The link is valid and no route is scripted, so the closed gate alone must stop the download
  // before any request is made.
  Scenario gate{.name = "error_gate_closed",
                .op = Op::download,
                .settings = kSettings,
                .arg = std::string(R"({"Link":")") + kMagnet + R"("})",
                .rc = TROV_E_REFUSED_WRITE,
                .text = "download() adds transfers to the account; call "
                        "lvpm_allow_writes(1) first"};
  v.push_back(gate);
  return v;
}

// Endpoint paths the scenario talks to, for the messages a parse refused for
// lack of memory produces.
std::set<std::string> endpoints(const Scenario &s) {
  // Cuts the path out of each scripted URL: what follows kApi up to the question mark, for
  // instance transfer/create. Without a question mark the count passed to substr is huge and the
  // rest of the URL is taken. Links on other hosts are passed over, because they are not API
  // endpoints.
  std::set<std::string> eps;
  const std::string api = lvpm_test::kApi;
  for (const Route &r : s.routes) {
    if (r.url.rfind(api, 0) != 0) continue;
    eps.insert(r.url.substr(api.size(), r.url.find('?') - api.size()));
  }
  return eps;
}

// Decides whether a failure is a fair result of a refused allocation. The code and message are
// checked as a pair, so a known message under the wrong code is rejected. judge calls this only
// for a run that had a refusal and left a message.
bool allowed_failure(const Scenario &s, int rc, const std::string &m) {
  if (rc == TROV_E_PROTOCOL && m == kOutOfMemory) return true;
  // ": out of memory" is 15 characters long, so a longer message must name something in front of
  // it.
  if (rc == TROV_E_NETWORK &&
      (m == kOutOfMemory ||
       (m.size() > 15 && m.ends_with(": out of memory"))))
    return true;
  // Running out of memory can look like bad settings: a key that cannot be copied reads as empty,
  // and a document yyjson cannot allocate reads as no JSON object.
  if (rc == TROV_E_CONFIG &&
      (m == "APIKey is empty" || m == "settings are not a JSON object"))
    return true;
  if (s.op == Op::stream && rc == TROV_E_CONFIG &&
      m == "entry is not a JSON object")
    return true;
  // Tied to writes because a closed gate has to refuse the download before its config is read;
  // config errors are therefore not allowed in error_gate_closed.
  if (s.op == Op::download && s.writes &&
      ((rc == TROV_E_CONFIG &&
        (m == "config is not a JSON object" || m == "Link is empty")) ||
       (rc == TROV_E_PROTOCOL &&
        (m == "out of memory serialising the add result" ||
         m == "transfer/create: out of memory"))))
    return true;
  for (const std::string &ep : endpoints(s))
    if (rc == TROV_E_PROTOCOL && m == ep + ": out of memory")
      return true;
  // A scenario that fails anyway may fail in its usual way despite the refusal, or keep its code
  // while the message gives way to the out-of-memory text.
  if (s.rc != TROV_OK && rc == s.rc && (m == s.text || m == kOutOfMemory))
    return true;
  if (s.any_get_failure && rc == s.rc && m.starts_with("GET ")) return true;
  for (const Fail &f : s.also)
    if (rc == f.rc && m == f.msg) return true;
  return false;
}

bool expected_answer(const Scenario &s, const std::string &a) {
  return s.matches ? s.matches(a) : a == s.text;
}

bool degraded_answer(const Scenario &s, const std::string &a) {
  for (const std::string &d : s.degraded)
    if (a == d) return true;
  return s.degraded_match && s.degraded_match(a);
}

// What one run left behind, copied into static storage so that reading it
// does not move the heap between the two leak measurements.
struct Snapshot {
  int rc;
  bool refused;
  long allocations;
  // The texts are static members, one set shared by all snapshots, so judge must read them before
  // the next run writes over them.
  static char out[1 << 16];
  static char result[1 << 16];
  static char error[1024];
};
char Snapshot::out[1 << 16];
char Snapshot::result[1 << 16];
char Snapshot::error[1024];

// A null source becomes an empty text, and a text longer than the buffer is cut to n - 1
// characters.
void copy_text(char *dst, std::size_t n, const char *src) {
  std::snprintf(dst, n, "%s", src != nullptr ? src : "");
}

// Setting a slot to null empties it, and the leak checks count on its text being released by that.
// The redact slot is not touched here; the redaction test clears it itself.
void clear_slots() {
  for (lvpm_tls_slot slot : {lvpm_tls_slot::result, lvpm_tls_slot::error,
                             lvpm_tls_slot::fake_ret})
    lvpm_tls_set(slot, nullptr);
}

// The reset comes first so that no route of an earlier run survives. It is called before
// allocations are refused, so a route that cannot be set means the setup itself is broken, and the
// program stops.
void install_fake(const std::vector<Route> &routes) {
  lvpm_fake_reset();
  for (const Route &r : routes) {
    const int rc = r.fail ? lvpm_fake_fail(r.method.c_str(), r.url.c_str(),
                                           r.err.c_str())
                          : lvpm_fake_set(r.method.c_str(), r.url.c_str(),
                                          static_cast<int>(r.code),
                                          r.body.c_str());
    if (rc != TROV_OK) std::abort();
  }
}

// fetch: the flat exports without a buffer, the answer waiting in the slot.
enum class Via { record, flat, fetch };

// Runs the scenario's operation by one of three ways in. The handler record gets its transport as
// an argument, while the flat exports use whichever was installed, so sweep must have called
// lvpm_use_fake before. In fetch mode they get a null buffer of size 0, and an undisturbed success
// must still return TROV_OK.
int run_op(const Scenario &s, Via via, const quarnel_io *io) {
  const char *arg = s.arg ? s.arg->c_str() : nullptr;
  const bool fetch = via == Via::fetch;
  const int cap = fetch ? 0 : static_cast<int>(sizeof Snapshot::out);
  char *out = fetch ? nullptr : Snapshot::out;
  const char *st = s.settings.c_str();
  if (via != Via::record) {
    switch (s.op) {
      case Op::validate: return lvpm_validate(st, out, cap);
      case Op::list: return lvpm_list(st, arg, out, cap);
      case Op::stream: return lvpm_stream_url(st, arg, out, cap);
      case Op::download: return lvpm_download(st, arg, out, cap);
    }
  }
  const trov_handler *h = trov_get();
  switch (s.op) {
    case Op::validate: return h->validate(io, st, out, cap);
    case Op::list: return h->list(io, st, arg, out, cap);
    case Op::stream: return h->stream_url(io, st, arg, out, cap);
    case Op::download: return h->download(io, st, arg, out, cap);
  }
  return 0;
}

// Written into the output buffer before every run of a sweep. If it is still there afterwards, the
// operation wrote nothing.
constexpr const char *kJunk = "untouched";

// Totals for the printed summary. The closing run without a refusal is counted too, so a scenario
// that succeeds shows at least one recovered run and a scenario that fails at least one failed
// run.
struct Figures {
  long points = 0;  // allocations of a run that meets no refusal
  long failed = 0;  // runs that ended in a failure
  long recovered = 0;
  long degraded = 0;
};

// Checks one run; returns what is wrong, or "" when the outcome is allowed.
std::string judge(const Scenario &s, Via via, const Snapshot &o, long leaked,
                  int outstanding, Figures *f) {
  const std::string out = Snapshot::out;
  const std::string result = Snapshot::result;
  const std::string error = Snapshot::error;
  std::string why;
  if (leaked != 0) why += std::to_string(leaked) + " blocks leaked; ";
  if (outstanding != 0) why += "transport buffers not handed back; ";
  // sweep puts texts starting with "stale" into both slots before the run. Even a run that cannot
  // store its own text must clear them, or a caller would read the answer of an earlier call.
  if (result.starts_with("stale") || error.starts_with("stale"))
    why += "slots not replaced; ";
  if (via == Via::fetch && out != kJunk) why += "fetch mode wrote out; ";
  if (via == Via::fetch && o.rc == TROV_E_BUFFER) {
    // Only an answer that could not be copied into the slot is lost.
    if (!o.refused || !result.empty() ||
        (!error.empty() && error != "output buffer too small"))
      why += "fetch mode lost the answer: " + error + "; ";
    ++f->failed;
    return why;
  }
  if (o.rc == TROV_OK) {
    if (!error.empty()) why += "error slot set on success; ";
    const std::string answer = via == Via::fetch ? result : out;
    // An empty result slot is accepted because the caller already holds the answer in its own
    // buffer; a slot that is filled must hold the same text.
    if (via != Via::fetch && !result.empty() && result != out)
      why += "result slot differs; ";
    // The full answer is tried first, so a run counts as degraded only when a refusal really
    // changed what the caller gets.
    if (expected_answer(s, answer)) {
      ++f->recovered;
    } else if (o.refused && degraded_answer(s, answer)) {
      ++f->degraded;
    } else {
      why += "answer " + answer + "; ";
    }
    return why;
  }
  if (!result.empty()) why += "result slot set on failure; ";
  std::string msg = error;
  if (out != kJunk) {
    // The error JSON, when it could be built, carries the slot's message.
    const std::string head = R"({"error":")";
    if (!out.starts_with(head) || !out.ends_with("\"}")) {
      why += "out holds " + out + "; ";
    } else {
      // Takes the message from between the head of 10 characters and the closing quote and brace:
      // {"error":"no"} is 14 long, and 14 - 10 - 2 leaves the 2 characters of "no".
      std::string inner = out.substr(head.size(), out.size() - head.size() - 2);
      std::string plain;
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        plain += inner[i];
      }
      if (!msg.empty() && plain != msg) why += "error JSON and slot differ; ";
      // The slot may be empty because its copy was refused. The message in the error JSON is then
      // the one to judge.
      if (msg.empty()) msg = plain;
    }
  }
  // Without a refusal the code and message must be exactly the scenario's, which also catches a
  // failure where success was expected. After a refusal the message must be in the tables; if
  // neither the slot nor the JSON could be made, there is no text to check and the run passes on
  // its code alone.
  if (!o.refused) {
    if (o.rc != s.rc || msg != s.text)
      why += "unrefused run gave " + std::to_string(o.rc) + " " + msg + "; ";
  } else if (!msg.empty() && !allowed_failure(s, o.rc, msg)) {
    why += "outcome " + std::to_string(o.rc) + " \"" + msg + "\"; ";
  }
  ++f->failed;
  return why;
}

// Repeats one scenario with the refusal moved one allocation further each time, until a run is not
// refused. With three allocations, k = 1, 2 and 3 meet a refusal, k = 4 does not, and points
// becomes 3. passed_one is only ever set to true, so several sweeps can share it.
Figures sweep(const Scenario &s, Via via, bool from_k, bool *passed_one) {
  ScriptIo sio(s.routes);
  if (via != Via::record) lvpm_use_fake();
  lvpm_allow_writes(s.writes ? 1 : 0);
  const auto prepare = [&] {
    if (via != Via::record) install_fake(s.routes);
    clear_slots();
  };
  // One unarmed run first: whatever the library sets up once per thread
  // (the slots' release at thread exit) is then in place.
  prepare();
  (void)run_op(s, via, sio.io());
  Figures f;
  for (long k = 1;; ++k) {
    prepare();
    sio.reset_counts();
    std::strcpy(Snapshot::out, kJunk);
    // The order matters. Tracking starts before the stale texts are published, so an operation
    // that replaces them without freeing them shows up as a leak. Refusals start after that, so
    // the stale texts are sure to be in place and the count begins with the operation's own
    // allocations.
    lvpm_alloc::track_begin();
    lvpm_publish(TROV_E_PROTOCOL, "stale error", "stale result");
    lvpm_alloc::arm(k, from_k);
    Snapshot o{};
    o.rc = run_op(s, via, sio.io());
    // Refusals end straight after the operation, since the copying, clearing and checking that
    // follow must not fail or be counted.
    o.refused = lvpm_alloc::disarm();
    o.allocations = lvpm_alloc::seen();
    copy_text(Snapshot::result, sizeof Snapshot::result, lvpm_result_json());
    copy_text(Snapshot::error, sizeof Snapshot::error, lvpm_last_error());
    // Whatever the run left in the slots and the scripted transport's table
    // goes; a block still noted after that has no owner.
    clear_slots();
    if (via != Via::record) lvpm_fake_reset();
    // The leak count is taken before judge runs, because judge builds strings of its own.
    // sio.outstanding() covers the other side: buffers the scripted host handed out and did not
    // get back.
    const long leaked = lvpm_alloc::track_end();
    const std::string why = judge(s, via, o, leaked, sio.outstanding(), &f);
    EXPECT_EQ(why, "") << s.name << (from_k ? " failing from k=" : " k=") << k;
    if (!o.refused) {
      f.points = k - 1;
      EXPECT_EQ(o.rc, s.rc) << s.name;
      break;
    }
    // A stop for an operation whose number of allocations never settles, which would otherwise
    // keep the loop going for ever.
    if (k > 100000) {
      ADD_FAILURE() << "no end to the allocations of " << s.name;
      break;
    }
  }
  if (f.points >= 1) *passed_one = true;
  // The gate, the transport and the slots outlast this function, so they are put back for the next
  // sweep or test.
  lvpm_allow_writes(0);
  lvpm_set_io(nullptr);
  lvpm_fake_reset();
  clear_slots();
  return f;
}

// The refusals reach into libyyjson.so, not only the library's own code:
// the first allocation of a settings parse is yyjson's document.
TEST(SweepInterposer, RefusalsReachYyjson) {
  // Without the interposer nothing would be refused, and a sweep would end after its first run
  // having tested nothing.
  ASSERT_TRUE(lvpm_alloc::interposed());
  lvpm_alloc::arm(1, false);
  yyjson_doc *doc = yyjson_read("{\"a\":1}", 7, 0);
  const bool refused = lvpm_alloc::disarm();
  EXPECT_TRUE(refused);
  EXPECT_EQ(doc, nullptr);
  // Freeing a null document does nothing in yyjson; the call matters only if the refusal failed to
  // reach it and a document was made.
  yyjson_doc_free(doc);

  lvpm_cfg cfg{};
  char msg[kMsgSize] = {};
  lvpm_alloc::arm(1, false);
  const int rc = lvpm_cfg_parse(kSettings, 1, &cfg, msg, sizeof msg);
  EXPECT_TRUE(lvpm_alloc::disarm());
  EXPECT_EQ(rc, TROV_E_CONFIG);
  // This is the message allowed_failure accepts under TROV_E_CONFIG: a parse that lacks memory
  // cannot be told apart from settings that are no JSON object.
  EXPECT_STREQ(msg, "settings are not a JSON object");
  lvpm_cfg_free(&cfg);
}

// lvpm_redact on a thread of its own, so that its per-thread buffer is made
// under the refusals too: the answer is the redacted URL, or a cut-short
// prefix of it, and never shows the key.
TEST(SweepInterposer, RedactionNeverShowsTheKey) {
  const char *url = "https://user:pw@www.premiumize.me/api/x?apikey=s3cr3tk3y&id=7";
  const std::string want = "https://www.premiumize.me/api/x?apikey=***&id=7";
  for (bool from_k : {false, true}) {
    long points = 0;
    for (long k = 1;; ++k) {
      std::string got;
      bool refused = false;
      long leaked = 0;
      std::thread([&] {
        // Room is made before tracking starts, so the assign below stays within it and adds no
        // block to the leak table.
        got.reserve(256);
        lvpm_alloc::track_begin();
        lvpm_alloc::arm(k, from_k);
        const char *r = lvpm_redact(url);
        refused = lvpm_alloc::disarm();
        got.assign(r);
        // The per-thread buffer would otherwise live until the thread ends and be counted as a
        // leak. The answer points into storage of that thread, which is why it is copied first.
        lvpm_tls_set(lvpm_tls_slot::redact, nullptr);
        leaked = lvpm_alloc::track_end();
      }).join();
      EXPECT_EQ(leaked, 0) << "k=" << k;
      // An empty text passes as well. Since the wanted URL holds neither the password nor the key,
      // no prefix of it can show them.
      EXPECT_TRUE(want.starts_with(got)) << "k=" << k << ": " << got;
      if (!refused) {
        EXPECT_EQ(got, want);
        points = k - 1;
        break;
      }
    }
    EXPECT_GE(points, 2);
  }
}

// A refusal while the instant answer is read must never make instant content
// look uncached: with KeepInstantOnly that would delete the new transfer.
// The host's transport is kept out of the refusals, since a failed exchange
// does count as "not instant".
TEST(SweepDownload, RefusalsNeverDeleteAnInstantTransfer) {
  using namespace lvpm_test;
  ScriptIo sio({answer("POST", k("transfer/create"), 200, kCreated),
                answer("POST", k("transfer/directdl"), 200, kDirectSeason),
                answer("POST", k("transfer/delete"), 200, kDeleted)});
  const std::string cfg =
      std::string(R"({"Link":")") + kMagnet + R"(","KeepInstantOnly":true})";
  lvpm_allow_writes(1);
  for (long n = 1;; ++n) {
    // Starts the request count afresh, so the limit of two holds for each run and not for the loop
    // as a whole.
    sio.reset_counts();
    lvpm_alloc::arm(n, false);
    (void)trov_get()->download(sio.io(), kSettings, cfg.c_str(), Snapshot::out,
                               sizeof Snapshot::out);
    const bool refused = lvpm_alloc::disarm();
    // transfer/create and transfer/directdl, never a third request.
    EXPECT_LE(sio.calls(), 2) << "k=" << n << " " << lvpm_last_error();
    if (!refused || n > 100000) break;
  }
  lvpm_allow_writes(0);
  clear_slots();
}

class Sweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(Sweep, EveryAllocationFailureEndsInAnAllowedOutcome) {
  ASSERT_TRUE(lvpm_alloc::interposed());
  const Scenario &s = GetParam();
  // Each way in gets two sweeps, one refusing a single allocation and one refusing all from the
  // k-th on: the first shows whether the code carries on properly after one failure, the second
  // whether its error path copes with no memory at all.
  for (Via via : {Via::record, Via::flat, Via::fetch}) {
    bool passed_one = false;
    const Figures once = sweep(s, via, false, &passed_one);
    const Figures from = sweep(s, via, true, &passed_one);
    std::printf(
        "sweep %-36s %-6s %3ld allocation points; once: %ld failed, %ld "
        "recovered, %ld degraded; from k on: %ld failed, %ld degraded\n",
        s.name.c_str(),
        via == Via::record ? "record" : (via == Via::flat ? "flat" : "fetch"),
        once.points,
        once.failed, once.recovered, once.degraded, from.failed,
        from.degraded);
    EXPECT_TRUE(passed_one) << "no allocation was ever refused";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sweep, ::testing::ValuesIn(scenarios()),
                         [](const auto &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// The scripted transport's controls: a refused allocation gives
// TROV_E_BUFFER and leaves the table as it was; handed-out texts read "".

struct ControlCase {
  // One control of the scripted transport. setup runs before the leak table opens, so its blocks
  // are not counted; call and check both run inside it, so check has to hand back every buffer it
  // receives.
  const char *name;
  std::function<void()> setup;  // unarmed
  std::function<int()> call;    // armed; returns the control's result
  std::function<std::string()> check;  // unarmed; "" when the table is right
  bool is_text = false;  // call returns no code (last_body, last_url)
};

// What a text control handed out, kept without touching the heap.
char g_last[512];

// Makes a GET through the fake transport and returns the HTTP status, or -1 when the exchange
// fails. A failure's reason is stored with an exclamation mark in front, so "connection reset"
// reads "!connection reset" and cannot be mistaken for a body.
int fetch(const char *url, std::string *body) {
  char *b = nullptr;
  char *e = nullptr;
  long code = 0;
  const quarnel_io *io = lvpm_io_fake();
  const int rc = io->http_get(io->ctx, url, &b, &code, &e);
  *body = b != nullptr ? b : (e != nullptr ? std::string("!") + e : "");
  io->free_buf(io->ctx, b);
  io->free_buf(io->ctx, e);
  return rc == 0 ? static_cast<int>(code) : -1;
}

std::vector<ControlCase> control_cases() {
  // The lambdas below copy these pointers. They point to string literals, so they stay valid after
  // this function has returned.
  const char *u = "https://api.example/x?agent=lumiva";
  const char *u2 = "https://api.example/y";
  return {
      {"set_new_route", [] {},
       [=] { return lvpm_fake_set("GET", u, 200, "{\"a\":1}"); },
       [=] {
         std::string b;
         const int code = fetch(u, &b);
         return code == 200 && b == "{\"a\":1}" ? "" : "route " + b;
       }},
      {"set_route_among_many",
       [] {
         for (int i = 0; i < 32; ++i)
           lvpm_fake_set("GET", ("https://api.example/n" + std::to_string(i)).c_str(),
                         200, "n");
       },
       [=] { return lvpm_fake_set("POST", u2, 201, "made"); },
       [=] {
         // fetch only makes GET requests, so this POST route is asked for by hand, and both
         // buffers are given back in the same way.
         char *b = nullptr, *e = nullptr;
         long code = 0;
         const quarnel_io *io = lvpm_io_fake();
         io->http_post(io->ctx, u2, "x=1", "t", &b, &code, &e);
         std::string got = b != nullptr ? b : "";
         io->free_buf(io->ctx, b);
         io->free_buf(io->ctx, e);
         return code == 201 && got == "made" ? std::string() : "route " + got;
       }},
      {"replace_route", [=] { lvpm_fake_set("GET", u, 200, "old"); },
       [=] { return lvpm_fake_set("GET", u, 202, "new"); },
       [=] {
         std::string b;
         const int code = fetch(u, &b);
         return code == 202 && b == "new" ? "" : "route " + b;
       }},
      {"fail_route", [=] { lvpm_fake_set("GET", u, 200, "old"); },
       [=] { return lvpm_fake_fail("GET", u, "connection reset"); },
       [=] {
         std::string b;
         return fetch(u, &b) == -1 && b == "!connection reset" ? "" : "route " + b;
       }},
      {"last_url",
       [=] {
         // No route is scripted for this URL and the result is ignored: the request is made only
         // so that the transport notes its URL.
         std::string b;
         fetch(u2, &b);
       },
       [] {
         copy_text(g_last, sizeof g_last, lvpm_fake_last_url());
         return 0;
       },
       [=] {
         return std::string(g_last) == u2 ? "" : "last url " + std::string(g_last);
       },
       true},
      {"last_body",
       [=] {
         lvpm_fake_set("POST", u2, 200, "ok");
         char *b = nullptr, *e = nullptr;
         long code = 0;
         const quarnel_io *io = lvpm_io_fake();
         io->http_post(io->ctx, u2, "src=abc", "t", &b, &code, &e);
         io->free_buf(io->ctx, b);
         io->free_buf(io->ctx, e);
       },
       [=] {
         // Copied into static storage at once, because the slots are cleared before the verdict is
         // read and a std::string here would add allocations that are not the control's.
         copy_text(g_last, sizeof g_last, lvpm_fake_last_body(u2));
         return 0;
       },
       [] {
         return std::string(g_last) == "src=abc"
                    ? ""
                    : "last body " + std::string(g_last);
       },
       true},
  };
}

TEST(SweepControls, RefusedAllocationsGiveBufferAndKeepTheTable) {
  ASSERT_TRUE(lvpm_alloc::interposed());
  for (const ControlCase &c : control_cases()) {
    for (bool from_k : {false, true}) {
      long points = 0;
      for (long k = 1;; ++k) {
        lvpm_fake_reset();
        c.setup();
        clear_slots();
        g_last[0] = '\0';
        // Room for the check's verdict, made before the leak table opens.
        std::string after_check;
        after_check.reserve(1024);
        lvpm_alloc::track_begin();
        lvpm_alloc::arm(k, from_k);
        const int rc = c.call();
        const bool refused = lvpm_alloc::disarm();
        // Copying through c_str() puts the verdict into the room reserved earlier. Assigning the
        // string itself could take over its block, which was allocated while tracking was on and
        // would be reported as a leak.
        after_check.assign(c.check().c_str());
        lvpm_fake_reset();
        clear_slots();
        const long leaked = lvpm_alloc::track_end();
        EXPECT_EQ(leaked, 0) << c.name << " k=" << k;
        if (c.is_text) {
          // A text that cannot be copied reads as "".
          if (refused) {
            // A refusal may hit an allocation the text does not depend on, so the right text is
            // accepted as well as an empty one; a wrong or cut-short text is not.
            EXPECT_TRUE(after_check.empty() || g_last[0] == '\0')
                << c.name << " k=" << k << ": " << after_check;
          } else {
            EXPECT_EQ(after_check, "") << c.name;
          }
        } else if (rc == TROV_OK) {
          // A control that reports success must have done its work, even if one of its allocations
          // was refused on the way.
          EXPECT_EQ(after_check, "") << c.name << " k=" << k;
        } else {
          EXPECT_EQ(rc, TROV_E_BUFFER) << c.name << " k=" << k;
          EXPECT_TRUE(refused);
        }
        if (!refused) {
          points = k - 1;
          break;
        }
      }
      if (!from_k)
        std::printf("sweep control %-24s %3ld allocation points\n", c.name,
                    points);
      EXPECT_GE(points, 1) << c.name;
    }
  }
  lvpm_fake_reset();
}

// A request of the scripted transport that the invalid-key simulation
// answers: without memory for its route the not-found answer stands in.
TEST(SweepControls, InvalidKeySimulationFallsBackToNotFound) {
  ASSERT_TRUE(lvpm_alloc::interposed());
  lvpm_use_fake();
  const char *settings = R"({"APIKey":"QX-NIL-TAG"})";
  long k = 1;
  // Collects the message of every run, so that the check after the loop can prove the fallback to
  // HTTP 404 really happened at least once.
  std::set<std::string> seen;
  for (;; ++k) {
    lvpm_fake_reset();
    clear_slots();
    lvpm_alloc::track_begin();
    lvpm_alloc::arm(k, false);
    const int rc = lvpm_validate(settings, Snapshot::out, sizeof Snapshot::out);
    const bool refused = lvpm_alloc::disarm();
    copy_text(Snapshot::error, sizeof Snapshot::error, lvpm_last_error());
    lvpm_fake_reset();
    clear_slots();
    EXPECT_EQ(lvpm_alloc::track_end(), 0) << "k=" << k;
    const std::string m = Snapshot::error;
    // The outcome depends on which allocation was refused: the simulated key error, the not-found
    // fallback, or an out-of-memory or settings failure. An empty message is accepted because the
    // copy into the error slot can be refused too.
    const bool fine =
        (rc == TROV_E_AUTH &&
         m == "account/info: Premiumize error authentication_failed: Invalid "
              "api key") ||
        (rc == TROV_E_NOTFOUND && m == "account/info answered HTTP 404") ||
        (rc == TROV_E_PROTOCOL &&
         (m == kOutOfMemory ||
          m == "account/info: out of memory")) ||
        (rc == TROV_E_NETWORK && m.ends_with("out of memory")) ||
        (rc == TROV_E_CONFIG && m == "APIKey is empty") ||
        (rc == TROV_E_CONFIG && m == "settings are not a JSON object") ||
        m.empty();
    EXPECT_TRUE(fine) << "k=" << k << ": " << rc << " " << m;
    seen.insert(m);
    if (!refused) {
      // The loop ends with the undisturbed run, which must give the simulated answer itself and
      // not the fallback.
      EXPECT_EQ(rc, TROV_E_AUTH);
      break;
    }
  }
  EXPECT_TRUE(seen.count("account/info answered HTTP 404"))
      << "the simulated route was never refused";
  lvpm_set_io(nullptr);
  lvpm_fake_reset();
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
