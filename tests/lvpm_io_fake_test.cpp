// Scripted transport: routes, counting, agent rewrite, the invalid-key
// simulation, per-thread texts and concurrent use of the controls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lvpm_internal.h"

// The allocation interposer fails the k-th allocation of the armed thread;
// builds whose allocator it cannot front (ThreadSanitizer) leave the sweep
// out.
#if defined(LVPM_WITH_ALLOC_FAIL)
#define LVPM_FAKE_TEST_OOM 1
#include "support/alloc_fail.h"
#else
// With 0, the sweep helper and the two out-of-memory tests are compiled out, so the remaining
// tests need neither the interposer nor its header.
#define LVPM_FAKE_TEST_OOM 0
#endif

namespace {

constexpr const char *kUrl = "https://api.test/item/list?apikey=K1";
constexpr const char *kNotFound = "The requested resource could not be found.";
constexpr const char *kBadKeyEnvelope =
    "{\"status\":\"error\",\"code\":\"authentication_failed\","
    "\"message\":\"Invalid api key\"}";

// Owned copy of one request's outcome, still readable after the transport's buffers are freed. The
// optionals keep a null buffer apart from an empty text: a route scripted with a null body answers
// "", while a failed request has no body at all.
struct Answer {
  int rc = 0;
  long code = 0;
  std::optional<std::string> body;
  std::optional<std::string> err;
};

// Takes over b and e: copies them, then releases them through the transport, so the caller must
// not touch them again. Both go to free_buf even when null, so free_buf has to accept null.
Answer take(int rc, char *b, long code, char *e) {
  const quarnel_io *io = lvpm_io_fake();
  Answer a;
  a.rc = rc;
  a.code = code;
  if (b) a.body = b;
  if (e) a.err = e;
  io->free_buf(io->ctx, b);
  io->free_buf(io->ctx, e);
  return a;
}

Answer get(const char *url) {
  const quarnel_io *io = lvpm_io_fake();
  // Both out pointers start as a non-null junk address, so the transport must write them on every
  // path, with null where there is no text. One left unwritten would make take() read address 1
  // instead of quietly passing.
  char *b = reinterpret_cast<char *>(1);
  char *e = reinterpret_cast<char *>(1);
  long code = -1;
  const int rc = io->http_get(io->ctx, url, &b, &code, &e);
  return take(rc, b, code, e);
}

// Unlike get(), this starts from null pointers, so it does not notice an out pointer left
// unwritten. A null body is passed through as it is.
Answer post(const char *url, const char *body) {
  const quarnel_io *io = lvpm_io_fake();
  char *b = nullptr;
  char *e = nullptr;
  long code = -1;
  const int rc =
      io->http_post(io->ctx, url, body, "text/plain", &b, &code, &e);
  return take(rc, b, code, e);
}

// Routes, counts and the last URL live in the fake, outside the fixture object, and survive from
// test to test. Resetting on both sides lets each test count from zero in any order.
class FakeIo : public ::testing::Test {
 protected:
  void SetUp() override { lvpm_fake_reset(); }
  void TearDown() override { lvpm_fake_reset(); }
};

TEST_F(FakeIo, RecordIsTheScriptedTransport) {
  const quarnel_io *io = lvpm_io_fake();
  ASSERT_NE(io, nullptr);
  // The same record comes back on each call; take() depends on this, as it fetches the record anew
  // to free what an earlier fetch handed out.
  EXPECT_EQ(io, lvpm_io_fake());
  EXPECT_EQ(io->ctx, nullptr);
  EXPECT_NE(io->http_get, nullptr);
  EXPECT_NE(io->http_post, nullptr);
  EXPECT_NE(io->free_buf, nullptr);
}

TEST_F(FakeIo, UnscriptedRequestIsNotFoundAndCountedOnlyInTotal) {
  const Answer a = get(kUrl);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.code, 404);
  // Comparing an optional with a C string compares the contents, and an empty optional is simply
  // unequal, so an absent body fails the test without being dereferenced.
  EXPECT_EQ(a.body, kNotFound);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(lvpm_fake_calls(nullptr, nullptr), 1);
  // With a null URL the method is ignored: the one request was a GET, yet asking for POST still
  // gives the total of 1.
  EXPECT_EQ(lvpm_fake_calls("POST", nullptr), 1);
  EXPECT_EQ(lvpm_fake_calls("GET", kUrl), 0);
  EXPECT_EQ(lvpm_fake_calls(nullptr, kUrl), 0);
  EXPECT_STREQ(lvpm_fake_last_url(), kUrl);
}

