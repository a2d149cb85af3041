// The built plug-in loaded with dlopen, as a host loads it: every operation
// driven end to end through the exported names only, with the scripted
// transport answering realistic service replies.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarnel-io.h"
#include "support/fixtures.h"
#include "support/test_io.h"
#include "trov.h"

namespace {

using lvpm_test::api_url;
using lvpm_test::kKey;
using lvpm_test::kMagnet;
using lvpm_test::kMagnetForm;
using lvpm_test::kRoot;

// The key padded, with a runtime type and an ID.
constexpr const char *kSettings =
    R"({"RuntimeType":"Premiumize","APIKey":" k3yk3yk3yk3yk3yk ","ID":"cfg-7"})";
// The transfer id in this create reply is what a later delete request must name, and the whole
// text comes back to the host byte for byte, alone or as the Payload field of a download answer.
constexpr const char *kCreated =
    R"({"status":"success","id":"8fQk2nLw0cXbVz3RtYuI1o","name":"Show.S02.1080p.WEB","type":"torrent"})";

// The exported surface, resolved by name.
struct Api {
  // Each member repeats the signature of the export it is filled from. dlsym returns only an
  // address, so a signature that drifts from the plug-in's is not caught when compiling or
  // loading.
  const trov_handler *(*trov_get)();
  int (*allow_writes)(int);
  int (*validate)(const char *, char *, int);
  int (*list)(const char *, const char *, char *, int);
  int (*stream_url)(const char *, const char *, char *, int);
  int (*download)(const char *, const char *, char *, int);
  int (*set_io)(const quarnel_io *);
  int (*use_fake)();
  const char *(*result_json)();
  const char *(*last_error)();
  void (*fake_reset)();
  int (*fake_set)(const char *, const char *, int, const char *);
  int (*fake_fail)(const char *, const char *, const char *);
  int (*fake_calls)(const char *, const char *);
  const char *(*fake_last_body)(const char *);
  const char *(*fake_last_url)();
};

// Set up once per suite and shared by its tests, so the plug-in's own state (selected transport,
// write gate, scripted replies) carries over from one test to the next unless SetUp and TearDown
// reset it.
void *g_lib = nullptr;
Api g_api{};

// T is deduced from the Api member, so the cast gives exactly that member's type. The ASSERT
// returns from this helper alone, not from its caller; it also forces the void return type, which
// is why the pointer comes back through a reference.
template <typename T>
void resolve(T &fn, const char *name) {
  fn = reinterpret_cast<T>(dlsym(g_lib, name));
  ASSERT_NE(reinterpret_cast<void *>(fn), nullptr) << name << " not exported";
}

class Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW makes an undefined symbol fail here rather than at the first call into the plug-in,
    // and RTLD_LOCAL keeps the plug-in's names out of the global scope, so the tests reach them
    // through the handle.
    g_lib = dlopen(LVPM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(g_lib, nullptr) << dlerror();
    resolve(g_api.trov_get, "trov_get");
    resolve(g_api.allow_writes, "lvpm_allow_writes");
    resolve(g_api.validate, "lvpm_validate");
    resolve(g_api.list, "lvpm_list");
    resolve(g_api.stream_url, "lvpm_stream_url");
    resolve(g_api.download, "lvpm_download");
    resolve(g_api.set_io, "lvpm_set_io");
    resolve(g_api.use_fake, "lvpm_use_fake");
    resolve(g_api.result_json, "lvpm_result_json");
    resolve(g_api.last_error, "lvpm_last_error");
    resolve(g_api.fake_reset, "lvpm_fake_reset");
    resolve(g_api.fake_set, "lvpm_fake_set");
    resolve(g_api.fake_fail, "lvpm_fake_fail");
    resolve(g_api.fake_calls, "lvpm_fake_calls");
    resolve(g_api.fake_last_body, "lvpm_fake_last_body");
    resolve(g_api.fake_last_url, "lvpm_fake_last_url");
  }
  static void TearDownTestSuite() {
    if (g_lib != nullptr) dlclose(g_lib);
    g_lib = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(g_lib, nullptr);
    // Routes and call counts from the previous test go first, since tests compare exact totals.
    // Then the scripted transport is selected and the write gate closed, the state each test
    // starts from.
    a.fake_reset();
    ASSERT_EQ(a.use_fake(), TROV_OK);
    ASSERT_EQ(a.allow_writes(0), TROV_OK);
    std::memset(out, 'x', sizeof out);
  }
  void TearDown() override {
    a.allow_writes(0);
    a.set_io(nullptr);
    a.fake_reset();
  }
  // url is the full request address, key and query included, as api_url builds it. A failing
  // ASSERT leaves only this helper, so the test goes on without the route.
  void route(const char *method, const std::string &url, const char *body,
             int code = 200) {
    ASSERT_EQ(a.fake_set(method, url.c_str(), code, body), TROV_OK);
  }

