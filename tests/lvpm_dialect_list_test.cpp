// Tests of the listings: the root, transfers, cloud files and folders, row by
// row; against a recording transport: the exact requests sent, the exact
// answers written, and the failures with their messages.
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
#include "support/dialect_call.h"
#include "support/fixtures.h"
#include "support/test_io.h"

namespace {

// The shared fixtures, the recording transport and the dialect call.
using namespace lvpm_test;

// ---------------------------------------------------------------------------
// Listings

TEST(ListRoot, FixedTextWithoutRequest) {
  Call c;
  // The call takes no session, only the buffer and the message space, so the two rows can only be
  // fixed text: "transfers" and "files", both folders with the unknown size -1.
  ASSERT_EQ(lvpm_do_list_root(c.out.get(), c.msg, sizeof c.msg), TROV_OK);
  EXPECT_EQ(c.text(),
            R"([{"name":"transfers","path":"transfers","folder":true,)"
            R"("size":-1},{"name":"files","path":"files","folder":true,)"
            R"("size":-1}])");
  // Nothing was queued on the transport before the call. The empty log shows that opening the root
  // costs no request.
  EXPECT_TRUE(c.reqs().empty());
}

// Ten elements go in and four rows come out. A row needs a non-empty string for both folder_id and
// name, so the running download with a null folder, the null and empty names, the folder_id 12 and
// the bare string are left out without failing the listing. A transfer's own id is not needed
// here: "Film" has none and is kept.
TEST(ListTransfers, OneFolderPerTransferWithAFolder) {
  Call c;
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
  // The path, id and locator are one value, "t" plus the folder_id. Strings are decoded and
  // escaped afresh on the way out, also inside an id: id"q becomes tid\"q in all three places.
  // When a key is repeated the first one counts, so the last row is "dup" with W3mn…, not "y" with
  // "x".
  EXPECT_EQ(
      c.text(),
      R"([{"name":"Show.S02.1080p.WEB","path":"tJkFdHblMameU2FT2HbmOmw","folder":true,"size":-1,"id":"tJkFdHblMameU2FT2HbmOmw","locator":"tJkFdHblMameU2FT2HbmOmw"},)"
      R"({"name":"Film \"Director's Cut\" \\ Ünïcødé 日本","path":"tzArF17ugG8osPida3fV-bQ","folder":true,"size":-1,"id":"tzArF17ugG8osPida3fV-bQ","locator":"tzArF17ugG8osPida3fV-bQ"},)"
      R"({"name":"tab\there","path":"tid\"q","folder":true,"size":-1,"id":"tid\"q","locator":"tid\"q"},)"
      R"({"name":"dup","path":"tW3mnGcM3IyzGEq0Jr-TMfg","folder":true,"size":-1,"id":"tW3mnGcM3IyzGEq0Jr-TMfg","locator":"tW3mnGcM3IyzGEq0Jr-TMfg"}])");
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "POST", api_url("transfer/list"), "", kForm);
}

// The same selection as the plain transfer listing, with one more field at the end of a row:
// "transfer", the transfer's own id, beside the folder's id that path and locator are made from.
TEST(ListTransfers, ByIdTheSameEntriesWithTheTransfersOwnId) {
  Call c;
  c.io.push(ok(
      R"({"status":"success","transfers":[)"
      R"({"id":"0BM3a7i39yiWHrpQ1MQzxw","name":"Big Buck Bunny","folder_id":null},)"
      R"({"id":"aKx0m2F7c9QpL3vZbT1wRg","name":"Show","folder_id":"JkFd"},)"
      R"({"name":"no id","folder_id":"W3mn"},)"
      R"({"id":"bad\u0000id","name":"nul","folder_id":"Zx8c"}]})"));
  ASSERT_EQ(lvpm_do_list_transfer_ids(&c.s, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK)
      << c.msg;
  // The own id is optional. The row without one and the row whose id holds an escaped zero byte
  // keep their places and merely lack "transfer"; a cut id such as "bad" must not appear, as it
  // could name another transfer.
  EXPECT_EQ(
      c.text(),
      R"([{"name":"Show","path":"tJkFd","folder":true,"size":-1,"id":"tJkFd","locator":"tJkFd","transfer":"aKx0m2F7c9QpL3vZbT1wRg"},)"
      R"({"name":"no id","path":"tW3mn","folder":true,"size":-1,"id":"tW3mn","locator":"tW3mn"},)"
      R"({"name":"nul","path":"tZx8c","folder":true,"size":-1,"id":"tZx8c","locator":"tZx8c"}])");
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "POST", api_url("transfer/list"), "", kForm);
}