TEST_F(FakeIo, NullUrlFailsWithoutBeingCounted) {
  const Answer g = get(nullptr);
  EXPECT_NE(g.rc, 0);
  EXPECT_EQ(g.err, "null url");
  EXPECT_FALSE(g.body);
  EXPECT_EQ(post(nullptr, "x=1").err, "null url");
  // The null check comes before any bookkeeping, so neither the total nor the last URL changes.
  EXPECT_EQ(lvpm_fake_calls(nullptr, nullptr), 0);
  EXPECT_STREQ(lvpm_fake_last_url(), "");
}

TEST_F(FakeIo, SetRouteAnswersAndCountsPerMethod) {
  ASSERT_EQ(lvpm_fake_set("GET", kUrl, 200, "{}"), 0);
  ASSERT_EQ(lvpm_fake_set("POST", kUrl, 201, nullptr), 0);
  for (int i = 0; i < 2; ++i) {
    const Answer a = get(kUrl);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, "{}");
  }
  const Answer p = post(kUrl, "a=1");
  EXPECT_EQ(p.code, 201);
  EXPECT_EQ(p.body, "");  // a null body answers as the empty text
  EXPECT_EQ(lvpm_fake_calls("GET", kUrl), 2);
  EXPECT_EQ(lvpm_fake_calls("POST", kUrl), 1);
  // A null method adds up both methods of the URL: 2 GETs and 1 POST make 3.
  EXPECT_EQ(lvpm_fake_calls(nullptr, kUrl), 3);
  EXPECT_EQ(lvpm_fake_calls(nullptr, nullptr), 3);
  // URLs are compared exactly.
  EXPECT_EQ(get("https://api.test/item/list?apikey=K").code, 404);
  // A near miss gets no entry of its own and is not charged to the longer route; it shows up in
  // the overall total only.
  EXPECT_EQ(lvpm_fake_calls("GET", "https://api.test/item/list?apikey=K"), 0);
}

TEST_F(FakeIo, ControlsRefuseBadMethodsAndNullUrls) {
  // Methods must match exactly, including case and trailing space. The null entry is why the
  // messages below substitute a text: streaming a null char pointer is undefined.
  constexpr const char *kBad[] = {"get", "Get", "post", "PUT", "GET ", "",
                                  nullptr};
  for (const char *m : kBad) {
    EXPECT_EQ(lvpm_fake_set(m, kUrl, 200, "{}"), TROV_E_CONFIG) << (m ? m : "null");
    EXPECT_EQ(lvpm_fake_fail(m, kUrl, "x"), TROV_E_CONFIG) << (m ? m : "null");
  }
  EXPECT_EQ(lvpm_fake_set("GET", nullptr, 200, "{}"), TROV_E_CONFIG);
  EXPECT_EQ(lvpm_fake_fail("POST", nullptr, nullptr), TROV_E_CONFIG);
  EXPECT_EQ(get(kUrl).code, 404);  // the table stayed empty
  EXPECT_EQ(lvpm_fake_calls(nullptr, kUrl), 0);
}

// Scripting a known method and URL again replaces the outcome in place. The count runs on through
// 1, 2 and 3 across the switches, and the recorded body stays too.
TEST_F(FakeIo, FailThenSetKeepsCountAndLastBody) {
  ASSERT_EQ(lvpm_fake_fail("POST", kUrl, nullptr), 0);
  const Answer f = post(kUrl, "link=abc");
  EXPECT_NE(f.rc, 0);
  // A null error text in lvpm_fake_fail selects this default.
  EXPECT_EQ(f.err, "connection refused");
  EXPECT_FALSE(f.body);
  EXPECT_EQ(lvpm_fake_calls("POST", kUrl), 1);
  EXPECT_STREQ(lvpm_fake_last_body(kUrl), "link=abc");

  ASSERT_EQ(lvpm_fake_set("POST", kUrl, 200, "{\"status\":\"success\"}"), 0);
  // An empty body is counted as a request but does not overwrite the recorded one, so "link=abc"
  // is still reported below.
  const Answer ok = post(kUrl, "");
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"success\"}");
  EXPECT_EQ(lvpm_fake_calls("POST", kUrl), 2);
  EXPECT_STREQ(lvpm_fake_last_body(kUrl), "link=abc");

  ASSERT_EQ(lvpm_fake_fail("POST", kUrl, "timed out"), 0);
  const Answer again = post(kUrl, "link=def");
  EXPECT_EQ(again.err, "timed out");
  // post() starts the code at -1, so 0 shows that the transport writes the code even when it
  // fails.
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(lvpm_fake_calls("POST", kUrl), 3);
  EXPECT_STREQ(lvpm_fake_last_body(kUrl), "link=def");
}

