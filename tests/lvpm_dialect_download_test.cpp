// Tests of the download: its configuration, the link tests, the transfer
// creation, the instant choice and the delete; against a recording transport:
// the exact requests sent, the exact answers written, and the failures with
// their messages.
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
// Download configuration and link tests

struct DlcfgCase {
  // Raw config text handed to the parser. It is a std::string because two rows are joined at run
  // time around the very long links.
  std::string json;
  int rc;
  // Compared only when rc is nonzero, so the successful rows hold null here.
  const char *msg;
  // Expected fields of a successful parse. Failing rows stop at msg and leave these defaults,
  // because the failure branch checks the parsed config against null and zero directly.
  const char *link = nullptr;
  int full_season = 0, season = 0, episode = 0, keep = 0;
};

// Each row is parsed into a fresh config and then freed. A wrong type leaves a number or flag at
// zero without failing the parse, while a missing, empty or non-string Link fails it. Of repeated
// keys the first counts, even when it is unusable: Link 5 followed by Link "x" is still an empty
// link.
TEST(Dlcfg, Table) {
  // Declared before the table because the accepted row keeps a pointer into this string through
  // c_str(). The limit is 3 * 1024 = 3072 bytes, so 3072 passes and 3073 is the first length
  // refused.
  const std::string l3072(3072, 'a');
  const std::string l3073(3073, 'a');
  // Integers too large for the field keep their low 32 bits: 4294967298 is 2^32 + 2 and gives
  // Episode 2, and 18446744073709551615 is 2^64 - 1 and gives Season -1. A number written with a
  // fraction, such as 2.0, does not count as an integer and gives 0.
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
    // A leftover value that the parser has to clear: rows without a Season expect 0, and the
    // failure branch expects 0 as well, so a parser that only writes the fields it finds would be
    // caught here.
    cfg.season = 99;
    char msg[kMsgSize];
    // Filled with a visible character and no terminator, so that a failure which writes no
    // message, or does not end it with a zero byte, cannot pass the comparison below.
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
      // The bitwise OR is zero only if all four fields are zero, so one comparison covers them,
      // including the 99 set above.
      EXPECT_EQ(
          cfg.full_season | cfg.season | cfg.episode | cfg.keep_instant_only,
          0);
    }
    // Runs after failed parses too, so freeing has to accept a config whose link is already null.
    // After a success it has to reset the pointer, so that no dangling one is left behind.
    lvpm_dlcfg_free(&cfg);
    EXPECT_EQ(cfg.link, nullptr);
  }
  lvpm_dlcfg cfg{};
  char msg[64];
  // A null text needs its own call, since c_str() in the loop above cannot yield null. It is
  // reported like malformed JSON.
  EXPECT_EQ(lvpm_dlcfg_parse(nullptr, &cfg, msg, sizeof msg), TROV_E_CONFIG);
  EXPECT_STREQ(msg, "config is not a JSON object");
  lvpm_dlcfg_free(&cfg);
}

