// Tests of the API dialect against a recording transport: the exact requests
// sent, the exact answers written, and the failures with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "lvpm_internal.h"
#include "support/test_io.h"

namespace {

using lvpm_test::fail;
using lvpm_test::ok;
using lvpm_test::Reply;
using lvpm_test::Request;
using lvpm_test::TestIo;

const std::string kApi = "https://www.premiumize.me/api/";
constexpr const char *kKey = "k3x7wnmtdqlj8348";
constexpr const char *kForm = "application/x-www-form-urlencoded";
constexpr const char *kMultipart = "multipart/form-data; boundary=lvpmtorrent";

// The key comes directly after the path and extra parameters follow it. Requests are compared as
// whole strings, so extra has to bring its own "&" and keep the order the library uses.
std::string url(const std::string &ep, const std::string &extra = "") {
  return kApi + ep + "?apikey=" + kKey + extra;
}

// One operation call: a session over a recording transport, an answer buffer
// and a message area filled with junk.
struct Call {
  TestIo io;
  // cfg.apikey points into this string, and the session points at cfg, so a Call must stay where
  // it was built: a copy would still refer to the original's members.
  std::string key;
  lvpm_cfg cfg{};
  lvpm_sess s{};
  BufOwner out;
  char msg[kMsgSize];

  // A null key and an empty one stay distinct: with null the string is empty but cfg.apikey is
  // null, while "" gives a pointer to an empty string.
  explicit Call(const char *k = kKey) : key(k ? k : "") {
    cfg.apikey = k ? key.data() : nullptr;
    // The filler has no terminating zero, so msg may be read as a string only after an operation
    // has written a message. Tests of a silent success look at the first byte alone.
    std::memset(msg, '#', sizeof msg);
    EXPECT_EQ(lvpm_sess_open(&s, io.io(), &cfg, msg, sizeof msg), TROV_OK);
  }
  // This also runs when an assertion ends a test early, so each call is checked for response
  // buffers that were not returned. The session is closed first, so buffers given back during
  // closing still count.
  ~Call() {
    lvpm_sess_close(&s);
    EXPECT_EQ(io.outstanding(), 0) << "transport buffers not handed back";
  }
  // The length comes from the buffer and not from a terminator, so a stray zero byte in an answer
  // would show up in the comparison. A buffer that was never written has a null pointer and reads
  // as "".
  std::string text() { return out->p ? std::string(out->p, out->n) : ""; }
  const std::vector<Request> &reqs() const { return io.requests(); }
};

// The defaults are checks too: a GET that passes neither body nor content type is required to have
// both empty.
void expect_request(const Request &r, const std::string &method,
                    const std::string &u, const std::string &body = "",
                    const std::string &ctype = "") {
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.url, u);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.content_type, ctype);
}

// ---------------------------------------------------------------------------
// Session and requests

TEST(Session, OpenBindsCloseClears) {
  TestIo io;
  lvpm_cfg cfg{};
  // The session starts zeroed and is filled by the open call. It keeps pointers to the
  // configuration and the transport, which is why the tests declare those first: locals are
  // destroyed in reverse order.
  lvpm_sess s{};
  char msg[8] = "x";
  EXPECT_EQ(lvpm_sess_open(&s, io.io(), &cfg, msg, sizeof msg), TROV_OK);
  EXPECT_EQ(s.io, io.io());
  EXPECT_EQ(s.cfg, &cfg);
  lvpm_sess_close(&s);
  EXPECT_EQ(s.io, nullptr);
  EXPECT_EQ(s.cfg, nullptr);
}

TEST(Request, UrlShapeAndKeyEncoding) {
  // Characters with a meaning in a query string must not reach the URL raw. A "+" in a key, for
  // example, is commonly read back as a space. The plain key in the second row shows that letters
  // and digits are left alone.
  struct {
    const char *key;
    std::string expect;
  } cases[] = {
      {"a+b/c=d", kApi + "account/info?apikey=a%2Bb%2Fc%3Dd"},
      {"k3x7wnmtdqlj8348", kApi + "account/info?apikey=k3x7wnmtdqlj8348"},
      {nullptr, kApi + "account/info?apikey="},
  };
  for (const auto &c : cases) {
    Call call(c.key);
    call.io.push(ok(R"({"status":"success"})"));
    EXPECT_EQ(lvpm_do_validate(&call.s, "id", call.out.get(), call.msg,
                               sizeof call.msg),
              TROV_OK);
    ASSERT_EQ(call.reqs().size(), 1u);
    expect_request(call.reqs()[0], "GET", c.expect);
  }
}

struct FailCase {
  Reply reply;
  int rc;
  const char *msg;  // "%s" stands for the endpoint path
};

// Each pass looks from the start of the string again. That ends only because no endpoint path
// contains "%s"; a path that did would put the marker back on every pass.
std::string fill(const char *pattern, const std::string &ep) {
  std::string m = pattern;
  for (auto at = m.find("%s"); at != std::string::npos; at = m.find("%s"))
    m.replace(at, 2, ep);
  return m;
}

// Each entry is one cause, from the transport outward in: no response, a bad status, an empty
// body, a body that is not JSON, then an error reported by the service. The last group is sorted
// by its code or text, so "authentication_failed" maps to TROV_E_AUTH and "item not found" to
// TROV_E_NOTFOUND. The list is rebuilt for every endpoint.
std::vector<FailCase> fail_cases() {
  return {
      {fail(std::string("\n  timeout\nmore")), TROV_E_NETWORK,
       "%m https://www.premiumize.me/api/%s?apikey=***: timeout"},
      {fail(), TROV_E_NETWORK,
       "%m https://www.premiumize.me/api/%s?apikey=***: transport failure"},
      {ok(R"({"status":"error","message":"Invalid api key"})", 401),
       TROV_E_AUTH, "%s answered HTTP 401"},
      {ok("", 403), TROV_E_AUTH, "%s answered HTTP 403"},
      {ok("<html>", 404), TROV_E_NOTFOUND, "%s answered HTTP 404"},
      {ok("{}", 429), TROV_E_RATE, "%s answered HTTP 429"},
      {ok("Internal Server Error", 500), TROV_E_NETWORK,
       "%s answered HTTP 500"},
      {ok(R"({"status":"success"})", 302), TROV_E_PROTOCOL,
       "%s answered HTTP 302"},
      {ok(""), TROV_E_PROTOCOL, "%s: the API returned no result"},
      {ok("Internal Server Error"), TROV_E_PROTOCOL,
       "%s: response is not a JSON object"},
      {ok(R"({"status":"error","code":"authentication_failed",)"
          R"("message":"Invalid api key"})"),
       TROV_E_AUTH,
       "%s: Premiumize error authentication_failed: Invalid api key"},
      {ok(R"({"status":"error","message":"item not found"})"), TROV_E_NOTFOUND,
       "%s: Premiumize error: item not found"},
  };
}

// Every request function, through the operation that uses it.
struct Endpoint {
  const char *ep;
  const char *method;  // as the exchange names it in messages
  // The functions share this one signature, so the loop can run operations with different
  // parameters the same way. Each supplies fixed arguments and writes its message to the Call.
  int (*run)(Call &);
};

int run_validate(Call &c) {
  return lvpm_do_validate(&c.s, nullptr, c.out.get(), c.msg, sizeof c.msg);
}
int run_transfers(Call &c) {
  return lvpm_do_list_transfers(&c.s, c.out.get(), c.msg, sizeof c.msg);
}
int run_files(Call &c) {
  return lvpm_do_list_files(&c.s, c.out.get(), c.msg, sizeof c.msg);
}
// The null link forces the lookup by id. With a web link the operation would answer without a
// request and no failure could be provoked.
int run_details(Call &c) {
  return lvpm_do_stream(&c.s, nullptr, "abc", c.out.get(), c.msg, sizeof c.msg);
}
int run_delete(Call &c) {
  return lvpm_do_delete(&c.s, "abc", c.msg, sizeof c.msg);
}

TEST(Request, FailuresByCauseWithExactMessages) {
  const Endpoint eps[] = {{"account/info", "GET", run_validate},
                          {"transfer/list", "POST", run_transfers},
                          {"item/listall", "GET", run_files},
                          {"item/details", "GET", run_details},
                          {"transfer/delete", "POST", run_delete}};
  for (const Endpoint &e : eps) {
    for (const FailCase &fc : fail_cases()) {
      Call c;
      c.io.push(fc.reply);
      // The path goes in first and the method second. For transfer/list a transport failure
      // pattern thus turns from "%m ... %s" into "POST ... transfer/list", and patterns without
      // "%m" skip the second step.
      std::string want = fill(fc.msg, e.ep);
      if (want.starts_with("%m")) want.replace(0, 2, e.method);
      // This endpoint is the only one of the five with a query parameter besides the key, and
      // messages quote the full query with just the key masked. The expected text needs the id
      // added in the same place.
      if (std::string(e.ep) == "item/details")
        want = std::regex_replace(want, std::regex(R"(\?apikey=\*\*\*)"),
                                  "?apikey=***&id=abc");
      EXPECT_EQ(e.run(c), fc.rc) << e.ep << " " << want;
      EXPECT_EQ(std::string(c.msg), want) << e.ep;
      EXPECT_EQ(c.reqs().size(), 1u);
    }
  }
}

