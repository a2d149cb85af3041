// Tests of the support library: buffer and writers, message helper,
// per-thread texts, settings, redaction, HTTP exchange and torrent tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lvpm_internal.h"
#include "support/test_io.h"

namespace {

std::string text(const lvpm_buf &b) { return b.p ? std::string(b.p, b.n) : ""; }

// ---------------------------------------------------------------------------
// Buffer

TEST(Buf, GrowsByDoublingFrom256) {
  BufOwner b;
  ASSERT_EQ(lvpm_buf_adds(b.get(), ""), 0);
  EXPECT_NE(b->p, nullptr);
  EXPECT_EQ(b->cap, 256u);
  EXPECT_EQ(b->n, 0u);
  EXPECT_STREQ(b->p, "");

  const std::string s255(255, 'x');
  ASSERT_EQ(lvpm_buf_add(b.get(), s255.data(), s255.size()), 0);
  EXPECT_EQ(b->cap, 256u);
  ASSERT_EQ(lvpm_buf_add(b.get(), "y", 1), 0);
  EXPECT_EQ(b->cap, 512u);
  EXPECT_EQ(b->n, 256u);
  EXPECT_EQ(b->p[256], '\0');

  // A single large append jumps straight to the covering power of two.
  const std::string big(3000, 'z');
  ASSERT_EQ(lvpm_buf_add(b.get(), big.data(), big.size()), 0);
  EXPECT_EQ(b->cap, 4096u);
  EXPECT_EQ(text(*b), s255 + "y" + big);
}

TEST(Buf, FailedAppendLeavesBufferAsItWas) {
  BufOwner b;
  ASSERT_EQ(lvpm_buf_adds(b.get(), "abc"), 0);
  char *p = b->p;
  // Sizes whose need would overflow or pass the largest signed size.
  for (std::size_t n : {SIZE_MAX, SIZE_MAX - 3, static_cast<std::size_t>(PTRDIFF_MAX)}) {
    EXPECT_EQ(lvpm_buf_add(b.get(), "x", n), -1) << n;
    EXPECT_EQ(b->p, p);
    EXPECT_EQ(b->n, 3u);
    EXPECT_EQ(b->cap, 256u);
    EXPECT_STREQ(b->p, "abc");
  }
  EXPECT_EQ(lvpm_buf_add(nullptr, "x", 1), -1);
  EXPECT_EQ(lvpm_buf_adds(nullptr, "x"), -1);
  EXPECT_EQ(lvpm_buf_addf(nullptr, "%d", 1), -1);
  EXPECT_EQ(lvpm_buf_json_str(nullptr, "x"), -1);
}

TEST(Buf, FreeResetsAndBufferIsReusable) {
  lvpm_buf b{};
  lvpm_buf_free(&b);  // never filled
  ASSERT_EQ(lvpm_buf_adds(&b, "abc"), 0);
  lvpm_buf_free(&b);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(b.cap, 0u);
  ASSERT_EQ(lvpm_buf_adds(&b, "de"), 0);
  EXPECT_STREQ(b.p, "de");
  lvpm_buf_free(&b);
}

TEST(Buf, AddfAroundTheStackArea) {
  for (std::size_t len : {0u, 1u, 511u, 512u, 513u, 5000u}) {
    BufOwner b;
    ASSERT_EQ(lvpm_buf_adds(b.get(), "<"), 0);
    const std::string s(len, 'q');
    ASSERT_EQ(lvpm_buf_addf(b.get(), "%s|%d", s.c_str(), 42), 0) << len;
    EXPECT_EQ(text(*b), "<" + s + "|42") << len;
  }
}

TEST(Buf, AddfMayReadTheBufferItself) {
  BufOwner b;
  const std::string s(600, 'r');
  ASSERT_EQ(lvpm_buf_adds(b.get(), s.c_str()), 0);
  ASSERT_EQ(lvpm_buf_addf(b.get(), "%s", b->p), 0);
  EXPECT_EQ(text(*b), s + s);
}

struct JsonCase {
  const char *in;
  const char *out;
};

TEST(Buf, JsonStringEscapes) {
  const JsonCase cases[] = {
      {nullptr, "null"},
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\t\b\f\x7f\"", "\"\\t\\u0008\\u000c\\u007f\\\"\""},
      {"a/b", "\"a/b\""},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
      {"\n\r\\", "\"\\n\\r\\\\\""},
      {"\x01x\x1b\x1f", "\"\\u0001x\\u001b\\u001f\""},
      {"ab\"cd\"", "\"ab\\\"cd\\\"\""},
      {" ~\x7e", "\" ~~\""},
  };
  for (const auto &c : cases) {
    BufOwner b;
    ASSERT_EQ(lvpm_buf_json_str(b.get(), c.in), 0);
    EXPECT_EQ(text(*b), c.out) << (c.in ? c.in : "(null)");
  }
}

