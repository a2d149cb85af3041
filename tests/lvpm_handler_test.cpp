// The handler record as a host drives it: the common skeleton, list routing,
// delivery into the caller's buffer and the slots, key scrubbing, and the
// write gate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lvpm_internal.h"
#include "support/fixtures.h"
#include "support/test_io.h"

// Allocation failures: the executable links the allocation interposer, which
// refuses the k-th allocation of the arming thread, yyjson's included.
// ThreadSanitizer's allocator cannot be fronted that way.
#if defined(LVPM_WITH_ALLOC_FAIL)
#define LVPM_TEST_OOM 1
#include "support/alloc_fail.h"
#endif

namespace {

using lvpm_test::fail;
using lvpm_test::ok;
using lvpm_test::TestIo;

using lvpm_test::api_url;
using lvpm_test::kApi;
using lvpm_test::kKey;
using lvpm_test::kMagnet;
using lvpm_test::kRoot;
using lvpm_test::kSettings;
constexpr const char *kGateMsg = lvpm_test::kGateShut;

// The message is not escaped, so this serves only for messages without quotes, backslashes or
// control characters. ErrorJsonBytes spells out its JSON for those.
std::string error_json(const std::string &msg) {
  return R"({"error":")" + msg + R"("})";
}

// Each test starts and ends with the write gate shut, because the gate is shared by the whole
// process and would otherwise leak from one test into the next.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filler lets a test tell a byte that was left alone from a NUL that was written.
    std::memset(out_, 'x', sizeof out_);
    lvpm_allow_writes(0);
  }
  void TearDown() override {
    lvpm_allow_writes(0);
    // Checked after each test of this fixture, so failure paths must hand their transport buffers
    // back too.
    EXPECT_EQ(io_.outstanding(), 0) << "transport buffers not handed back";
  }

  // Runs one operation by name through the record.
  int call(const std::string &op, const quarnel_io *io, const char *settings,
           const char *arg, char *out, int cap) {
    // The validate slot takes no argument, so arg is dropped there. A name that matches none of
    // the first three runs the download.
    const trov_handler *h = trov_get();
    if (op == "validate") return h->validate(io, settings, out, cap);
    if (op == "list") return h->list(io, settings, arg, out, cap);
    if (op == "stream_url") return h->stream_url(io, settings, arg, out, cap);
    return h->download(io, settings, arg, out, cap);
  }
  int call(const std::string &op, const quarnel_io *io, const char *settings,
           const char *arg) {
    return call(op, io, settings, arg, out_, sizeof out_);
  }

  TestIo io_;
  // Holds no NUL until a call writes one, so read it as text only after a call that filled it.
  char out_[4096];
};

const char *const kOps[] = {"validate", "list", "stream_url", "download"};

TEST(Record, IsTheOneConstantHandler) {
  const trov_handler *h = trov_get();
  ASSERT_NE(h, nullptr);
  // Repeated calls must give the same address, not a fresh record.
  EXPECT_EQ(h, trov_get());
  EXPECT_STREQ(h->runtime_type, "Premiumize");
  EXPECT_EQ(h->caps, 47u);
  EXPECT_TRUE(h->validate && h->list && h->stream_url && h->download);
}

TEST_F(Handler, SettingsAreCheckedBeforeTheTransport) {
  for (const char *op : kOps) {
    SCOPED_TRACE(op);
    // Settings and transport are both unusable here, and the settings are what gets reported. For
    // the download the gate is shut as well, and that too comes later.
    EXPECT_EQ(call(op, nullptr, "[]", "{}"), TROV_E_CONFIG);
    EXPECT_EQ(out_, error_json("settings are not a JSON object"));
    EXPECT_STREQ(lvpm_last_error(), "settings are not a JSON object");
    // An empty object parses, so this reaches the next check, the one for the key.
    EXPECT_EQ(call(op, io_.io(), "{}", "{}"), TROV_E_CONFIG);
    EXPECT_STREQ(lvpm_last_error(), "APIKey is empty");
    EXPECT_STREQ(lvpm_result_json(), "");
  }
  EXPECT_TRUE(io_.requests().empty());
}

TEST_F(Handler, NullTransportIsReportedBeforeTheArgumentIsRead) {
  // The stream entry and the download configuration are unusable and the
  // gate is closed: the missing transport is still what gets reported.
  for (const char *op : kOps) {
    SCOPED_TRACE(op);
    // Plants an old answer in the result slot, so that the empty slot below proves the failure
    // cleared it.
    lvpm_publish(TROV_OK, nullptr, "stale");
    EXPECT_EQ(call(op, nullptr, kSettings, "not json"), TROV_E_NETWORK);
    EXPECT_EQ(out_, error_json("no transport"));
    EXPECT_STREQ(lvpm_last_error(), "no transport");
    EXPECT_STREQ(lvpm_result_json(), "");
  }
}