// The link test accepts a btih hash of 40 hex digits in either case or of 32 base32 characters,
// ended by the end of the link or by an ampersand. The xt parameter may follow others. The scheme
// must stand in lower case at the very start, so MAGNET: and a leading space are both refused.
TEST(Magnet, Table) {
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdefAB";
  // 26 capitals, 4 small letters and 2 digits make 32 characters. Base32 uses only the digits 2 to
  // 7, which is why the rows that swap the last character for 0, 1, 8 or 9 are refused.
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
  // Null is a plain no, like the empty string in the table.
  EXPECT_EQ(lvpm_link_is_magnet(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Download

using lvpm_test::dlconfig;
using lvpm_test::kCreated;
using lvpm_test::kMagnet;
using lvpm_test::kMagnetForm;
using lvpm_test::kNotCached;

constexpr const char *kWebLink = "https://tracker.example/get/1234.torrent";
// The link above as a form field, with the colon and each slash percent-encoded.
constexpr const char *kWebForm =
    "src=https%3A%2F%2Ftracker.example%2Fget%2F1234.torrent";
// Two episodes of one pack. S02E05 is the larger file, 1503238553 against 1498112000 bytes, and
// also the one the pack tests ask for, so both ways of choosing end at the same row.
constexpr const char *kDirectdl =
    R"({"status":"success","location":"https://cdn.example/dl/Show.S02E05.mkv","filename":"Show.S02E05.mkv","filesize":1503238553,"content":[)"
    R"({"path":"Show.S02.1080p.WEB/Show.S02E04.mkv","size":1498112000,"link":"https://cdn.example/dl/Show.S02E04.mkv","stream_link":null,"transcode_status":"not_applicable"},)"
    R"({"path":"Show.S02.1080p.WEB/Show.S02E05.mkv","size":1503238553,"link":"https://cdn.example/dl/Show.S02E05.mkv","stream_link":"https://cdn.example/tr/Show.S02E05.mp4","transcode_status":"finished"}]})";

// Runs one download on the session, output buffer and message buffer of the call. Replies have to
// be pushed beforehand, in the order of the requests they answer. The last parameter is the write
// permission, which is on unless a test passes 0.
int download(Call &c, const std::string &config, int writes = 1) {
  return lvpm_do_download(&c.s, config.c_str(), writes, c.out.get(), c.msg,
                          sizeof c.msg);
}

// A torrent file free of zero bytes, named by its info dictionary.
std::string torrent(const std::string &name) {
  // 20 bytes, the length of one SHA-1 piece hash, made of letters so that no zero byte gets in.
  const std::string pieces = "ABCDEFGHIJKLMNOPQRST";
  // Bencoding puts the byte length before each string, so name.size() is right for UTF-8 names
  // too: a single Ü counts as 2. The two closing letters end the info dictionary and then the
  // outer one.
  return "d8:announce23:http://tr.example/annce4:infod6:lengthi12e4:name" +
         std::to_string(name.size()) + ":" + name +
         "12:piece lengthi16384e6:pieces20:" + pieces + "ee";
}

TEST(Download, WriteGateRefusesBeforeAnything) {
  Call c;
  // The config is deliberately not JSON. Getting the write refusal instead of a config error shows
  // that the permission is checked before the config is parsed.
  EXPECT_EQ(download(c, "not json", 0), TROV_E_REFUSED_WRITE);
  EXPECT_STREQ(c.msg,
               "download() adds transfers to the account; call "
               "lvpm_allow_writes(1) first");
  EXPECT_TRUE(c.reqs().empty());
  EXPECT_EQ(c.text(), "");
}

TEST(Download, BadConfigSendsNothing) {
  Call c;
  // No reply is queued, because the config has to be rejected before any request goes out.
  EXPECT_EQ(download(c, R"({"Link":""})"), TROV_E_CONFIG);
  EXPECT_STREQ(c.msg, "Link is empty");
  EXPECT_TRUE(c.reqs().empty());
}

// A magnet link needs no fetch: it goes straight to transfer/create and then to transfer/directdl,
// both with the same form body. The answer to the first call is embedded unchanged as Payload, and
// the chosen row of the second supplies the Instant fields.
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
  expect_request(c.reqs()[0], "POST", api_url("transfer/create"), kMagnetForm,
                 kForm);
  expect_request(c.reqs()[1], "POST", api_url("transfer/directdl"), kMagnetForm,
                 kForm);
}

// The service is handed the magnet found in the fetched body, cut at the first line break. The 404
// status does not matter, because the body is looked at regardless, and a magnet found by the
// first fetch makes the second one unnecessary.
TEST(Download, RedirectToMagnetSubmitsItsFirstLine) {
  Call c;
  c.io.push(ok("magnet:?xt=urn:btih:ABC\r\nsecond line\n", 404));
  c.io.push(ok(kCreated));
  c.io.push(ok(kNotCached));
  ASSERT_EQ(download(c, dlconfig(kWebLink)), TROV_OK) << c.msg;
  // Without an instant file the result is the bare transfer/create answer, not an object with a
  // Payload field.
  EXPECT_EQ(c.text(), kCreated);
  ASSERT_EQ(c.reqs().size(), 3u);
  expect_request(c.reqs()[0], "GET", kWebLink);
  expect_request(c.reqs()[1], "POST", api_url("transfer/create"),
                 "src=magnet%3A%3Fxt%3Durn%3Abtih%3AABC", kForm);
  // The instant check asks for the link as the user gave it.
  expect_request(c.reqs()[2], "POST", api_url("transfer/directdl"), kWebForm,
                 kForm);
}

// A web link fetched twice, then the transfer/create request, then an
// instant check that finds nothing; returns that transfer/create request.
Request web_download(Call &c, const Reply &first, const Reply &second) {
  c.io.push(first);
  c.io.push(second);
  c.io.push(ok(kCreated));
  c.io.push(ok(kNotCached));
  // A nonfatal check, because this helper returns a value and the fatal ASSERT macros of
  // GoogleTest work only in functions returning void.
  EXPECT_EQ(download(c, dlconfig(kWebLink)), TROV_OK) << c.msg;
  EXPECT_EQ(c.text(), kCreated);
  // Indexing below needs four requests. With any other count the failure is recorded and an empty
  // request returned, so the caller's comparison fails too instead of reading past the end.
  if (c.reqs().size() != 4u) {
    ADD_FAILURE() << "requests: " << c.reqs().size();
    return {};
  }
  expect_request(c.reqs()[0], "GET", kWebLink);
  expect_request(c.reqs()[1], "GET", kWebLink);
  expect_request(c.reqs()[3], "POST", api_url("transfer/directdl"), kWebForm,
                 kForm);
  return c.reqs()[2];
}

TEST(Download, TorrentIsUploadedAsAMultipartFilePart) {
  // The name holds the characters that could break the quoted filename or the header line. Each
  // one becomes an underscore: both quotes, the backslash, and the slash, CR and LF, which give
  // three in a row before the Ü. The non-ASCII letter is kept, and the file bytes in the body stay
  // unaltered.
  const std::string file = torrent("Big \"Buck\" \\ Bunny/\r\nÜ");
  Call c;
  expect_request(web_download(c, ok(file), ok(file)), "POST",
                 api_url("transfer/create"),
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
  // The info dictionary is valid but has no name key, so the upload falls back to a constant
  // filename.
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
  // Imitates a zero byte inside the file. The body stops 8 bytes before the end and after_nul
  // holds the last 7, so the one byte between them, the letter O of the pieces, is where the zero
  // stands. The text before it alone would be an incomplete torrent.
  Reply truncated = ok(full.substr(0, full.size() - 8));
  truncated.after_nul = full.substr(full.size() - 7);
  // The torrent itself is well formed, but its name contains the closing boundary line, which
  // would end the multipart part in the middle of the file.
  const Reply with_boundary = ok(torrent("a\r\n--lvpmtorrent--\r\nb"));
  // Bytes after the end of the outer dictionary mean the body as a whole is not one torrent.
  const Reply trailing = ok(full + "junk");
  // Each reply is served for both fetches, so the second one gives no better copy and the link
  // itself has to be submitted.
  for (const Reply &r : {truncated, with_boundary, trailing}) {
    Call c;
    expect_request(web_download(c, r, r), "POST", api_url("transfer/create"),
                   kWebForm, kForm);
  }
}

TEST(Download, HtmlPageIsNoTransfer) {
  Call c;
  c.io.push(ok("<!DOCTYPE html><html><body>Not here</body></html>"));
  c.io.push(ok("<!DOCTYPE html><html><body>Not here</body></html>"));
  // Both fetches return a page, and the download ends there: no transfer/create is sent and
  // nothing is written to the output.
  EXPECT_EQ(download(c, dlconfig(kWebLink)), TROV_E_PROTOCOL);
  EXPECT_STREQ(c.msg,
               "Link is not a magnet, a redirect-to-magnet or a torrent file");
  EXPECT_EQ(c.reqs().size(), 2u);
  EXPECT_EQ(c.text(), "");
}

TEST(Download, FirstFetchFailingLeavesNoTrace) {
  const std::string file = torrent("Big Buck Bunny");
  Call c;
  // A failure of the first fetch is tolerated, because the second one still gets its chance. The
  // torrent it brings is uploaded as usual, and the earlier error text must not remain in the
  // message buffer of a successful call.
  const Request r =
      web_download(c, fail(std::string("connection reset")), ok(file));
  EXPECT_EQ(r.content_type, kMultipart);
  EXPECT_EQ(std::string(c.msg).find("connection reset"), std::string::npos);
}

TEST(Download, SecondFetchFailingIsANetworkError) {
  Call c;
  // The first answer is neither a magnet nor an error, so the second fetch decides the outcome,
  // and its transport error is reported with method and link.
  c.io.push(ok("<html>"));
  c.io.push(fail(std::string("timeout")));
  EXPECT_EQ(download(c, dlconfig(kWebLink)), TROV_E_NETWORK);
  EXPECT_EQ(std::string(c.msg), std::string("GET ") + kWebLink + ": timeout");
}

// The first three rows pair a good body with a bad status, which shows that the HTTP status is
// judged before the body. An error inside a 200 answer is a protocol error even when its code
// speaks of authentication. In the transport failure the key in the URL is masked with asterisks.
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
    // Only one reply is queued: a failed create ends the download before the instant check.
    c.io.push(cs.reply);
    EXPECT_EQ(download(c, dlconfig(kMagnet)), cs.rc);
    EXPECT_STREQ(c.msg, cs.msg);
    EXPECT_EQ(c.reqs().size(), 1u) << "no directdl after a failed create";
  }
}

struct Row {
  // These strings go into the JSON without escaping, so a row has to bring its own escapes: four
  // backslashes in the C++ source are two in the JSON and one in the parsed path.
  const char *path;  // null: no "path"
  long long size;    // -1: no "size"
  const char *link;  // null: no "link"
};

std::string directdl(const std::vector<Row> &rows) {
  std::string j = R"({"status":"success","content":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) j += ",";
    j += "{";
    // Stays empty until the row has a field, so a missing path leaves no leading comma: a null
    // path with size 5 gives an object that starts directly with "size":5.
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

std::string instant(const std::string &link, const std::string &name,
                    long long size, const std::string &payload = kCreated) {
  // Builds the expected output by plain concatenation, so the names and links passed in must not
  // need JSON escaping. The payload is raw JSON, which lets a caller pass null for it.
  return R"({"InstantURL":")" + link + R"(","InstantName":")" + name +
         R"(","InstantSize":)" + std::to_string(size) + R"(,"Payload":)" +
         payload + "}";
}