TEST_F(FakeIo, ManyRoutesEachAnswerTheirOwn) {
  constexpr int kRoutes = 200;  // well past the first allocation of 32
  // Each route gets its own code and its own URL as body, for example r7 answers 207, so an entry
  // lost or mixed up while the table grows is noticed.
  for (int i = 0; i < kRoutes; ++i) {
    const std::string u = "https://api.test/r" + std::to_string(i);
    ASSERT_EQ(lvpm_fake_set("GET", u.c_str(), 200 + i, u.c_str()), 0);
  }
  for (int i = kRoutes - 1; i >= 0; --i) {
    const std::string u = "https://api.test/r" + std::to_string(i);
    const Answer a = get(u.c_str());
    EXPECT_EQ(a.code, 200 + i);
    EXPECT_EQ(a.body, u);
  }
}

TEST_F(FakeIo, OtherAgentIsAnsweredByTheAgentWordRoute) {
  // The lookup replaces the agent value up to the next & or the end of the URL: "agent=other&x=1"
  // is tried as "agent=lumiva&x=1". An empty value is replaced as well.
  ASSERT_EQ(lvpm_fake_set("GET", "https://api.test/a?agent=lumiva&x=1", 200,
                          "mid"),
            0);
  ASSERT_EQ(lvpm_fake_set("GET", "https://api.test/b?k=1&agent=lumiva", 200,
                          "end"),
            0);
  EXPECT_EQ(get("https://api.test/a?agent=other&x=1").body, "mid");
  // The last URL is the one requested, not its rewritten form, whereas the counts below go to the
  // route that answered.
  EXPECT_STREQ(lvpm_fake_last_url(), "https://api.test/a?agent=other&x=1");
  EXPECT_EQ(get("https://api.test/a?agent=&x=1").body, "mid");
  EXPECT_EQ(get("https://api.test/b?k=1&agent=").body, "end");
  EXPECT_EQ(get("https://api.test/b?k=1&agent=someone").body, "end");
  EXPECT_EQ(lvpm_fake_calls("GET", "https://api.test/a?agent=lumiva&x=1"), 2);
  EXPECT_EQ(lvpm_fake_calls("GET", "https://api.test/b?k=1&agent=lumiva"), 2);
  // Only the same method, and the rest of the URL must match.
  EXPECT_EQ(post("https://api.test/a?agent=other&x=1", "").code, 404);
  EXPECT_EQ(get("https://api.test/a?agent=other&x=2").code, 404);
  EXPECT_EQ(get("https://api.test/a?agent=other").code, 404);
}

TEST_F(FakeIo, AgentWordItselfIsNeverRewritten) {
  ASSERT_EQ(lvpm_fake_set("GET", "https://api.test/a?agent=other", 200, "o"),
            0);
  // Rewriting runs towards lumiva only, so a route for another agent is not found from here. The
  // lumivax request gets 404 even if rewritten, since no lumiva route is scripted.
  EXPECT_EQ(get("https://api.test/a?agent=lumiva").code, 404);
  EXPECT_EQ(get("https://api.test/a?agent=lumivax").code, 404);
  EXPECT_EQ(lvpm_fake_calls(nullptr, "https://api.test/a?agent=other"), 0);
}