TEST_F(Handler, StreamEntryIsReadBeforeAnyRequest) {
  // An array is valid JSON but no entry, which is a configuration error; an object without any
  // address is "not found".
  EXPECT_EQ(call("stream_url", io_.io(), kSettings, "[1]"), TROV_E_CONFIG);
  EXPECT_STREQ(lvpm_last_error(), "entry is not a JSON object");
  EXPECT_EQ(call("stream_url", io_.io(), kSettings, "{}"), TROV_E_NOTFOUND);
  EXPECT_STREQ(lvpm_last_error(), "entry has no locator/link/path/id");
  EXPECT_TRUE(io_.requests().empty());

  // The percent escapes in the link must reach the host unchanged, neither decoded nor encoded a
  // second time.
  io_.push(ok(R"({"status":"success","link":"https://cdn/a%28b%29.mkv",)"
              R"("name":"a.mkv","size":12})"));
  EXPECT_EQ(call("stream_url", io_.io(), kSettings, R"({"id":"abc"})"),
            TROV_OK);
  EXPECT_STREQ(out_,
               R"({"url":"https://cdn/a%28b%29.mkv","name":"a.mkv","size":12})");
  ASSERT_EQ(io_.requests().size(), 1u);
  // The id starts with neither kind letter, so it is sent whole.
  EXPECT_EQ(io_.requests()[0].url, api_url("item/details", "&id=abc"));
}

// The root listing's own entries name no playable address.
TEST_F(Handler, RootEntryIsNoStream) {
  const char *entry =
      R"({"name":"files","path":"files","folder":true,"size":-1})";
  // With no locator, link or id, the path "files" is taken as the link. That is why this fails as
  // a bad link and not as an entry without an address.
  EXPECT_EQ(call("stream_url", io_.io(), kSettings, entry), TROV_E_CONFIG);
  EXPECT_EQ(out_, error_json("entry link is not an http or https URL"));
  EXPECT_TRUE(io_.requests().empty());
}

TEST_F(Handler, ClosedGateRefusesWithoutARequest) {
  const std::string cfg = std::string(R"({"Link":")") + kMagnet + "\"}";
  // The broken configuration gets the same refusal as the good one, so the gate is looked at
  // before the configuration is parsed.
  for (const char *config : {cfg.c_str(), "not json"}) {
    EXPECT_EQ(call("download", io_.io(), kSettings, config),
              TROV_E_REFUSED_WRITE);
    EXPECT_EQ(out_, error_json(kGateMsg));
    EXPECT_STREQ(lvpm_last_error(), kGateMsg);
  }
  EXPECT_TRUE(io_.requests().empty());
}

TEST_F(Handler, OpenGateLetsTheDownloadThrough) {
  const std::string cfg = std::string(R"({"Link":")") + kMagnet + "\"}";
  // Anything but zero opens the gate, negative values included.
  for (int enable : {1, 2, -1}) {
    SCOPED_TRACE(enable);
    ASSERT_EQ(lvpm_allow_writes(enable), TROV_OK);
    // One download takes two answers in this order: transfer/create, then transfer/directdl. The
    // second one fails here, yet the call succeeds and returns the answer of the first.
    io_.push(ok(R"({"status":"success","id":"abc","name":"N"})"));
    io_.push(ok(R"({"status":"error","message":"content not in cache"})"));
    EXPECT_EQ(call("download", io_.io(), kSettings, cfg.c_str()), TROV_OK);
    EXPECT_STREQ(out_, R"({"status":"success","id":"abc","name":"N"})");
  }
  // Three rounds of two requests each.
  ASSERT_EQ(io_.requests().size(), 6u);
  EXPECT_EQ(io_.requests()[0].url, api_url("transfer/create"));
  EXPECT_EQ(io_.requests()[1].url, api_url("transfer/directdl"));
  ASSERT_EQ(lvpm_allow_writes(0), TROV_OK);
  EXPECT_EQ(call("download", io_.io(), kSettings, cfg.c_str()),
            TROV_E_REFUSED_WRITE);
  // Still six: shutting the gate again takes effect on the next call, which sends nothing.
  EXPECT_EQ(io_.requests().size(), 6u);
}

TEST_F(Handler, ValidateAnswersWithTheSettingsId) {
  io_.push(ok(R"({"status":"success","customer_id":"1234567"})"));
  // The key is written out because these settings also need an ID. It has to stay equal to the key
  // that api_url puts into the expected address.
  EXPECT_EQ(call("validate", io_.io(),
                 R"({"APIKey":"k3yk3yk3yk3yk3yk","ID":"cfg-\"1\""})", nullptr),
            TROV_OK);
  EXPECT_STREQ(out_, R"({"RuntimeType":"Premiumize","ID":"cfg-\"1\""})");
  EXPECT_STREQ(lvpm_result_json(), out_);
  EXPECT_STREQ(lvpm_last_error(), "");
  ASSERT_EQ(io_.requests().size(), 1u);
  EXPECT_EQ(io_.requests()[0].method, "GET");
  EXPECT_EQ(io_.requests()[0].url, api_url("account/info"));
}