// The field name is sent even without a value, so a null id cannot turn into a request with an
// empty body. The URL carries the key, and the form carries the id alone.
TEST(Request, FormPostWithNullValueSendsKeyAndEquals) {
  Call c;
  c.io.push(ok(R"({"status":"success"})"));
  EXPECT_EQ(lvpm_do_delete(&c.s, nullptr, c.msg, sizeof c.msg), TROV_OK);
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "POST", url("transfer/delete"), "id=", kForm);
  EXPECT_EQ(c.msg[0], '#');
}

// ---------------------------------------------------------------------------
// Validation

TEST(Validate, SettingsIdIsAnsweredEscaped) {
  // The id given by the settings is answered back, not replaced by the customer_id of the account.
  // It contains quotes and a backslash, each of which has to be escaped in the JSON answer.
  Call c;
  c.io.push(ok(R"({"status":"success","customer_id":1234567,)"
               R"("premium_until":false})"));
  ASSERT_EQ(
      lvpm_do_validate(&c.s, "my \"pm\"\\1", c.out.get(), c.msg, sizeof c.msg),
      TROV_OK);
  EXPECT_EQ(c.text(), R"({"RuntimeType":"Premiumize","ID":"my \"pm\"\\1"})");
}

// An empty id asks for a generated one, just as null does. The pattern pins two digits, the 4 that
// opens the third group and the 9 that opens the fourth; the remaining ones are free. Its length
// is 8+4+4+4+12 digits plus four hyphens, which makes 36.
TEST(Validate, GeneratedIdHasTheUuidShapeAndDiffers) {
  const std::regex shape(
      R"re(\{"RuntimeType":"Premiumize","ID":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-9[0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::string ids[2];
  for (std::string &id : ids) {
    Call c;
    c.io.push(ok(R"({"status":"success"})"));
    ASSERT_EQ(lvpm_do_validate(&c.s, "", c.out.get(), c.msg, sizeof c.msg),
              TROV_OK);
    std::smatch m;
    const std::string t = c.text();
    ASSERT_TRUE(std::regex_match(t, m, shape)) << t;
    id = m[1];
    EXPECT_EQ(id.size(), 36u);
  }
  // Two calls one after the other must not share an id, so a constant or a generator seeded the
  // same way each time would fail here.
  EXPECT_NE(ids[0], ids[1]);
}

// Puts the random source back however a test ends.
class RandomSource {
 public:
  // The old source is saved before g_random is overwritten. Objects of this type have to be
  // destroyed in reverse order of creation, which block scope ensures; otherwise an outer source
  // would be restored too early.
  explicit RandomSource(lvpm_random_source with) : saved_(g_random) {
    g_random = with;
  }
  ~RandomSource() { g_random = saved_; }
  // A copy would write the saved source back a second time, possibly over one installed in
  // between.
  RandomSource(const RandomSource &) = delete;
  RandomSource &operator=(const RandomSource &) = delete;

 private:
  lvpm_random_source saved_;
};

// Acts like a kernel without the call: it returns -1 with errno set to ENOSYS, which sends the
// library on to the device path in the same g_random entry.
ssize_t no_getrandom(void *, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

// Hands out four fixed words a few bytes per call, as a short read would.
const std::uint32_t kWords[4] = {0x01234567u, 0x89abcdefu, 0xfedcba98u,
                                 0x76543210u};
// Counts the bytes handed out so far and lives across calls, so a test must set it to 0 before
// using fixed_getrandom. Once it reaches 16 there is nothing left and the function returns 0.
std::size_t g_drawn = 0;
// At most 5 bytes are given per call, so a caller asking for all 16 receives 5, 5, 5 and 1. It
// gets the right id only if it continues where the last read stopped; reading once and ignoring
// the count would leave 11 bytes unset.
ssize_t fixed_getrandom(void *p, std::size_t n, unsigned) {
  const std::size_t k = std::min<std::size_t>({n, 5, sizeof kWords - g_drawn});
  // Bytes are copied in memory order, so a reader that fills 32-bit words gets the same values
  // back on either byte order, and the expected id holds on both.
  std::memcpy(p, reinterpret_cast<const char *>(kWords) + g_drawn, k);
  g_drawn += k;
  return static_cast<ssize_t>(k);
}

// Runs one validation on its own Call and returns the answer, which is empty after a failure. The
// message is copied only on failure, because after a success the area may still be unterminated
// filler.
std::string validate_id(const char *id, int *rc, std::string *msg) {
  Call c;
  c.io.push(ok(R"({"status":"success"})"));
  *rc = lvpm_do_validate(&c.s, id, c.out.get(), c.msg, sizeof c.msg);
  *msg = *rc == TROV_OK ? "" : c.msg;
  return c.text();
}

TEST(Validate, IdComesFromTheSystemRandomSource) {
  int rc = 0;
  std::string msg;
  {
    // The null device path leaves the function as the sole source, so the id is known in advance.
    // Word one fills the first group, and word two gives "89ab" and the "def" after the fixed 4.
    // Word three gives the "a98" after the fixed 9 and also the closing "ba98", with the whole of
    // word four, "76543210", between them.
    g_drawn = 0;
    RandomSource fixed({fixed_getrandom, nullptr});
    EXPECT_EQ(validate_id(nullptr, &rc, &msg),
              R"({"RuntimeType":"Premiumize","ID":")"
              R"(01234567-89ab-4def-9a98-76543210ba98"})");
    EXPECT_EQ(rc, TROV_OK);
  }
  {
    // Without getrandom the device answers.
    RandomSource device({no_getrandom, "/dev/urandom"});
    // The device's bytes differ from run to run, so only the length is checked: the fixed text
    // around the id plus 36 characters.
    EXPECT_EQ(validate_id("", &rc, &msg).size(),
              std::strlen(R"({"RuntimeType":"Premiumize","ID":""})") + 36);
    EXPECT_EQ(rc, TROV_OK);
  }
  {
    // When neither the call nor the device works, validation fails and writes no answer. It does
    // not fall back to a weaker id, which could collide with another one.
    RandomSource none({no_getrandom, "/nonexistent/urandom"});
    EXPECT_EQ(validate_id(nullptr, &rc, &msg), "");
    EXPECT_EQ(rc, TROV_E_PROTOCOL);
    EXPECT_EQ(msg, "no random source");
    // Settings with an ID need no random source.
    EXPECT_EQ(validate_id("cfg-1", &rc, &msg),
              R"({"RuntimeType":"Premiumize","ID":"cfg-1"})");
    EXPECT_EQ(rc, TROV_OK);
  }
}

// The host's own rand() sequence is not the library's to consume.
TEST(Validate, HostRandSequenceIsUntouched) {
  // The same seed gives the same sequence, so the first value after seeding with 7 is noted and
  // the seed set again. Had validation drawn even one number, the last line would see the second
  // value of the sequence instead.
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  int rc = 0;
  std::string msg;
  validate_id(nullptr, &rc, &msg);
  // The sequence says nothing unless an id was really generated, so a failed validation stops the
  // test here.
  ASSERT_EQ(rc, TROV_OK);
  EXPECT_EQ(std::rand(), first);
}

// ---------------------------------------------------------------------------
// Listings

TEST(ListRoot, FixedTextWithoutRequest) {
  // The operation takes no session at all, so the root can be listed without a key or a network.
  // The two paths it answers are "transfers" and "files".
  Call c;
  ASSERT_EQ(lvpm_do_list_root(c.out.get(), c.msg, sizeof c.msg), TROV_OK);
  EXPECT_EQ(c.text(),
            R"([{"name":"transfers","path":"transfers","folder":true,)"
            R"("size":-1},{"name":"files","path":"files","folder":true,)"
            R"("size":-1}])");
  EXPECT_TRUE(c.reqs().empty());
}