// A successful answer without usable rows is an empty listing, not an error. That covers a member
// that is missing, null, an object or empty, and an array whose elements are all dropped: one
// without a folder_id, a number and a null.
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

// The counterpart of the folder listing: rows are taken when folder_id is missing, null or empty,
// so "Show" is the one left out for having a folder. What a row needs here is its own non-empty
// id. The name may be null and is then written as "", where the folder listing would drop the row.
// Nine elements give five rows.
TEST(ListUnfinished, TransfersWithoutAFolderWithProgress) {
  Call c;
  c.io.push(ok(
      R"({"status":"success","transfers":[)"
      R"({"id":"0BM3a7i39yiWHrpQ1MQzxw","name":"Big Buck Bunny","message":"Downloading at 4.1 MB/s. ETA is 3 minutes","status":"running","progress":0.37,"src":"magnet:?xt=urn:btih:x","folder_id":null,"file_id":null},)"
      R"({"id":"aKx0m2F7c9QpL3vZbT1wRg","name":"Show.S02.1080p.WEB","message":"","status":"finished","progress":1,"folder_id":"JkFdHblMameU2FT2HbmOmw"},)"
      R"({"id":"Nm9Bv8Cx7Za6Sd5Fg4Hj3k","name":null,"message":"","status":"waiting","progress":0,"folder_id":null},)"
      R"({"id":"q1","name":"Film \"Cut\" \\ 日本","status":"queued","progress":"0.5","message":7},)"
      R"({"id":"q2","name":"over","status":7,"progress":1.5,"message":"ETA is 2 hours"},)"
      R"({"id":"q3","name":"done","status":"error","progress":1,"folder_id":""},)"
      R"({"name":"no id","status":"running","progress":0.1},)"
      R"({"id":"","name":"empty id"},)"
      R"(3]})"));
  ASSERT_EQ(lvpm_do_list_unfinished(&c.s, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  // Progress becomes a whole percentage, 0.37 to 37 and 1 to 100; the string "0.5" and the
  // out-of-range 1.5 give -1. The eta is read from the message text in seconds: 3 minutes is 180,
  // 2 hours is 7200, and a message without an ETA or of another type gives -1. A status that is no
  // string becomes "". These rows carry no id or locator, as there is no folder to open yet.
  EXPECT_EQ(
      c.text(),
      R"([{"name":"Big Buck Bunny","path":"Big Buck Bunny","folder":false,"size":-1,"transfer":"0BM3a7i39yiWHrpQ1MQzxw","status":"running","progress":37,"eta":180},)"
      R"({"name":"","path":"","folder":false,"size":-1,"transfer":"Nm9Bv8Cx7Za6Sd5Fg4Hj3k","status":"waiting","progress":0,"eta":-1},)"
      R"({"name":"Film \"Cut\" \\ 日本","path":"Film \"Cut\" \\ 日本","folder":false,"size":-1,"transfer":"q1","status":"queued","progress":-1,"eta":-1},)"
      R"({"name":"over","path":"over","folder":false,"size":-1,"transfer":"q2","status":"","progress":-1,"eta":7200},)"
      R"({"name":"done","path":"done","folder":false,"size":-1,"transfer":"q3","status":"error","progress":100,"eta":-1}])");
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "POST", api_url("transfer/list"), "", kForm);
}

// The label is path when that is a string, otherwise name, so the path 7 falls back to "from
// name.mkv". An empty path is still a string: it drops the row although a name is there. A missing
// or empty id drops the row too, and eleven elements leave seven rows.
TEST(ListFiles, PathOrNameWithSizeRules) {
  Call c;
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
  // A size counts only when written as an integer: 1.5, 1e3 and "12" all give -1, while -3 passes
  // through unchanged. 9007199254740993 is 2^53 + 1, which a double cannot hold, so its exact
  // digits show that sizes do not pass through floating point. Id and locator are "f" plus the
  // item's id.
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
  expect_request(c.reqs()[0], "GET", api_url("item/listall"));
}