// Fixed names are matched first, exactly and in lower case, with one optional leading slash.
// Otherwise t or f followed by an id names a folder, and the letter is cut off. The character
// after the letter must be a letter, digit, underscore or hyphen, but a slash may come later. So
// "transfers/" is no fixed name: it loses its t and asks for the folder "ransfers/", while "t/"
// and "/tW3mn" are refused.
TEST_F(Handler, ListRouting) {
  enum Kind { kRootList, kTransfers, kFiles, kFolder, kNone };
  struct Case {
    const char *path;
    Kind kind;
    // Written as it appears in the URL, so a slash in the id is already %2F.
    const char *folder_query;  // expected "&id=..." for folder listings
  } cases[] = {
      {nullptr, kRootList, ""},
      {"", kRootList, ""},
      {"transfers", kTransfers, ""},
      {"/transfers", kTransfers, ""},
      {"transfer-ids", kTransfers, ""},
      {"/transfer-ids", kTransfers, ""},
      {"files", kFiles, ""},
      {"/files", kFiles, ""},
      {"unfinished", kTransfers, ""},
      {"/unfinished", kTransfers, ""},
      {"tW3mnGcM3IyzGEq0Jr-TMfg", kFolder, "&id=W3mnGcM3IyzGEq0Jr-TMfg"},
      {"fW3mnGcM3IyzGEq0Jr-TMfg", kFolder, "&id=W3mnGcM3IyzGEq0Jr-TMfg"},
      {"t_x", kFolder, "&id=_x"},
      {"f-", kFolder, "&id=-"},
      {"f9", kFolder, "&id=9"},
      {"transfers/", kFolder, "&id=ransfers%2F"},
      {"files/x", kFolder, "&id=iles%2Fx"},
      {"Transfers", kNone, ""},
      {"Files", kNone, ""},
      {"/Files", kNone, ""},
      {"Unfinished", kNone, ""},
      {"unfinished/", kNone, ""},
      {"t", kNone, ""},
      {"f", kNone, ""},
      {"t/", kNone, ""},
      {"f/abc", kNone, ""},
      {"t.x", kNone, ""},
      {"x", kNone, ""},
      {"/", kNone, ""},
      {"/tW3mn", kNone, ""},
      {"W3mnGcM3IyzGEq0Jr-TMfg", kNone, ""},
  };
  // One body with three empty arrays suits each of the three listing calls, so whichever is made,
  // the answer is an empty list.
  io_.set_fallback(ok(R"({"status":"success","transfers":[],"files":[],)"
                      R"("content":[]})"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    // The record grows through the whole table, so each case counts only what it added.
    const std::size_t before = io_.requests().size();
    const int rc = call("list", io_.io(), kSettings, c.path);
    const std::size_t sent = io_.requests().size() - before;
    switch (c.kind) {
      case kRootList:
        EXPECT_EQ(rc, TROV_OK);
        EXPECT_STREQ(out_, kRoot);
        EXPECT_EQ(sent, 0u);
        break;
      case kNone:
        EXPECT_EQ(rc, TROV_E_NOTFOUND);
        // The path cannot be null here, because null belongs to the root case.
        EXPECT_EQ(lvpm_last_error(), std::string("no such folder: ") + c.path);
        EXPECT_EQ(sent, 0u);
        break;
      // The three listings that ask the service: exactly one request each, told apart by method
      // and address.
      default: {
        EXPECT_EQ(rc, TROV_OK) << lvpm_last_error();
        EXPECT_STREQ(out_, "[]");
        ASSERT_EQ(sent, 1u);
        const lvpm_test::Request &r = io_.requests().back();
        if (c.kind == kTransfers) {
          // Transfers are the one listing fetched with POST.
          EXPECT_EQ(r.method, "POST");
          EXPECT_EQ(r.url, api_url("transfer/list"));
        } else if (c.kind == kFiles) {
          EXPECT_EQ(r.method, "GET");
          EXPECT_EQ(r.url, api_url("item/listall"));
        } else {
          EXPECT_EQ(r.method, "GET");
          EXPECT_EQ(r.url, api_url("folder/list", "&includebreadcrumbs=true") +
                               c.folder_query);
        }
      }
    }
  }
}

TEST_F(Handler, AnswerFitsOnlyWithRoomForItsNul) {
  // The capacity counts the terminating NUL: a text of len bytes fits into len + 1 and no longer
  // into len.
  const int len = static_cast<int>(std::strlen(kRoot));
  EXPECT_EQ(call("list", io_.io(), kSettings, "", out_, len + 1), TROV_OK);
  EXPECT_STREQ(out_, kRoot);
  EXPECT_STREQ(lvpm_last_error(), "");

  std::memset(out_, 'x', sizeof out_);
  EXPECT_EQ(call("list", io_.io(), kSettings, "", out_, len), TROV_E_BUFFER);
  EXPECT_EQ(out_[0], '\0');
  EXPECT_EQ(out_[1], 'x') << "a too-small buffer gets only an empty text";
  EXPECT_STREQ(lvpm_last_error(), "output buffer too small");
  // The full answer is still in the result slot, so the host can get it without running the
  // operation again.
  EXPECT_STREQ(lvpm_result_json(), kRoot);
}

TEST_F(Handler, ListingsWriteIntoTheBlockOfTheLastAnswer) {
  // Each listing is written into the block that held the thread's previous
  // answer: a long answer followed by shorter ones must leave nothing of it.
  auto files = [](int n, const std::string &name) {
    // Each file's size is its index, so the first one has size 0, and they share one name.
    std::string a = R"({"status":"success","files":[)";
    for (int i = 0; i < n; ++i)
      a += (i ? "," : "") + std::string(R"({"id":"i)") + std::to_string(i) +
           R"(","path":")" + name + R"(","size":)" + std::to_string(i) + "}";
    return a + "]}";
  };
  // The expected entry: the service id gets the kind letter f in front, so i0 becomes fi0, both as
  // id and as locator.
  auto entry = [](int i, const std::string &name) {
    return R"({"name":")" + name + R"(","path":")" + name +
           R"(","folder":false,"size":)" + std::to_string(i) +
           R"(,"id":"fi)" + std::to_string(i) + R"(","locator":"fi)" +
           std::to_string(i) + R"("})";
  };
  // 3000 entries that each hold the 200-byte name twice come to well over a megabyte, far more
  // than out_ can take.
  std::vector<char> big(4 << 20);
  io_.push(ok(files(3000, std::string(200, 'a'))));
  ASSERT_EQ(call("list", io_.io(), kSettings, "files", big.data(),
                 static_cast<int>(big.size())),
            TROV_OK);
  EXPECT_EQ(std::strlen(big.data()), std::strlen(lvpm_result_json()));
  io_.push(ok(files(2, "b.mkv")));
  ASSERT_EQ(call("list", io_.io(), kSettings, "files"), TROV_OK);
  const std::string two = "[" + entry(0, "b.mkv") + "," + entry(1, "b.mkv") + "]";
  EXPECT_EQ(out_, two);
  EXPECT_EQ(lvpm_result_json(), two);
  ASSERT_EQ(call("list", io_.io(), kSettings, ""), TROV_OK);
  EXPECT_STREQ(lvpm_result_json(), kRoot);
  // A failed listing has to empty the slot, not leave the two entries from before.
  io_.push(fail("down"));
  EXPECT_EQ(call("list", io_.io(), kSettings, "files"), TROV_E_NETWORK);
  EXPECT_STREQ(lvpm_result_json(), "");
  // An empty listing after the failure must still come out as a complete "[]".
  io_.push(ok(files(0, "")));
  ASSERT_EQ(call("list", io_.io(), kSettings, "files"), TROV_OK);
  EXPECT_STREQ(out_, "[]");
  EXPECT_STREQ(lvpm_result_json(), "[]");
}

