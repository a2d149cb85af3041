// Web links, and the addresses a player must not be sent to.
#include <gtest/gtest.h>

#include <string>

#include "web_url.h"

namespace {

using lvpm_tool::is_private_address;
using lvpm_tool::is_web_url;
using lvpm_tool::links_to_private_address;
using lvpm_tool::same_host;
using lvpm_tool::url_host;

TEST(HostWebUrl, OnlyAbsoluteHttpWithAHostAndNoControls) {
  // The scheme matches in any letter case, and bytes above 0x7f are accepted as long as they stand
  // in the path or query, after the host.
  for (const char *ok : {"https://cdn.example/dl/a%28b%29.mkv", "HTTP://h/x",
                         "hTtPs://[::1]:8/x", "http://u:p@h.example",
                         "https://h.example/caf\xc3\xa9/\xe4\xb8\xad?q=\xc3\xa9"})
    EXPECT_TRUE(is_web_url(ok)) << ok;
  // Controls are refused wherever they stand, including U+009B in its two-byte UTF-8 form. That
  // literal is split because a hex escape takes in every hex digit after it, so "31m" would
  // otherwise run into \x9b.
  for (const char *bad :
       {"", "http://", "https://", "http:///x", "http://@/x", "http://:80/",
        "https://[]/x", "file:///etc/passwd", "-", "--script=/tmp/evil.lua",
        "javascript:alert(1)", "edl://x", "ftp://h/x", "http:/h/x",
        "https://a b", "https://h/a\tb", "https://h/\nx", "https://h/\x7f",
        "https://h/\xc2\x9b" "31m", " https://h/"})
    EXPECT_FALSE(is_web_url(bad)) << bad;
}

// A player's resolver maps these onto 127.0.0.2 or localhost; the checks
// here read ASCII, so no such host reaches a player, under any reading.
TEST(HostWebUrl, HostsThatAreNotPlainAsciiAreRefused) {
  // One non-ASCII byte anywhere before the path is enough, be it in the host, the user part or the
  // port.
  for (const char *url :
       {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.2/x",  // fullwidth 127
        "http://127\xe3\x80\x82" "0\xe3\x80\x82" "0\xe3\x80\x82" "2/x",  // 。
        "http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81"
        "\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
        "https://caf\xc3\xa9.example/x", "http://u\xc3\xa9@cdn.example/x",
        "http://cdn.example:8\xef\xbc\x90/x"}) {
    EXPECT_FALSE(is_web_url(url)) << url;
    // A host that cannot be read counts as private, so a caller that asks only this question still
    // refuses the link.
    EXPECT_TRUE(links_to_private_address(url)) << url;
  }
  EXPECT_TRUE(is_private_address("\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.2"));
}

TEST(HostWebUrl, HostAsWritten) {
  // The host starts after the last @ and ends at a port, slash, ? or #. Brackets come off, but
  // percent escapes stay undecoded.
  const struct {
    const char *url, *host;
  } cases[] = {
      {"https://cdn.example/x", "cdn.example"},
      {"http://u:p@h.example:8080/x", "h.example"},
      {"http://[fe80::1%25eth0]:80/", "fe80::1%25eth0"},
      {"http://a@b@127.0.0.1?x", "127.0.0.1"},
      {"https://h.example#f", "h.example"},
  };
  for (const auto &c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(HostWebUrl, PrivateAddresses) {
  // Short, hex, octal and single-number forms are worked out before the ranges are checked:
  // 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1. IPv4 inside IPv6 counts too, as a9fe:a9fe is
  // 169.254.169.254. The malformed fe80::zz is held private.
  for (const char *host :
       {"127.0.0.1", "127.8.9.10", "127.1", "0x7f.1", "2130706433",
        "017700000001", "0.0.0.0", "0", "10.1.2.3", "172.16.0.1",
        "172.31.255.255", "192.168.1.1", "169.254.169.254", "100.64.0.1",
        "100.127.255.255", "127.0.0.1.", "::1", "::", "fe80::1",
        "fe80::1%25eth0", "febf::1", "fc00::1", "fd12:3456::1",
        "::ffff:127.0.0.1", "::ffff:169.254.169.254", "::ffff:a9fe:a9fe",
        "::127.0.0.1", "64:ff9b::a00:1", "localhost", "LocalHost.",
        "api.localhost", "%31%32%37.0.0.1", "fe80::zz"})
    EXPECT_TRUE(is_private_address(host)) << host;
  // Neighbours just outside each range pin its edges: 172.16 to 172.31 is private, 172.15 and
  // 172.32 are not.
  for (const char *host :
       {"cdn.example", "8.8.8.8", "172.32.0.1", "172.15.255.255",
        "192.169.0.1", "100.128.0.1", "169.253.0.1", "11.0.0.1",
        "2001:db8::1", "::ffff:8.8.8.8", "64:ff9b::808:808", "localhost.example",
        "notlocalhost"})
    EXPECT_FALSE(is_private_address(host)) << host;
}

TEST(HostWebUrl, EveryReadingOfTheAuthorityIsJudged) {
  for (const char *url :
       {"http://127.0.0.1/x", "http://[::1]:8/x", "http://evil.example\\@127.0.0.1/",
        "http://127.0.0.1\\@evil.example/", "http://u@10.0.0.1@evil.example/",
        "https://169.254.169.254/latest/meta-data/"})
    EXPECT_TRUE(links_to_private_address(url)) << url;
  for (const char *url : {"https://cdn.example/x", "http://u:p@cdn.example/",
                          "https://8.8.8.8/x"})
    EXPECT_FALSE(links_to_private_address(url)) << url;
}

TEST(HostWebUrl, SameHostHoweverWritten) {
  EXPECT_TRUE(same_host("127.0.0.1", "127.1"));
  EXPECT_TRUE(same_host("127.0.0.1", "::ffff:127.0.0.1"));
  EXPECT_TRUE(same_host("Mock.Example.", "mock.example"));
  EXPECT_FALSE(same_host("127.0.0.1", "127.0.0.2"));
  // Names are compared without being looked up, so localhost does not equal the address it usually
  // stands for.
  EXPECT_FALSE(same_host("localhost", "127.0.0.1"));
  // Two empty hosts do not match, so a missing host never counts as the same one.
  EXPECT_FALSE(same_host("", ""));
}

TEST(HostWebUrl, PrivateLinksOnlyOnTheHostOfTheApiRoot) {
  using lvpm_tool::may_fetch_link;
  EXPECT_TRUE(may_fetch_link("https://cdn.example/x", ""));
  EXPECT_TRUE(may_fetch_link("http://127.0.0.1:8/media/x", "127.0.0.1"));
  EXPECT_TRUE(may_fetch_link("http://127.1/media/x", "127.0.0.1"));
  // Without an API root host, no private link is let through.
  EXPECT_FALSE(may_fetch_link("http://127.0.0.1:8/media/x", ""));
  EXPECT_FALSE(may_fetch_link("http://localhost:8/media/x", "127.0.0.1"));
  EXPECT_FALSE(may_fetch_link("http://10.0.0.1/x", "127.0.0.1"));
  EXPECT_FALSE(may_fetch_link("http://127.0.0.1\\@10.0.0.1/", "127.0.0.1"));
}

}  // namespace