// A transfer becomes a row only if both name and folder_id are non-empty strings. That drops null,
// empty and numeric values and the entry that is no object. The transfer's own status does not
// matter: the one marked "error" is listed because it has a folder. Path, id and locator are all
// the letter "t" followed by the folder id.
TEST(ListTransfers, OneFolderPerTransferWithAFolder) {
  Call c;
  // The last entry repeats both of its keys, and the first occurrence counts: the row is named
  // "dup" and not "y", and its folder id is the long one and not "x".
  c.io.push(ok(
      R"({"status":"success","transfers":[)"
      R"({"id":"0BM3a7i39yiWHrpQ1MQzxw","name":"Big Buck Bunny","message":"Downloading at 4.1 MB/s. ETA is 3 minutes","status":"running","progress":0.37,"src":"magnet:?xt=urn:btih:x","folder_id":null,"file_id":null},)"
      R"({"id":"aKx0m2F7c9QpL3vZbT1wRg","name":"Show.S02.1080p.WEB","message":"","status":"finished","progress":1,"src":"magnet:?xt=urn:btih:y","folder_id":"JkFdHblMameU2FT2HbmOmw","file_id":null},)"
      R"({"name":"Film \"Director's Cut\" \\ Ünïcødé 日本","status":"error","folder_id":"zArF17ugG8osPida3fV-bQ"},)"
      R"({"name":null,"folder_id":"noName"},)"
      R"({"name":"","folder_id":"emptyName"},)"
      R"({"name":"numeric","folder_id":12},)"
      R"({"name":"empty","folder_id":""},)"
      R"({"name":"tab\there","folder_id":"id\"q"},)"
      R"("not an object",)"
      R"({"folder_id":"W3mnGcM3IyzGEq0Jr-TMfg","name":"dup","folder_id":"x","name":"y"}]})"));
  ASSERT_EQ(lvpm_do_list_transfers(&c.s, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(
      c.text(),
      R"([{"name":"Show.S02.1080p.WEB","path":"tJkFdHblMameU2FT2HbmOmw","folder":true,"size":-1,"id":"tJkFdHblMameU2FT2HbmOmw","locator":"tJkFdHblMameU2FT2HbmOmw"},)"
      R"({"name":"Film \"Director's Cut\" \\ Ünïcødé 日本","path":"tzArF17ugG8osPida3fV-bQ","folder":true,"size":-1,"id":"tzArF17ugG8osPida3fV-bQ","locator":"tzArF17ugG8osPida3fV-bQ"},)"
      R"({"name":"tab\there","path":"tid\"q","folder":true,"size":-1,"id":"tid\"q","locator":"tid\"q"},)"
      R"({"name":"dup","path":"tW3mnGcM3IyzGEq0Jr-TMfg","folder":true,"size":-1,"id":"tW3mnGcM3IyzGEq0Jr-TMfg","locator":"tW3mnGcM3IyzGEq0Jr-TMfg"}])");
  ASSERT_EQ(c.reqs().size(), 1u);
  // The listing is a POST with no fields, yet the form content type is still sent.
  expect_request(c.reqs()[0], "POST", url("transfer/list"), "", kForm);
}

// A missing list, null, an object in place of the array, an empty array and an array without a
// usable row all give "[]". None of them is an error as long as the status says success, so the
// host can always parse the answer as an array.
TEST(ListTransfers, NoRowsGiveEmptyArray) {
  for (const char *body :
       {R"({"status":"success"})", R"({"status":"success","transfers":null})",
        R"({"status":"success","transfers":{"a":1}})",
        R"({"status":"success","transfers":[]})",
        R"({"status":"success","transfers":[{"name":"x"},1,null]})"}) {
    Call c;
    c.io.push(ok(body));
    ASSERT_EQ(lvpm_do_list_transfers(&c.s, c.out.get(), c.msg, sizeof c.msg),
              TROV_OK);
    EXPECT_EQ(c.text(), "[]") << body;
  }
}

// The path names the row when it is a string, and the name steps in only when the path is missing
// or of another type. An empty path is a string, so "skipped.mkv" is dropped even though it has a
// name, while the row with path 7 is listed as "from name.mkv". Rows without a usable id are
// dropped as well, because they could not be opened later.
TEST(ListFiles, PathOrNameWithSizeRules) {
  Call c;
  // Sizes count only when written as plain integers: 1.5, 1e3 and the string "12" all become -1.
  // The value 9007199254740993 is 2^53+1, which a double cannot hold, so getting it back exactly
  // shows that sizes are not passed through floating point. The negative size -3 is passed on
  // unchanged.
  c.io.push(ok(
      R"({"status":"success","files":[)"
      R"({"id":"aVkQ-7I5Zep9p2f0H2mjug","name":"Big Buck Bunny.mp4","created_at":1700000000,"size":276134947,"mime_type":"video/mp4","virus_scan":"ok","path":"Big Buck Bunny/Big Buck Bunny.mp4"},)"
      R"({"name":"a.mkv","id":"k1","size":12},)"
      R"({"path":"","name":"skipped.mkv","id":"k2","size":1},)"
      R"({"path":7,"name":"from name.mkv","id":"k3","size":1.5},)"
      R"({"path":"Фильмы/Ёлка.mkv","id":"k4","size":1e3},)"
      R"({"path":"no id.mkv","size":5},)"
      R"({"path":"empty id.mkv","id":"","size":5},)"
      R"({"path":"q\"b\\s\u0001\u007f.mkv","id":"k5","size":"12"},)"
      R"({"path":"big.mkv","id":"k6","size":9007199254740993},)"
      R"({"path":"neg.mkv","id":"k7","size":-3},)"
      R"([1,2]]})"));
  ASSERT_EQ(lvpm_do_list_files(&c.s, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(
      c.text(),
      R"([{"name":"Big Buck Bunny/Big Buck Bunny.mp4","path":"Big Buck Bunny/Big Buck Bunny.mp4","folder":false,"size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug","locator":"faVkQ-7I5Zep9p2f0H2mjug"},)"
      R"({"name":"a.mkv","path":"a.mkv","folder":false,"size":12,"id":"fk1","locator":"fk1"},)"
      R"({"name":"from name.mkv","path":"from name.mkv","folder":false,"size":-1,"id":"fk3","locator":"fk3"},)"
      R"({"name":"Фильмы/Ёлка.mkv","path":"Фильмы/Ёлка.mkv","folder":false,"size":-1,"id":"fk4","locator":"fk4"},)"
      R"({"name":"q\"b\\s\u0001\u007f.mkv","path":"q\"b\\s\u0001\u007f.mkv","folder":false,"size":-1,"id":"fk5","locator":"fk5"},)"
      R"({"name":"big.mkv","path":"big.mkv","folder":false,"size":9007199254740993,"id":"fk6","locator":"fk6"},)"
      R"({"name":"neg.mkv","path":"neg.mkv","folder":false,"size":-3,"id":"fk7","locator":"fk7"}])");
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "GET", url("item/listall"));
}

constexpr const char *kFolderAnswer =
    R"({"status":"success","name":"Show.S02.1080p.WEB","parent_id":"zArF17ugG8osPida3fV-bQ","folder_id":"JkFdHblMameU2FT2HbmOmw","breadcrumbs":[{"id":"zArF17ugG8osPida3fV-bQ","name":"root","parent_id":null}],"content":[)"
    R"({"id":"Qw3rTy9UiOp0AsDfGhJkLz","name":"Extras","type":"folder","created_at":1700000100},)"
    R"({"id":"Zx8cVb7NmL6kJh5GfD4sAq","name":"Show.S02E05.1080p.WEB.mkv","type":"file","created_at":1700000200,"size":1503238553,"mime_type":"video/x-matroska","link":"https://cdn.example/dl/Show.S02E05.1080p.WEB.mkv","stream_link":"https://cdn.example/tr/Show.S02E05.1080p.WEB.mp4","transcode_status":"finished","virus_scan":"ok"},)"
    R"({"id":"Cap","name":"Folder capital","type":"Folder","size":3},)"
    R"({"id":"noLink","name":"Sample (1).mkv","type":"file","size":2.5,"link":""},)"
    R"({"name":"no id","type":"folder"},)"
    R"({"name":"untyped","id":"u1","link":7},)"
    R"({"id":"nn","type":"file","link":"https://x"},)"
    R"({"id":"en","name":"","type":"file"},)"
    R"({"id":"p%","name":"Ünï \"q\"\n.srt","type":"file","size":0,"link":"https://cdn.example/dl/a%28b%29.srt"}]})";

// Only the exact type "folder" makes a folder; "Folder" and a missing type give a file. A row
// needs a non-empty name, but unlike in the other two listings it is kept without an id, and then
// its id is the bare letter "f".
TEST(ListFolder, RowRulesAndLocators) {
  Call c;
  c.io.push(ok(kFolderAnswer));
  ASSERT_EQ(lvpm_do_list_folder(&c.s, "tJkFdHblMameU2FT2HbmOmw", c.out.get(),
                                c.msg, sizeof c.msg),
            TROV_OK);
  // The locator is the link when there is a non-empty string, which saves a lookup at playback.
  // The empty link and the number 7 fall back to "f" plus the id. Sizes follow the rule of the
  // file listing: 0 stays 0, and 2.5 turns into -1.
  EXPECT_EQ(
      c.text(),
      R"([{"name":"Extras","path":"Extras","folder":true,"size":-1,"id":"fQw3rTy9UiOp0AsDfGhJkLz","locator":"fQw3rTy9UiOp0AsDfGhJkLz"},)"
      R"({"name":"Show.S02E05.1080p.WEB.mkv","path":"Show.S02E05.1080p.WEB.mkv","folder":false,"size":1503238553,"id":"fZx8cVb7NmL6kJh5GfD4sAq","locator":"https://cdn.example/dl/Show.S02E05.1080p.WEB.mkv"},)"
      R"({"name":"Folder capital","path":"Folder capital","folder":false,"size":3,"id":"fCap","locator":"fCap"},)"
      R"({"name":"Sample (1).mkv","path":"Sample (1).mkv","folder":false,"size":-1,"id":"fnoLink","locator":"fnoLink"},)"
      R"({"name":"no id","path":"no id","folder":true,"size":-1,"id":"f","locator":"f"},)"
      R"({"name":"untyped","path":"untyped","folder":false,"size":-1,"id":"fu1","locator":"fu1"},)"
      R"({"name":"Ünï \"q\"\n.srt","path":"Ünï \"q\"\n.srt","folder":false,"size":0,"id":"fp%","locator":"https://cdn.example/dl/a%28b%29.srt"}])");
  ASSERT_EQ(c.reqs().size(), 1u);
  // The leading "t" that the transfer listing put in front comes off again here, so the service
  // sees the folder id it originally gave out.
  expect_request(
      c.reqs()[0], "GET",
      url("folder/list", "&includebreadcrumbs=true&id=JkFdHblMameU2FT2HbmOmw"));
}