// A host transport that reads the calling thread's last answer while it
// runs, as a host on the same thread may.
struct Peek {
  // A copy, because the slot's text is replaced once the listing finishes.
  std::string seen;
  static int get(void *ctx, const char *, char **out, long *code, char **) {
    static_cast<Peek *>(ctx)->seen = lvpm_result_json();
    *out = strdup(R"({"status":"success","files":[{"id":"k","path":"n"}]})");
    *code = 200;
    return 0;
  }
  static int post(void *, const char *, const char *, const char *, char **,
                  long *, char **) {
    // Listing files goes through GET; a listing sent as POST would fail here and show up in the
    // test.
    return -1;
  }
};

TEST_F(Handler, TheLastAnswerStaysReadableWhileTheTransportRuns) {
  ASSERT_EQ(call("list", io_.io(), kSettings, ""), TROV_OK);
  Peek peek;
  const quarnel_io io{&peek, Peek::get, Peek::post, nullptr};
  ASSERT_EQ(call("list", &io, kSettings, "files"), TROV_OK);
  // While the new request was running, the slot still held the root listing. Clearing it before
  // the transport returns would break this.
  EXPECT_EQ(peek.seen, kRoot);
  // The service sent no size, which the listing shows as -1.
  EXPECT_STREQ(out_, R"([{"name":"n","path":"n","folder":false,"size":-1,)"
                     R"("id":"fk","locator":"fk"}])");
  EXPECT_STREQ(lvpm_result_json(), out_);
}

TEST_F(Handler, AbsentBufferStillFillsTheResultSlot) {
  struct Case {
    char *out;
    // Either one makes the buffer absent: a null pointer even with a positive capacity, or a
    // capacity of zero or less even with a real pointer.
    int cap;
  } cases[] = {{nullptr, 0}, {nullptr, 4096}, {out_, 0}, {out_, -5}};
  for (const Case &c : cases) {
    // Plants an old error and an empty result, so both slots must be rewritten by the call itself.
    lvpm_publish(TROV_E_AUTH, "stale", "");
    EXPECT_EQ(call("list", io_.io(), kSettings, nullptr, c.out, c.cap),
              TROV_E_BUFFER);
    // The first byte is still filler: with no capacity, not even a NUL may be written.
    EXPECT_EQ(out_[0], 'x');
    EXPECT_STREQ(lvpm_result_json(), kRoot);
    EXPECT_STREQ(lvpm_last_error(), "output buffer too small");
  }
}

