// Tests of the host library's failure wording and of the pause between the
// checks for content being fetched.
#include "fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "trov.h"

namespace lvpm_tool {
namespace {

TEST(HostFetch, FailureTextForWhatTheViewerMustActOn) {
  struct Case {
    int rc;
    const char *message, *want;
  };
  const Case cases[] = {
      {TROV_E_AUTH,
       "account/info: Premiumize error: Not logged in. Please log in first.",
       "Premiumize refused the API key from the key file /k (it said: Not "
       "logged "
       "in. Please log in first.)"},
      {TROV_E_AUTH, "account/info answered HTTP 401",
       "Premiumize refused the API key from the key file /k (it said: "
       "account/info "
       "answered HTTP 401)"},
      {TROV_E_RATE,
       "folder/list: Premiumize error slow_down: rate limit exceeded",
       "Premiumize is limiting requests; try again in a minute (it said: rate "
       "limit "
       "exceeded)"},
      // Other failures keep the plug-in's words, a colon inside included.
      {TROV_E_NOTFOUND,
       "item/details: Premiumize error not_found: item not found",
       "item/details: Premiumize error not_found: item not found"},
      {TROV_E_NETWORK, "GET http://127.0.0.1:1/api/x: refused",
       "GET http://127.0.0.1:1/api/x: refused"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(failure_text(c.rc, c.message, "the key file /k"), c.want)
        << c.message;
}

TEST(HostFetch, ThePauseHasAFloorOnlyAStandInMayGoBelow) {
  const std::string local = "http://127.0.0.1:8080/api/";
  ::unsetenv(kRecheckEnv);
  EXPECT_EQ(recheck_pause_ms(local), kRecheckFloorMs);
  ::setenv(kRecheckEnv, "150", 1);
  EXPECT_EQ(recheck_pause_ms(local), 150);
  EXPECT_EQ(recheck_pause_ms("https://[::1]/api/"), 150);
  // The service itself, through --api-root or not.
  for (const char *root :
       {"", "https://www.premiumize.me/api/", "https://127.0.0.1.example/"})
    EXPECT_EQ(recheck_pause_ms(root), kRecheckFloorMs) << root;
  for (const char *bad : {"0", "-5", "15x", "", "99999999"}) {
    ::setenv(kRecheckEnv, bad, 1);
    EXPECT_EQ(recheck_pause_ms(local), kRecheckFloorMs) << bad;
  }
  ::unsetenv(kRecheckEnv);
}

TEST(HostFetch, TheTransferByItsName) {
  EXPECT_EQ(transfer_name("Given", "magnet:?dn=Other"), "Given");
  EXPECT_EQ(
      transfer_name("", "magnet:?xt=urn:btih:ab&dn=Night.of%20the+Dead&tr=x"),
      "Night.of the Dead");
  EXPECT_EQ(transfer_name("", "magnet:?xt=urn:btih:ab"), "this link");
  EXPECT_EQ(transfer_name("", "https://host/x?dn=y"), "this link");
  EXPECT_EQ(fetching_line("X", 3 * 60000 + 59000),
            "Premiumize is fetching X\u2026 3 min");
}

TEST(HostFetch, TheWaitingLineSaysHowFarTheServiceIs) {
  struct {
    std::optional<FetchProgress> p;
    const char *line;
  } cases[] = {
      {std::nullopt, "Premiumize is fetching X\u2026 2 min"},
      {FetchProgress{"queued", -1, -1}, "Premiumize is fetching X\u2026 2 min"},
      {FetchProgress{"running", 37, 180}, "Premiumize is fetching X: 37 %, about 3 min left"},
      {FetchProgress{"running", 37, 181}, "Premiumize is fetching X: 37 %, about 4 min left"},
      {FetchProgress{"running", 99, 59}, "Premiumize is fetching X: 99 %, less than a minute left"},
      {FetchProgress{"", 5, -1}, "Premiumize is fetching X: 5 %"},
      {FetchProgress{"queued", 0, -1}, "Premiumize is fetching X: 0 % (queued)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(fetching_line("X", 2 * 60000, c.p), c.line);
}

}  // namespace
}  // namespace lvpm_tool