// One row for each rule of the folder listing. The fields around "content" (name, parent_id,
// breadcrumbs) and the extra ones inside the rows (stream_link, mime_type) are there to show that
// they leave no trace in the output.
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

// Nine rows give seven: only the missing and the empty name are dropped. Unlike the file listing,
// a row without an id stays, with a bare "f" as its id.
TEST(ListFolder, RowRulesAndLocators) {
  Call c;
  c.io.push(ok(kFolderAnswer));
  ASSERT_EQ(lvpm_do_list_folder(&c.s, "tJkFdHblMameU2FT2HbmOmw", c.out.get(),
                                c.msg, sizeof c.msg),
            TROV_OK);
  // A row is a folder only when its type is exactly "folder", so "Folder" and an untyped row count
  // as files. The locator is the link when that is a non-empty string, else the id again: "" gives
  // fnoLink and the number 7 gives fu1. The link is copied as it came, with %28 and %29 neither
  // decoded nor encoded again.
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
  // The "t" in front of the path belongs to the listings, not to the service, and must be gone
  // from the id in the query.
  expect_request(
      c.reqs()[0], "GET",
      api_url("folder/list", "&includebreadcrumbs=true&id=JkFdHblMameU2FT2HbmOmw"));
}

// Rows are handed out with "t" or "f" before the id, and this is the way back. One such letter is
// removed, but only when something follows it: "t" and "f" alone are sent whole, and "xyz" has no
// prefix to lose. A null or empty path leaves the id parameter out altogether.
TEST(ListFolder, IdFromTheListPath) {
  struct {
    const char *path;
    // What api_url puts after the endpoint. The id is percent-encoded after the prefix is removed:
    // "fa b/c" becomes a%20b%2Fc, so a space or slash cannot alter the query.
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
    // A fresh call for each path, so that the request log holds this case's request alone and
    // reqs()[0] is the right one.
    Call c;
    c.io.push(ok(R"({"status":"success","name":"root","content":[]})"));
    ASSERT_EQ(
        lvpm_do_list_folder(&c.s, cs.path, c.out.get(), c.msg, sizeof c.msg),
        TROV_OK);
    EXPECT_EQ(c.text(), "[]");
    ASSERT_EQ(c.reqs().size(), 1u);
    EXPECT_EQ(c.reqs()[0].url, api_url("folder/list", cs.query));
  }
}

// The failure sits in the JSON body. Its text decides the code, here TROV_E_NOTFOUND, and is
// passed on behind the endpoint's name, so the reader of the message sees which request failed.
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
  struct {
    Op op;
    const char *body;
    int rc;
    // Compared as a whole, so a dropped row shows as well as a changed one. The size
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds, and is expected as
    // -1.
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
    // kStream is the last branch and has no test of its own. A new Op without a branch here would
    // silently be run as a stream call.
    const int rc =
        cs.op == kTransfers ? lvpm_do_list_transfers(&c.s, out, c.msg, kMsgSize)
        : cs.op == kFiles   ? lvpm_do_list_files(&c.s, out, c.msg, kMsgSize)
        : cs.op == kFolder
            ? lvpm_do_list_folder(&c.s, "fx", out, c.msg, kMsgSize)
            : lvpm_do_stream(&c.s, nullptr, "x", out, c.msg, kMsgSize);
    ASSERT_EQ(rc, cs.rc);
    // The buffer is looked at only on success and the message only on failure. The assertion above
    // has already fixed which of the two the case expects.
    EXPECT_EQ(rc == TROV_OK ? c.text() : std::string(c.msg), cs.want);
  }
}