// A rewritten URL too long for the lookup buffer is not tried, so it can
// never match the route of its cut-off form.
TEST_F(FakeIo, OverlongRewriteIsNotTried) {
  // The prefix has 18 + 8170 = 8188 characters, so the request has 8201 and its rewritten form
  // 8205. Cut at 8199, that form would end in "agent=lumiv".
  const std::string prefix = "https://api.test/?" + std::string(8170, 'p');
  const std::string request = prefix + "agent=zz&tail";
  const std::string rewritten = prefix + "agent=lumiva&tail";
  ASSERT_GT(rewritten.size(), 8199U);
  // Both the cut and the whole form are scripted, so the 404 rules out a truncated lookup as well
  // as an unbounded one.
  ASSERT_EQ(lvpm_fake_set("GET", rewritten.substr(0, 8199).c_str(), 200, "cut"),
            0);
  ASSERT_EQ(lvpm_fake_set("GET", rewritten.c_str(), 200, "whole"), 0);
  EXPECT_EQ(get(request.c_str()).code, 404);
  // One that fits is rewritten as usual.
  const std::string short_req = prefix.substr(0, 8000) + "agent=zz&tail";
  // Here the rewritten form has 8000 + 17 = 8017 characters, below the limit.
  const std::string short_route = prefix.substr(0, 8000) + "agent=lumiva&tail";
  ASSERT_EQ(lvpm_fake_set("GET", short_route.c_str(), 200, "fits"), 0);
  EXPECT_EQ(get(short_req.c_str()).body, "fits");
}

TEST_F(FakeIo, InvalidKeySimulationMakesARouteOfItsOwn) {
  const char *url = "https://api.test/account/info?apikey=QX-NIL-TAG";
  const Answer a = get(url);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, kBadKeyEnvelope);
  // The first request with the marker already counts as 1, because it adds the route; an ordinary
  // unknown URL would stay at 0.
  EXPECT_EQ(lvpm_fake_calls("GET", url), 1);
  EXPECT_EQ(get(url).body, kBadKeyEnvelope);
  EXPECT_EQ(lvpm_fake_calls("GET", url), 2);
  EXPECT_EQ(lvpm_fake_calls("POST", url), 0);

  // The marker counts anywhere in the URL, for either method.
  const char *form = "https://api.test/transfer/create?x=1&apikey=QX-NIL-TAG2";
  // Text after the marker does not matter, and the request that creates the route also records its
  // body.
  EXPECT_EQ(post(form, "src=m").body, kBadKeyEnvelope);
  EXPECT_STREQ(lvpm_fake_last_body(form), "src=m");

  // It behaves like any scripted route afterwards.
  ASSERT_EQ(lvpm_fake_set("GET", url, 503, "busy"), 0);
  EXPECT_EQ(get(url).code, 503);
  // Scripting over the simulated route keeps its count, so 2 becomes 3.
  EXPECT_EQ(lvpm_fake_calls("GET", url), 3);
  lvpm_fake_reset();
  // Only the count is read after the reset, since another request would create the route again.
  EXPECT_EQ(lvpm_fake_calls("GET", url), 0);
}

TEST_F(FakeIo, ScriptedRouteWinsOverTheSimulation) {
  const char *url = "https://api.test/account/info?apikey=QX-NIL-TAG";
  // The table is searched before the marker is considered, so a test can script a success for such
  // a key.
  ASSERT_EQ(lvpm_fake_set("GET", url, 200, "{\"status\":\"success\"}"), 0);
  EXPECT_EQ(get(url).body, "{\"status\":\"success\"}");
}

TEST_F(FakeIo, LastBodyIgnoresEmptyPostsAndGetRoutes) {
  ASSERT_EQ(lvpm_fake_set("POST", kUrl, 200, "{}"), 0);
  ASSERT_EQ(lvpm_fake_set("GET", "https://api.test/g", 200, "{}"), 0);
  EXPECT_STREQ(lvpm_fake_last_body(kUrl), "");
  post(kUrl, "first=1");
  post(kUrl, "");
  post(kUrl, nullptr);
  EXPECT_STREQ(lvpm_fake_last_body(kUrl), "first=1");
  get("https://api.test/g");
  EXPECT_STREQ(lvpm_fake_last_body("https://api.test/g"), "");
  EXPECT_STREQ(lvpm_fake_last_body("https://api.test/none"), "");
  // A GET route, an unknown URL and a null URL all give "" rather than null, so callers can
  // compare the result directly.
  EXPECT_STREQ(lvpm_fake_last_body(nullptr), "");
}

