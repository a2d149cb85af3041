// Tests of lvpm's command line as parse() reads it.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lvpm_tool {
namespace {

// Feeds argument lists to parse() and checks both of its results: the returned text, which is
// empty on success and otherwise the refusal, and the Args it fills. The first test follows words
// into the command, the positional arguments and the option values; the second covers refusals,
// including pairs of options that are valid only apart or together. The lists hold no program
// name, so their first word is already an argument.
TEST(LvpmOptions, Values) {
  Args a;
  // Options may stand before or after the command, with the value as the next word or after '='.
  // The first bare word is the command and L, the next one, goes to pos.
  ASSERT_EQ(parse({"--demo", "download", "L", "--season", "2", "--episode=5",
                   "--timeout=1.5", "--api-key-file", "k", "-q"},
                  &a),
            "");
  EXPECT_EQ(a.command, "download");
  EXPECT_EQ(a.pos, std::vector<std::string>{"L"});
  EXPECT_TRUE(a.demo);
  EXPECT_TRUE(a.quiet);
  EXPECT_EQ(a.season, 2);
  EXPECT_EQ(a.episode, 5);
  EXPECT_TRUE(a.full_season);  // picking an episode picks from a season pack
  EXPECT_EQ(a.timeout, 1.5);
  EXPECT_EQ(a.key_file, "k");
  EXPECT_FALSE(a.max_answer);  // the transport's default
  Args m;
  ASSERT_EQ(parse({"--max-answer", "4096", "ls"}, &m), "");
  EXPECT_EQ(m.max_answer, 4096u);
  // Parsing into the same Args again replaces the earlier 4096.
  ASSERT_EQ(parse({"--max-answer=1"}, &m), "");
  EXPECT_EQ(m.max_answer, 1u);
  // Holds option names without their values, in the order given and whichever way the value was
  // written. --timeout and --api-key-file are not listed.
  EXPECT_EQ(a.download_only, (std::vector<std::string>{"--season", "--episode"}));

  Args b;
  // The "--" itself is dropped, and what follows is positional even when it looks like an option.
  ASSERT_EQ(parse({"ls", "--", "--demo", "-"}, &b), "");
  EXPECT_EQ(b.command, "ls");
  EXPECT_EQ(b.pos, (std::vector<std::string>{"--demo", "-"}));
  EXPECT_FALSE(b.demo);

  // --wait's minutes come only after '=': a bare one takes no argument.
  Args w;
  ASSERT_EQ(parse({"download", "--wait", "L"}, &w), "");
  // Without minutes the wait is 60, and L stays positional instead of being taken as the value.
  EXPECT_EQ(w.wait_minutes, 60);
  EXPECT_EQ(w.pos, std::vector<std::string>{"L"});
  ASSERT_EQ(parse({"download", "L", "--wait=5"}, &w), "");
  EXPECT_EQ(w.wait_minutes, 5);

  Args c;
  // Asking for help succeeds without a command.
  ASSERT_EQ(parse({"-h"}, &c), "");
  EXPECT_TRUE(c.help);
  EXPECT_TRUE(c.command.empty());
}

TEST(LvpmOptions, RefusalsNameTheOptionNeverItsValue) {
  struct Case {
    std::vector<std::string> argv;
    const char *want;
  };
  const char *timeout = "--timeout needs a number of seconds above 0 and at most 3600";
  const char *max_answer = "--max-answer needs a whole number of MiB from 1 to 65536";
  // An unknown option is named only up to its '=', so "--api-key=s3cr3tk3y" is reported as
  // --api-key. The last two cases hold values that are fine by themselves and fail on the pairing.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--api-key=s3cr3tk3y"}, "unknown option --api-key"},
      {{"-x"}, "unknown option -x"},
      {{"-h=1"}, "unknown option -h"},
      {{"--demo=yes"}, "option --demo takes no value"},
      {{"ls", "--plugin"}, "option --plugin needs a value"},
      {{"--timeout", "0"}, timeout},
      {{"--timeout=3601"}, timeout},
      {{"--timeout=nan"}, timeout},
      {{"--timeout=1s"}, timeout},
      {{"--timeout="}, timeout},
      {{"--season", "two"}, "--season needs a whole number, at most 9999"},
      {{"--episode=-1"}, "--episode needs a whole number, at most 9999"},
      {{"--season=1234567"}, "--season needs a whole number, at most 9999"},
      {{"--season=10000"}, "--season needs a whole number, at most 9999"},
      {{"--max-answer", "0"}, max_answer},
      {{"--max-answer=65537"}, max_answer},
      {{"--max-answer=1.5"}, max_answer},
      {{"--max-answer=2G"}, max_answer},
      {{"--max-answer="}, max_answer},
      {{"--wait=soon"}, "--wait needs a whole number of minutes, at most 1440"},
      {{"--wait=1441"}, "--wait needs a whole number of minutes, at most 1440"},
      {{"--episode=5"},
       "--episode needs --season: give the season the episode is in (--season "
       "2 "
       "--episode 5)"},
      {{"--wait", "--keep-instant-only"},
       "--wait waits for the transfer that --keep-instant-only would remove: "
       "give one of them"},
  };
  for (const Case &c : cases) {
    Args a;
    const std::string got = parse(c.argv, &a);
    EXPECT_EQ(got, c.want) << c.argv[0];
    // Runs for every case, though only the --api-key one carries this text.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
  }
  Args a;
  // The accepted side of the limits: 9999 passes where 10000 was refused above, and a season needs
  // no episode.
  EXPECT_EQ(parse({"--timeout=0.001", "--season=9999"}, &a), "");
  EXPECT_EQ(a.season, 9999);
}

}  // namespace
}  // namespace lvpm_tool