// A leading "t" or "f" is removed only if something follows it, so "t" alone is sent as the id
// "t". Text without such a letter, like "xyz", is sent whole. Null and empty paths leave the id
// parameter out altogether. What remains after the letter is percent-encoded: "fa b/c" becomes
// "a%20b%2Fc".
TEST(ListFolder, IdFromTheListPath) {
  struct {
    const char *path;
    std::string query;
  } cases[] = {
      {"tJkFd", "&includebreadcrumbs=true&id=JkFd"},
      {"fJkFd", "&includebreadcrumbs=true&id=JkFd"},
      {nullptr, "&includebreadcrumbs=true"},
      {"", "&includebreadcrumbs=true"},
      {"t", "&includebreadcrumbs=true&id=t"},
      {"f", "&includebreadcrumbs=true&id=f"},
      {"fa b/c", "&includebreadcrumbs=true&id=a%20b%2Fc"},
      {"xyz", "&includebreadcrumbs=true&id=xyz"},
  };
  for (const auto &cs : cases) {
    Call c;
    c.io.push(ok(R"({"status":"success","name":"root","content":[]})"));
    ASSERT_EQ(
        lvpm_do_list_folder(&c.s, cs.path, c.out.get(), c.msg, sizeof c.msg),
        TROV_OK);
    EXPECT_EQ(c.text(), "[]");
    ASSERT_EQ(c.reqs().size(), 1u);
    EXPECT_EQ(c.reqs()[0].url, url("folder/list", cs.query));
  }
}

// The code comes from the wording of the service's message, since the HTTP status here is a plain
// success: a folder id it could not decode counts as not found. The endpoint name in front tells
// the reader which request failed.
TEST(ListFolder, FailureLabelsTheEndpoint) {
  Call c;
  c.io.push(ok(R"({"status":"error","message":"Could not decode folder id"})"));
  EXPECT_EQ(lvpm_do_list_folder(&c.s, "fzz", c.out.get(), c.msg, sizeof c.msg),
            TROV_E_NOTFOUND);
  EXPECT_STREQ(c.msg,
               "folder/list: Premiumize error: Could not decode folder id");
}

// An id or link cut at an escaped zero byte would name another item or
// address: it counts as absent, and the row rules and failures apply as for a
// missing one. A name keeps the text before the zero byte. A size beyond the
// signed range is unknown.
TEST(Listing, ZeroByteInAnIdOrLinkIsAbsent) {
  enum Op { kTransfers, kFiles, kFolder, kStream };
  // The missing id has the effect its listing gives it: the transfer and file rows disappear,
  // while the folder row stays with the bare "f". A link with a zero byte makes the folder row
  // fall back to "fk2" and makes the stream fail. The size 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer holds, so it is answered as -1.
  struct {
    Op op;
    const char *body;
    int rc;
    const char *want;  // the answer, or the message on failure
  } cases[] = {
      {kTransfers,
       R"({"status":"success","transfers":[)"
       R"({"name":"T1","folder_id":"A\u0000B"},)"
       R"({"name":"T\u0000x","folder_id":"F2"}]})",
       TROV_OK,
       R"([{"name":"T","path":"tF2","folder":true,"size":-1,)"
       R"("id":"tF2","locator":"tF2"}])"},
      {kFiles,
       R"({"status":"success","files":[)"
       R"({"path":"a.mkv","id":"A\u0000B","size":1},)"
       R"({"path":"b\u0000.mkv","id":"k2","size":9223372036854775808}]})",
       TROV_OK,
       R"([{"name":"b","path":"b","folder":false,"size":-1,)"
       R"("id":"fk2","locator":"fk2"}])"},
      {kFolder,
       R"({"status":"success","content":[)"
       R"({"id":"A\u0000B","name":"a.mkv","type":"file","size":1},)"
       R"({"id":"k2","name":"b.mkv","type":"file","size":2,)"
       R"("link":"https://h/a\u0000evil"}]})",
       TROV_OK,
       R"([{"name":"a.mkv","path":"a.mkv","folder":false,"size":1,)"
       R"("id":"f","locator":"f"},)"
       R"({"name":"b.mkv","path":"b.mkv","folder":false,"size":2,)"
       R"("id":"fk2","locator":"fk2"}])"},
      {kStream,
       R"({"status":"success","link":"https://h/a\u0000evil","name":"a"})",
       TROV_E_NOTFOUND, "item/details returned no link"},
      {kStream,
       R"({"status":"success","link":"https://h/a",)"
       R"("name":"a\u0000b","size":9223372036854775808})",
       TROV_OK, R"({"url":"https://h/a","name":"a","size":-1})"},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.body);
    Call c;
    c.io.push(ok(cs.body));
    lvpm_buf *out = c.out.get();
    // Each case runs through the operation named by its op. The folder path "fx" and the item id
    // "x" are placeholders: the prepared reply does not depend on them.
    const int rc =
        cs.op == kTransfers ? lvpm_do_list_transfers(&c.s, out, c.msg, kMsgSize)
        : cs.op == kFiles   ? lvpm_do_list_files(&c.s, out, c.msg, kMsgSize)
        : cs.op == kFolder
            ? lvpm_do_list_folder(&c.s, "fx", out, c.msg, kMsgSize)
            : lvpm_do_stream(&c.s, nullptr, "x", out, c.msg, kMsgSize);
    ASSERT_EQ(rc, cs.rc);
    // One column serves both outcomes, because the message area has a readable string only after a
    // failure and the buffer has the answer only after a success.
    EXPECT_EQ(rc == TROV_OK ? c.text() : std::string(c.msg), cs.want);
  }
}

// Three thousand rows make the answer grow far beyond that of the other listing tests, so rows
// lost or damaged while the buffer grows would show. Row 7 goes in with the id "i7" and the path
// "d/7.mkv" and must come out as "fi7" with size 7.
TEST(Listing, ManyRowsAreAllWrittenInOrder) {
  std::string body = R"({"status":"success","files":[)";
  std::string want = "[";
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    // A comma goes before each row except the first, in the request's body and the expected answer
    // alike, so both remain valid JSON arrays.
    if (i) body += ',', want += ',';
    body += R"({"id":"i)" + n + R"(","path":"d/)" + n + R"(.mkv","size":)" + n +
            "}";
    want += R"({"name":"d/)" + n + R"(.mkv","path":"d/)" + n +
            R"(.mkv","folder":false,"size":)" + n + R"(,"id":"fi)" + n +
            R"(","locator":"fi)" + n + R"("})";
  }
  body += "]}";
  want += "]";
  Call c;
  c.io.push(ok(body));
  ASSERT_EQ(lvpm_do_list_files(&c.s, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(c.text(), want);
}

// ---------------------------------------------------------------------------
// Stream

constexpr const char *kDetails =
    R"({"status":"success","id":"aVkQ-7I5Zep9p2f0H2mjug","name":"Big Buck Bunny.mp4","type":"file","size":276134947,"created_at":1700000000,"folder_id":"W3mnGcM3IyzGEq0Jr-TMfg","mime_type":"video/mp4","link":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4","stream_link":"https://cdn.example/tr/Big%20Buck%20Bunny.mp4","transcode_status":"good_as_is","virus_scan":"ok","resx":"1920","resy":"1080","duration":"596.5"})";