// Answer and expected text are built side by side, so a lost, repeated or reordered row among the
// 3000 makes them differ. Row 7 goes in with id "i7" and path "d/7.mkv" and comes out with id and
// locator "fi7".
TEST(Listing, ManyRowsAreAllWrittenInOrder) {
  std::string body = R"({"status":"success","files":[)";
  std::string want = "[";
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    // The comma goes before each row but the first, in both texts, which leaves none before the
    // closing bracket.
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
// Reading a listing's answer a slice at a time

// One answer through a listing's reader: with slice_bytes 0 as one document.
struct Read {
  // The result code decides which of the two strings is filled; the other stays empty. Two reads
  // can therefore be compared field by field.
  int rc;
  std::string msg;  // on failure
  std::string out;  // on success
};

// Calls the reader directly, without session or transport, so that the slice size and the HTTP
// code can be chosen freely. Code is 200 unless a test gives another.
Read read_listing(lvpm_listing kind, const std::string &body,
                  std::size_t slice_bytes, long code = 200) {
  BufOwner out;
  char msg[kMsgSize];
  // The marker shows below whether a successful read wrote to the message. It also leaves no zero
  // byte in the buffer, so on failure the reader has to terminate its text itself before msg can
  // be read as a string.
  std::memset(msg, '#', sizeof msg);
  const lvpm_answer a{code, body.c_str(), std::strlen(body.c_str())};
  const int rc =
      lvpm_list_answer(kind, &a, slice_bytes, out.get(), msg, sizeof msg);
  if (rc != TROV_OK) return {rc, msg, ""};
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a Read.
  EXPECT_EQ(msg[0], '#') << "msg touched on success";
  const char *p = lvpm_buf_str(out.get());
  // The text is taken by its length, not up to the first zero byte, and a null pointer from the
  // buffer counts as empty output.
  return {rc, "", p != nullptr ? std::string(p, lvpm_buf_len(out.get())) : ""};
}

// The answers below name the listing's member M; each listing's own name
// takes its place, and E its name with the first letter escaped.
std::string for_member(std::string body, const std::string &member) {
  char esc[8];
  std::snprintf(esc, sizeof esc, "\\u%04x", member[0]);
  const std::string escaped = esc + member.substr(1);
  // The quotes are part of the search, so an M within a longer word is left alone. Only the letter
  // between them is replaced, and the search goes on behind the closing quote, at the name's
  // length plus two.
  for (std::size_t at = 0; (at = body.find("\"M\"", at)) != std::string::npos;)
    body.replace(at + 1, 1, member), at += member.size() + 2;
  for (std::size_t at = 0; (at = body.find("\"E\"", at)) != std::string::npos;)
    body.replace(at + 1, 1, escaped), at += escaped.size() + 2;
  return body;
}

// Rows every listing writes something of: files (path, id), folder items
// (name, type, link), transfers with a folder and without one.
constexpr const char *kRowA =
    R"({"id":"a1","name":"Show.S01E01.mkv","path":"Show/S01E01.mkv",)"
    R"("type":"file","size":1500,"link":"https://cdn.example/a1",)"
    R"("folder_id":"F1","status":"finished","progress":1})";
// Without a folder_id this is the row the unfinished listing writes, while kRowA, with F1, is the
// one for the transfer listings. It has no path or size either, so the file listing falls back to
// its name.
constexpr const char *kRowB =
    R"({"id":"b2","name":"Extras","type":"folder","status":"running",)"
    R"("progress":0.37,"message":"Downloading. ETA is 3 minutes"})";

// Joins rows with commas. The separator depends on s being non-empty, so the rows passed in must
// not be empty strings themselves.
std::string rows(std::initializer_list<std::string> r) {
  std::string s;
  for (const std::string &x : r) s += (s.empty() ? "" : ",") + x;
  return s;
}

// The list is built on the first call and the same one is returned afterwards. Its bodies still
// hold the placeholders and must go through for_member before they are read.
const std::vector<std::string> &sliced_answers() {
  const std::string a = kRowA, b = kRowB;
  // Ends inside the open array. Each case that starts with it adds its own rows and ending, which
  // is how the truncated and wrongly closed answers are made.
  const std::string ok_ = R"({"status":"success","M":[)";
  static const std::vector<std::string> v = {
      // Ordinary answers, and rows inside and around the member.
      ok_ + rows({a, b, a, b}) + "]}",
      R"({"status":"success","name":"root","breadcrumbs":[{"id":"r"}],"M":[)" +
          rows({a, b}) + R"(],"parent_id":null})",
      R"({"M":[)" + rows({a, b}) + R"(],"status":"success"})",
      // Escapes and \u sequences, and the bytes the reader's guesses look
      // for (a closing brace, a comma and an opening one) inside names.
      ok_ +
          R"({"id":"e1","name":"Film \"Cut\" \\ \u00dcn\u00efc\u00f8d\u00e9 \ud83c\udfac","path":"t\tab\\","folder_id":"q\"1"},)" +
          R"({"id":"e2","name":"a},{b}, {\"c\":[1]}]}","path":"},{","type":"file","link":"https://h/},{"},)" +
          R"({"id":"e3","name":"\\\\","path":"\\\"","folder_id":"\\"},)" + a +
          "]}",
      // Objects and arrays nested in the rows.
      ok_ +
          R"({"id":"n1","name":"nest","path":"n","meta":{"a":[1,{"b":"]}"}],"c":{}},"tags":[[],[[{}]]],"folder_id":"N"},)" +
          b + "]}",
      // Whitespace between every token.
      " \r\n{ \"status\" :\t\"success\" ,\n \"M\" : [ \n" + a + " ,\r\n\t" + b +
          " , " + a + "\n ] \n} \t\n",
      // The member twice: the first counts, also when it is no array.
      ok_ + a + R"(],"M":[)" + b + "]}",
      R"({"status":"success","M":null,"M":[)" + a + "]}",
      // The member not an array, missing, or its name elsewhere.
      R"({"status":"success","M":{"x":[)" + a + "]}}",
      R"({"status":"success","M":"[]"})",
      R"({"status":"success","M":7})",
      R"({"status":"success"})",
      R"({"status":"success","meta":{"M":[)" + a + R"(]},"M":[)" + b + "]}",
      R"({"status":"success","note":"\"M\":[1]","M":[)" + b + "]}",
      // The member's name written with an escape, alone and before the
      // plain one.
      R"({"status":"success","E":[)" + a + "]}",
      R"({"status":"success","E":[)" + a + R"(],"M":[)" + b + "]}",
      R"({"status":"success","x\u0041":1,"M":[)" + b + "]}",
      // Empty arrays, and elements that are no objects.
      ok_ + "]}",
      R"({"status":"success","M":[ ]})",
      ok_ + R"(1,"s",null,true,[)" + a + "]," + b + R"(,{},[],-0.5e3])}",
      // Error answers, with and without rows, and with broken rows.
      R"({"status":"error","code":"not_found","message":"item not found","M":[)" +
          a + "]}",
      R"({"status":"error","message":"Not logged in","M":[1,]})",
      R"({"status":"fail","M":[]})",
      R"({"M":[)" + a + "]}",
      R"({"status":7,"M":[)" + a + "]}",
      // Truncated or malformed text, in the rows and around them.
      ok_ + R"({"id":"a1","name":"x")",
      ok_ + a + ",",
      ok_ + a + "]",
      ok_ + a + "]}}",
      ok_ + a + "]} x",
      ok_ + a + "]}{}",
      ok_ + a + ",]}",
      ok_ + "," + a + "]}",
      ok_ + a + " " + b + "]}",
      ok_ + a + "x" + b + "]}",
      ok_ + a + "]" + b + "]}",
      ok_ + a + ",," + b + "]}",
      ok_ + R"({"id":"a1","name":"x",}]})",
      ok_ + R"({"id":"a1" "name":"x"}]})",
      ok_ + a + R"(,{"id":"x","name":"unterminated}]})",
      ok_ + a + R"(,{"id":"x","name":"bad \q escape"}]})",
      ok_ + a + ",{\"id\":\"x\",\"name\":\"raw\ttab\"}]}",
      ok_ + a + R"(,{"id":"x","size":01}]})",
      ok_ + a + R"(,{"id":"x","size":1e400}]})",
      ok_ + a + R"(,{"id":"x","size":18446744073709551616}]})",
      ok_ + a + R"(,{"id":"x","name":tru}]})",
      ok_ + a + R"(,{"id":"x"]]})",
      ok_ + a + R"(,[}]})",
      // Text that is not UTF-8, in a row and outside the rows.
      ok_ + a + ",{\"id\":\"u1\",\"name\":\"bad \xff\xfe utf-8\"}]}",
      ok_ + a + ",{\"id\":\"u2\",\"name\":\"cut \xc3\"}]}",
      "{\"status\":\"success\",\"x\":\"\xe2\x82\",\"M\":[" + a + "]}",
      // Not an object at the top, or nothing at all.
      "[" + a + "]",
      R"("M")",
      "",
      " \n ",
      "{",
      R"({"M":[)",
  };
  return v;
}