  const Api &a = g_api;
  char out[8192];
};

TEST_F(Plugin, RecordAndDefaultSelection) {
  const trov_handler *h = a.trov_get();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->runtime_type, "Premiumize");
  EXPECT_EQ(h->caps, 47u);
  // Deselects the scripted transport that SetUp chose. Validation then fails before any request,
  // with the error as JSON in the buffer, and the count for a null method and null URL, which
  // covers all calls, stays at 0.
  ASSERT_EQ(a.set_io(nullptr), TROV_OK);
  EXPECT_EQ(a.validate(kSettings, out, sizeof out), TROV_E_NETWORK);
  EXPECT_STREQ(out, R"({"error":"no transport"})");
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 0);
}

TEST_F(Plugin, Validate) {
  route("GET", api_url("account/info"),
        R"({"status":"success","customer_id":"1234567","premium_until":1767225600,)"
        R"("limit_used":0.0421,"space_used":18253611008.0})");
  // The key in kSettings has a space on each side, while the counted URL holds the bare key, so
  // the expectations below also prove that it is trimmed. Nothing from the account reply reaches
  // the answer, which is made of the runtime type and the settings' ID alone.
  EXPECT_EQ(a.validate(kSettings, out, sizeof out), TROV_OK) << a.last_error();
  EXPECT_STREQ(out, R"({"RuntimeType":"Premiumize","ID":"cfg-7"})");
  EXPECT_EQ(a.fake_calls("GET", api_url("account/info").c_str()), 1);
  EXPECT_EQ(a.fake_last_url(), api_url("account/info"));

  // The scripted transport's rejected-key answer.
  EXPECT_EQ(a.validate(R"({"APIKey":"QX-NIL-TAG"})", nullptr, 0), TROV_E_AUTH);
  EXPECT_STREQ(a.last_error(),
               "account/info: Premiumize error authentication_failed: Invalid "
               "api key");
  EXPECT_STREQ(a.result_json(), "");
}

TEST_F(Plugin, ListEveryLevel) {
  // A null path means the root, which is answered without a request. With no buffer the flat
  // export still returns TROV_OK and leaves the text in the result slot.
  EXPECT_EQ(a.list(kSettings, nullptr, nullptr, 0), TROV_OK);
  EXPECT_STREQ(a.result_json(), kRoot);
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 0);

  route("POST", api_url("transfer/list"),
        R"({"status":"success","transfers":[{"id":"0BM3a7i39yiWHrpQ1MQzxw",)"
        R"("name":"Big Buck Bunny","message":"Downloading","status":"running",)"
        R"("progress":0.37,"src":"magnet:?xt=urn:btih:x","folder_id":null,)"
        R"("file_id":null},{"id":"aKx0m2F7c9QpL3vZbT1wRg","name":)"
        R"("Show.S02.1080p.WEB","message":"","status":"finished","progress":1,)"
        R"("src":"magnet:?xt=urn:btih:y","folder_id":"JkFdHblMameU2FT2HbmOmw",)"
        R"("file_id":null}]})");
  EXPECT_EQ(a.list(kSettings, "transfers", out, sizeof out), TROV_OK)
      << a.last_error();
  // The running transfer has neither a folder nor a file yet and is left out. The finished one
  // becomes a folder whose path is t plus its folder_id, and that path can be listed in turn, as
  // the last part of this test does. Folders have size -1.
  EXPECT_STREQ(out,
               R"([{"name":"Show.S02.1080p.WEB","path":"tJkFdHblMameU2FT2HbmOmw",)"
               R"("folder":true,"size":-1,"id":"tJkFdHblMameU2FT2HbmOmw",)"
               R"("locator":"tJkFdHblMameU2FT2HbmOmw"}])");

  route("GET", api_url("item/listall"),
        R"({"status":"success","files":[{"id":"aVkQ-7I5Zep9p2f0H2mjug","name":)"
        R"("Big Buck Bunny.mp4","created_at":1700000000,"size":276134947,)"
        R"("mime_type":"video/mp4","virus_scan":"ok","path":)"
        R"("Big Buck Bunny/Big Buck Bunny.mp4"}]})");
  EXPECT_EQ(a.list(kSettings, "/files", out, sizeof out), TROV_OK);
  // The name shown is the service's path, folder part included, and the id is f plus the item's
  // id. This reply carries no link, so the locator falls back to that same prefixed id.
  EXPECT_STREQ(out,
               R"([{"name":"Big Buck Bunny/Big Buck Bunny.mp4","path":)"
               R"("Big Buck Bunny/Big Buck Bunny.mp4","folder":false,)"
               R"("size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug",)"
               R"("locator":"faVkQ-7I5Zep9p2f0H2mjug"}])");

  route("GET",
        api_url("folder/list", "&includebreadcrumbs=true&id=JkFdHblMameU2FT2HbmOmw"),
        R"({"status":"success","name":"Show.S02.1080p.WEB","parent_id":)"
        R"("zArF17ugG8osPida3fV-bQ","folder_id":"JkFdHblMameU2FT2HbmOmw",)"
        R"("breadcrumbs":[{"id":"zArF17ugG8osPida3fV-bQ","name":"root",)"
        R"("parent_id":null}],"content":[{"id":"Qw3rTy9UiOp0AsDfGhJkLz",)"
        R"("name":"Extras","type":"folder","created_at":1700000100},)"
        R"({"id":"Zx8cVb7NmL6kJh5GfD4sAq","name":"Show.S02E05.1080p.WEB.mkv",)"
        R"("type":"file","created_at":1700000200,"size":1503238553,)"
        R"("mime_type":"video/x-matroska","link":)"
        R"("https://cdn.example/dl/Show.S02E05.1080p.WEB.mkv","stream_link":)"
        R"("https://cdn.example/tr/Show.S02E05.1080p.WEB.mp4",)"
        R"("transcode_status":"finished","virus_scan":"ok"}]})");
  // An item with a link gets it as its locator; a folder has none and keeps its f id. Of the two
  // addresses the reply offers, link is used and stream_link is not.
  const std::string folder =
      R"([{"name":"Extras","path":"Extras","folder":true,"size":-1,)"
      R"("id":"fQw3rTy9UiOp0AsDfGhJkLz","locator":"fQw3rTy9UiOp0AsDfGhJkLz"},)"
      R"({"name":"Show.S02E05.1080p.WEB.mkv","path":"Show.S02E05.1080p.WEB.mkv",)"
      R"("folder":false,"size":1503238553,"id":"fZx8cVb7NmL6kJh5GfD4sAq",)"
      R"("locator":"https://cdn.example/dl/Show.S02E05.1080p.WEB.mkv"}])";
  // A transfer's folder path and the same folder as a cloud item.
  for (const char *path : {"tJkFdHblMameU2FT2HbmOmw", "fJkFdHblMameU2FT2HbmOmw"}) {
    EXPECT_EQ(a.list(kSettings, path, out, sizeof out), TROV_OK);
    EXPECT_EQ(out, folder);
  }
  // One request each for transfers and files and two for the folder passes; the root listing added
  // none.
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 4);
}

