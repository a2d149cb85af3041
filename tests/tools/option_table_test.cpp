// Tests of the option table every program reads its options from.
#include "option_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace lvpm_tool {
namespace {

// Holds the option table to its own rules, to the helpers that turn a row and a host into
// defaults, bounds texts and refusals, and to the manual pages that repeat those texts. The loops
// over the table use read_by to pick the options a host takes, then ask for that host's values,
// because one row can have a different default for each host. A change to a row's bounds or
// default can therefore also need a change to the literal strings here and to the pages, whose
// paths come from macros.
TEST(OptionTable, RowsAreWholeAndTheirDefaultsFit) {
  std::set<std::string_view> names;
  for (const OptionRow &o : kOptionTable) {
    SCOPED_TRACE(std::string(o.name));
    // insert gives false for a name already in the set. Lookups such as
    // find_option_spec("timeout") go by the name alone, so two rows may not share one.
    EXPECT_TRUE(names.insert(o.name).second) << "named twice";
    EXPECT_NE(o.hosts, 0u);
    EXPECT_FALSE(o.title.empty());
    EXPECT_FALSE(o.help.empty());
    EXPECT_EQ(o.help.find('\n'), std::string_view::npos);
    const bool number =
        o.type == OptionType::kSeconds || o.type == OptionType::kWhole;
    if (number) {
      EXPECT_LT(o.lo, o.hi);
    }
    for (unsigned host : {unsigned(kHostLvpm), unsigned(kHostMpv)}) {
      const std::string_view def = option_default(o, host);
      // A default is tried only for a host that reads the option and has one. It goes through the
      // same parser as a value the user gives, so it must meet the same bounds.
      if (number && !def.empty() && read_by(o, host)) {
        EXPECT_TRUE(option_number(o, def)) << def;
      }
    }
    // lvpm shows a value's name; a flag takes none.
    if (read_by(o, kHostLvpm)) {
      EXPECT_EQ(o.value_name.empty(), o.type == OptionType::kFlag);
    }
  }
}

TEST(OptionTable, OneTimeoutBoundForEveryHost) {
  const OptionRow *t = find_option_spec("timeout");
  // ASSERT and not EXPECT, because the lines below dereference t.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->hosts, unsigned(kHostAll));
  EXPECT_EQ(t->hi, kMaxTimeoutSeconds);
  EXPECT_EQ(option_default(*t, kHostLvpm), "60");
  EXPECT_EQ(option_default(*t, kHostMpv), "15");
  // The bounds are shared by the hosts but the default is the asking host's: 60 here, not mpv's
  // 15.
  EXPECT_EQ(option_bounds_text(*t, kHostLvpm), "(above 0, at most 3600; default 60)");
}

TEST(OptionTable, NumbersWithinBoundsAndRefusalsNamingOnlyTheOption) {
  // These three names must be in the table, since the results are dereferenced at once and the
  // cases below keep references to the rows.
  const OptionRow &timeout = *find_option_spec("timeout");
  const OptionRow &wait = *find_option_spec("wait");
  const OptionRow &answer = *find_option_spec("max-answer");
  struct Case {
    const OptionRow &o;
    const char *value;
    // Empty when the value is refused, written {} in the cases.
    std::optional<double> want;
  };
  // The timeout's lower bound is itself refused (0 fails, 0.001 passes), while 0 for wait and 1
  // for max-answer are accepted. Upper bounds are included: 3600 and 1440 pass, 3600.5 and 1441 do
  // not. The whole text has to be the number, so "1s" and an empty text fail.
  const Case cases[] = {
      {timeout, "0.001", 0.001}, {timeout, "3600", 3600.0},
      {timeout, "3600.5", {}},   {timeout, "0", {}},
      {timeout, "nan", {}},      {timeout, "1s", {}},
      {timeout, "", {}},         {wait, "0", 0.0},
      {wait, "1440", 1440.0},    {wait, "1441", {}},
      {wait, "-1", {}},          {wait, "+5", {}},
      {answer, "1", 1.0},        {answer, "0", {}},
      {answer, "1.5", {}},       {answer, "99999999999", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(option_number(c.o, c.value), c.want) << c.o.name << " " << c.value;
  // The second argument is printed as given, so each host passes its own spelling; the unit and
  // limits come from the row. A lower bound of 0 goes unmentioned for wait, while max-answer says
  // "from 1 to".
  EXPECT_EQ(option_refusal(timeout, "pz-timeout"),
            "pz-timeout needs a number of seconds above 0 and at most 3600");
  EXPECT_EQ(option_refusal(wait, "--wait"),
            "--wait needs a whole number of minutes, at most 1440");
  EXPECT_EQ(option_refusal(answer, "--max-answer"),
            "--max-answer needs a whole number of MiB from 1 to 65536");
}

TEST(OptionTable, PairingsInEachHostsSpelling) {
  // The three strings are the prefix of an option, what joins it to its value, and what separates
  // two options: "pz-", "=" and "," give pz-season=2,pz-episode=5.
  EXPECT_EQ(pairing_refusal({false, true, false, false}, "--", " ", " "),
            "--episode needs --season: give the season the episode is in "
            "(--season 2 --episode 5)");
  EXPECT_EQ(pairing_refusal({false, true, false, false}, "pz-", "=", ","),
            "pz-episode needs pz-season: give the season the episode is in "
            "(pz-season=2,pz-episode=5)");
  EXPECT_EQ(pairing_refusal({true, true, true, true}, "--pz-", "=", " "),
            "--pz-wait waits for the transfer that --pz-keep-instant-only "
            "would remove: give one of them");
  // Only the fourth flag differs from the case above, and without it the pairing is allowed, which
  // an empty text reports.
  EXPECT_EQ(pairing_refusal({true, true, true, false}, "--", " ", " "), "");
}

// roff writes each '-' of an option as "\-".
std::string roff(std::string_view text) {
  std::string out;
  // Both arms are std::string so that the conditional has one type. "--wait" becomes "\-\-wait".
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(OptionTable, ManualPageNamesEveryLvpmAndMountOptionWithItsBounds) {
  std::ifstream in(LVPM_MANUAL_PAGE);
  // Ends the test here, so an unreadable page gives one failure and not one for each option.
  ASSERT_TRUE(in) << LVPM_MANUAL_PAGE;
  std::stringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  for (const OptionRow &o : kOptionTable) {
    // lvpm mount's options are on lvpm's page too.
    const unsigned host = read_by(o, kHostLvpm) ? kHostLvpm : kHostMount;
    // host falls back to kHostMount for whatever lvpm does not read, so this skips the options
    // that neither of the two reads.
    if (!read_by(o, host)) continue;
    SCOPED_TRACE(std::string(o.name));
    EXPECT_NE(text.find(roff("--" + std::string(o.name))), std::string::npos);
    std::string bounds = option_bounds_text(o, host);
    // Without bounds only the name is checked. The substr below also relies on this, as size() - 2
    // would wrap around for an empty text.
    if (bounds.empty()) continue;
    // "(above 0, at most 3600; default 60)": the page says the same, and may
    // say more after it.
    bounds = bounds.substr(1, bounds.size() - 2);
    // The bounds are searched for without roff(), so the page must hold them character for
    // character, with no line break inside.
    EXPECT_NE(text.find(bounds), std::string::npos) << bounds;
  }
}

// The players' manual pages, as their packages install them: each names
// every option its player reads, spelt its way, with the player's bounds.
TEST(OptionTable, PlayersManualPagesNameEveryOptionWithItsBounds) {
  const struct {
    const char *page;
    unsigned host;
    const char *prefix;
  } pages[] = {{LVPM_MPV_PAGE, kHostMpv, "pz-"}, {LVPM_VLC_PAGE, kHostVlc, "--pz-"}};
  for (const auto &p : pages) {
    std::ifstream in(p.page);
    // This leaves the whole test, so the second page is not looked at when the first cannot be
    // read.
    ASSERT_TRUE(in) << p.page;
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    for (const OptionRow &o : kOptionTable) {
      if (!read_by(o, p.host)) continue;
      SCOPED_TRACE(std::string(p.page) + ": " + std::string(o.name));
      // For timeout this looks for "pz\-timeout" on mpv's page and "\-\-pz\-timeout" on VLC's.
      EXPECT_NE(text.find(roff(p.prefix + std::string(o.name))), std::string::npos);
      // Asked for with the player's own host, because the text can carry that host's default.
      std::string bounds = option_bounds_text(o, p.host);
      if (bounds.empty()) continue;
      bounds = bounds.substr(1, bounds.size() - 2);
      EXPECT_NE(text.find(bounds), std::string::npos) << bounds;
    }
  }
}

}  // namespace
}  // namespace lvpm_tool