// No request means no metadata, so the empty name and the size -1 stand for unknown. The second
// argument shows the precedence: an id is not consulted while the link is usable.
TEST(Stream, DirectLinkWithoutRequest) {
  Call c;
  ASSERT_EQ(lvpm_do_stream(&c.s, "https://cdn.example/dl/a\"b.mkv", "ignored",
                           c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(c.text(),
            R"({"url":"https://cdn.example/dl/a\"b.mkv","name":"","size":-1})");
  EXPECT_TRUE(c.reqs().empty());
}

// Only an absolute http or https URL is handed to the player as it is; any
// other text would make it open a local file, run a script or read an option.
TEST(Stream, DirectFormOnlyForHttpAndHttps) {
  // Mixed case is accepted in the scheme and kept in the answer. The links in this list contain
  // nothing that JSON escapes, so the expected text can be put together by plain concatenation.
  const char *playable[] = {"http://cdn.example/a.mkv", "https://cdn/a",
                            "HTTP://cdn/a", "HtTpS://cdn/a"};
  for (const char *link : playable) {
    Call c;
    EXPECT_EQ(lvpm_do_stream(&c.s, link, nullptr, c.out.get(), c.msg,
                             sizeof c.msg),
              TROV_OK)
        << link;
    EXPECT_EQ(c.text(),
              std::string(R"({"url":")") + link + R"(","name":"","size":-1})");
  }
  // Both slashes must follow the colon, and nothing may come before the scheme. The root names
  // "files" and "transfers" are refused too: they are listing paths and not something to play.
  const char *refused[] = {"files",
                           "transfers",
                           "file:///etc/passwd",
                           "javascript:alert(1)",
                           "--help",
                           "ftp://cdn/a",
                           "//cdn/a",
                           "http:/cdn/a",
                           "https:cdn/a",
                           " http://cdn/a",
                           "httpx://cdn/a",
                           "/etc/passwd"};
  for (const char *link : refused) {
    Call c;
    // A valid-looking id is given on purpose: a link that is present but bad must end the call and
    // not be silently replaced by a lookup.
    EXPECT_EQ(lvpm_do_stream(&c.s, link, "fabc", c.out.get(), c.msg,
                             sizeof c.msg),
              TROV_E_CONFIG)
        << link;
    EXPECT_STREQ(c.msg, "entry link is not an http or https URL");
    EXPECT_TRUE(c.reqs().empty());
  }
}

// The lookup takes name and size from the item's details, and the url from "link" and not from
// "stream_link". The id is sent exactly as passed, since removing a kind letter is the job of
// lvpm_entry_link.
TEST(Stream, ItemIdIsResolvedThroughDetails) {
  Call c;
  c.io.push(ok(kDetails));
  ASSERT_EQ(lvpm_do_stream(&c.s, "", "faVkQ-7I5Zep9p2f0H2mjug", c.out.get(),
                           c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(c.text(),
            R"({"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4",)"
            R"("name":"Big Buck Bunny.mp4","size":276134947})");
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "GET",
                 url("item/details", "&id=faVkQ-7I5Zep9p2f0H2mjug"));
}

// A detail of the wrong type is treated as missing and does not fail the call: the name 5 turns
// into "" and the size 1.5 into -1. The size 0 is an integer and survives, so it must not be
// confused with unknown.
TEST(Stream, DetailsAnswerVariants) {
  struct {
    const char *body;
    int rc;
    const char *answer;
    const char *msg;
  } cases[] = {
      {R"({"status":"success","link":"L"})", TROV_OK,
       R"({"url":"L","name":"","size":-1})", nullptr},
      {R"({"status":"success","link":"L","name":5,"size":1.5})", TROV_OK,
       R"({"url":"L","name":"","size":-1})", nullptr},
      {R"({"status":"success","link":"L","name":"Ёж \"x\"","size":0})", TROV_OK,
       R"({"url":"L","name":"Ёж \"x\"","size":0})", nullptr},
      {R"({"status":"success","link":"","name":"n"})", TROV_E_NOTFOUND, "",
       "item/details returned no link"},
      {R"({"status":"success","link":null})", TROV_E_NOTFOUND, "",
       "item/details returned no link"},
      {R"({"status":"error","message":"item not found"})", TROV_E_NOTFOUND, "",
       "item/details: Premiumize error: item not found"},
  };
  for (const auto &cs : cases) {
    Call c;
    c.io.push(ok(cs.body));
    EXPECT_EQ(
        lvpm_do_stream(&c.s, nullptr, "x", c.out.get(), c.msg, sizeof c.msg),
        cs.rc)
        << cs.body;
    if (cs.rc == TROV_OK) {
      EXPECT_EQ(c.text(), cs.answer);
    } else {
      EXPECT_STREQ(c.msg, cs.msg);
    }
  }
}

// The message lists the entry fields a playable address could have come from. A caller that passes
// neither gets it without spending a request.
TEST(Stream, NeitherLinkNorId) {
  Call c;
  EXPECT_EQ(lvpm_do_stream(&c.s, "", nullptr, c.out.get(), c.msg, sizeof c.msg),
            TROV_E_NOTFOUND);
  EXPECT_STREQ(c.msg, "entry has no locator/link/path/id");
  EXPECT_TRUE(c.reqs().empty());
}

// A listed file without a direct link plays: entry reading and stream together
// turn its kind-letter locator into the resolved form.
TEST(Stream, ListedFileLocatorResolvesToAPlayableLink) {
  Call c;
  c.io.push(ok(kDetails));
  // The entry has the form lvpm_do_list_files writes for this file, with the same "f" locator, so
  // the test follows the route from a listing to playback.
  const char *entry =
      R"({"name":"Big Buck Bunny/Big Buck Bunny.mp4","path":"Big Buck Bunny/Big Buck Bunny.mp4","folder":false,"size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug","locator":"faVkQ-7I5Zep9p2f0H2mjug"})";
  char *link = nullptr;
  char *item = nullptr;
  ASSERT_EQ(lvpm_entry_link(entry, &link, &item, c.msg, sizeof c.msg), TROV_OK);
  // lvpm_entry_link hands out two strings through its pointers. They are owned from here on, so a
  // failing assertion further down does not leak them.
  TextPtr l(link), i(item);
  ASSERT_EQ(lvpm_do_stream(&c.s, link, item, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(c.text(),
            R"({"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4",)"
            R"("name":"Big Buck Bunny.mp4","size":276134947})");
  ASSERT_EQ(c.reqs().size(), 1u);
  // The id has lost its "f" by now. The request would still name the listed locator and not the
  // service's id if the entry step were skipped.
  EXPECT_EQ(c.reqs()[0].url, url("item/details", "&id=aVkQ-7I5Zep9p2f0H2mjug"));
}

// ---------------------------------------------------------------------------
// Download configuration and link tests

struct DlcfgCase {
  std::string json;
  int rc;
  const char *msg;
  // The values from here on have defaults, so a row for a failing configuration can stop after the
  // message.
  const char *link = nullptr;
  int full_season = 0, season = 0, episode = 0, keep = 0;
};

TEST(Dlcfg, Table) {
  // The limit is 3 KiB inclusive: a link of 3072 characters is accepted and one of 3073 is
  // refused.
  const std::string l3072(3072, 'a');
  const std::string l3073(3073, 'a');
  // Flags are set only by the JSON value true; 1 and "true" leave them off. Numbers must be
  // integers, so 2.0 and "2" give 0, and large ones keep their low 32 bits: 4294967298 is 2^32+2
  // and becomes 2, while 2^64-1 becomes -1. The first of two equal keys wins even if it is
  // unusable, so a Link of 5 followed by "x" is empty. A zero byte anywhere in the link makes it
  // empty too.
  const DlcfgCase cases[] = {
      {R"({"Link":"x"})", 0, nullptr, "x", 0, 0, 0, 0},
      {R"({"Link":"magnet:?xt=urn:btih:A","FullSeason":true,"Season":2,"Episode":5,"KeepInstantOnly":true})",
       0, nullptr, "magnet:?xt=urn:btih:A", 1, 2, 5, 1},
      {R"({"Link":"x","FullSeason":1,"KeepInstantOnly":"true"})", 0, nullptr,
       "x", 0, 0, 0, 0},
      {R"({"Link":"x","FullSeason":false,"KeepInstantOnly":null})", 0, nullptr,
       "x", 0, 0, 0, 0},
      {R"({"Link":"x","Season":2.0,"Episode":"2"})", 0, nullptr, "x", 0, 0, 0,
       0},
      {R"({"Link":"x","Season":-1,"Episode":4294967298})", 0, nullptr, "x", 0,
       -1, 2, 0},
      {R"({"Link":"x","Season":18446744073709551615})", 0, nullptr, "x", 0, -1,
       0, 0},
      {R"({"Link":"x","Season":3,"Season":4,"link":"y"})", 0, nullptr, "x", 0,
       3, 0, 0},
      {R"({"Link":")" + l3072 + R"("})", 0, nullptr, l3072.c_str(), 0, 0, 0, 0},
      {R"({"Link":")" + l3073 + R"("})", TROV_E_CONFIG,
       "Link longer than 3 KiB"},
      {"{}", TROV_E_CONFIG, "Link is empty"},
      {R"({"Link":""})", TROV_E_CONFIG, "Link is empty"},
      {R"({"Link":5})", TROV_E_CONFIG, "Link is empty"},
      {R"({"Link":null})", TROV_E_CONFIG, "Link is empty"},
      {R"({"Link":"\u0000abc"})", TROV_E_CONFIG, "Link is empty"},
      {R"({"Link":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567\u0000&tr=x"})",
       TROV_E_CONFIG, "Link is empty"},
      {R"({"Link":5,"Link":"x"})", TROV_E_CONFIG, "Link is empty"},
      {"[]", TROV_E_CONFIG, "config is not a JSON object"},
      {R"("x")", TROV_E_CONFIG, "config is not a JSON object"},
      {R"({"Link":"x",})", TROV_E_CONFIG, "config is not a JSON object"},
      {"", TROV_E_CONFIG, "config is not a JSON object"},
  };
  for (const DlcfgCase &c : cases) {
    lvpm_dlcfg cfg{};
    // A value left over from before must not survive: the parser has to overwrite it even when it
    // fails, as the zero check in the failure branch shows.
    cfg.season = 99;
    char msg[kMsgSize];
    std::memset(msg, '#', sizeof msg);
    EXPECT_EQ(lvpm_dlcfg_parse(c.json.c_str(), &cfg, msg, sizeof msg), c.rc)
        << c.json.substr(0, 80);
    if (c.rc == 0) {
      ASSERT_NE(cfg.link, nullptr);
      EXPECT_STREQ(cfg.link, c.link);
      EXPECT_EQ(cfg.full_season, c.full_season);
      EXPECT_EQ(cfg.season, c.season);
      EXPECT_EQ(cfg.episode, c.episode);
      EXPECT_EQ(cfg.keep_instant_only, c.keep);
    } else {
      EXPECT_STREQ(msg, c.msg);
      EXPECT_EQ(cfg.link, nullptr);
      // Combining the four fields with OR gives 0 only if every one of them is 0, so a single
      // comparison covers them all.
      EXPECT_EQ(
          cfg.full_season | cfg.season | cfg.episode | cfg.keep_instant_only,
          0);
    }
    // Freeing is done after failed parses as well, where the link is already null, and it leaves
    // the link null.
    lvpm_dlcfg_free(&cfg);
    EXPECT_EQ(cfg.link, nullptr);
  }
  lvpm_dlcfg cfg{};
  char msg[64];
  // A null text is reported like text that does not parse, not with a message of its own.
  EXPECT_EQ(lvpm_dlcfg_parse(nullptr, &cfg, msg, sizeof msg), TROV_E_CONFIG);
  EXPECT_STREQ(msg, "config is not a JSON object");
  lvpm_dlcfg_free(&cfg);
}

// The hash must be 40 hexadecimal digits or 32 base32 characters, in either case, and end there or
// at "&". One digit fewer or more fails, and so do 0, 1, 8 and 9, which are outside the base32
// alphabet. The xt parameter may come after others, but the text must begin with a lowercase
// "magnet:?", so a leading space rules it out.
TEST(Magnet, Table) {
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdefAB";
  const std::string b32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd27";
  const std::string pre = "magnet:?xt=urn:btih:";
  struct {
    std::string link;
    int is;
  } cases[] = {
      {pre + hex40, 1},
      {pre + b32, 1},
      {pre + hex40 + "&dn=Big+Buck+Bunny&tr=udp%3A%2F%2Ft", 1},
      {"magnet:?dn=Name&xt=urn:btih:" + hex40 + "&tr=x", 1},
      {pre + hex40.substr(0, 39), 0},
      {pre + hex40 + "a", 0},
      {pre + b32.substr(0, 31) + "0", 0},
      {pre + b32.substr(0, 31) + "1", 0},
      {pre + b32.substr(0, 31) + "8", 0},
      {pre + b32.substr(0, 31) + "9", 0},
      {pre + hex40.substr(0, 39) + "g", 0},
      {"MAGNET:?xt=urn:btih:" + hex40, 0},
      {"magnet:?dn=x&tr=y", 0},
      {"magnet:xt=urn:btih:" + hex40, 0},
      {" " + pre + hex40, 0},
      {pre, 0},
      {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lvpm_link_is_magnet(c.link.c_str()), c.is) << c.link;
  // Null is simply not a magnet, so callers can ask without checking first.
  EXPECT_EQ(lvpm_link_is_magnet(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Download

constexpr const char *kHash = "dd8255ecdc7ca55fb0bbf81323d87062db1f6d1c";
const std::string kMagnet =
    std::string("magnet:?xt=urn:btih:") + kHash + "&dn=Big Buck Bunny";
// The whole magnet is one form value, so its own ":", "?", "=" and "&" are encoded; a raw "&"
// would end the value before the name. Spaces become %20 and not "+".
const std::string kMagnetForm =
    std::string("src=magnet%3A%3Fxt%3Durn%3Abtih%3A") + kHash +
    "%26dn%3DBig%20Buck%20Bunny";
// Two things depend on this text: it comes back unchanged as the payload of a download, and its id
// is the one a later delete has to name.
constexpr const char *kCreated =
    R"({"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o","name":"Big Buck Bunny","type":"torrent"})";
constexpr const char *kWebLink = "https://tracker.example/get/1234.torrent";
constexpr const char *kWebForm =
    "src=https%3A%2F%2Ftracker.example%2Fget%2F1234.torrent";
constexpr const char *kNotCached =
    R"({"status":"error","message":"content not in cache"})";
// Both files lie within about 5 MB of each other and the second is larger, 1503238553 against
// 1498112000. It is therefore the choice by size and also the choice for season 2, episode 5, so
// the tests with and without a season pack can share this reply.
constexpr const char *kDirectdl =
    R"({"status":"success","location":"https://cdn.example/dl/Show.S02E05.mkv","filename":"Show.S02E05.mkv","filesize":1503238553,"content":[)"
    R"({"path":"Show.S02.1080p.WEB/Show.S02E04.mkv","size":1498112000,"link":"https://cdn.example/dl/Show.S02E04.mkv","stream_link":null,"transcode_status":"not_applicable"},)"
    R"({"path":"Show.S02.1080p.WEB/Show.S02E05.mkv","size":1503238553,"link":"https://cdn.example/dl/Show.S02E05.mkv","stream_link":"https://cdn.example/tr/Show.S02E05.mp4","transcode_status":"finished"}]})";

// The link is pasted in as it is, so a caller must pass text that is already valid inside a JSON
// string. The second argument is a list of further members without a leading comma.
std::string dlconfig(const std::string &link, const std::string &more = "") {
  std::string j = R"({"Link":")" + link + "\"";
  if (!more.empty()) j += "," + more;
  return j + "}";
}

// Writing is allowed unless a test passes 0, because the gate would otherwise end the call before
// the part under test.
int download(Call &c, const std::string &config, int writes = 1) {
  return lvpm_do_download(&c.s, config.c_str(), writes, c.out.get(), c.msg,
                          sizeof c.msg);
}

// A torrent file free of zero bytes, named by its info dictionary.
std::string torrent(const std::string &name) {
  // Exactly 20 bytes, matching the "20:" in front of them below. In this format each string is
  // preceded by its length in bytes, so changing one without the other gives a file that does not
  // parse. The length of the name is taken from size(), which counts bytes and so also fits names
  // outside ASCII.
  const std::string pieces = "ABCDEFGHIJKLMNOPQRST";
  return "d8:announce23:http://tr.example/annce4:infod6:lengthi12e4:name" +
         std::to_string(name.size()) + ":" + name +
         "12:piece lengthi16384e6:pieces20:" + pieces + "ee";
}

// The configuration is not even JSON, yet the refusal is what gets reported. The permission check
// therefore comes before parsing, and nothing is sent or written.
TEST(Download, WriteGateRefusesBeforeAnything) {
  Call c;
  EXPECT_EQ(download(c, "not json", 0), TROV_E_REFUSED_WRITE);
  EXPECT_STREQ(c.msg,
               "download() adds transfers to the account; call "
               "lvpm_allow_writes(1) first");
  EXPECT_TRUE(c.reqs().empty());
  EXPECT_EQ(c.text(), "");
}

// The link is checked before the first request, so a bad configuration cannot leave a transfer
// behind in the account.
TEST(Download, BadConfigSendsNothing) {
  Call c;
  EXPECT_EQ(download(c, R"({"Link":""})"), TROV_E_CONFIG);
  EXPECT_STREQ(c.msg, "Link is empty");
  EXPECT_TRUE(c.reqs().empty());
}

// A magnet needs no fetching: it is submitted at once, and the same form is then sent to ask for
// files ready to play. Replies are served in the order they were pushed, so the one for
// transfer/create has to come first. The answer puts the chosen file next to the full reply of
// transfer/create.
TEST(Download, MagnetIsSubmittedAndInstantFileChosen) {
  Call c;
  c.io.push(ok(kCreated));
  c.io.push(ok(kDirectdl));
  ASSERT_EQ(download(c, dlconfig(kMagnet)), TROV_OK) << c.msg;
  EXPECT_EQ(c.text(),
            R"({"InstantURL":"https://cdn.example/dl/Show.S02E05.mkv",)"
            R"("InstantName":"Show.S02E05.mkv","InstantSize":1503238553,)"
            R"("Payload":)" +
                std::string(kCreated) + "}");
  ASSERT_EQ(c.reqs().size(), 2u);
  expect_request(c.reqs()[0], "POST", url("transfer/create"), kMagnetForm,
                 kForm);
  expect_request(c.reqs()[1], "POST", url("transfer/directdl"), kMagnetForm,
                 kForm);
}

TEST(Download, RedirectToMagnetSubmitsItsFirstLine) {
  Call c;
  // The status 404 is ignored when the body of a fetched link is a magnet. Only the text up to the
  // line break is submitted, so neither the carriage return nor the second line gets into the
  // form.
  c.io.push(ok("magnet:?xt=urn:btih:ABC\r\nsecond line\n", 404));
  c.io.push(ok(kCreated));
  c.io.push(ok(kNotCached));
  ASSERT_EQ(download(c, dlconfig(kWebLink)), TROV_OK) << c.msg;
  // With no file ready, the answer is the bare reply of transfer/create and not an object wrapped
  // around it.
  EXPECT_EQ(c.text(), kCreated);
  ASSERT_EQ(c.reqs().size(), 3u);
  expect_request(c.reqs()[0], "GET", kWebLink);
  expect_request(c.reqs()[1], "POST", url("transfer/create"),
                 "src=magnet%3A%3Fxt%3Durn%3Abtih%3AABC", kForm);
  // The instant check asks for the link as the user gave it.
  expect_request(c.reqs()[2], "POST", url("transfer/directdl"), kWebForm,
                 kForm);
}

// A web link fetched twice, then the transfer/create request, then an
// instant check that finds nothing; returns that transfer/create request.
Request web_download(Call &c, const Reply &first, const Reply &second) {
  // The order of the pushes is the order of the requests: two fetches of the link, the submission,
  // then the instant check. A reply added or left out would shift the later ones to the wrong
  // request.
  c.io.push(first);
  c.io.push(second);
  c.io.push(ok(kCreated));
  c.io.push(ok(kNotCached));
  EXPECT_EQ(download(c, dlconfig(kWebLink)), TROV_OK) << c.msg;
  EXPECT_EQ(c.text(), kCreated);
  // A fatal assertion cannot be used in a function that returns a value, so the count is checked
  // by hand. Leaving early with an empty request keeps the indexing below within bounds, and the
  // caller's comparison then fails visibly.
  if (c.reqs().size() != 4u) {
    ADD_FAILURE() << "requests: " << c.reqs().size();
    return {};
  }
  expect_request(c.reqs()[0], "GET", kWebLink);
  expect_request(c.reqs()[1], "GET", kWebLink);
  expect_request(c.reqs()[3], "POST", url("transfer/directdl"), kWebForm,
                 kForm);
  return c.reqs()[2];
}

// The name from the torrent becomes the filename in a quoted header, so characters that could end
// the quotes or the line are replaced one by one by "_": both quotes, the backslash, the slash,
// the carriage return and the line feed. The two-byte "Ü" is kept. The file itself follows byte
// for byte, unchanged.
TEST(Download, TorrentIsUploadedAsAMultipartFilePart) {
  const std::string file = torrent("Big \"Buck\" \\ Bunny/\r\nÜ");
  Call c;
  expect_request(web_download(c, ok(file), ok(file)), "POST",
                 url("transfer/create"),
                 "--lvpmtorrent\r\n"
                 "Content-Disposition: form-data; name=\"file\"; "
                 "filename=\"Big _Buck_ _ Bunny___Ü.torrent\"\r\n"
                 "Content-Type: application/x-bittorrent\r\n"
                 "\r\n" +
                     file +
                     "\r\n"
                     "--lvpmtorrent--\r\n",
                 kMultipart);
}

TEST(Download, TorrentWithoutNameGetsTheFixedFilename) {
  // The info dictionary here goes straight from length to piece length with no name between them,
  // so there is nothing to build a filename from.
  const std::string file =
      "d8:announce3:url4:infod6:lengthi1e12:piece lengthi1e6:pieces1:xee";
  Call c;
  const Request r = web_download(c, ok(file), ok(file));
  EXPECT_NE(r.body.find("; filename=\"upload.torrent\"\r\n"),
            std::string::npos);
}

// Bytes the transport cannot carry whole, or that would end the part early,
// make the service fetch the link itself.
TEST(Download, UnsendableTorrentGoesAsSrc) {
  const std::string full = torrent("Big Buck Bunny");
  // Eight bytes are cut from the end and the last seven are put back behind the gap, so exactly
  // one byte of the file is lost, standing for a zero byte in the middle of the reply.
  Reply truncated = ok(full.substr(0, full.size() - 8));
  truncated.after_nul = full.substr(full.size() - 7);
  // The other two would arrive whole but are still unfit: this one contains the closing boundary
  // inside its name, and the next has text after the end of the torrent.
  const Reply with_boundary = ok(torrent("a\r\n--lvpmtorrent--\r\nb"));
  const Reply trailing = ok(full + "junk");
  // The same reply is used for both fetches, so the second try cannot turn up a better file. What
  // is submitted is then the web link itself as a form.
  for (const Reply &r : {truncated, with_boundary, trailing}) {
    Call c;
    expect_request(web_download(c, r, r), "POST", url("transfer/create"),
                   kWebForm, kForm);
  }
}

// Both fetches return a page, so nothing is submitted: the fallback of passing the link on does
// not apply to content that is plainly no torrent.
TEST(Download, HtmlPageIsNoTransfer) {
  Call c;
  c.io.push(ok("<!DOCTYPE html><html><body>Not here</body></html>"));
  c.io.push(ok("<!DOCTYPE html><html><body>Not here</body></html>"));
  EXPECT_EQ(download(c, dlconfig(kWebLink)), TROV_E_PROTOCOL);
  EXPECT_STREQ(c.msg,
               "Link is not a magnet, a redirect-to-magnet or a torrent file");
  EXPECT_EQ(c.reqs().size(), 2u);
  EXPECT_EQ(c.text(), "");
}

// The first fetch may fail without harm, since the second still delivers the file and it is
// uploaded as usual. The message of the failed try must not remain, or a host could show an error
// for a call that succeeded.
TEST(Download, FirstFetchFailingLeavesNoTrace) {
  const std::string file = torrent("Big Buck Bunny");
  Call c;
  const Request r =
      web_download(c, fail(std::string("connection reset")), ok(file));
  EXPECT_EQ(r.content_type, kMultipart);
  EXPECT_EQ(std::string(c.msg).find("connection reset"), std::string::npos);
}

// After the second fetch there is no further try, so its failure is the result of the call. The
// link appears in full in the message, unlike the API addresses, whose key is masked.
TEST(Download, SecondFetchFailingIsANetworkError) {
  Call c;
  c.io.push(ok("<html>"));
  c.io.push(fail(std::string("timeout")));
  EXPECT_EQ(download(c, dlconfig(kWebLink)), TROV_E_NETWORK);
  EXPECT_EQ(std::string(c.msg), std::string("GET ") + kWebLink + ": timeout");
}

// The status is judged first, so even a complete success body fails with 401, 302 or 503. An error
// in the body gives TROV_E_PROTOCOL here even for "authentication_failed", which the endpoints in
// fail_cases report as TROV_E_AUTH. A success without a usable id is a failure too, because a
// later delete would have nothing to name.
TEST(Download, TransferCreateFailures) {
  struct {
    Reply reply;
    int rc;
    const char *msg;
  } cases[] = {
      {ok(kCreated, 401), TROV_E_AUTH, "transfer/create answered HTTP 401"},
      {ok(kCreated, 302), TROV_E_PROTOCOL, "transfer/create answered HTTP 302"},
      {ok(kCreated, 503), TROV_E_NETWORK, "transfer/create answered HTTP 503"},
      {ok(R"({"status":"error","code":"authentication_failed","message":"Invalid api key"})"),
       TROV_E_PROTOCOL,
       "transfer/create: Premiumize error authentication_failed: Invalid api "
       "key"},
      {ok(R"({"status":"success"})"), TROV_E_PROTOCOL,
       "transfer/create returned no id"},
      {ok(R"({"status":"success","id":""})"), TROV_E_PROTOCOL,
       "transfer/create returned no id"},
      {fail(std::string("refused")), TROV_E_NETWORK,
       "POST https://www.premiumize.me/api/transfer/create?apikey=***: "
       "refused"},
  };
  for (const auto &cs : cases) {
    Call c;
    c.io.push(cs.reply);
    EXPECT_EQ(download(c, dlconfig(kMagnet)), cs.rc);
    EXPECT_STREQ(c.msg, cs.msg);
    EXPECT_EQ(c.reqs().size(), 1u) << "no directdl after a failed create";
  }
}

struct Row {
  const char *path;  // null: no "path"
  long long size;    // -1: no "size"
  const char *link;  // null: no "link"
};

// Values are pasted in without escaping, so a backslash in a path must already be doubled for
// JSON; in the C++ source that takes four. Members marked as absent are left out entirely and not
// written as null.
std::string directdl(const std::vector<Row> &rows) {
  std::string j = R"({"status":"success","content":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) j += ",";
    j += "{";
    // Stays empty until the first member is written, so a row without a path does not begin with a
    // comma.
    std::string sep;
    if (rows[i].path)
      j += R"("path":")" + std::string(rows[i].path) + "\"", sep = ",";
    if (rows[i].size >= 0)
      j += sep + R"("size":)" + std::to_string(rows[i].size), sep = ",";
    if (rows[i].link)
      j += sep + R"("link":")" + std::string(rows[i].link) + "\"";
    j += "}";
  }
  return j + "]}";
}

// The size is always written, so an unknown one appears as -1. The payload is pasted in as JSON,
// which lets a caller pass "null" as well.
std::string instant(const std::string &link, const std::string &name,
                    long long size, const std::string &payload = kCreated) {
  return R"({"InstantURL":")" + link + R"(","InstantName":")" + name +
         R"(","InstantSize":)" + std::to_string(size) + R"(,"Payload":)" +
         payload + "}";
}

