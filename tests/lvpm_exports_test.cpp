// Flat exports: transport selection, fetch mode, per-thread result slots and
// the utility exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "lvpm_internal.h"
#include "support/fixtures.h"
#include "support/test_io.h"

namespace {

using lvpm_test::ok;
using lvpm_test::TestIo;

using lvpm_test::kRoot;
using lvpm_test::kSettings;
const std::string kInfoUrl = lvpm_test::api_url("account/info");

// Every test leaves the selection at the built-in default, so the tests stay
// independent whichever order they run in.
class Exports : public ::testing::Test {
 protected:
  // The test's local transport is already destroyed when this runs, so the call also drops a
  // selected record whose context would otherwise point at a dead object.
  void TearDown() override { EXPECT_EQ(lvpm_set_io(nullptr), TROV_OK); }
};

// Runs getter on a new thread and copies its text there, because the slot it points into belongs
// to that thread and ends with it. A returned "unset" would mean the getter never ran.
std::string on_fresh_thread(const char *(*getter)()) {
  std::string seen = "unset";
  std::thread t([&] { seen = getter(); });
  t.join();
  return seen;
}

// Must stay the first test: before any selection the default is no transport.
TEST_F(Exports, FreshProcessHasNoTransport) {
  EXPECT_EQ(lvpm_io_current(), nullptr);
  char out[256];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(lvpm_validate(kSettings, out, sizeof out), TROV_E_NETWORK);
  EXPECT_STREQ(out, R"({"error":"no transport"})");
  EXPECT_STREQ(lvpm_last_error(), "no transport");
  EXPECT_STREQ(lvpm_result_json(), "");
}

// This build offers no curl transport, so asking for it fails and must leave the current choice
// alone. That is checked once by pointer with the built-in fake, and once with a caller's record,
// by where the next request arrives.
TEST_F(Exports, UseCurlIsNotSupportedAndKeepsTheSelection) {
  EXPECT_EQ(lvpm_io_curl(), nullptr);
  ASSERT_EQ(lvpm_use_fake(), TROV_OK);
  EXPECT_EQ(lvpm_use_curl(), TROV_E_NOTSUPPORTED);
  EXPECT_EQ(lvpm_io_current(), lvpm_io_fake());

  TestIo t;
  ASSERT_EQ(lvpm_set_io(t.io()), TROV_OK);
  EXPECT_EQ(lvpm_use_curl(), TROV_E_NOTSUPPORTED);
  t.push(ok(R"({"status":"success"})"));
  char out[256];
  EXPECT_EQ(lvpm_validate(kSettings, out, sizeof out), TROV_OK);
  ASSERT_EQ(t.requests().size(), 1u);
  EXPECT_EQ(t.requests()[0].url, kInfoUrl);
}

TEST_F(Exports, SetIoRejectsIncompleteRecordsAndCopiesCompleteOnes) {
  ASSERT_EQ(lvpm_use_fake(), TROV_OK);
  TestIo t;
  // Each record starts complete and loses one callback, so get and post are each shown to be
  // required on their own. A rejected record leaves the earlier selection in force.
  quarnel_io no_post = *t.io();
  no_post.http_post = nullptr;
  quarnel_io no_get = *t.io();
  no_get.http_get = nullptr;
  EXPECT_EQ(lvpm_set_io(&no_post), TROV_E_CONFIG);
  EXPECT_EQ(lvpm_set_io(&no_get), TROV_E_CONFIG);
  EXPECT_EQ(lvpm_io_current(), lvpm_io_fake());

  // The installed record is the plug-in's copy: the caller may drop its own.
  {
    quarnel_io mine = *t.io();
    mine.free_buf = nullptr;  // allowed: buffers then go back through free
    ASSERT_EQ(lvpm_set_io(&mine), TROV_OK);
    // Clearing the caller's callbacks after the call would show up in the installed record if it
    // had been kept by pointer.
    mine.http_get = nullptr;
    mine.http_post = nullptr;
  }
  const quarnel_io *cur = lvpm_io_current();
  ASSERT_NE(cur, nullptr);
  EXPECT_NE(cur->http_get, nullptr);
  // The copy is shallow: ctx is still the caller's pointer, so the object behind it has to outlive
  // the selection.
  EXPECT_EQ(cur->ctx, t.io()->ctx);

  EXPECT_EQ(lvpm_set_io(nullptr), TROV_OK);
  EXPECT_EQ(lvpm_io_current(), nullptr);
  char out[64];
  // Even the root listing, which sends nothing, fails without a transport, because that check
  // comes before the path is looked at.
  EXPECT_EQ(lvpm_list(kSettings, nullptr, out, sizeof out), TROV_E_NETWORK);
  EXPECT_STREQ(lvpm_last_error(), "no transport");
}

TEST_F(Exports, FetchModeHandsTheAnswerToTheResultSlot) {
  TestIo t;
  ASSERT_EQ(lvpm_set_io(t.io()), TROV_OK);
  char small[8];
  struct Case {
    char *out;
    int cap;
  } cases[] = {{nullptr, 0}, {nullptr, 100}, {small, 0}, {small, -1}};
  for (const Case &c : cases) {
    // Both slots are filled first, so the checks show that each call overwrites them. Fetch mode
    // applies when the buffer is null or its capacity is zero or less.
    lvpm_publish(TROV_E_AUTH, "stale", "stale");
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(lvpm_list(kSettings, "", c.out, c.cap), TROV_OK);
    EXPECT_STREQ(lvpm_result_json(), kRoot);
    EXPECT_STREQ(lvpm_last_error(), "");
    EXPECT_EQ(small[0], 'x') << "fetch mode wrote into the buffer";
  }
  EXPECT_TRUE(t.requests().empty());
}

TEST_F(Exports, TooSmallBufferIsReportedAndKeepsTheAnswer) {
  TestIo t;
  ASSERT_EQ(lvpm_set_io(t.io()), TROV_OK);
  char out[16];
  std::memset(out, 'x', sizeof out);
  // A real but short buffer is an error, unlike fetch mode. It gets an empty string instead of a
  // cut answer, and the full text stays in the result slot, so the host can read it without
  // repeating the operation.
  EXPECT_EQ(lvpm_list(kSettings, nullptr, out, sizeof out), TROV_E_BUFFER);
  EXPECT_EQ(out[0], '\0');
  EXPECT_STREQ(lvpm_last_error(), "output buffer too small");
  EXPECT_STREQ(lvpm_result_json(), kRoot);
}

TEST_F(Exports, FetchModeFailureLeavesTheMessage) {
  TestIo t;
  ASSERT_EQ(lvpm_set_io(t.io()), TROV_OK);
  t.push(ok("nope", 401));
  EXPECT_EQ(lvpm_validate(kSettings, nullptr, 0), TROV_E_AUTH);
  EXPECT_STREQ(lvpm_last_error(), "account/info answered HTTP 401");
  EXPECT_STREQ(lvpm_result_json(), "");

  EXPECT_EQ(lvpm_stream_url("{}", R"({"locator":"x"})", nullptr, 0),
            TROV_E_CONFIG);
  EXPECT_STREQ(lvpm_last_error(), "APIKey is empty");
  EXPECT_STREQ(lvpm_result_json(), "");
}

TEST_F(Exports, FlatOperationsRunThroughTheSelectedTransport) {
  TestIo t;
  ASSERT_EQ(lvpm_set_io(t.io()), TROV_OK);
  char out[512];
  EXPECT_EQ(lvpm_stream_url(kSettings, R"({"locator":"https://cdn/x.mkv"})",
                            out, sizeof out),
            TROV_OK);
  EXPECT_STREQ(out, R"({"url":"https://cdn/x.mkv","name":"","size":-1})");
  EXPECT_EQ(lvpm_allow_writes(0), TROV_OK);
  // The gate is checked before the configuration is parsed: this text isn't JSON, yet the answer
  // is the refusal.
  EXPECT_EQ(lvpm_download(kSettings, "not json", out, sizeof out),
            TROV_E_REFUSED_WRITE);
  EXPECT_TRUE(t.requests().empty());
}

// A transport that swaps the selection during a request: the running
// operation keeps the record it started with.
struct Swapper {
  TestIo first;
  TestIo second;
  // Installs second on every call and then lets first answer, so a request that followed the new
  // selection would show up in second's log.
  static int get(void *ctx, const char *url, char **b, long *code, char **e) {
    auto *self = static_cast<Swapper *>(ctx);
    EXPECT_EQ(lvpm_set_io(self->second.io()), TROV_OK);
    return self->first.io()->http_get(self->first.mutable_io()->ctx, url, b,
                                      code, e);
  }
  static int post(void *ctx, const char *url, const char *body,
                  const char *ct, char **b, long *code, char **e) {
    auto *self = static_cast<Swapper *>(ctx);
    EXPECT_EQ(lvpm_set_io(self->second.io()), TROV_OK);
    return self->first.io()->http_post(self->first.mutable_io()->ctx, url,
                                       body, ct, b, code, e);
  }
  static void release(void *ctx, void *p) {
    auto *self = static_cast<Swapper *>(ctx);
    self->first.io()->free_buf(self->first.mutable_io()->ctx, p);
  }
};

TEST_F(Exports, RunningOperationKeepsItsTransportWhenTheSelectionChanges) {
  Swapper sw;
  const quarnel_io io{&sw, &Swapper::get, &Swapper::post, &Swapper::release};
  ASSERT_EQ(lvpm_set_io(&io), TROV_OK);
  ASSERT_EQ(lvpm_allow_writes(1), TROV_OK);
  // The selection changes during the create request, so it is the directdl request, the second
  // one, that shows whether the operation kept its record.
  sw.first.push(ok(R"({"status":"success","id":"abc"})"));
  sw.first.push(ok(R"({"status":"error","message":"content not in cache"})"));
  char out[256];
  const int rc = lvpm_download(
      kSettings,
      R"({"Link":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"})",
      out, sizeof out);
  // The gate is process-wide and this fixture doesn't reset it, so it is closed before the result
  // of the download is checked.
  ASSERT_EQ(lvpm_allow_writes(0), TROV_OK);
  EXPECT_EQ(rc, TROV_OK) << lvpm_last_error();
  EXPECT_STREQ(out, R"({"status":"success","id":"abc"})");
  EXPECT_EQ(sw.first.requests().size(), 2u);
  EXPECT_TRUE(sw.second.requests().empty());
  EXPECT_EQ(sw.first.outstanding(), 0);
  // The next operation picks up the new selection.
  EXPECT_EQ(lvpm_validate(kSettings, out, sizeof out), TROV_E_NOTFOUND);
  // Nothing was queued on second, so its answer to an unscripted request came back as
  // TROV_E_NOTFOUND; the one logged request confirms where the call went.
  EXPECT_EQ(sw.second.requests().size(), 1u);
}