// The same answer, whichever way it is read: every listing, every row cut
// into slices of every size, against the answer read as one document.
TEST(SlicedReading, SameListingCodeAndMessageAsTheWholeDocument) {
  // kinds and members are read with the same index, and the loop is bounded by kinds alone. A new
  // listing needs its member's name at the same place in the second array.
  const lvpm_listing kinds[] = {
      lvpm_listing::transfers, lvpm_listing::transfer_ids,
      lvpm_listing::unfinished, lvpm_listing::files, lvpm_listing::folder};
  const char *members[] = {"transfers", "transfers", "transfers", "files",
                           "content"};
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    for (const std::string &answer : sliced_answers()) {
      const std::string body = for_member(answer, members[k]);
      SCOPED_TRACE(std::to_string(k) + ": " + body);
      // The reading as one document is the yardstick. This test says only that slicing changes
      // nothing, also for malformed answers; which rows and messages are right is settled by the
      // listing tests above.
      const Read whole = read_listing(kinds[k], body, 0);
      // One, two and seven bytes are far less than kRowA or kRowB. 200 is more than kRowA's 169
      // bytes but less than the two rows together, so borders also fall between rows. The last is
      // the size the listings use themselves.
      for (const std::size_t slice :
           {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{200},
            kSliceBytes}) {
        const Read sliced = read_listing(kinds[k], body, slice);
        // Code, message and output are all compared. An answer that breaks in a late row must not
        // give a different error, or leave earlier rows behind as a success, because it was read
        // in pieces.
        EXPECT_EQ(sliced.rc, whole.rc) << slice;
        EXPECT_EQ(sliced.msg, whole.msg) << slice;
        EXPECT_EQ(sliced.out, whole.out) << slice;
      }
    }
  }
}