TEST_F(Plugin, StreamUrl) {
  // A locator that is already an http address is returned as it stands, without a request, even
  // though the entry also has an id. The entry's name is not carried over: name stays empty and
  // size is -1.
  EXPECT_EQ(a.stream_url(kSettings,
                         R"({"name":"a","locator":"https://cdn.example/dl/a.mkv",)"
                         R"("id":"fzz"})",
                         out, sizeof out),
            TROV_OK);
  EXPECT_STREQ(out, R"({"url":"https://cdn.example/dl/a.mkv","name":"","size":-1})");
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 0);

  route("GET", api_url("item/details", "&id=aVkQ-7I5Zep9p2f0H2mjug"),
        R"({"status":"success","id":"aVkQ-7I5Zep9p2f0H2mjug","name":)"
        R"("Big Buck Bunny.mp4","type":"file","size":276134947,)"
        R"("link":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4"})");
  // With no locator to hand out, the id is looked up through item/details, and the answer takes
  // link, name and size from the reply. The percent escapes in the link are kept.
  EXPECT_EQ(a.stream_url(kSettings, R"({"item_id":"aVkQ-7I5Zep9p2f0H2mjug"})",
                         out, sizeof out),
            TROV_OK)
      << a.last_error();
  EXPECT_STREQ(out, R"({"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4",)"
                    R"("name":"Big Buck Bunny.mp4","size":276134947})");
}