// The operation's own code wins. TROV_E_BUFFER is for answers that do not fit, so a host with a
// small buffer still learns what went wrong and can read the text from lvpm_last_error.
TEST_F(Handler, FailureKeepsItsCodeWhenTheErrorJsonDoesNotFit) {
  const std::string want = error_json("no such folder: zz");
  const int need = static_cast<int>(want.size()) + 1;
  EXPECT_EQ(call("list", io_.io(), kSettings, "zz", out_, need),
            TROV_E_NOTFOUND);
  EXPECT_EQ(out_, want);

  // One byte short of the whole text, and room for the NUL alone; both give just an empty string.
  for (int cap : {need - 1, 1}) {
    std::memset(out_, 'x', sizeof out_);
    EXPECT_EQ(call("list", io_.io(), kSettings, "zz", out_, cap),
              TROV_E_NOTFOUND);
    EXPECT_EQ(out_[0], '\0');
    EXPECT_EQ(out_[1], 'x');
    EXPECT_STREQ(lvpm_last_error(), "no such folder: zz");
    EXPECT_STREQ(lvpm_result_json(), "");
  }
  std::memset(out_, 'x', sizeof out_);
  EXPECT_EQ(call("list", io_.io(), kSettings, "zz", nullptr, 0),
            TROV_E_NOTFOUND);
  // A capacity of zero leaves the buffer untouched, unlike a capacity of 1.
  EXPECT_EQ(call("list", io_.io(), kSettings, "zz", out_, 0), TROV_E_NOTFOUND);
  EXPECT_EQ(out_[0], 'x');
  EXPECT_STREQ(lvpm_last_error(), "no such folder: zz");
}

// Quotes, backslashes and control characters are escaped, while UTF-8 bytes pass through as they
// are.
TEST_F(Handler, ErrorJsonBytes) {
  struct Case {
    const char *path;
    const char *json;
  } cases[] = {
      {"x\"b\\c", R"({"error":"no such folder: x\"b\\c"})"},
      {"x\ny\tz", R"({"error":"no such folder: x\ny\tz"})"},
      {"x\xC3\xA9", "{\"error\":\"no such folder: x\xC3\xA9\"}"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(call("list", io_.io(), kSettings, c.path), TROV_E_NOTFOUND);
    EXPECT_STREQ(out_, c.json);
  }

  // Messages are cut to the 767 characters of the message buffer.
  const std::string path(1000, 'x');
  EXPECT_EQ(call("list", io_.io(), kSettings, path.c_str()), TROV_E_NOTFOUND);
  const std::string msg = lvpm_last_error();
  EXPECT_EQ(msg.size(), kMsgSize - 1);
  // The prefix is 16 characters, so with the final NUL 17 of the 768 bytes are taken and 751 of
  // the 1000 x remain: 16 + 751 = 767.
  EXPECT_EQ(msg, "no such folder: " + path.substr(0, kMsgSize - 17));
  EXPECT_EQ(out_, error_json(msg));
}

TEST_F(Handler, ServiceFailureMessages) {
  // The service reports this failure inside an HTTP 200 answer; its code field is what turns it
  // into an authentication error.
  io_.push(ok(R"({"status":"error","code":"authentication_failed",)"
              R"("message":"Invalid api key"})"));
  EXPECT_EQ(call("validate", io_.io(), kSettings, nullptr), TROV_E_AUTH);
  EXPECT_STREQ(out_, R"({"error":"account/info: Premiumize error )"
                     R"(authentication_failed: Invalid api key"})");
  // For a failing HTTP status the message names the call and the status, and the body is not
  // quoted.
  io_.push(ok("Internal Server Error", 503));
  EXPECT_EQ(call("list", io_.io(), kSettings, "files"), TROV_E_NETWORK);
  EXPECT_STREQ(lvpm_last_error(), "item/listall answered HTTP 503");
}

// A C++ host's transport may throw. The exception stops at the slot: the
// host gets a protocol error with a fixed message, and what the operation
// held is released on the way out (the sanitizer builds check the leak).
bool g_throw_oom;

// Marked as not returning, so the transport functions below need no return statement.
[[noreturn]] void host_throws() {
  if (g_throw_oom) throw std::bad_alloc();
  throw std::runtime_error("host failure");
}

TEST_F(Handler, ExceptionsFromTheTransportStayInside) {
  // The transport takes plain function pointers, so these lambdas capture nothing and the choice
  // of exception travels through g_throw_oom.
  const quarnel_io throwing{
      nullptr,
      [](void *, const char *, char **, long *, char **) -> int {
        host_throws();
      },
      [](void *, const char *, const char *, const char *, char **, long *,
         char **) -> int { host_throws(); },
      nullptr};
  // std::bad_alloc gets a message of its own; the other exception is reported as "internal error"
  // without its text. The code is the same for both.
  for (const bool oom : {true, false}) {
    const char *msg = oom ? "out of memory" : "internal error";
    SCOPED_TRACE(msg);
    g_throw_oom = oom;
    // Validation uses GET and the transfers listing POST, so exceptions pass through both
    // transport functions.
    for (const char *op : {"validate", "list"}) {
      SCOPED_TRACE(op);
      lvpm_publish(TROV_OK, nullptr, "stale");
      EXPECT_EQ(call(op, &throwing, kSettings, "transfers"), TROV_E_PROTOCOL);
      EXPECT_EQ(out_, error_json(msg));
      EXPECT_STREQ(lvpm_last_error(), msg);
      EXPECT_STREQ(lvpm_result_json(), "");
    }
  }
}