// Without a season pack the largest file with a link wins, and the first one on a tie. With a pack
// and an episode above 0 only that episode counts: S02E05 with 700 beats S02E04 with 900 and may
// even lack a size. If it is not there, nothing is chosen. An empty link or one with a zero byte
// excludes its row, and the name is what follows the last slash or backslash of the path.
TEST(Download, InstantChoice) {
  struct {
    const char *what;
    std::string more;
    std::vector<Row> rows;
    std::string result;  // kCreated alone when nothing is chosen
  } cases[] = {
      {"largest",
       "",
       {{"a.mkv", 100, "L1"}, {"b.mkv", 700, "L2"}},
       instant("L2", "b.mkv", 700)},
      {"tie keeps the first",
       "",
       {{"a.mkv", 700, "L1"}, {"b.mkv", 700, "L2"}},
       instant("L1", "a.mkv", 700)},
      {"no size is never largest", "", {{"a.mkv", -1, "L1"}}, kCreated},
      {"empty link is never chosen",
       "",
       {{"a.mkv", 900, ""}, {"b.mkv", 10, "L2"}},
       instant("L2", "b.mkv", 10)},
      {"no link at all", "", {{"a.mkv", 900, nullptr}}, kCreated},
      {"no rows", "", {}, kCreated},
      {"row without path", "", {{nullptr, 5, "L1"}}, instant("L1", "", 5)},
      {"backslash path",
       "",
       {{"Season 2\\\\Show.S02E05.mkv", 5, "L1"}},
       instant("L1", "Show.S02E05.mkv", 5)},
      {"mixed separators",
       "",
       {{"a/b\\\\c.mkv", 5, "L1"}},
       instant("L1", "c.mkv", 5)},
      {"pack episode beats size",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E04.mkv", 900, "L4"},
        {"Show/Show.S02E05.mkv", 700, "L5"}},
       instant("L5", "Show.S02E05.mkv", 700)},
      {"pack episode without size",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E05.mkv", -1, "L5"}},
       instant("L5", "Show.S02E05.mkv", -1)},
      {"pack without the episode has no fallback",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E04.mkv", 900, "L4"}, {"Show/Show.S03E05.mkv", 9, "L"}},
       kCreated},
      {"pack episode with empty link is passed over",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E05.mkv", 9, ""}, {"Show/Show.S02E05.mkv", 8, "L"}},
       instant("L", "Show.S02E05.mkv", 8)},
      {"pack with episode 0 takes the largest",
       R"("FullSeason":true,"Season":2,"Episode":0)",
       {{"Show/Show.S02E04.mkv", 900, "L4"},
        {"Show/Show.S02E05.mkv", 700, "L5"}},
       instant("L4", "Show.S02E04.mkv", 900)},
      {"link with a zero byte is no link",
       "",
       {{"a.mkv", 900, "https://h/a\\u0000evil"}, {"b.mkv", 10, "L2"}},
       instant("L2", "b.mkv", 10)},
      {"no pack ignores the numbers",
       R"("Season":2,"Episode":5)",
       {{"Show/Show.S02E04.mkv", 900, "L4"},
        {"Show/Show.S02E05.mkv", 700, "L5"}},
       instant("L4", "Show.S02E04.mkv", 900)},
  };
  for (const auto &cs : cases) {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok(directdl(cs.rows)));
    ASSERT_EQ(download(c, dlconfig(kMagnet, cs.more)), TROV_OK)
        << cs.what << ": " << c.msg;
    EXPECT_EQ(c.text(), cs.result) << cs.what;
    // Choosing a file takes the two usual requests and no more, whatever the rows contain.
    EXPECT_EQ(c.reqs().size(), 2u) << cs.what;
  }
}