TEST_F(Plugin, DownloadPicksTheEpisodeFromAPack) {
  const std::string cfg = std::string(R"({"Link":")") + kMagnet +
                          R"(","FullSeason":true,"Season":2,"Episode":5})";
  EXPECT_EQ(a.download(kSettings, cfg.c_str(), out, sizeof out),
            TROV_E_REFUSED_WRITE);
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 0);

  ASSERT_EQ(a.allow_writes(1), TROV_OK);
  route("POST", api_url("transfer/create"), kCreated);
  // S02E04 comes first and is also the larger file, 1598112000 against 1503238553 bytes, so
  // picking the first or the biggest content entry would give the wrong episode.
  route("POST", api_url("transfer/directdl"),
        R"({"status":"success","location":"https://cdn.example/dl/Show.S02E05.mkv",)"
        R"("filename":"Show.S02E05.mkv","filesize":1503238553,"content":[)"
        R"({"path":"Show.S02.1080p.WEB/Show.S02E04.mkv","size":1598112000,)"
        R"("link":"https://cdn.example/dl/Show.S02E04.mkv","stream_link":null,)"
        R"("transcode_status":"not_applicable"},{"path":)"
        R"("Show.S02.1080p.WEB/Show.S02E05.mkv","size":1503238553,"link":)"
        R"("https://cdn.example/dl/Show.S02E05.mkv","stream_link":)"
        R"("https://cdn.example/tr/Show.S02E05.mp4","transcode_status":"finished"}]})");
  EXPECT_EQ(a.download(kSettings, cfg.c_str(), out, sizeof out), TROV_OK)
      << a.last_error();
  EXPECT_EQ(std::string(out),
            std::string(R"({"InstantURL":"https://cdn.example/dl/Show.S02E05.mkv",)"
                        R"("InstantName":"Show.S02E05.mkv","InstantSize":1503238553,)"
                        R"("Payload":)") +
                kCreated + "}");
  EXPECT_STREQ(a.fake_last_body(api_url("transfer/create").c_str()), kMagnetForm);
  EXPECT_STREQ(a.fake_last_body(api_url("transfer/directdl").c_str()), kMagnetForm);
  // The content was available at once, so the transfer is kept: create and directdl are the only
  // two requests.
  EXPECT_EQ(a.fake_calls("POST", api_url("transfer/delete").c_str()), 0);
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 2);
}

TEST_F(Plugin, DownloadThroughTheRecordRemovesWhatIsNotInstant) {
  const std::string cfg = std::string(R"({"Link":")") + kMagnet +
                          R"(","KeepInstantOnly":true})";
  ASSERT_EQ(a.allow_writes(1), TROV_OK);
  lvpm_test::TestIo io;
  io.push(lvpm_test::ok(kCreated));
  io.push(lvpm_test::ok(R"({"status":"error","message":"content not in cache"})"));
  io.push(lvpm_test::ok(R"({"status":"success"})"));
  // The directdl error is taken to mean that the content is not instant, not that the download
  // failed. The call therefore still returns TROV_OK with the create reply, and KeepInstantOnly
  // adds the delete request for that transfer.
  EXPECT_EQ(a.trov_get()->download(io.io(), kSettings, cfg.c_str(), out,
                                   sizeof out),
            TROV_OK)
      << a.last_error();
  EXPECT_STREQ(out, kCreated);
  EXPECT_STREQ(a.result_json(), kCreated);
  ASSERT_EQ(io.requests().size(), 3u);
  EXPECT_EQ(io.requests()[0].url, api_url("transfer/create"));
  EXPECT_EQ(io.requests()[0].body, kMagnetForm);
  EXPECT_EQ(io.requests()[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(io.requests()[1].url, api_url("transfer/directdl"));
  EXPECT_EQ(io.requests()[2].url, api_url("transfer/delete"));
  EXPECT_EQ(io.requests()[2].body, "id=8fQk2nLw0cXbVz3RtYuI1o");
  EXPECT_EQ(io.outstanding(), 0);
  // The record used the transport it was given, not the selected one.
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 0);
}

TEST_F(Plugin, RecordOperationsTakeTheirOwnTransport) {
  lvpm_test::TestIo io;
  io.push(lvpm_test::ok(R"({"status":"success"})"));
  const trov_handler *h = a.trov_get();
  EXPECT_EQ(h->validate(io.io(), kSettings, out, sizeof out), TROV_OK);
  EXPECT_STREQ(out, R"({"RuntimeType":"Premiumize","ID":"cfg-7"})");
  EXPECT_EQ(h->list(io.io(), kSettings, "", out, sizeof out), TROV_OK);
  EXPECT_STREQ(out, kRoot);
  io.push(lvpm_test::ok(R"({"status":"success","link":"https://cdn.example/x",)"
                        R"("name":"x.mkv","size":9})"));
  EXPECT_EQ(h->stream_url(io.io(), kSettings, R"({"id":"k1"})", out, sizeof out),
            TROV_OK);
  EXPECT_STREQ(out, R"({"url":"https://cdn.example/x","name":"x.mkv","size":9})");
  ASSERT_EQ(io.requests().size(), 2u);
  EXPECT_EQ(io.requests()[1].url, api_url("item/details", "&id=k1"));

  // A transport failure that echoes the URL never shows the key.
  io.push(lvpm_test::fail("timeout fetching " + api_url("account/info")));
  EXPECT_EQ(h->validate(io.io(), kSettings, out, sizeof out), TROV_E_NETWORK);
  // The host may show either text, so the key must be gone from both the error JSON and the
  // last-error slot.
  EXPECT_EQ(std::string(out).find(kKey), std::string::npos) << out;
  EXPECT_EQ(std::string(a.last_error()).find(kKey), std::string::npos);
  EXPECT_EQ(a.fake_calls(nullptr, nullptr), 0);
}

}  // namespace