TEST(Slots, AreEmptyOnAFreshThread) {
  lvpm_publish(TROV_E_AUTH, "main thread's error", "");
  lvpm_publish(TROV_OK, nullptr, "[1]");
  EXPECT_EQ(on_fresh_thread(lvpm_result_json), "");
  EXPECT_EQ(on_fresh_thread(lvpm_last_error), "");
  EXPECT_STREQ(lvpm_result_json(), "[1]");
}

TEST(Slots, OneThreadsAnswerIsInvisibleToAnother) {
  lvpm_publish(TROV_E_AUTH, "mine", "");
  std::string other_result, other_error, after_own;
  std::thread t([&] {
    char out[8];
    (void)lvpm_list("{}", nullptr, out, sizeof out);
    // Copied while the thread still runs, as its slots end with it. The 8-byte buffer is too short
    // for the error JSON, but the message slot still holds the full text.
    other_error = lvpm_last_error();
    other_result = lvpm_result_json();
  });
  t.join();
  EXPECT_EQ(other_error, "APIKey is empty");
  EXPECT_EQ(other_result, "");
  EXPECT_STREQ(lvpm_last_error(), "mine");
}

// Each publish replaces both slots: a null text counts as empty, success discards the message, and
// TROV_E_BUFFER is the code here that fills both.
TEST(Slots, PublishFollowsTheOutcome) {
  struct Case {
    int rc;
    const char *err;
    const char *json;
    const char *want_err;
    const char *want_result;
  } cases[] = {
      {TROV_E_NETWORK, nullptr, nullptr, "", ""},
      {TROV_E_NETWORK, "boom", "", "boom", ""},
      {TROV_OK, "ignored on success", "{}", "", "{}"},
      {TROV_E_BUFFER, "output buffer too small", "[]",
       "output buffer too small", "[]"},
  };
  for (const Case &c : cases) {
    lvpm_publish(c.rc, c.err, c.json);
    EXPECT_STREQ(lvpm_last_error(), c.want_err);
    EXPECT_STREQ(lvpm_result_json(), c.want_result);
  }
}