// Slices of the listings' own size over an answer several times as long.
TEST(SlicedReading, AnAnswerOfManySlicesWritesEveryRowInOrder) {
  std::string body = R"({"status":"success","files":[)";
  for (int i = 0; i < 40000; ++i)
    body += (i ? "," : "") + std::string(R"({"id":"i)") + std::to_string(i) +
            R"(","path":"Show/)" + std::string(i % 7, 'x') +
            R"( \"q\" \u00e9.mkv","size":)" + std::to_string(i) + "}";
  body += "]}";
  // Guards the test itself: if kSliceBytes grew past half of this body, the answer would no longer
  // span several slices, and this fails instead of passing for nothing.
  ASSERT_GT(body.size(), 2 * kSliceBytes);
  const Read whole = read_listing(lvpm_listing::files, body, 0);
  const Read sliced = read_listing(lvpm_listing::files, body, kSliceBytes);
  // Both codes are checked before the texts, since read_listing returns empty output on failure
  // and two failed reads would compare equal.
  ASSERT_EQ(whole.rc, TROV_OK);
  ASSERT_EQ(sliced.rc, TROV_OK) << sliced.msg;
  EXPECT_EQ(sliced.out, whole.out);
}

// The body is a valid, successful, empty listing, so only the HTTP code can cause the failure.
// Were the text read first, the 503 would pass as an empty list of files.
TEST(SlicedReading, AnHttpFailureIsJudgedBeforeTheText) {
  const Read r =
      read_listing(lvpm_listing::files, R"({"status":"success","files":[]})",
                   kSliceBytes, 503);
  EXPECT_EQ(r.rc, TROV_E_NETWORK);
  EXPECT_EQ(r.msg, "item/listall answered HTTP 503");
}

}  // namespace