TEST(Download, OnlyTheFirst4097RowsAreSeen) {
  // Builds 5000 rows of size 1 with one large file at the given index, which makes that file the
  // clear winner if it is read at all.
  auto rows = [](std::size_t big_at) {
    std::vector<Row> v(5000, Row{"f.mkv", 1, "L"});
    v[big_at] = Row{"big.mkv", 1000, "BIG"};
    return directdl(v);
  };
  // Indexes start at 0, so 4096 is the 4097th row and still read, while 4097 is one too far. In
  // that case the visible rows all tie at size 1 and the first of them is chosen.
  struct {
    std::size_t big_at;
    std::string result;
  } cases[] = {{4096, instant("BIG", "big.mkv", 1000)},
               {4097, instant("L", "f.mkv", 1)}};
  for (const auto &cs : cases) {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok(rows(cs.big_at)));
    ASSERT_EQ(download(c, dlconfig(kMagnet)), TROV_OK);
    EXPECT_EQ(c.text(), cs.result) << cs.big_at;
  }
}

// The transfer already exists by the time of the instant check, so no outcome of the check may
// fail the call. An error from the service, a 500, a status other than success and a broken
// connection all give the plain transfer/create reply.
TEST(Download, DirectdlFailureIsJustNotInstant) {
  for (const Reply &r :
       {ok(kNotCached), ok("Internal Server Error", 500),
        ok(R"({"status":"deferred","delay":10})"), fail(std::string("x"))}) {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(r);
    ASSERT_EQ(download(c, dlconfig(kMagnet)), TROV_OK);
    EXPECT_EQ(c.text(), kCreated);
    EXPECT_EQ(c.reqs().size(), 2u);
  }
}

