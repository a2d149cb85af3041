// Tests of the session and the request path: the URL shape, the failures of
// every request by cause, and the form bodies; against a recording transport:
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
// Session and requests

TEST(Session, OpenBindsCloseClears) {
  TestIo io;
  lvpm_cfg cfg{};
  // The checks below compare addresses, so the session refers to the caller's transport and
  // configuration instead of copying them, and both have to outlive it. Closing resets the two
  // pointers to null.
  lvpm_sess s{};
  char msg[8] = "x";
  EXPECT_EQ(lvpm_sess_open(&s, io.io(), &cfg, msg, sizeof msg), TROV_OK);
  EXPECT_EQ(s.io, io.io());
  EXPECT_EQ(s.cfg, &cfg);
  lvpm_sess_close(&s);
  EXPECT_EQ(s.io, nullptr);
  EXPECT_EQ(s.cfg, nullptr);
}

TEST(Request, UrlShapeAndKeyEncoding) {
  // The key is percent-encoded before it enters the query: in "a+b/c=d" the plus becomes %2B, the
  // slash %2F and the equals sign %3D. A null key still leaves "apikey=" in the URL, with nothing
  // after it.
  struct {
    const char *key;
    std::string expect;
  } cases[] = {
      {"a+b/c=d", std::string(kApi) + "account/info?apikey=a%2Bb%2Fc%3Dd"},
      {"k3x7wnmtdqlj8348", std::string(kApi) + "account/info?apikey=k3x7wnmtdqlj8348"},
      {nullptr, std::string(kApi) + "account/info?apikey="},
  };
  for (const auto &c : cases) {
    Call call(c.key);
    call.io.push(ok(R"({"status":"success"})"));
    EXPECT_EQ(lvpm_do_validate(&call.s, "id", call.out.get(), call.msg,
                               sizeof call.msg),
              TROV_OK);
    ASSERT_EQ(call.reqs().size(), 1u);
    expect_request(call.reqs()[0], "GET", c.expect);
  }
}

struct FailCase {
  Reply reply;
  int rc;
  const char *msg;  // "%s" stands for the endpoint path
};

// The search restarts at the beginning after each replacement, so an endpoint path that itself
// contained "%s" would loop forever. With "item/details", the pattern "%s answered HTTP 404"
// becomes "item/details answered HTTP 404". A "%m" at the front is left for the caller to replace.
std::string fill(const char *pattern, const std::string &ep) {
  std::string m = pattern;
  for (auto at = m.find("%s"); at != std::string::npos; at = m.find("%s"))
    m.replace(at, 2, ep);
  return m;
}

// The HTTP status is judged before the body: a 401 with a readable JSON error reports only the
// status, and a 302 fails even though its body says success. The body decides only once the status
// is fine. Transport error text is reduced to its first non-blank line without the indent, so "\n
// timeout\nmore" is reported as "timeout", and missing text becomes "transport failure".
std::vector<FailCase> fail_cases() {
  return {
      {fail(std::string("\n  timeout\nmore")), TROV_E_NETWORK,
       "%m https://www.premiumize.me/api/%s?apikey=***: timeout"},
      {fail(), TROV_E_NETWORK,
       "%m https://www.premiumize.me/api/%s?apikey=***: transport failure"},
      {ok(R"({"status":"error","message":"Invalid api key"})", 401),
       TROV_E_AUTH, "%s answered HTTP 401"},
      {ok("", 403), TROV_E_AUTH, "%s answered HTTP 403"},
      {ok("<html>", 404), TROV_E_NOTFOUND, "%s answered HTTP 404"},
      {ok("{}", 429), TROV_E_RATE, "%s answered HTTP 429"},
      {ok("Internal Server Error", 500), TROV_E_NETWORK,
       "%s answered HTTP 500"},
      {ok(R"({"status":"success"})", 302), TROV_E_PROTOCOL,
       "%s answered HTTP 302"},
      {ok(""), TROV_E_PROTOCOL, "%s: the API returned no result"},
      {ok("Internal Server Error"), TROV_E_PROTOCOL,
       "%s: response is not a JSON object"},
      {ok(R"({"status":"error","code":"authentication_failed",)"
          R"("message":"Invalid api key"})"),
       TROV_E_AUTH,
       "%s: Premiumize error authentication_failed: Invalid api key"},
      {ok(R"({"status":"error","message":"item not found"})"), TROV_E_NOTFOUND,
       "%s: Premiumize error: item not found"},
  };
}

// Every request function, through the operation that uses it.
struct Endpoint {
  const char *ep;
  const char *method;  // as the exchange names it in messages
  int (*run)(Call &);
};

int run_validate(Call &c) {
  return lvpm_do_validate(&c.s, nullptr, c.out.get(), c.msg, sizeof c.msg);
}
int run_transfers(Call &c) {
  return lvpm_do_list_transfers(&c.s, c.out.get(), c.msg, sizeof c.msg);
}
int run_files(Call &c) {
  return lvpm_do_list_files(&c.s, c.out.get(), c.msg, sizeof c.msg);
}
int run_details(Call &c) {
  return lvpm_do_stream(&c.s, nullptr, "abc", c.out.get(), c.msg, sizeof c.msg);
}
int run_delete(Call &c) {
  return lvpm_do_delete(&c.s, "abc", c.msg, sizeof c.msg);
}

TEST(Request, FailuresByCauseWithExactMessages) {
  const Endpoint eps[] = {{"account/info", "GET", run_validate},
                          {"transfer/list", "POST", run_transfers},
                          {"item/listall", "GET", run_files},
                          {"item/details", "GET", run_details},
                          {"transfer/delete", "POST", run_delete}};
  for (const Endpoint &e : eps) {
    for (const FailCase &fc : fail_cases()) {
      Call c;
      c.io.push(fc.reply);
      std::string want = fill(fc.msg, e.ep);
      if (want.starts_with("%m")) want.replace(0, 2, e.method);
      // Here the id follows the key in the query, so the URL quoted in a transport failure ends in
      // "&id=abc" after the masked key. Patterns without a masked key do not match the expression
      // and pass through unchanged.
      if (std::string(e.ep) == "item/details")
        want = std::regex_replace(want, std::regex(R"(\?apikey=\*\*\*)"),
                                  "?apikey=***&id=abc");
      EXPECT_EQ(e.run(c), fc.rc) << e.ep << " " << want;
      EXPECT_EQ(std::string(c.msg), want) << e.ep;
      // A failed request is not repeated, whatever the cause.
      EXPECT_EQ(c.reqs().size(), 1u);
    }
  }
}

// A null id is sent as an empty form value instead of being left out or refused before the
// request. The body is therefore exactly "id=", and the service gets to judge it.
TEST(Request, FormPostWithNullValueSendsKeyAndEquals) {
  Call c;
  c.io.push(ok(R"({"status":"success"})"));
  EXPECT_EQ(lvpm_do_delete(&c.s, nullptr, c.msg, sizeof c.msg), TROV_OK);
  ASSERT_EQ(c.reqs().size(), 1u);
  expect_request(c.reqs()[0], "POST", api_url("transfer/delete"), "id=", kForm);
  // The message area still has its filler in the first byte, so a successful call does not write
  // there.
  EXPECT_EQ(c.msg[0], '#');
}

}  // namespace