TEST(Buf, QuerySeparatorAndEncoding) {
  struct Case {
    const char *before;
    const char *key;
    const char *val;
    const char *after;
  };
  const Case cases[] = {
      {"folder/list", "id", "a b/c", "folder/list?id=a%20b%2Fc"},
      {"folder/list?id=1", "includebreadcrumbs", "true",
       "folder/list?id=1&includebreadcrumbs=true"},
      {"x", "k", nullptr, "x?k="},
      {"", "k", "-._~AZaz09", "?k=-._~AZaz09"},
      {"a?b", "k", "\xc3\xa9", "a?b&k=%C3%A9"},
  };
  for (const auto &c : cases) {
    BufOwner b;
    ASSERT_EQ(lvpm_buf_adds(b.get(), c.before), 0);
    ASSERT_EQ(lvpm_buf_query(b.get(), c.key, c.val), 0);
    EXPECT_EQ(text(*b), c.after);
  }
  BufOwner twice;
  ASSERT_EQ(lvpm_buf_adds(twice.get(), "folder/list"), 0);
  ASSERT_EQ(lvpm_buf_query(twice.get(), "id", "a b/c"), 0);
  ASSERT_EQ(lvpm_buf_query(twice.get(), "includebreadcrumbs", "true"), 0);
  EXPECT_EQ(text(*twice), "folder/list?id=a%20b%2Fc&includebreadcrumbs=true");
}

TEST(Strdup, CopiesAndNull) {
  EXPECT_EQ(lvpm_strdup(nullptr), nullptr);
  EXPECT_EQ(lvpm_strndup(nullptr, 3), nullptr);
  TextPtr a(lvpm_strdup("hello"));
  EXPECT_STREQ(a.get(), "hello");
  TextPtr b(lvpm_strndup("hello\nworld", 5));
  EXPECT_STREQ(b.get(), "hello");
  TextPtr c(lvpm_strndup("x", 0));
  EXPECT_STREQ(c.get(), "");
}

// ---------------------------------------------------------------------------
// Message helper

TEST(Msgf, CutsAndTerminates) {
  char msg[8];
  std::memset(msg, '#', sizeof msg);
  lvpm_msgf(msg, sizeof msg, "%s %d", "abcdef", 12);
  EXPECT_STREQ(msg, "abcdef ");

  std::memset(msg, '#', sizeof msg);
  lvpm_msgf(msg, 0, "%s", "x");
  EXPECT_EQ(msg[0], '#');

  lvpm_msgf(msg, 1, "%s", "x");
  EXPECT_EQ(msg[0], '\0');
  EXPECT_EQ(msg[1], '#');

  lvpm_msgf(msg, sizeof msg, "ok");
  EXPECT_STREQ(msg, "ok");
  lvpm_msgf(nullptr, 5, "ok");  // ignored
}

// ---------------------------------------------------------------------------
// Per-thread texts

constexpr lvpm_tls_slot kAllSlots[] = {lvpm_tls_slot::result,
                                       lvpm_tls_slot::error,
                                       lvpm_tls_slot::fake_ret,
                                       lvpm_tls_slot::redact};

TEST(Tls, ThreadsSeeTheirOwnTexts) {
  lvpm_tls_set(lvpm_tls_slot::result, lvpm_strdup("main"));
  std::vector<std::thread> ts;
  std::vector<std::string> seen(4);
  std::vector<int> started_null(4, 0);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &seen, &started_null] {
      started_null[t] = lvpm_tls_get(lvpm_tls_slot::result) == nullptr;
      const std::string mine = "thread " + std::to_string(t);
      lvpm_tls_set(lvpm_tls_slot::result, lvpm_strdup(mine.c_str()));
      std::this_thread::yield();
      seen[t] = lvpm_tls_get(lvpm_tls_slot::result);
    });
  }
  for (auto &t : ts) t.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(started_null[t]);
    EXPECT_EQ(seen[t], "thread " + std::to_string(t));
  }
  EXPECT_STREQ(lvpm_tls_get(lvpm_tls_slot::result), "main");
  lvpm_tls_set(lvpm_tls_slot::result, nullptr);
  EXPECT_EQ(lvpm_tls_get(lvpm_tls_slot::result), nullptr);
}

// Under LeakSanitizer this fails when a thread's texts outlive it.
TEST(Tls, EndingThreadReleasesEverySlot) {
  for (int round = 0; round < 3; ++round) {
    std::thread([] {
      for (lvpm_tls_slot s : kAllSlots) {
        lvpm_tls_set(s, lvpm_strdup("first"));
        lvpm_tls_set(s, lvpm_strdup("replaced"));  // frees "first"
      }
      lvpm_tls_set(lvpm_tls_slot::redact,
                   static_cast<char *>(std::calloc(kRedactSize, 1)));
      EXPECT_STREQ(lvpm_tls_get(lvpm_tls_slot::error), "replaced");
    }).join();
  }
}

// A text stored while the thread is already being torn down (from another
// thread-exit hook) is still released.
TEST(Tls, TextStoredDuringThreadExitIsReleased) {
  static pthread_key_t late;
  ASSERT_EQ(pthread_key_create(&late,
                               [](void *) {
                                 lvpm_tls_set(lvpm_tls_slot::error,
                                              lvpm_strdup("late"));
                               }),
            0);
  std::thread([] {
    lvpm_tls_set(lvpm_tls_slot::result, lvpm_strdup("early"));
    pthread_setspecific(late, &late);
  }).join();
  pthread_key_delete(late);
}

}  // namespace