// Two ways of choosing. Normally the largest row with a usable link wins, and only a strictly
// larger one replaces the current choice. With FullSeason and a nonzero Episode, the first row
// with a usable link whose name matches season and episode wins, whatever its size: S02E05 with
// 700 bytes beats S02E04 with 900. If none matches, nothing is chosen rather than a wrong episode.
TEST(Download, InstantChoice) {
  struct {
    const char *what;
    // Further config fields, placed after the link by dlconfig.
    std::string more;
    std::vector<Row> rows;
    // InstantName is the part of the path after the last slash or backslash, empty for a row
    // without a path. A pack episode without a size is still chosen and reports -1.
    std::string result;  // kCreated alone when nothing is chosen
  } cases[] = {
      {"largest",
       "",
       {{"a.mkv", 100, "https://h/L1"}, {"b.mkv", 700, "https://h/L2"}},
       instant("https://h/L2", "b.mkv", 700)},
      {"tie keeps the first",
       "",
       {{"a.mkv", 700, "https://h/L1"}, {"b.mkv", 700, "https://h/L2"}},
       instant("https://h/L1", "a.mkv", 700)},
      {"no size is never largest", "", {{"a.mkv", -1, "https://h/L1"}}, kCreated},
      {"empty link is never chosen",
       "",
       {{"a.mkv", 900, ""}, {"b.mkv", 10, "https://h/L2"}},
       instant("https://h/L2", "b.mkv", 10)},
      {"no link at all", "", {{"a.mkv", 900, nullptr}}, kCreated},
      {"no rows", "", {}, kCreated},
      {"row without path", "", {{nullptr, 5, "https://h/L1"}}, instant("https://h/L1", "", 5)},
      {"backslash path",
       "",
       {{"Season 2\\\\Show.S02E05.mkv", 5, "https://h/L1"}},
       instant("https://h/L1", "Show.S02E05.mkv", 5)},
      {"mixed separators",
       "",
       {{"a/b\\\\c.mkv", 5, "https://h/L1"}},
       instant("https://h/L1", "c.mkv", 5)},
      {"pack episode beats size",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E04.mkv", 900, "https://h/L4"},
        {"Show/Show.S02E05.mkv", 700, "https://h/L5"}},
       instant("https://h/L5", "Show.S02E05.mkv", 700)},
      {"pack episode without size",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E05.mkv", -1, "https://h/L5"}},
       instant("https://h/L5", "Show.S02E05.mkv", -1)},
      {"pack without the episode has no fallback",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E04.mkv", 900, "https://h/L4"}, {"Show/Show.S03E05.mkv", 9, "https://h/L"}},
       kCreated},
      {"pack episode with empty link is passed over",
       R"("FullSeason":true,"Season":2,"Episode":5)",
       {{"Show/Show.S02E05.mkv", 9, ""}, {"Show/Show.S02E05.mkv", 8, "https://h/L"}},
       instant("https://h/L", "Show.S02E05.mkv", 8)},
      {"pack with episode 0 takes the largest",
       R"("FullSeason":true,"Season":2,"Episode":0)",
       {{"Show/Show.S02E04.mkv", 900, "https://h/L4"},
        {"Show/Show.S02E05.mkv", 700, "https://h/L5"}},
       instant("https://h/L4", "Show.S02E04.mkv", 900)},
      {"link with a zero byte is no link",
       "",
       {{"a.mkv", 900, "https://h/a\\u0000evil"}, {"b.mkv", 10, "https://h/L2"}},
       instant("https://h/L2", "b.mkv", 10)},
      {"no pack ignores the numbers",
       R"("Season":2,"Episode":5)",
       {{"Show/Show.S02E04.mkv", 900, "https://h/L4"},
        {"Show/Show.S02E05.mkv", 700, "https://h/L5"}},
       instant("https://h/L4", "Show.S02E04.mkv", 900)},
  };
  for (const auto &cs : cases) {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok(directdl(cs.rows)));
    ASSERT_EQ(download(c, dlconfig(kMagnet, cs.more)), TROV_OK)
        << cs.what << ": " << c.msg;
    EXPECT_EQ(c.text(), cs.result) << cs.what;
    EXPECT_EQ(c.reqs().size(), 2u) << cs.what;
  }
}

