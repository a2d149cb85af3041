// Tests of stream resolution: direct links and item details; against a
// recording transport: the exact requests sent, the exact answers written, and
// the failures with their messages.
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
// Stream

constexpr const char *kDetails =
    R"({"status":"success","id":"aVkQ-7I5Zep9p2f0H2mjug","name":"Big Buck Bunny.mp4","type":"file","size":276134947,"created_at":1700000000,"folder_id":"W3mnGcM3IyzGEq0Jr-TMfg","mime_type":"video/mp4","link":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4","stream_link":"https://cdn.example/tr/Big%20Buck%20Bunny.mp4","transcode_status":"good_as_is","virus_scan":"ok","resx":"1920","resy":"1080","duration":"596.5"})";

// A usable direct link wins over the item id. Were the id looked at, a details request would show
// up in the record. The quote in the link comes back escaped, and since no service answer
// describes the file, the name is empty and the size is -1.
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
  std::vector<const char *> playable = {"http://cdn.example/a.mkv",
                                        "https://cdn/a", "HTTP://cdn/a",
                                        "HtTpS://cdn/a"};
  // The fixtures' shared URLs join the spellings above, which cover scheme letters in either case.
  playable.insert(playable.end(), std::begin(kWebUrls), std::end(kWebUrls));
  for (const char *link : playable) {
    Call c;
    // The id is null here, so the link alone has to be enough.
    EXPECT_EQ(lvpm_do_stream(&c.s, link, nullptr, c.out.get(), c.msg,
                             sizeof c.msg),
              TROV_OK)
        << link;
    // The link is spliced in without escaping, so a URL added to this list must hold no character
    // that JSON escapes, such as a quote.
    EXPECT_EQ(c.text(),
              std::string(R"({"url":")") + link + R"(","name":"","size":-1})");
  }
  // Several of these are near misses: one slash or none after the colon, a leading space, a longer
  // scheme name. The words files and transfers are paths the handler lists, which must not pass
  // for links either.
  std::vector<const char *> refused = {"files",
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
  // The same shared list is run through the item/details answer further down, so both sources of a
  // link are held to one rule.
  refused.insert(refused.end(), std::begin(kNotWebUrls), std::end(kNotWebUrls));
  for (const char *link : refused) {
    Call c;
    // The id would be usable, but a refused link does not fall back to it: the call fails with a
    // configuration error before anything is sent.
    EXPECT_EQ(lvpm_do_stream(&c.s, link, "fabc", c.out.get(), c.msg,
                             sizeof c.msg),
              TROV_E_CONFIG)
        << link;
    EXPECT_STREQ(c.msg, "entry link is not an http or https URL");
    EXPECT_TRUE(c.reqs().empty());
  }
}

// An empty link counts as absent, so the id is looked up. This function sends the id as given,
// leading f included; taking the kind letter off is the work of lvpm_entry_link, as the last test
// here shows.
TEST(Stream, ItemIdIsResolvedThroughDetails) {
  Call c;
  c.io.push(ok(kDetails));
  ASSERT_EQ(lvpm_do_stream(&c.s, "", "faVkQ-7I5Zep9p2f0H2mjug", c.out.get(),
                           c.msg, sizeof c.msg),
            TROV_OK);
  // The details also hold a stream_link; the answer has to carry the plain link.
  EXPECT_EQ(c.text(),
            R"({"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4",)"
            R"("name":"Big Buck Bunny.mp4","size":276134947})");
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "GET",
                 api_url("item/details", "&id=faVkQ-7I5Zep9p2f0H2mjug"));
}

// What item/details answers is handed to the host as it is, so a link that
// is not a web URL is refused, and said to be.
TEST(Stream, DetailsLinkMustBeAWebUrl) {
  for (const char *bad : kNotWebUrls) {
    Call c;
    BufOwner esc;
    // The buffer call writes the surrounding quotes as well, which is why the body has none around
    // the link.
    ASSERT_EQ(lvpm_buf_json_str(esc.get(), bad), 0);
    c.io.push(ok(std::string(R"({"status":"success","name":"n","link":)") +
                 lvpm_buf_str(esc.get()) + "}"));
    // The same texts that give a configuration error as an entry's link give "not found" when the
    // service supplies them.
    EXPECT_EQ(
        lvpm_do_stream(&c.s, nullptr, "x", c.out.get(), c.msg, sizeof c.msg),
        TROV_E_NOTFOUND)
        << bad;
    EXPECT_STREQ(c.msg,
                 "item/details gave a link that is not a web link (http or "
                 "https); it is refused");
    // A refusal leaves the output buffer empty, with no half-written answer.
    EXPECT_EQ(c.text(), "");
  }
}

// A name or size of the wrong type counts as missing: 5 becomes an empty name and 1.5 becomes -1,
// while the call still succeeds. A size of 0 is a real size and stays 0. An empty link and a null
// link fail alike.
TEST(Stream, DetailsAnswerVariants) {
  struct {
    const char *body;
    int rc;
    const char *answer;
    // Null in the rows that succeed, because the message is compared only for failures.
    const char *msg;
  } cases[] = {
      {R"({"status":"success","link":"https://h/L"})", TROV_OK,
       R"({"url":"https://h/L","name":"","size":-1})", nullptr},
      {R"({"status":"success","link":"https://h/L","name":5,"size":1.5})", TROV_OK,
       R"({"url":"https://h/L","name":"","size":-1})", nullptr},
      {R"({"status":"success","link":"https://h/L","name":"Ёж \"x\"","size":0})", TROV_OK,
       R"({"url":"https://h/L","name":"Ёж \"x\"","size":0})", nullptr},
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

// An empty link and a null id both count as absent, so there is nothing to look up and no request
// goes out.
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
  const char *entry =
      R"({"name":"Big Buck Bunny/Big Buck Bunny.mp4","path":"Big Buck Bunny/Big Buck Bunny.mp4","folder":false,"size":276134947,"id":"faVkQ-7I5Zep9p2f0H2mjug","locator":"faVkQ-7I5Zep9p2f0H2mjug"})";
  char *link = nullptr;
  char *item = nullptr;
  ASSERT_EQ(lvpm_entry_link(entry, &link, &item, c.msg, sizeof c.msg), TROV_OK);
  // Both texts get their owners before the next assertion, which may leave the test early.
  TextPtr l(link), i(item);
  // The locator is no web URL, so it would be refused if it came back as the link. Success here
  // means that entry reading passed it on as the item id.
  ASSERT_EQ(lvpm_do_stream(&c.s, link, item, c.out.get(), c.msg, sizeof c.msg),
            TROV_OK);
  EXPECT_EQ(c.text(),
            R"({"url":"https://cdn.example/dl/Big%20Buck%20Bunny.mp4",)"
            R"("name":"Big Buck Bunny.mp4","size":276134947})");
  ASSERT_EQ(c.reqs().size(), 1u);
  // The id went in as faVkQ and goes out as aVkQ: entry reading has dropped the kind letter.
  EXPECT_EQ(c.reqs()[0].url, api_url("item/details", "&id=aVkQ-7I5Zep9p2f0H2mjug"));
}

}  // namespace