// Keys with bytes that percent-encoding changes, and a transport whose error
// text quotes the key both as typed and as it went out in the request URL.
TEST_F(Handler, KeyIsScrubbedRawAndPercentEncoded) {
  struct Case {
    const char *key;
    const char *encoded;
  } cases[] = {
      {"ab+cd/ef=gh", "ab%2Bcd%2Fef%3Dgh"},
      {"my key 1234", "my%20key%201234"},
      {"k3yk3yk3yk3yk3yk", "k3yk3yk3yk3yk3yk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string settings = std::string(R"({"APIKey":")") + c.key + "\"}";
    // The request itself must carry the real key, encoded. Only the reported text is scrubbed.
    const std::string url = std::string(kApi) + "account/info?apikey=" +
                            c.encoded;
    io_.push(fail(std::string("proxy: credential ") + c.encoded + " (" +
                  c.key + ") refused"));
    EXPECT_EQ(call("validate", io_.io(), settings.c_str(), nullptr),
              TROV_E_NETWORK);
    ASSERT_EQ(io_.requests().back().url, url);
    // In quoted text a key is replaced by as many stars as it has bytes: 11 for ab+cd/ef=gh and 17
    // for its encoded form. In the request's own address it is a fixed three stars.
    const std::string stars_raw(std::strlen(c.key), '*');
    const std::string stars_enc(std::strlen(c.encoded), '*');
    const std::string want = std::string("GET ") + kApi +
                             "account/info?apikey=***: proxy: credential " +
                             stars_enc + " (" + stars_raw + ") refused";
    EXPECT_EQ(lvpm_last_error(), want);
    EXPECT_EQ(out_, error_json(want));

    // The raw key in a message of the handler's own.
    const std::string path = std::string("x ") + c.key + " " + c.encoded;
    // The path starts with x, so it matches no folder and is echoed in the error with both forms
    // of the key in it.
    EXPECT_EQ(call("list", io_.io(), settings.c_str(), path.c_str()),
              TROV_E_NOTFOUND);
    EXPECT_EQ(lvpm_last_error(),
              "no such folder: x " + stars_raw + " " + stars_enc);
  }
}

// A key that straddles one of the cuts (the envelope's message, the
// transport's error line, the final message) leaves none of its leading
// bytes at the cut end, as typed or percent-encoded with either-case escape
// digits, not even a single one.
TEST_F(Handler, KeyNeverShowsInPartAtACut) {
  struct Cut {
    const char *name;
    std::size_t at;    // bytes of text kept before the cut
    std::string head;  // what precedes the service's or host's text
    int rc;
  };
  // The room left in each place. The envelope's message holds 511 bytes, of which "Premiumize
  // error: " takes 18, leaving 493. The transport's line keeps 199. The final message holds 767,
  // of which its prefix takes 16, leaving 751.
  const Cut cuts[] = {
      {"envelope", 511 - std::strlen("Premiumize error: "),
       "account/info: Premiumize error: ", TROV_E_PROTOCOL},
      {"line", 199, std::string("GET ") + kApi + "account/info?apikey=***: ",
       TROV_E_NETWORK},
      {"final", kMsgSize - 1 - std::strlen("no such folder: "),
       "no such folder: ", TROV_E_NOTFOUND},
  };
  struct Key {
    const char *raw;
    const char *encoded;  // upper-case escapes, as the encoder writes them
  };
  const Key keys[] = {
      {"Zq7x", "Zq7x"},
      {"Zq7xW", "Zq7xW"},
      {"Zq7xW9vR2mK4pL8s", "Zq7xW9vR2mK4pL8s"},
      {"Zq7xW9vR2mK4pL8sJ3hT6yN1bC5dF0gV7kX2wQ9e",
       "Zq7xW9vR2mK4pL8sJ3hT6yN1bC5dF0gV7kX2wQ9e"},
      {"Zq+7/x=W9 vR2", "Zq%2B7%2Fx%3DW9%20vR2"},
  };
  // The escape digits in lower case, as a proxy may have rewritten them.
  const auto lower = [](std::string s) {
    // Changes only the two characters after a percent sign, so %2B becomes %2b while capitals in
    // the rest of the key stay.
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool digit =
          (i >= 1 && s[i - 1] == '%') || (i >= 2 && s[i - 2] == '%');
      if (digit && s[i] >= 'A' && s[i] <= 'F')
        s[i] = static_cast<char>(s[i] - 'A' + 'a');
    }
    return s;
  };
  for (const Key &k : keys) {
    const std::string settings = std::string(R"({"APIKey":")") + k.raw + "\"}";
    std::vector<std::string> forms = {k.raw};
    // A key that encoding leaves alone has just one form; otherwise the raw, upper-case and
    // lower-case forms are each tried.
    if (std::strcmp(k.raw, k.encoded) != 0) {
      forms.push_back(k.encoded);
      forms.push_back(lower(k.encoded));
    }
    for (const std::string &form : forms) {
      for (const Cut &cut : cuts) {
        // Stops short of the full length, so some of the key is always cut off. Keys that fit
        // whole are covered by the test above.
        for (std::size_t j = 1; j < form.size(); ++j) {
          SCOPED_TRACE(std::string(cut.name) + " " + form + " cut after " +
                       std::to_string(j));
          // Places the key so that exactly j of its bytes come before the cut. For the line cut
          // and j = 3 that is 196 dots and then three bytes of the key. The longest form has 40
          // bytes, so the subtraction stays above zero.
          const std::string pad(cut.at - j, '.');
          const std::string text = pad + form + " tail";
          int rc = 0;
          if (std::strcmp(cut.name, "envelope") == 0) {
            io_.push(ok(R"({"status":"error","message":")" + text + "\"}"));
            rc = call("validate", io_.io(), settings.c_str(), nullptr);
          } else if (std::strcmp(cut.name, "line") == 0) {
            io_.push(fail(text));
            rc = call("validate", io_.io(), settings.c_str(), nullptr);
          } else {
            // The text starts with a dot, so it names no folder and is echoed in the error.
            rc = call("list", io_.io(), settings.c_str(), text.c_str());
          }
          EXPECT_EQ(rc, cut.rc);
          // The message ends with the padding: the j bytes of the key are gone, not starred.
          const std::string want = cut.head + pad;
          ASSERT_EQ(lvpm_last_error(), want);
          EXPECT_EQ(out_, error_json(want));
        }
      }
    }
  }
}