// Each thread gets its own copy of the recorded body. The second thread changes the route's body
// to "theirs=2", but the text behind mine stays as it was handed out.
TEST_F(FakeIo, HandedOutTextsArePerThread) {
  ASSERT_EQ(lvpm_fake_set("POST", kUrl, 200, "{}"), 0);
  post(kUrl, "mine=1");
  const char *mine = lvpm_fake_last_body(kUrl);
  std::string theirs;
  std::thread t([&] {
    get("https://api.test/other");
    // Copied into a std::string inside the thread, because the returned text belongs to that
    // thread and must not be read after it ends.
    theirs = lvpm_fake_last_url();
    post(kUrl, "theirs=2");
    theirs += " ";
    theirs += lvpm_fake_last_body(kUrl);
  });
  t.join();
  EXPECT_EQ(theirs, "https://api.test/other theirs=2");
  EXPECT_STREQ(mine, "mine=1");  // still this thread's copy
  // The other thread's final request also went to kUrl, so this holds even though the last URL
  // itself is shared between threads.
  EXPECT_STREQ(lvpm_fake_last_url(), kUrl);
}

TEST_F(FakeIo, ResetClearsRoutesCountsAndLastUrl) {
  ASSERT_EQ(lvpm_fake_set("GET", kUrl, 200, "{}"), 0);
  ASSERT_EQ(lvpm_fake_fail("POST", kUrl, nullptr), 0);
  get(kUrl);
  post(kUrl, "b=1");
  get("https://api.test/unknown");
  lvpm_fake_reset();
  EXPECT_EQ(lvpm_fake_calls(nullptr, nullptr), 0);
  EXPECT_EQ(lvpm_fake_calls(nullptr, kUrl), 0);
  EXPECT_STREQ(lvpm_fake_last_url(), "");
  EXPECT_STREQ(lvpm_fake_last_body(kUrl), "");
  // This request brings the total back to 1, which the next reset has to clear again.
  EXPECT_EQ(get(kUrl).code, 404);
  lvpm_fake_reset();
  lvpm_fake_reset();  // twice in a row on an empty table
  EXPECT_EQ(lvpm_fake_calls(nullptr, nullptr), 0);
}

TEST_F(FakeIo, ConcurrentControlsAndRequestsStayConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  const char *shared = "https://api.test/shared";
  ASSERT_EQ(lvpm_fake_set("GET", shared, 200, "s"), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. bad is captured by reference and
    // outlives the threads, which are joined before it is read.
    ts.emplace_back([t, shared, &bad] {
      const std::string own = "https://api.test/own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string body = std::to_string(i);
        if (lvpm_fake_set("POST", own.c_str(), 200, body.c_str()) != 0) ++bad;
        // All threads keep rescripting the shared route with the same answer; this must neither
        // disturb readers nor restart its count.
        if (lvpm_fake_set("GET", shared, 200, "s") != 0) ++bad;
        if (get(shared).body != "s") ++bad;
        if (post(own.c_str(), body.c_str()).body != body) ++bad;
        if (lvpm_fake_last_body(own.c_str()) != body) ++bad;
        // Exact even under load, as no other thread touches this route: after round 0 the count is
        // 1.
        if (lvpm_fake_calls("POST", own.c_str()) != i + 1) ++bad;
        // The value changes while other threads run, so it is not checked; the call only adds a
        // concurrent reader.
        lvpm_fake_calls(nullptr, shared);
        // Another thread may have made the latest request, so only the 17 characters common to all
        // URLs can be compared.
        if (std::strncmp(lvpm_fake_last_url(), "https://api.test/", 17) != 0) {
          ++bad;
        }
      }
    });
  }
  for (std::thread &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(lvpm_fake_calls("GET", shared), kThreads * kRounds);
  // Each round makes one GET and one POST: 8 * 300 = 2400 per kind, 4800 in total.
  EXPECT_EQ(lvpm_fake_calls(nullptr, nullptr), 2 * kThreads * kRounds);
}

