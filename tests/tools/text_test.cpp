// Tests of the texts every host shows: the key scrub, what may not reach a
// terminal, and the case-insensitive comparisons.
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
      {"ABCD1234", "********"},  // in any letter case
      {"k=ab/cd+ef", "k=********"},
      {"k=ab%2Fcd%2Bef", "k=************"},
      // Escape digits match in either case, as do the key's letters.
      {"k=ab%2fcd%2bef", "k=************"},
      {"k=AB%2Fcd%2Bef", "k=************"},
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

TEST(SteersTerminal, ControlsBidiAndInvisibleCharacters) {
  for (unsigned cp : {0x00u, 0x1Bu, 0x7Fu, 0x85u, 0x9Bu, 0x00ADu, 0x061Cu,
                      0x200Bu, 0x200Du, 0x200Eu, 0x200Fu, 0x2028u, 0x2029u,
                      0x202Eu, 0x2060u, 0x2064u, 0x2066u, 0x2069u, 0xFEFFu,
                      0xFFF9u, 0x1D173u, 0xE0000u, 0xE0001u, 0xE0041u,
                      0xE007Fu})
    EXPECT_TRUE(steers_terminal(cp)) << std::hex << cp;
  for (unsigned cp : {0x20u, 0x41u, 0x7Eu, 0xA0u, 0xE9u, 0x2027u, 0x2030u,
                      0x2065u + 0x0Bu, 0x4E2Du, 0xFFFDu, 0x1F600u, 0xE0080u})
    EXPECT_FALSE(steers_terminal(cp)) << std::hex << cp;
}

TEST(Printable, ReplacesHiddenCharacters) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"plain caf\u00e9", "plain caf\u00e9"},
      {"a\u200Eb\u200Fc\u061Cd", "a?b?c?d"},
      {"line\u2028para\u2029", "line?para?"},
      {"zero\u200Bwidth\u2060join\uFEFF", "zero?width?join?"},
      {"tag\U000E0041\U000E007F", "tag??"},
      {"\x1b[31mred", "?[31mred"},
      {"bad \xff byte", "bad ? byte"},
  };
  for (const Case &c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(JsonForTerminal, EscapesWhatSteersAndKeepsTheValue) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {R"({"name":"plain caf\u00e9"})", R"({"name":"plain caf\u00e9"})"},
      {"{\"name\":\"x\xc2\x9b" "31my\"}", R"({"name":"x\u009b31my"})"},
      {"[\"\x7f\u202e\u2066\u200e\"]", R"(["\u007f\u202e\u2066\u200e"])"},
      {"[\"\U000E0041\"]", R"(["\udb40\udc41"])"},
      {"[\"\xff\"]", R"(["\ufffd"])"},
      {"{\"a\": [1,\n 2]}", "{\"a\": [1,\n 2]}"},  // blanks between tokens
      {"[\"caf\u00e9 \u4e2d\"]", "[\"caf\u00e9 \u4e2d\"]"},
  };
  for (const Case &c : cases) EXPECT_EQ(json_for_terminal(c.in), c.out) << c.in;
}

TEST(Printable, PlainAsciiAsItIsAndTheSameIntoAReusedText) {
  std::string all;
  for (char c = ' '; c <= '~'; ++c) all += c;
  EXPECT_TRUE(plain_ascii(""));
  EXPECT_TRUE(plain_ascii(all));
  // Any other byte, wherever it stands among the eight-byte words.
  for (const char bad : {'\0', '\x1f', '\x7f', '\x80', '\xc3', '\xff'})
    for (std::size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = bad;
      EXPECT_FALSE(plain_ascii(s)) << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  std::string into = "left over from before";
  for (const std::string &s :
       {all, std::string("caf\u00e9\x1b[0m\xff\u202e!"), std::string(), std::string("x")}) {
    printable_into(s, &into);
    EXPECT_EQ(into, printable(s));
  }
}

TEST(KeyScrub, InAnyCaseAndAcrossNoise) {
  const std::string key = "Zq9SECRETkey7Xw2Lm4";
  Secrets s;
  s.add(key);
  const std::string stars(key.size(), '*');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"key " + key + " end", "key " + stars + " end"},
      {"ZQ9secretKEY7xW2lM4", stars},
      {"Zq9SE\nCRETkey7Xw2Lm4", stars},          // a line break
      {"Zq9SE CRETkey7Xw2Lm4", stars},           // ... made a space
      {"Zq9SE\r\n\tCRETkey7Xw2Lm4", stars},
      {"Zq9\x1b[0mSECRETkey7Xw2Lm4", stars},     // an escape sequence
      {"Zq9?[0mSECRETkey7Xw2Lm4", stars},        // ... filtered
      {"Zq9SE\x1b(BCRETkey7Xw2Lm4", stars},      // a character set switch
      {"Zq9\u200bSEC\u202eRETkey7Xw2Lm4", stars},  // invisible characters
      {"Zq9S\xff" "ECRETkey7Xw2Lm4", stars},          // a stray byte
      {"zZq9SECRETkey7Xw2Lm4", "z" + stars},  // a false start just before
      {"ZQ9SECRETKEY7XW2LM4/" + key, stars + "/" + stars},
      // Parts of the key: a run of 8 or more of its bytes goes, a shorter
      // one stays.
      {"Zq9SECRETkey7Xw2Lm", std::string(18, '*')},
      {"Zq9SE-CRETkey7Xw2Lm4", "Zq9SE-" + std::string(14, '*')},
      {"Zq9SE" + std::string(40, ' ') + "CRETkey7Xw2Lm4",
       "Zq9SE" + std::string(40, ' ') + std::string(14, '*')},
      {"Zq9SECRE", "********"},
      {"x Zq9SECR y", "x Zq9SECR y"},
  };
  for (const Case &c : cases) EXPECT_EQ(s.scrub(c.in), c.out) << c.in;
}

// What a service or a server echoes back of a key: half of it, from
// either end or the middle; the key with every byte escaped; base64.
TEST(KeyScrub, HalvesEscapesAndBase64) {
  const std::string key = "mk7q2v9x4b1n8c3z";
  Secrets s;
  s.add(key);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"apikey=mk7q2v9x&x", "apikey=********&x"},
      {"key ends 4b1n8c3z.", "key ends ********."},
      {"middle 2V9X4B1N8C!", "middle **********!"},
      {"%6D%6B%37%71%32%76%39%78%34%62%31%6E%38%63%33%7A",
       std::string(48, '*')},
      {"%6d%6b%37%71%32%76%39%78%34%62%31%6e%38%63%33%7a",
       std::string(48, '*')},
      {"Basic bWs3cTJ2OXg0YjFuOGMzeg==", "Basic " + std::string(21, '*') + "g=="},
      {"short mk7q2v9 stays", "short mk7q2v9 stays"},
  };
  for (const Case &c : cases) EXPECT_EQ(s.scrub(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lvpm_tool