// Rows are counted from 0, so index 4096 is the 4097th row and the last one considered. With the
// big file at index 4097 only rows of size 1 are seen, and the tie goes to the first of them.
TEST(Download, OnlyTheFirst4097RowsAreSeen) {
  auto rows = [](std::size_t big_at) {
    std::vector<Row> v(5000, Row{"f.mkv", 1, "https://h/L"});
    v[big_at] = Row{"big.mkv", 1000, "https://h/BIG"};
    return directdl(v);
  };
  struct {
    std::size_t big_at;
    std::string result;
  } cases[] = {{4096, instant("https://h/BIG", "big.mkv", 1000)},
               {4097, instant("https://h/L", "f.mkv", 1)}};
  for (const auto &cs : cases) {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok(rows(cs.big_at)));
    ASSERT_EQ(download(c, dlconfig(kMagnet)), TROV_OK);
    EXPECT_EQ(c.text(), cs.result) << cs.big_at;
  }
}

// A row whose link is not a web URL is passed over, as one without a link.
TEST(Download, RowsWithoutAWebLinkAreNotChosen) {
  for (const char *bad : kNotWebUrls) {
    // Once for the choice by size and once for the choice by episode, since both have to skip the
    // bad link.
    for (const std::string more :
         {"", R"("FullSeason":true,"Season":2,"Episode":5)"}) {
      Call c;
      BufOwner esc;
      // Writes the bad link as a JSON string with its quotes, which is why the body below adds
      // none. The buffer is new in each round, because it would otherwise still hold the previous
      // link.
      ASSERT_EQ(lvpm_buf_json_str(esc.get(), bad), 0);
      // The bad row is the larger one and names the episode.
      const std::string body =
          R"({"status":"success","content":[{"path":"S.S02E05.mkv","size":900,"link":)" +
          std::string(lvpm_buf_str(esc.get())) +
          R"(},{"path":"S.S02E05.mkv","size":10,"link":"https://h/ok"}]})";
      c.io.push(ok(kCreated));
      c.io.push(ok(body));
      ASSERT_EQ(download(c, dlconfig(kMagnet, more)), TROV_OK) << c.msg;
      EXPECT_EQ(c.text(), instant("https://h/ok", "S.S02E05.mkv", 10))
          << bad << " " << more;
    }
  }
}