TEST(Utility, Constants) {
  EXPECT_EQ(lvpm_caps(), 47);
  EXPECT_STREQ(lvpm_version(), "1.0.0");
  EXPECT_STREQ(lvpm_runtime_type(), "Premiumize");
  EXPECT_EQ(lvpm_runtime_type(), trov_get()->runtime_type);
  const std::string base = lvpm_base_url();
  EXPECT_EQ(base, "https://www.premiumize.me/api/");
}

TEST(Utility, ParseSeasonEpisode) {
  // Values the parser would not produce from these names, so a miss can be seen to leave the
  // outputs untouched. The episode pointer, or both pointers, may be null.
  int s = 77, e = 88;
  EXPECT_EQ(lvpm_parse_season_episode("Show.S02E05.1080p.mkv", &s, &e), 1);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(e, 5);
  EXPECT_EQ(lvpm_parse_season_episode("Show.S03E07.mkv", nullptr, nullptr), 1);
  s = 77;
  EXPECT_EQ(lvpm_parse_season_episode("Show.S04E09.mkv", &s, nullptr), 1);
  EXPECT_EQ(s, 4);
  for (const char *name : {"Big Buck Bunny.mp4", "", static_cast<const char *>(
                                                         nullptr)}) {
    s = 77;
    e = 88;
    EXPECT_EQ(lvpm_parse_season_episode(name, &s, &e), 0);
    EXPECT_EQ(s, 77);
    EXPECT_EQ(e, 88);
  }
}

