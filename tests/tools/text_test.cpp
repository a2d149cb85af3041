// Tests of the texts every host shows: the key scrub and the
// case-insensitive comparisons.
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace lvpm_tool {
namespace {

TEST(KeyScrub, StarsTheKeyPlainAndPercentEncoded) {
  Secrets s;
  s.add("abcd1234");
  s.add("ab/cd+ef");  // encoded "ab%2Fcd%2Bef"
  s.add("abc");       // too short to keep
  s.add("abcd1234");  // kept once
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"apikey=abcd1234&id=x", "apikey=********&id=x"},
      {"abcd1234abcd1234", "****************"},
      {"abcd123", "abcd123"},
      {"ABCD1234", "ABCD1234"},  // the key's own letters keep their case
      {"k=ab/cd+ef", "k=********"},
      {"k=ab%2Fcd%2Bef", "k=************"},
      // Escape digits match in either case, the key's letters do not.
      {"k=ab%2fcd%2bef", "k=************"},
      {"k=AB%2Fcd%2Bef", "k=AB%2Fcd%2Bef"},
      {"abc and ab", "abc and ab"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(s.scrub(c.in), c.want) << c.in;
}

TEST(CaseInsensitive, AsciiLettersOnly) {
  EXPECT_TRUE(iequal("HTTPS", "https"));
  EXPECT_TRUE(iequal("", ""));
  EXPECT_FALSE(iequal("http", "https"));
  EXPECT_FALSE(iequal("\xC3\x89", "\xC3\xA9"));  // É and é are not folded
  EXPECT_FALSE(iequal("[", "{"));  // one bit apart, but not letters
  EXPECT_TRUE(iprefix("PZ://files", "pz://"));
  EXPECT_TRUE(iprefix("magnet:?xt", ""));
  EXPECT_FALSE(iprefix("pz:/", "pz://"));
  EXPECT_FALSE(iprefix("xpz://", "pz://"));
}

}  // namespace
}  // namespace lvpm_tool