TEST(Download, KeepInstantOnlyDeletesWhenNothingIsInstant) {
  const std::string keep = R"("KeepInstantOnly":true)";
  {
    Call c;
    c.io.push(ok(kCreated));
    // A failed check counts the same as a check that found nothing, so the transfer is deleted
    // here too. The id in the delete is the one from kCreated.
    c.io.push(ok("Internal Server Error", 500));
    c.io.push(ok(R"({"status":"success"})"));
    ASSERT_EQ(download(c, dlconfig(kMagnet, keep)), TROV_OK) << c.msg;
    // The reply of transfer/create is still answered after the delete, although the transfer it
    // describes is gone.
    EXPECT_EQ(c.text(), kCreated);
    ASSERT_EQ(c.reqs().size(), 3u);
    expect_request(c.reqs()[2], "POST", url("transfer/delete"),
                   "id=8fQk2nLw0cXbVz3RtYuI1o", kForm);
  }
  {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok(kDirectdl));
    ASSERT_EQ(download(c, dlconfig(kMagnet, keep)), TROV_OK);
    EXPECT_EQ(c.text(), instant("https://cdn.example/dl/Show.S02E05.mkv",
                                "Show.S02E05.mkv", 1503238553));
    EXPECT_EQ(c.reqs().size(), 2u) << "no delete when a file was chosen";
  }
  struct {
    Reply reply;
    int rc;
    const char *msg;
  } failures[] = {
      {ok("Not Found", 404), TROV_E_NOTFOUND,
       "transfer/delete answered HTTP 404"},
      {ok(R"({"status":"error","message":"Transfer not found"})"),
       TROV_E_NOTFOUND,
       "transfer/delete: Premiumize error: Transfer not found"},
      {fail(std::string("down")), TROV_E_NETWORK,
       "POST https://www.premiumize.me/api/transfer/delete?apikey=***: down"},
  };
  // A delete that fails does fail the download, unlike a failed instant check: the account then
  // still holds a transfer the user did not want to keep. No answer is written in that case.
  for (const auto &f : failures) {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok(kNotCached));
    c.io.push(f.reply);
    EXPECT_EQ(download(c, dlconfig(kMagnet, keep)), f.rc);
    EXPECT_STREQ(c.msg, f.msg);
    EXPECT_EQ(c.text(), "");
  }
}

// Content already in the account (each further episode of one season pack)
// is no failure, and the transfer is not this call's to delete.
TEST(Download, AlreadyAddedGoesOnWithoutPayloadOrDelete) {
  // This sentence is matched closely: the shorter "You already added this" in the last block is
  // treated as an ordinary error.
  const char *known =
      R"({"status":"error","message":"You already added this job."})";
  const std::string pack =
      R"("FullSeason":true,"Season":2,"Episode":5,"KeepInstantOnly":true)";
  {
    Call c;
    c.io.push(ok(known));
    c.io.push(ok(kDirectdl));
    ASSERT_EQ(download(c, dlconfig(kMagnet, pack)), TROV_OK) << c.msg;
    // There is no reply with an id to pass on, so the payload is null while the chosen file is
    // reported as usual.
    EXPECT_EQ(c.text(), instant("https://cdn.example/dl/Show.S02E05.mkv",
                                "Show.S02E05.mkv", 1503238553, "null"));
    ASSERT_EQ(c.reqs().size(), 2u);
    EXPECT_EQ(c.reqs()[1].url, url("transfer/directdl"));
  }
  {
    Call c;
    c.io.push(ok(known));
    c.io.push(ok(kNotCached));
    ASSERT_EQ(download(c, dlconfig(kMagnet, pack)), TROV_OK) << c.msg;
    // Without a file and without a payload the answer is an empty object, which is still valid
    // JSON. KeepInstantOnly is set here, yet nothing is deleted.
    EXPECT_EQ(c.text(), "{}");
    EXPECT_EQ(c.reqs().size(), 2u) << "never a delete";
  }
  {
    // Any other refusal still fails.
    Call c;
    c.io.push(ok(R"({"status":"error","message":"You already added this"})"));
    // The failure ends the call at once, so the single request below shows that no instant check
    // follows.
    EXPECT_EQ(download(c, dlconfig(kMagnet, pack)), TROV_E_PROTOCOL);
    EXPECT_STREQ(c.msg,
                 "transfer/create: Premiumize error: You already added this");
    EXPECT_EQ(c.reqs().size(), 1u);
  }
}

}  // namespace