// A cut inside a message is dealt with where it is made, before the rest
// of the message follows it: here the redacted URL, cut at 511 bytes inside
// a key that the user's link holds.
TEST_F(Handler, KeyPartAtACutInsideTheMessageIsDropped) {
  const char *settings = R"({"APIKey":"testkey0123"})";
  // The address is 17 + 488 = 505 bytes long before the key, so a cut at 511 leaves the six bytes
  // "testke".
  const std::string head = "http://h.example/" + std::string(488, 'a');
  const std::string cfg =
      R"({"Link":")" + head + R"(testkey0123/x.torrent"})";
  // The download needs the gate open; TearDown shuts it again.
  lvpm_allow_writes(1);
  // The link is fetched twice (a redirect to a magnet, then the torrent).
  io_.push(fail("boom"));
  io_.push(fail("boom"));
  EXPECT_EQ(call("download", io_.io(), settings, cfg.c_str()), TROV_E_NETWORK);
  // The six bytes are gone and the transport's text follows directly, although the cut lies in the
  // middle of the message.
  EXPECT_EQ(lvpm_last_error(), "GET " + head + ": boom");

  // A cut text that is nothing but a part of the key is starred, so the
  // failure still says that something was there.
  const std::string key(300, 'K');
  const std::string long_key = R"({"APIKey":")" + key + "\"}";
  // The line is cut at 199 bytes and all of them belong to the key. Dropping them would leave no
  // reason at all, hence 199 stars.
  io_.push(fail(key.substr(0, 250)));
  EXPECT_EQ(call("validate", io_.io(), long_key.c_str(), nullptr),
            TROV_E_NETWORK);
  EXPECT_EQ(lvpm_last_error(), std::string("GET ") + kApi +
                                   "account/info?apikey=***: " +
                                   std::string(199, '*'));
}

// Where nothing was cut, a message keeps its end even when that end reads
// like the start of the key.
TEST_F(Handler, KeyPartAtAnUncutEndStays) {
  const char *settings = R"({"APIKey":"testkey0123"})";
  // "test" is how the key starts, but this message was never cut, so its end is the user's own
  // text and must stay.
  EXPECT_EQ(call("list", io_.io(), settings, "zztest"), TROV_E_NOTFOUND);
  EXPECT_STREQ(lvpm_last_error(), "no such folder: zztest");
  // Even a single matching letter stays. With no code field, the service's error is reported as a
  // protocol error.
  io_.push(ok(R"({"status":"error","message":"zz t"})"));
  EXPECT_EQ(call("validate", io_.io(), settings, nullptr), TROV_E_PROTOCOL);
  EXPECT_STREQ(lvpm_last_error(), "account/info: Premiumize error: zz t");
  io_.push(fail("refused: testkey"));
  EXPECT_EQ(call("validate", io_.io(), settings, nullptr), TROV_E_NETWORK);
  EXPECT_EQ(lvpm_last_error(),
            std::string("GET ") + kApi + "account/info?apikey=***: refused: testkey");
}

TEST_F(Handler, ShortKeysAreNotScrubbed) {
  // This key has three characters. Neither its raw nor its encoded form is replaced, so ordinary
  // text that happens to contain it stays readable.
  EXPECT_EQ(call("list", io_.io(), R"({"APIKey":"a b"})", "xa b a%20b"),
            TROV_E_NOTFOUND);
  EXPECT_STREQ(lvpm_last_error(), "no such folder: xa b a%20b");
}