// The transfer already exists when the instant check runs, so an API error, an HTTP error, a
// deferred answer or a transport error there must not fail the download. Each gives the same
// result as a file that is not cached.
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

// With this option a transfer that offers no instant file is deleted again, using the id from the
// transfer/create answer. Even a failed instant check, here an HTTP 500, counts as not instant and
// leads to the delete.
TEST(Download, KeepInstantOnlyDeletesWhenNothingIsInstant) {
  const std::string keep = R"("KeepInstantOnly":true)";
  {
    Call c;
    c.io.push(ok(kCreated));
    c.io.push(ok("Internal Server Error", 500));
    c.io.push(ok(R"({"status":"success"})"));
    ASSERT_EQ(download(c, dlconfig(kMagnet, keep)), TROV_OK) << c.msg;
    EXPECT_EQ(c.text(), kCreated);
    ASSERT_EQ(c.reqs().size(), 3u);
    expect_request(c.reqs()[2], "POST", api_url("transfer/delete"),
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
  // A failed delete fails the whole download, and the output has to be empty, so a caller does not
  // take the transfer/create answer for a success. "Transfer not found" inside a 200 answer gives
  // the same code as an HTTP 404.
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
  // The match depends on this wording: the last block sends a shorter message with the same
  // beginning and gets an ordinary protocol error.
  const char *known =
      R"({"status":"error","message":"You already added this job."})";
  const std::string pack =
      R"("FullSeason":true,"Season":2,"Episode":5,"KeepInstantOnly":true)";
  {
    Call c;
    c.io.push(ok(known));
    c.io.push(ok(kDirectdl));
    // The error answer is not passed on as a payload, so Payload is null while the instant file is
    // still offered.
    ASSERT_EQ(download(c, dlconfig(kMagnet, pack)), TROV_OK) << c.msg;
    EXPECT_EQ(c.text(), instant("https://cdn.example/dl/Show.S02E05.mkv",
                                "Show.S02E05.mkv", 1503238553, "null"));
    ASSERT_EQ(c.reqs().size(), 2u);
    EXPECT_EQ(c.reqs()[1].url, api_url("transfer/directdl"));
  }
  {
    Call c;
    c.io.push(ok(known));
    c.io.push(ok(kNotCached));
    ASSERT_EQ(download(c, dlconfig(kMagnet, pack)), TROV_OK) << c.msg;
    // With neither a payload nor an instant file the result is an empty object. KeepInstantOnly is
    // set here, yet no delete follows, because this call created no transfer.
    EXPECT_EQ(c.text(), "{}");
    EXPECT_EQ(c.reqs().size(), 2u) << "never a delete";
  }
  {
    // Any other refusal still fails.
    Call c;
    c.io.push(ok(R"({"status":"error","message":"You already added this"})"));
    EXPECT_EQ(download(c, dlconfig(kMagnet, pack)), TROV_E_PROTOCOL);
    EXPECT_STREQ(c.msg,
                 "transfer/create: Premiumize error: You already added this");
    EXPECT_EQ(c.reqs().size(), 1u);
  }
}

}  // namespace
