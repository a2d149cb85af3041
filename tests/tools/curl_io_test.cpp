// Tests of the transport's pure rules: the retry pause, the --api-root
// check and the redirect refusal; and the body an answer arrives in.
#include "curl_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace lvpm_tool {
namespace {

// Frees what AnswerBody::release hands out, as the plug-in's free_buf does.
struct HeapFree {
  void operator()(char *p) const noexcept { std::free(p); }
};

TEST(AnswerBody, GrowsOrIsSizedAndHandsOverOneText) {
  AnswerBody empty;
  std::unique_ptr<char, HeapFree> none(empty.release());
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none.get(), "");

  // Grown piece by piece past several steps, or sized first: the same text.
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "piece " + std::to_string(i) + ";";
  for (const bool sized : {false, true}) {
    AnswerBody b;
    if (sized) {
      ASSERT_TRUE(b.reserve(want.size()));
    }
    for (std::size_t at = 0; at < want.size(); at += 1000)
      ASSERT_TRUE(b.append(want.data() + at, std::min<std::size_t>(1000, want.size() - at)));
    EXPECT_EQ(b.size(), want.size());
    std::unique_ptr<char, HeapFree> text(b.release());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), want);
    EXPECT_EQ(b.size(), 0u);  // empty again, and its block is gone with text
  }
}

TEST(RetryPause, FollowsRetryAfterUpToTheCapAndTheTimeLeft) {
  struct Case {
    long code, retry_after_s;
    int attempt;
    long left_ms;
    long want;
  };
  const Case cases[] = {
      // Without Retry-After the pause doubles from a second.
      {429, -1, 0, 60000, 1},
      {503, -1, 1, 60000, 2},
      // get_retries (2) extra attempts, then no more.
      {429, -1, 2, 60000, -1},
      // Only 429 and 503 are retried.
      {500, -1, 0, 60000, -1},
      {200, -1, 0, 60000, -1},
      {404, 1, 0, 60000, -1},
      // The server's Retry-After, "0" included, up to the cap (10 s).
      {429, 0, 0, 60000, 0},
      {429, 3, 0, 60000, 3},
      {503, 10, 0, 60000, 10},
      {503, 11, 0, 60000, -1},
      // A pause that would use up the time left is not taken.
      {429, 5, 0, 5000, -1},
      {429, 5, 0, 5001, 5},
      {429, -1, 0, 1000, -1},
  };
  CurlOptions opts;
  for (const Case &c : cases)
    EXPECT_EQ(retry_pause(c.code, c.retry_after_s, c.attempt, opts, c.left_ms),
              c.want)
        << c.code << " Retry-After " << c.retry_after_s << " attempt "
        << c.attempt << " left " << c.left_ms;

  opts.get_retries = 0;
  EXPECT_EQ(retry_pause(429, -1, 0, opts, 60000), -1);
  opts.get_retries = 5;
  opts.retry_after_cap_s = 3;
  EXPECT_EQ(retry_pause(503, -1, 3, opts, 60000), 3);  // 8 s, capped
}

TEST(ApiRoot, HttpsAnywherePlainHttpOnlyToLoopback) {
  struct Case {
    const char *url;
    const char *want;  // "" when accepted
  };
  const char *loopback_only = "plain http is accepted only for a loopback address";
  const Case cases[] = {
      {"https://api.example/api/", ""},
      {"http://127.0.0.1:8080/api/", ""},
      {"http://127.200.3.4/", ""},
      {"http://localhost:9/api", ""},
      {"http://[::1]:9/api/", ""},
      {"http://example.com/api/", loopback_only},
      {"http://127.0.0.1.example.com/", loopback_only},
      // libcurl writes the short and hexadecimal IPv4 forms out in full.
      {"http://127.1/", ""},
      {"http://0x7f.0.0.1/", ""},
      {"http://128.0.0.1/", loopback_only},
      {"http://127.0.0.256/", loopback_only},
      {"http://[::2]/", loopback_only},
      {"ftp://127.0.0.1/", "only http and https are accepted"},
      {"file:///etc/passwd", "only http and https are accepted"},
      {"https://user:secret@api.example/",
       "a user name or password does not belong in the URL"},
      {"https://user@api.example/",
       "a user name or password does not belong in the URL"},
      {"https://api.example/api/?apikey=x",
       "a query or fragment does not belong in the URL"},
      {"https://api.example/api/#top",
       "a query or fragment does not belong in the URL"},
      {"api.example/api/", "not a URL"},
      {"", "not a URL"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(check_api_root(c.url), c.want) << c.url;
  EXPECT_EQ(check_api_root("http://2130706433/"), "");  // 127.0.0.1 as one number
}

TEST(RedirectRefusal, OnlyWebAddressesNeverDownToHttpNorLinkLocal) {
  struct Case {
    const char *from, *next;
    const char *want;  // "" when it may be followed
  };
  const Case cases[] = {
      {"https://links.example/a", "https://cdn.example/b.torrent", ""},
      {"http://127.0.0.1:8/a", "http://127.0.0.1:8/b", ""},
      {"http://links.example/a", "https://cdn.example/b", ""},
      {"https://links.example/a", "http://cdn.example/b",
       "redirect from https to http refused"},
      {"HTTPS://links.example/a", "HTTP://cdn.example/b",
       "redirect from https to http refused"},
      {"https://links.example/a", "ftp://cdn.example/b",
       "redirect to an ftp: URL refused (only http and https are followed)"},
      {"https://links.example/a", "file:///etc/passwd",
       "redirect to an file: URL refused (only http and https are followed)"},
      {"https://links.example/a", "", "redirect to an unusable address refused"},
      // Judged by the target's own address, as a proxy would hide it from
      // the socket: written so, in any form the resolver reads, or mapped.
      {"http://links.example/a", "http://169.254.169.254/latest/meta-data/",
       "redirect to a link-local address refused"},
      {"http://links.example/a", "http://2852039166/",
       "redirect to a link-local address refused"},
      {"http://links.example/a", "http://[fe80::1]:8080/x",
       "redirect to a link-local address refused"},
      {"http://links.example/a", "http://[::ffff:169.254.0.1]/",
       "redirect to a link-local address refused"},
      {"http://links.example/a", "http://169.255.0.1/", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(redirect_refusal(c.from, c.next), c.want) << c.from << " -> " << c.next;
}

}  // namespace
}  // namespace lvpm_tool