TEST(Utility, LinkAndTorrentTests) {
  EXPECT_EQ(lvpm_is_magnet_link(
                "magnet:?dn=x&xt=urn:btih:0123456789ABCDEF0123456789abcdef01234567"),
            1);
  EXPECT_EQ(lvpm_is_magnet_link("https://example.org/a.torrent"), 0);
  EXPECT_EQ(lvpm_is_magnet_link(nullptr), 0);
  const char torrent[] = "d8:announce3:url4:infod4:name1:xee";
  EXPECT_EQ(lvpm_is_torrent_file(torrent, sizeof torrent - 1), 1);
  EXPECT_EQ(lvpm_is_torrent_file("<html></html> and more", 22), 0);
  EXPECT_EQ(lvpm_is_torrent_file(nullptr, 40), 0);
}

TEST(Utility, RedactUsesOneBufferPerThread) {
  // User info is dropped, and the parameter name matches regardless of case and comes back in
  // lower case: ApiKey=secret becomes apikey=***, while id=7 stays.
  const char *a = lvpm_redact("https://user:pw@host/x?ApiKey=secret&id=7");
  EXPECT_STREQ(a, "https://host/x?apikey=***&id=7");
  const char *b = lvpm_redact(nullptr);
  // The second call has overwritten the buffer that a points to, so a caller must copy an answer
  // it wants to keep.
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b, "");
  // The 5000 key bytes shrink to three stars, so the equally long x parameter is what makes the
  // result overrun the buffer and be cut to fit.
  const std::string longurl = "https://h/?apikey=" + std::string(5000, 'k') +
                              "&x=" + std::string(5000, 'y');
  EXPECT_EQ(std::strlen(lvpm_redact(longurl.c_str())), kRedactSize - 1);

  std::string other;
  const char *other_ptr = nullptr;
  std::thread t([&] {
    other_ptr = lvpm_redact("s://u@h/?apikey=1234");
    other = other_ptr;
  });
  t.join();
  EXPECT_EQ(other, "s://h/?apikey=***");
  EXPECT_NE(other_ptr, a);
  EXPECT_STREQ(lvpm_redact("s://h/"), "s://h/");
}

// The buffer the last answer lives in can be the next argument.
TEST(Utility, RedactReadsItsOwnAnswer) {
  const char *a = lvpm_redact("https://h/x?apikey=secret&id=7");
  EXPECT_STREQ(lvpm_redact(a), "https://h/x?apikey=***&id=7");
  // The inner answer has lost its u:p@ part, and + 8 skips its scheme. The argument then starts
  // inside the output buffer, so source and destination overlap at different offsets.
  EXPECT_STREQ(lvpm_redact(lvpm_redact("https://u:p@h/y") + 8), "h/y");
}

}  // namespace