#if LVPM_FAKE_TEST_OOM
// Fails the k-th allocation of one call for every k it makes: the controls
// give TROV_E_BUFFER and a request a transport failure, and the table stays
// usable afterwards. Only call() runs armed; check() sees its outcome and
// says whether the call succeeded.
template <typename Call, typename Check>
int sweep(Call &&call, Check &&check) {
  int k = 1;
  for (;; ++k) {
    lvpm_alloc::arm(k, false);
    call();
    // Disarmed before check() runs, because its strings and assertions may allocate too. The
    // result tells whether the k-th allocation was reached.
    const bool reached = lvpm_alloc::disarm();
    const bool done = check();
    // An unreached k means the call ran without a failure, so it must have succeeded. A call
    // making 3 allocations fails at 1, 2 and 3 and ends the sweep with k = 4.
    if (!reached) {
      EXPECT_TRUE(done) << "k=" << k;
      break;
    }
  }
  return k;
}

// Plain out values for armed calls. Filling an Answer would allocate strings of the test's own and
// shift which allocation fails.
struct Raw {
  int rc = 0;
  char *b = nullptr;
  long code = 0;
  char *e = nullptr;
};

void raw_get(const char *url, Raw *r) {
  const quarnel_io *io = lvpm_io_fake();
  r->rc = io->http_get(io->ctx, url, &r->b, &r->code, &r->e);
}

TEST_F(FakeIo, OutOfMemoryInControlsGivesBufferError) {
  // pre is 0, then 32: an empty table first, then one filled to its first allocation, so that
  // adding kUrl has to grow the array.
  for (int pre = 0; pre < 40; pre += 32) {  // also across the array growth
    lvpm_fake_reset();
    for (int i = 0; i < pre; ++i) {
      ASSERT_EQ(lvpm_fake_set("GET", ("u" + std::to_string(i)).c_str(), 200,
                              "x"),
                0);
    }
    int rc = 0;
    bool first = true;
    const int k = sweep([&] { rc = lvpm_fake_set("GET", kUrl, 200, "{}"); },
                        [&] {
                          // Only the first round must fail. Later ones may succeed despite a
                          // failed allocation, so either result is accepted.
                          if (first) {
                            EXPECT_EQ(rc, TROV_E_BUFFER);
                          }
                          first = false;
                          EXPECT_TRUE(rc == 0 || rc == TROV_E_BUFFER) << rc;
                          return rc == 0;
                        });
    // Proves that the first allocation was reached, so the sweep did not pass merely because
    // nothing was made to fail.
    EXPECT_GT(k, 1);
    EXPECT_EQ(get(kUrl).body, "{}");
  }

  int rc = 0;
  sweep([&] { rc = lvpm_fake_fail("POST", kUrl, "down"); },
        [&] {
          EXPECT_TRUE(rc == 0 || rc == TROV_E_BUFFER) << rc;
          return rc == 0;
        });
  EXPECT_EQ(post(kUrl, "").err, "down");
}

TEST_F(FakeIo, OutOfMemoryInRequestIsATransportFailure) {
  ASSERT_EQ(lvpm_fake_set("GET", kUrl, 200, "{}"), 0);
  Raw r;
  int out_of_memory = 0;
  sweep([&] { raw_get(kUrl, &r); },
        [&] {
          // Frees the round's buffers before the next armed call overwrites the pointers in r.
          const Answer a = take(r.rc, r.b, r.code, r.e);
          if (a.rc == 0) {
            EXPECT_EQ(a.body, "{}");
          } else {
            EXPECT_FALSE(a.body);
            out_of_memory += a.err == "out of memory";
          }
          return a.rc == 0;
        });
  // Rounds failing with another text or none add 0, so exactly one round ended with this message.
  EXPECT_EQ(out_of_memory, 1);  // the answer copy

  // Without room for its route the key gets the not-found answer.
  const char *bad = "https://api.test/x?apikey=QX-NIL-TAG";
  sweep([&] { raw_get(bad, &r); },
        [&] {
          const Answer a = take(r.rc, r.b, r.code, r.e);
          if (a.rc == 0) {
            EXPECT_TRUE(a.code == 200 || a.code == 404) << a.code;
          }
          // A 404 is tolerated while allocations fail but does not count as success, so the final
          // undisturbed round has to return 200.
          return a.rc == 0 && a.code == 200;
        });
  EXPECT_EQ(get(bad).body, kBadKeyEnvelope);
}
#endif

}  // namespace