// The gate is one word shared by all threads: every download either sees it
// closed and sends nothing, or sees it open and goes ahead.
TEST(WriteGate, TogglingWhileDownloadsRun) {
  const std::string cfg = std::string(R"({"Link":")") + kMagnet + "\"}";
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    // Opens and shuts the gate in turn for as long as the workers run.
    for (int i = 0; !stop.load(); ++i) (void)lvpm_allow_writes(i & 1);
  });
  std::vector<std::thread> workers;
  std::atomic<int> refused{0}, passed{0}, wrong{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // Each worker has its own transport, so the gate is what the threads contend for and the
      // request counts are not mixed.
      TestIo io;
      io.set_fallback(ok(R"({"status":"success","id":"abc"})"));
      char out[256];
      for (int i = 0; i < 200; ++i) {
        const std::size_t before = io.requests().size();
        const int rc = trov_get()->download(io.io(), kSettings, cfg.c_str(),
                                            out, sizeof out);
        const bool sent = io.requests().size() != before;
        // Code and traffic must agree. A refusal after a request went out, or a success without
        // one, counts as wrong, as does any other code.
        if (rc == TROV_E_REFUSED_WRITE && !sent) {
          ++refused;
        } else if (rc == TROV_OK && sent) {
          ++passed;
        } else {
          ++wrong;
        }
      }
    });
  }
  // The workers are joined before the toggler is stopped, so the gate keeps moving until the last
  // download is done.
  for (std::thread &t : workers) t.join();
  stop = true;
  toggler.join();
  // This test does not use the fixture, so it has to shut the gate itself.
  lvpm_allow_writes(0);
  EXPECT_EQ(wrong.load(), 0);
  // Four workers with 200 downloads each. How they split between refused and passed depends on
  // timing and is not checked.
  EXPECT_EQ(refused.load() + passed.load(), 800);
}


#if defined(LVPM_TEST_OOM)
// Holds copies of the texts, so the checks can run after allocation works normally again.
struct Outcome {
  int rc;
  bool hit;  // the k-th allocation came and was refused
  std::string err;
  std::string out;
};

// Runs op with the k-th allocation refused; nothing is checked while armed.
template <typename Op>
Outcome failing(long k, char *out, Op &&op) {
  // Makes the first 64 bytes readable text even if the operation writes nothing, so out must have
  // room for at least 65 bytes.
  std::memset(out, 'x', 64);
  out[64] = '\0';
  lvpm_alloc::arm(k, false);
  const int rc = op();
  // Disarmed before the result is built, because copying the strings allocates and could otherwise
  // take the refusal itself.
  const bool hit = lvpm_alloc::disarm();
  return {rc, hit, lvpm_last_error(), out};
}

TEST_F(Handler, OutOfMemoryInTheAnswerIsReported) {
  bool answer_failed = false;
  long k = 1;
  // Refuses the first allocation, then the second and so on, until a run finishes without reaching
  // the k-th. That last run must succeed as usual.
  for (;; ++k) {
    const Outcome o = failing(k, out_, [&] {
      return trov_get()->list(io_.io(), kSettings, nullptr, out_, sizeof out_);
    });
    if (!o.hit) {
      EXPECT_EQ(o.rc, TROV_OK);
      EXPECT_EQ(o.out, kRoot);
      break;
    }
    // Which code comes back depends on where memory ran out: a protocol error with a fixed
    // message, or a configuration error. Success is accepted too, for a refusal the operation can
    // do without.
    if (o.rc == TROV_E_PROTOCOL) {
      answer_failed = true;
      EXPECT_EQ(o.err, "out of memory") << "k=" << k;
      EXPECT_EQ(o.out, error_json("out of memory")) << "k=" << k;
    } else if (o.rc != TROV_OK) {
      EXPECT_EQ(o.rc, TROV_E_CONFIG) << "k=" << k << " " << o.err;
    }
  }
  // If the very first run met no refusal, the loop would have proved nothing.
  EXPECT_GT(k, 1) << "the allocation interposer was not active";
  EXPECT_TRUE(answer_failed);
}

TEST_F(Handler, KeyNeverShowsWhenMemoryRunsOut) {
  const char *settings = R"({"APIKey":"ab+cd/ef=gh"})";
  const char *path = "x ab+cd/ef=gh ab%2Bcd%2Fef%3Dgh";
  bool replaced = false;
  long k = 1;
  for (;; ++k) {
    const Outcome o = failing(k, out_, [&] {
      return trov_get()->list(io_.io(), settings, path, out_, sizeof out_);
    });
    // Checked for each k, in the error slot and in the caller's buffer: running out of memory must
    // not let either form of the key through.
    for (const std::string &text : {o.err, o.out}) {
      EXPECT_EQ(text.find("ab+cd/ef=gh"), std::string::npos) << "k=" << k;
      EXPECT_EQ(text.find("ab%2Bcd%2Fef%3Dgh"), std::string::npos) << "k=" << k;
    }
    // The case looked for: the operation keeps its "not found" code, but its message is replaced
    // as a whole because it could not be scrubbed.
    if (o.rc == TROV_E_NOTFOUND && o.err == "out of memory") replaced = true;
    if (!o.hit) {
      // With memory available the same message is scrubbed as usual: 11 stars for the raw key and
      // 17 for the encoded one.
      EXPECT_EQ(o.err, "no such folder: x *********** *****************");
      break;
    }
  }
  EXPECT_GT(k, 1) << "the allocation interposer was not active";
  EXPECT_TRUE(replaced) << "the encoded key's copy was never refused";
}
#endif

}  // namespace
