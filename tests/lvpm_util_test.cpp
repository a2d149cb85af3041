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

// Checks the support library from the outside: each test builds an input, calls one function or a
// short chain of them, then compares the return code, the output text and, where memory changes
// hands, who released it. Output areas are often filled with '#' first, so that a byte the library
// must leave alone can be told from one it wrote. Owner wrappers hold the library's records, and
// several leak checks rest on a sanitizer instead of an assertion. The HTTP tests talk to a
// scripted TestIo that is given replies, records requests and counts the buffers it has lent out.
// Buffer contents are compared by stored length, so an unfilled buffer reads as empty text.
std::string text(const lvpm_buf &b) { return b.p ? std::string(b.p, b.n) : ""; }

// ---------------------------------------------------------------------------
// Buffer

TEST(Buf, GrowsByDoublingFrom256) {
  BufOwner b;
  // An empty append still allocates the first block, so after any successful append b->p is a
  // terminated string and not null.
  ASSERT_EQ(lvpm_buf_adds(b.get(), ""), 0);
  EXPECT_NE(b->p, nullptr);
  EXPECT_EQ(b->cap, 256u);
  EXPECT_EQ(b->n, 0u);
  EXPECT_STREQ(b->p, "");

  const std::string s255(255, 'x');
  // 255 bytes and the NUL fill the 256-byte block exactly, so the capacity stays. The single byte
  // that follows needs 257 and forces the step to 512.
  ASSERT_EQ(lvpm_buf_add(b.get(), s255.data(), s255.size()), 0);
  EXPECT_EQ(b->cap, 256u);
  ASSERT_EQ(lvpm_buf_add(b.get(), "y", 1), 0);
  EXPECT_EQ(b->cap, 512u);
  EXPECT_EQ(b->n, 256u);
  EXPECT_EQ(b->p[256], '\0');

  // A single large append jumps straight to the covering power of two.
  const std::string big(3000, 'z');
  // The need is 256 + 3000 + 1 = 3257 bytes, which passes 512, 1024 and 2048 and ends at 4096.
  ASSERT_EQ(lvpm_buf_add(b.get(), big.data(), big.size()), 0);
  EXPECT_EQ(b->cap, 4096u);
  EXPECT_EQ(text(*b), s255 + "y" + big);
}

TEST(Buf, AdoptTakesABlockAtItsLargestStep) {
  BufOwner b;
  // Capacity is kept at 256 times a power of two, so a block of 1000 bytes counts as 512; the rest
  // of it stays unused. The adopted block starts as an empty terminated text, whatever it held
  // before.
  lvpm_buf_adopt(b.get(), static_cast<char *>(std::malloc(1000)), 1000);
  ASSERT_NE(b->p, nullptr);
  EXPECT_EQ(b->cap, 512u);
  EXPECT_EQ(b->n, 0u);
  EXPECT_STREQ(b->p, "");
  // 600 bytes and the NUL pass the recorded 512 although the adopted block had 1000, so the append
  // grows by the recorded capacity to 1024.
  const std::string s(600, 'q');
  ASSERT_EQ(lvpm_buf_add(b.get(), s.data(), s.size()), 0);
  EXPECT_EQ(b->cap, 1024u);
  EXPECT_EQ(text(*b), s);

  // A buffer that has a block keeps it; a block under 256 bytes, or of
  // unknown size, is no use. Each is freed (ASan reports a leak otherwise).
  lvpm_buf_adopt(b.get(), static_cast<char *>(std::malloc(4096)), 4096);
  EXPECT_EQ(b->cap, 1024u);
  EXPECT_EQ(text(*b), s);
  BufOwner small;
  // The size passed in decides, not the real size of the block: 300 bytes are there, but 255 is
  // announced and the block is refused. Ownership moves to the call even then, so the caller must
  // not free or use the pointer afterwards.
  lvpm_buf_adopt(small.get(), static_cast<char *>(std::malloc(300)), 255);
  EXPECT_EQ(small->p, nullptr);
  lvpm_buf_adopt(small.get(), static_cast<char *>(std::malloc(300)), 0);
  EXPECT_EQ(small->p, nullptr);
  lvpm_buf_adopt(small.get(), nullptr, 4096);
  EXPECT_EQ(small->p, nullptr);
  // 256 is the smallest size accepted. The buffer is still without a block here because the three
  // earlier offers were turned down.
  lvpm_buf_adopt(small.get(), static_cast<char *>(std::malloc(256)), 256);
  EXPECT_EQ(small->cap, 256u);
}

TEST(Buf, ReserveIsOneStepOfTheSameRule) {
  BufOwner b;
  // Room for 5000 more bytes and the NUL means 5001, so the capacity goes to 8192 while the length
  // stays 0.
  ASSERT_EQ(lvpm_buf_reserve(b.get(), 5000), 0);
  EXPECT_EQ(b->cap, 8192u);
  EXPECT_EQ(b->n, 0u);
  // Keeps the address to show that an append within the reserved room does not move the block.
  char *p = b->p;
  const std::string s(5000, 'r');
  ASSERT_EQ(lvpm_buf_add(b.get(), s.data(), s.size()), 0);
  EXPECT_EQ(b->p, p);
  // A request that cannot be met returns -1 and leaves the text readable, as the comparison after
  // it confirms.
  EXPECT_EQ(lvpm_buf_reserve(b.get(), SIZE_MAX), -1);
  EXPECT_EQ(text(*b), s);
  EXPECT_EQ(lvpm_buf_reserve(nullptr, 1), -1);
}

TEST(Buf, FailedAppendLeavesBufferAsItWas) {
  BufOwner b;
  ASSERT_EQ(lvpm_buf_adds(b.get(), "abc"), 0);
  char *p = b->p;
  // Sizes whose need would overflow or pass the largest signed size.
  for (std::size_t n : {SIZE_MAX, SIZE_MAX - 3, static_cast<std::size_t>(PTRDIFF_MAX)}) {
    // The source holds far fewer bytes than n claims, so the size check has to come before any
    // copy. With 3 bytes stored, SIZE_MAX - 3 gives a need of 3 + (SIZE_MAX - 3) + 1, which wraps
    // to 0 and would look as if it fitted. PTRDIFF_MAX does not wrap but lands above the largest
    // signed size.
    EXPECT_EQ(lvpm_buf_add(b.get(), "x", n), -1) << n;
    EXPECT_EQ(b->p, p);
    EXPECT_EQ(b->n, 3u);
    EXPECT_EQ(b->cap, 256u);
    EXPECT_STREQ(b->p, "abc");
  }
  // Each writer reports a null buffer as -1, so a chain of writes can be checked by its return
  // codes alone.
  EXPECT_EQ(lvpm_buf_add(nullptr, "x", 1), -1);
  EXPECT_EQ(lvpm_buf_adds(nullptr, "x"), -1);
  EXPECT_EQ(lvpm_buf_addf(nullptr, "%d", 1), -1);
  EXPECT_EQ(lvpm_buf_json_str(nullptr, "x"), -1);
}

TEST(Buf, FreeResetsAndBufferIsReusable) {
  // A plain record is used instead of BufOwner so that its fields can be inspected after the
  // release. All-zero is the valid empty state, both before the first append and after a free.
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
    // The leading "<" shows that the formatted text goes behind what is already stored and does
    // not replace it, whichever path the length takes.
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
  // The argument points into the block that is being extended. 601 bytes sit in a block of 1024
  // and the result needs 1201, so the block grows to 2048 and may move; the text has to be
  // formatted before the old block is given up.
  ASSERT_EQ(lvpm_buf_addf(b.get(), "%s", b->p), 0);
  EXPECT_EQ(text(*b), s + s);
}

// An input with its expected output, used by the JSON table and again by the redaction table. A
// null input is a case of its own in the JSON table, where it becomes the bare word null and not
// an empty string.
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
  // The separator depends on the text already in the buffer: '?' when it holds none yet, '&'
  // otherwise. Letters, digits and "-._~" stay as they are, and other bytes become %XX in
  // uppercase hex, so a space is %20 and not '+'. A null value is written as an empty one.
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
  // Two calls in a row show that the second one finds the '?' written by the first, so callers
  // need not track which parameter comes first.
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
  // A length of 0 gives an allocated empty string, which is distinct from the null returned for a
  // null source and must be freed like any other copy.
  TextPtr c(lvpm_strndup("x", 0));
  EXPECT_STREQ(c.get(), "");
}

// ---------------------------------------------------------------------------
// Message helper

TEST(Msgf, CutsAndTerminates) {
  char msg[8];
  std::memset(msg, '#', sizeof msg);
  // "abcdef 12" has nine characters and the area holds seven and the NUL, so the cut falls after
  // the space.
  lvpm_msgf(msg, sizeof msg, "%s %d", "abcdef", 12);
  EXPECT_STREQ(msg, "abcdef ");

  std::memset(msg, '#', sizeof msg);
  // With size 0 there is no room even for the NUL, so nothing is written. Size 1 takes the NUL
  // alone and leaves the second byte untouched.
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
  // The slot takes ownership of the duplicated text, so the caller must not free it.
  lvpm_tls_set(lvpm_tls_slot::result, lvpm_strdup("main"));
  std::vector<std::thread> ts;
  std::vector<std::string> seen(4);
  // The elements are int because a vector<bool> packs its flags into shared words, and threads
  // writing neighbouring flags would race. With int each thread writes an object of its own.
  std::vector<int> started_null(4, 0);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &seen, &started_null] {
      // The main thread has stored a text already, so null here proves that a new thread does not
      // inherit it.
      started_null[t] = lvpm_tls_get(lvpm_tls_slot::result) == nullptr;
      const std::string mine = "thread " + std::to_string(t);
      lvpm_tls_set(lvpm_tls_slot::result, lvpm_strdup(mine.c_str()));
      std::this_thread::yield();
      // The text is copied into a std::string because the slot's block is released when the thread
      // ends, before the main thread compares it.
      seen[t] = lvpm_tls_get(lvpm_tls_slot::result);
    });
  }
  for (auto &t : ts) t.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(started_null[t]);
    EXPECT_EQ(seen[t], "thread " + std::to_string(t));
  }
  EXPECT_STREQ(lvpm_tls_get(lvpm_tls_slot::result), "main");
  // Storing null empties the slot. It also releases the main thread's text now, without waiting
  // for that thread to end.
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
      // Replaces a short text with a zeroed block of kRedactSize bytes, so the release at thread
      // exit has to cope with a working area as well as with a copied string.
      lvpm_tls_set(lvpm_tls_slot::redact,
                   static_cast<char *>(std::calloc(kRedactSize, 1)));
      EXPECT_STREQ(lvpm_tls_get(lvpm_tls_slot::error), "replaced");
    }).join();
  }
}

// A text stored while the thread is already being torn down (from another
// thread-exit hook) is still released.
TEST(Tls, TextStoredDuringThreadExitIsReleased) {
  // Static storage lets both lambdas use the key without capturing it; a thread-exit hook is a
  // plain function pointer, and a lambda with captures would not convert to one.
  static pthread_key_t late;
  ASSERT_EQ(pthread_key_create(&late,
                               [](void *) {
                                 lvpm_tls_set(lvpm_tls_slot::error,
                                              lvpm_strdup("late"));
                               }),
            0);
  std::thread([] {
    lvpm_tls_set(lvpm_tls_slot::result, lvpm_strdup("early"));
    // A hook runs at thread exit for a key only if its value is not null, so the address serves
    // merely as a non-null value. The "early" text makes sure that the thread already has
    // something to clean up when the hook stores "late".
    pthread_setspecific(late, &late);
  }).join();
  // Deleting a key runs no hooks, so this has to wait until the thread has been joined.
  pthread_key_delete(late);
}

// ---------------------------------------------------------------------------
// Settings

struct CfgCase {
  const char *json;
  // Non-zero makes a missing key an error: "{}" is refused with 1 and accepted with 0.
  int creds;
  int rc;
  const char *msg;  // expected message, or null when msg must stay untouched
  // The three expected members, null where the record must hold null. In the failing rows all
  // three are null, even when the document had a usable ID and CustomName, so a failed parse hands
  // out nothing partial.
  const char *apikey;
  const char *agent;
  const char *id;
};

// Makes null comparable and printable, so a member that is missing cannot be confused with one
// that is empty.
const char *or_null(const char *s) { return s ? s : "(null)"; }

TEST(Cfg, Table) {
  // The rows fix how a member becomes text. Space, tab, CR and LF are trimmed at both ends, but \v
  // and \f stay. Integers and booleans are taken as written, while fractions, exponents, arrays
  // and objects count as absent. Names are case-sensitive, and the first of two equal names wins
  // even when it is null. A blank or unusable key falls back to ClientSecret, and the agent can
  // come from CustomName or ClientId. An absent, null or empty RuntimeType is accepted; otherwise
  // it must match exactly.
  const CfgCase cases[] = {
      {nullptr, 1, TROV_E_CONFIG, "settings are NULL", nullptr, nullptr, nullptr},
      {"{}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{}", 0, TROV_OK, nullptr, nullptr, nullptr, nullptr},
      {"", 1, TROV_E_CONFIG, "settings are not a JSON object", nullptr, nullptr, nullptr},
      {"[]", 1, TROV_E_CONFIG, "settings are not a JSON object", nullptr, nullptr, nullptr},
      {"\"x\"", 1, TROV_E_CONFIG, "settings are not a JSON object", nullptr, nullptr, nullptr},
      {"{\"a\":1} x", 1, TROV_E_CONFIG, "settings are not a JSON object", nullptr, nullptr, nullptr},
      {"{\"APIKey\":\"k\",}", 1, TROV_E_CONFIG, "settings are not a JSON object", nullptr, nullptr, nullptr},
      {"{\"APIKey\":\"k\"}", 1, TROV_OK, nullptr, "k", nullptr, nullptr},
      {"{\"RuntimeType\":null,\"APIKey\":\"k\"}", 1, TROV_OK, nullptr, "k", nullptr, nullptr},
      {"{\"RuntimeType\":\"\",\"APIKey\":\"k\"}", 1, TROV_OK, nullptr, "k", nullptr, nullptr},
      {"{\"RuntimeType\":\"Premiumize\",\"APIKey\":\"k\"}", 1, TROV_OK, nullptr, "k", nullptr, nullptr},
      {"{\"RuntimeType\":\"premiumize\",\"APIKey\":\"k\"}", 1, TROV_E_CONFIG,
       "RuntimeType is \"premiumize\", this handler is \"Premiumize\"", nullptr, nullptr, nullptr},
      {"{\"RuntimeType\":7,\"APIKey\":\"k\"}", 1, TROV_E_CONFIG,
       "RuntimeType is \"7\", this handler is \"Premiumize\"", nullptr, nullptr, nullptr},
      {"{\"RuntimeType\":true,\"APIKey\":\"k\"}", 1, TROV_E_CONFIG,
       "RuntimeType is \"true\", this handler is \"Premiumize\"", nullptr, nullptr, nullptr},
      {"{\"APIKey\":\" \\t\\r\\n\",\"ClientSecret\":\"sec\"}", 1, TROV_OK, nullptr, "sec", nullptr, nullptr},
      {"{\"APIKey\":\" a b\\n\",\"CustomName\":\"\\tme \",\"ID\":\"\\r7\\n\"}", 1,
       TROV_OK, nullptr, "a b", "me", "7"},
      {"{\"APIKey\":\"\\u000bk\\f\"}", 1, TROV_OK, nullptr, "\vk\f", nullptr, nullptr},
      {"{\"APIKey\":123,\"ClientId\":\"cid\"}", 1, TROV_OK, nullptr, "123", "cid", nullptr},
      {"{\"APIKey\":-9223372036854775808}", 1, TROV_OK, nullptr, "-9223372036854775808", nullptr, nullptr},
      {"{\"APIKey\":18446744073709551615}", 1, TROV_OK, nullptr, "18446744073709551615", nullptr, nullptr},
      {"{\"APIKey\":9223372036854775808}", 1, TROV_OK, nullptr, "9223372036854775808", nullptr, nullptr},
      {"{\"APIKey\":false}", 1, TROV_OK, nullptr, "false", nullptr, nullptr},
      {"{\"APIKey\":1.5}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{\"APIKey\":1e3}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{\"APIKey\":[\"k\"],\"ClientSecret\":{}}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{\"APIKey\":\"one\",\"APIKey\":\"two\"}", 1, TROV_OK, nullptr, "one", nullptr, nullptr},
      {"{\"APIKey\":null,\"APIKey\":\"two\"}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{\"apikey\":\"k\",\"ApiKey\":\"k\"}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{\"APIKey\":\"k\",\"ID\":\"   \"}", 1, TROV_OK, nullptr, "k", nullptr, nullptr},
      {"{\"ID\":\"x\",\"CustomName\":\"n\"}", 1, TROV_E_CONFIG, "APIKey is empty", nullptr, nullptr, nullptr},
      {"{\"ID\":\"x\",\"CustomName\":\"n\"}", 0, TROV_OK, nullptr, nullptr, "n", "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(or_null(c.json));
    lvpm_cfg cfg;
    std::memset(&cfg, 0x5a, sizeof cfg);  // parse must not rely on a zeroed record
    char msg[kMsgSize];
    std::memset(msg, '#', sizeof msg);
    // Ends the '#' filling so that it can be read as a string. The copy taken next is the expected
    // value for rows in which the parser must leave the message alone.
    msg[sizeof msg - 1] = '\0';
    const std::string junk = msg;
    EXPECT_EQ(lvpm_cfg_parse(c.json, c.creds, &cfg, msg, sizeof msg), c.rc);
    EXPECT_EQ(msg, std::string(c.msg ? c.msg : junk.c_str()));
    EXPECT_STREQ(or_null(cfg.apikey), or_null(c.apikey));
    EXPECT_STREQ(or_null(cfg.agent), or_null(c.agent));
    EXPECT_STREQ(or_null(cfg.id), or_null(c.id));
    // Freeing also resets the record, so the key pointer is null afterwards instead of dangling.
    lvpm_cfg_free(&cfg);
    EXPECT_EQ(cfg.apikey, nullptr);
  }
}

TEST(Cfg, SizeLimitAndCutMessage) {
  // Exactly 1 MiB is parsed; one byte more is refused unread.
  std::string doc = "{\"APIKey\":\"k\"}";
  // Spaces after the closing brace are valid JSON whitespace, so the document reaches the limit
  // exactly and still parses.
  doc.append(kMaxSettings - doc.size(), ' ');
  CfgOwner c;
  char msg[64] = "";
  EXPECT_EQ(lvpm_cfg_parse(doc.c_str(), 1, c.get(), msg, sizeof msg), TROV_OK);
  EXPECT_STREQ(c->apikey, "k");
  // Parsing treats the record as uninitialised and does not release what it holds, so the key from
  // the first parse has to be freed before the record is used again.
  lvpm_cfg_free(c.get());
  doc += ' ';
  EXPECT_EQ(lvpm_cfg_parse(doc.c_str(), 1, c.get(), msg, sizeof msg), TROV_E_CONFIG);
  EXPECT_STREQ(msg, "settings are larger than 1 MiB");
  // The refused document still clears the record, so the caller finds null and not a leftover
  // pointer.
  EXPECT_EQ(c->apikey, nullptr);

  char small[8];
  // "APIKey is empty" is cut to seven characters and the NUL. The return code does not depend on
  // the room for the message.
  EXPECT_EQ(lvpm_cfg_parse("{}", 1, c.get(), small, sizeof small), TROV_E_CONFIG);
  EXPECT_STREQ(small, "APIKey ");
}

// The key typed into the wrong member never shows in the message that echoes
// that member: not as typed (the key as parsed, trimmed, from "APIKey" or
// else "ClientSecret"), not percent-encoded, and not in part at the cut.
TEST(Cfg, RuntimeTypeMessageHoldsNoKey) {
  // Sized so that four characters of room remain after the prefix and the padding. A plain cut
  // would show the first four characters of the key there; the expected message ends right after
  // the padding instead.
  const std::string pad(kMsgSize - 1 - std::strlen("RuntimeType is \"") - 4, '.');
  // A mask has the length of what it hides: the 13-character key gives 13 stars, and the
  // 11-character key gives 17 in its percent-encoded form, where %2b and %2F show that the hex
  // digits match in either case. A three-character key stays visible, in line with the minimum of
  // four in the scrub table.
  const struct {
    std::string json;
    std::string msg;
  } cases[] = {
      {R"({"RuntimeType":"Zq9SECRETkey7","APIKey":"Zq9SECRETkey7"})",
       R"(RuntimeType is "*************", this handler is "Premiumize")"},
      {R"({"RuntimeType":"x ab+cd/ef=gh ab%2bcd%2Fef%3Dgh","APIKey":" ab+cd/ef=gh "})",
       R"(RuntimeType is "x *********** *****************", this handler is "Premiumize")"},
      {R"({"APIKey":"","ClientSecret":"Zq9SECRETkey7","RuntimeType":"Zq9SECRETkey7!"})",
       R"(RuntimeType is "*************!", this handler is "Premiumize")"},
      {R"({"RuntimeType":")" + pad + R"(Zq9SECRETkey7","APIKey":"Zq9SECRETkey7"})",
       "RuntimeType is \"" + pad},
      {R"({"RuntimeType":"Zq9","APIKey":"Zq9"})",
       R"(RuntimeType is "Zq9", this handler is "Premiumize")"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    CfgOwner cfg;
    char msg[kMsgSize] = {};
    EXPECT_EQ(lvpm_cfg_parse(c.json.c_str(), 1, cfg.get(), msg, sizeof msg),
              TROV_E_CONFIG);
    EXPECT_EQ(msg, c.msg);
  }
}

// ---------------------------------------------------------------------------
// Redaction

TEST(Redact, Table) {
  // User info is dropped up to the last '@' before the first '/', '?' or '#', so "a:b@c@host"
  // becomes "host" while an '@' in the path stays. This needs a scheme that starts with a letter
  // and has no space. The apikey name matches in any case, only directly after '?' or '&', and is
  // written in lowercase. Its value runs to the next '&' or '#', so without either the mask also
  // swallows text behind it, such as ": timeout".
  const JsonCase cases[] = {
      {"s://user@host/x?id=7", "s://host/x?id=7"},
      {"s://host/x", "s://host/x"},
      {"https://a:b@c@host:80/p@q?x=@", "https://host:80/p@q?x=@"},
      {"s://u@host?apikey=1", "s://host?apikey=***"},
      {"s://u@host#frag@x", "s://host#frag@x"},
      {"s://h/x?ApiKey=abc&id=7", "s://h/x?apikey=***&id=7"},
      {"s://h/x?APIKEY=abc&id=7", "s://h/x?apikey=***&id=7"},
      {"s://h/x?apikey=abc#top", "s://h/x?apikey=***#top"},
      {"s://h/x?apikey=a?b&c=1", "s://h/x?apikey=***&c=1"},
      {"s://h/?apikey=1&apikey=2", "s://h/?apikey=***&apikey=***"},
      {"s://h/#x&apikey=2", "s://h/#x&apikey=***"},
      {"s://h/?xapikey=1", "s://h/?xapikey=1"},
      {"apikey=1", "apikey=1"},
      {"GET failed for /x?apikey=secret: timeout", "GET failed for /x?apikey=***"},
      {"1s://user@host/", "1s://user@host/"},
      {"://user@host/", "://user@host/"},
      {"a b://user@host/", "a b://user@host/"},
      {"", ""},
      {"s://", "s://"},
      {"s://u@", "s://"},
      {"s://h/x?apikey=", "s://h/x?apikey=***"},
      {"?&?", "?&?"},
  };
  for (const auto &c : cases) {
    char out[256];
    std::memset(out, '#', sizeof out);
    lvpm_redact_into(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(Redact, OutputSizes) {
  char out[16];
  std::memset(out, '#', sizeof out);
  // Seven characters and the NUL fit. The user info is gone before the cut is made, and the byte
  // just after the stated size keeps its '#'.
  lvpm_redact_into("s://user@host/very/long/path?apikey=abc", out, 8);
  EXPECT_STREQ(out, "s://hos");
  EXPECT_EQ(out[8], '#');

  // Masking never depends on the room in out.
  lvpm_redact_into("s://h?apikey=secretvalue", out, sizeof out);
  EXPECT_STREQ(out, "s://h?apikey=**");

  std::memset(out, '#', sizeof out);
  lvpm_redact_into("s://h", out, 0);
  EXPECT_EQ(out[0], '#');
  // A null input gives an empty text, so the output can be printed without a test.
  lvpm_redact_into(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
}

TEST(Scrub, Table) {
  // A key shorter than four bytes, empty or null changes nothing, because masking such short
  // matches would blot out ordinary text. Matching is case-sensitive and goes on behind each
  // match: in "aaaaa" the key "aaaa" hides the first four letters and leaves the last.
  const struct {
    const char *in;
    const char *key;
    const char *out;
  } cases[] = {
      {"key abc in abc", "abc", "key abc in abc"},
      {"key abcd in abcdabcd!", "abcd", "key **** in ********!"},
      {"aaaaa", "aaaa", "****a"},
      {"ABCD abcd", "abcd", "ABCD ****"},
      {"x", nullptr, "x"},
      {"x", "", "x"},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    // The text is changed in place. Each hidden byte becomes one star, so the length stays the
    // same and no extra room is needed.
    lvpm_scrub(s.data(), c.key);
    EXPECT_EQ(s, c.out) << c.in;
  }
  lvpm_scrub(nullptr, "abcd");
}

// ---------------------------------------------------------------------------
// HTTP exchange

using lvpm_test::TestIo;

// The outcome of one exchange. Each call gets a fresh one, since the library overwrites the
// response record without releasing a body that it still holds.
struct Exchange {
  int rc;
  RespOwner r;
  char msg[kMsgSize];
};

void get(TestIo &t, const std::string &url, Exchange *e,
         const char *multipart = nullptr) {
  // Fills the message with '#' so that a test can tell an untouched message from a written one,
  // and closes it so that it stays a readable string. A null multipart makes the exchange a GET,
  // any other value a POST.
  std::memset(e->msg, '#', sizeof e->msg);
  e->msg[sizeof e->msg - 1] = '\0';
  e->r->code = 77;  // reset before any check
  e->rc = lvpm_http(t.io(), url.c_str(), multipart, e->r.get(), e->msg,
                    sizeof e->msg);
}

TEST(Http, UrlLimit) {
  constexpr std::size_t kMax = QUARNEL_URL_MAX;
  // The base has ten characters, so the filling brings the whole URL to the limit and, further
  // down, to one byte past it.
  const std::string base = "https://h/";
  TestIo t;
  t.set_fallback(lvpm_test::ok("fine"));
  Exchange ok8192;
  get(t, base + std::string(kMax - base.size(), 'a'), &ok8192);
  EXPECT_EQ(ok8192.rc, 0);
  ASSERT_EQ(t.requests().size(), 1u);
  EXPECT_EQ(t.requests()[0].url.size(), kMax);

  Exchange long8193;
  get(t, base + std::string(kMax + 1 - base.size(), 'a'), &long8193);
  EXPECT_EQ(long8193.rc, -1);
  EXPECT_STREQ(long8193.msg, "request URL longer than 8 KiB");
  // The count is still 1, so the long URL was refused before the transport was called. The
  // response record has been reset all the same, as the 77 put in by the helper is gone.
  EXPECT_EQ(t.requests().size(), 1u);
  EXPECT_EQ(long8193.r->code, 0);
  EXPECT_EQ(long8193.r->body, nullptr);
  EXPECT_EQ(long8193.r->len, 0u);
  EXPECT_EQ(t.outstanding(), 0);
}

TEST(Http, SuccessCopiesBodyAndKeepsStatus) {
  TestIo t;
  lvpm_test::Reply rep = lvpm_test::ok("abc", 404);
  // These bytes lie behind the NUL of the body. The expected length of 3 shows that the body ends
  // at its first NUL.
  rep.after_nul = "hidden";
  rep.err = "ignored";
  t.push(rep);
  Exchange e;
  get(t, "https://h/x", &e);
  ASSERT_EQ(e.rc, 0);
  // An error status is still a successful exchange: the call returns 0 and passes the status on.
  // Turning it into a result code is the work of lvpm_map_status.
  EXPECT_EQ(e.r->code, 404);
  EXPECT_STREQ(e.r->body, "abc");
  EXPECT_EQ(e.r->len, 3u);
  EXPECT_EQ(e.msg[0], '#');  // untouched
  EXPECT_EQ(t.outstanding(), 0);
  // Two buffers went back to the transport: the body, after it was copied, and the error text,
  // which is released even though a success ignores it.
  EXPECT_EQ(t.freed(), 2);
  EXPECT_EQ(t.requests()[0].method, "GET");
  lvpm_resp_free(e.r.get());
  EXPECT_EQ(e.r->body, nullptr);
  EXPECT_EQ(e.r->code, 0);
}

TEST(Http, MultipartAndFormPosts) {
  TestIo t;
  t.set_fallback(lvpm_test::ok("{}"));
  Exchange e;
  get(t, "https://h/up", &e, "--lvpmtorrent\r\n");
  ASSERT_EQ(e.rc, 0);
  RespOwner r;
  char msg[64];
  // A null content type stands for the form type and a null body for an empty one, so the
  // transport still receives real strings.
  ASSERT_EQ(lvpm_http_post(t.io(), "https://h/f", nullptr, nullptr, r.get(), msg,
                           sizeof msg),
            0);
  lvpm_resp_free(r.get());  // an exchange overwrites its record unreleased
  ASSERT_EQ(lvpm_http_post(t.io(), "https://h/g", "text/plain", "a=1", r.get(),
                           msg, sizeof msg),
            0);
  lvpm_resp_free(r.get());
  ASSERT_EQ(t.requests().size(), 3u);
  EXPECT_EQ(t.requests()[0].method, "POST");
  EXPECT_EQ(t.requests()[0].body, "--lvpmtorrent\r\n");
  EXPECT_EQ(t.requests()[0].content_type, kMultipartType);
  EXPECT_EQ(t.requests()[1].body, "");
  EXPECT_EQ(t.requests()[1].content_type, kFormType);
  EXPECT_EQ(t.requests()[2].body, "a=1");
  EXPECT_EQ(t.requests()[2].content_type, "text/plain");
  EXPECT_EQ(t.outstanding(), 0);
}

TEST(Http, MissingTransport) {
  TestIo t;
  t.set_fallback(lvpm_test::ok("{}"));
  // Only the GET entry is removed. The POST further down still works, which shows that each entry
  // is checked when it is needed and not both at once.
  t.mutable_io()->http_get = nullptr;
  Exchange e;
  get(t, "https://h/", &e);
  EXPECT_EQ(e.rc, -1);
  EXPECT_STREQ(e.msg, "no transport");
  RespOwner r;
  char msg[32];
  EXPECT_EQ(lvpm_http_post(t.io(), "https://h/", nullptr, "", r.get(), msg,
                           sizeof msg),
            0);
  lvpm_resp_free(r.get());
  EXPECT_EQ(lvpm_http(nullptr, "u", nullptr, r.get(), msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "no transport");
  EXPECT_EQ(lvpm_http_post(nullptr, "u", nullptr, "", r.get(), msg, sizeof msg), -1);
  t.mutable_io()->http_post = nullptr;
  EXPECT_EQ(lvpm_http_post(t.io(), "u", nullptr, "", r.get(), msg, sizeof msg), -1);
  // The one recorded request is the POST that succeeded; the calls without a transport stopped
  // before sending anything.
  EXPECT_EQ(t.requests().size(), 1u);
}

TEST(Http, FailureMessages) {
  struct Case {
    lvpm_test::Reply reply;
    const char *url;
    const char *msg;
  };
  // A transport may fail and still hand over a body. That body must be released and must not reach
  // the caller, which the null body and the zero count of outstanding buffers confirm.
  lvpm_test::Reply body_and_fail = lvpm_test::fail("refused");
  body_and_fail.body = "partial";
  // A return of 0 with no body is treated as a failure too, with the general wording because there
  // is no error text to quote.
  lvpm_test::Reply ok_without_body = lvpm_test::fail();
  ok_without_body.rc = 0;
  const Case cases[] = {
      {ok_without_body, "https://h/x", "GET https://h/x: transport failure"},
      {lvpm_test::fail(), "https://h/x", "GET https://h/x: transport failure"},
      {body_and_fail, "https://h/x", "GET https://h/x: refused"},
      {lvpm_test::fail("\n  timeout\nmore text"), "https://h/x", "GET https://h/x: timeout"},
      {lvpm_test::fail("reset\r\nx"), "https://u:p@h/x?apikey=SECRET&id=1",
       "GET https://h/x?apikey=***&id=1: reset"},
      // The transport repeats the URL with its key in the error text.
      {lvpm_test::fail("Could not resolve https://h/x?apikey=SECRET&id=1 (6)\nx"),
       "https://h/x?apikey=SECRET&id=1",
       "GET https://h/x?apikey=***&id=1: Could not resolve "
       "https://h/x?apikey=***&id=1 (6)"},
  };
  for (const auto &c : cases) {
    TestIo t;
    t.push(c.reply);
    Exchange e;
    get(t, c.url, &e);
    EXPECT_EQ(e.rc, -1);
    EXPECT_STREQ(e.msg, c.msg);
    // Holds for every row: the key must be masked both in the URL that the library adds and in the
    // error text that may repeat it.
    EXPECT_EQ(std::string(e.msg).find("SECRET"), std::string::npos);
    EXPECT_EQ(e.r->code, 0);
    EXPECT_EQ(e.r->body, nullptr);
    EXPECT_EQ(t.outstanding(), 0) << c.msg;
  }
}

TEST(Http, PostFailureAndLongErrorLine) {
  TestIo t;
  t.push(lvpm_test::fail(std::string(300, 'e')));
  RespOwner r;
  char msg[kMsgSize];
  ASSERT_EQ(lvpm_http_post(t.io(), "https://h/?apikey=k", nullptr, "a", r.get(),
                           msg, sizeof msg),
            -1);
  // The error line is cut to 199 characters, while the method and the redacted URL stay whole.
  EXPECT_EQ(std::string(msg), "POST https://h/?apikey=***: " + std::string(199, 'e'));

  // A URL far beyond the 512-byte area is cut, never the message's end.
  t.push(lvpm_test::fail("x"));
  const std::string url = "https://h/" + std::string(4000, 'u');
  ASSERT_EQ(lvpm_http(t.io(), url.c_str(), nullptr, r.get(), msg, sizeof msg), -1);
  // 511 characters of the URL fit into the area with its NUL. The reason follows the cut URL, so a
  // long address cannot push it out.
  EXPECT_EQ(std::string(msg), "GET " + url.substr(0, 511) + ": x");
  EXPECT_EQ(t.outstanding(), 0);
}

TEST(Http, RecordWithoutFreeBufUsesFree) {
  // Builds a transport record without a free_buf entry. The library then has to release both body
  // and error text with free(), on success and on failure alike.
  TestIo t(false);
  lvpm_test::Reply rep = lvpm_test::ok("body");
  rep.err = "note";
  t.push(rep);
  t.push(lvpm_test::fail("down"));
  Exchange e;
  get(t, "https://h/", &e);
  EXPECT_EQ(e.rc, 0);
  EXPECT_STREQ(e.r->body, "body");
  Exchange f;
  get(t, "https://h/", &f);
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(t.freed(), 0);  // released with free(); ASan reports a leak otherwise
}

// What a reader of lvpm_http_read saw, and how many of the transport's
// buffers were still out while it ran.
struct Lent {
  explicit Lent(TestIo *io) : t(io) {}
  TestIo *t;
  int calls = 0;
  long code = 0;
  std::string body;
  std::size_t len = 0;
  // Stays 0 if the reader never runs. A value of 1 means that the body was still lent out during
  // the call.
  int out_while_reading = 0;
};

int record_lent(void *arg, const lvpm_answer *a) {
  auto *l = static_cast<Lent *>(arg);
  ++l->calls;
  l->code = a->code;
  // The text belongs to the transport and goes back once the reader returns, so it is copied here
  // instead of keeping the pointer.
  l->body.assign(a->body);
  l->len = a->len;
  l->out_while_reading = l->t->outstanding();
  // An arbitrary value that must arrive in the caller's rc, apart from the return value of
  // lvpm_http_read, which only tells whether the exchange worked.
  return 42;
}

TEST(Http, ReadLendsTheTransportsOwnTextAndHandsItBack) {
  for (bool with_free_buf : {true, false}) {
    TestIo t(with_free_buf);
    lvpm_test::Reply rep = lvpm_test::ok("abc", 404);
    rep.after_nul = "hidden";
    rep.err = "ignored";
    t.push(rep);
    t.push(lvpm_test::ok("{}"));
    Lent l(&t);
    int rc = 0;
    char msg[64] = "untouched";
    ASSERT_EQ(lvpm_http_read(t.io(), "https://h/x", nullptr, nullptr,
                             record_lent, &l, &rc, msg, sizeof msg),
              0);
    EXPECT_EQ(rc, 42);
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(l.code, 404);
    EXPECT_EQ(l.body, "abc");
    EXPECT_EQ(l.len, 3u);
    EXPECT_STREQ(msg, "untouched");
    // A content type makes the request a POST, whereas null in the first call made it a GET. The
    // null body is sent as an empty string.
    ASSERT_EQ(lvpm_http_read(t.io(), "https://h/f", kFormType, nullptr,
                             record_lent, &l, &rc, msg, sizeof msg),
              0);
    ASSERT_EQ(t.requests().size(), 2u);
    EXPECT_EQ(t.requests()[0].method, "GET");
    EXPECT_EQ(t.requests()[1].method, "POST");
    EXPECT_EQ(t.requests()[1].body, "");
    EXPECT_EQ(t.requests()[1].content_type, kFormType);
    if (with_free_buf) {
      EXPECT_EQ(t.outstanding(), 0);
      // The error text goes back first; the body only after the reader.
      EXPECT_EQ(l.out_while_reading, 1);
      // Three buffers in all: body and error text of the first reply, and the body of the second.
      EXPECT_EQ(t.freed(), 3);
    }
  }
}

TEST(Http, ReadFailuresNeverReachTheReader) {
  struct Case {
    bool get_missing;
    bool post_missing;
    const char *ctype;  // null: GET
    lvpm_test::Reply reply;
    const char *msg;
  };
  lvpm_test::Reply body_and_fail = lvpm_test::fail("refused\nmore");
  body_and_fail.body = "partial";
  const Case cases[] = {
      {true, false, nullptr, lvpm_test::ok("{}"), "no transport"},
      {false, true, kFormType, lvpm_test::ok("{}"), "no transport"},
      {false, false, nullptr, body_and_fail,
       "GET https://h/?apikey=***: refused"},
      {false, false, kFormType, lvpm_test::fail(),
       "POST https://h/?apikey=***: transport failure"},
  };
  for (const Case &c : cases) {
    TestIo t;
    t.push(c.reply);
    if (c.get_missing) t.mutable_io()->http_get = nullptr;
    if (c.post_missing) t.mutable_io()->http_post = nullptr;
    Lent l(&t);
    // Must still be 7 afterwards. rc is written only from the reader's result, so on failure the
    // caller has to look at the return value and not at rc.
    int rc = 7;
    char msg[kMsgSize];
    EXPECT_EQ(lvpm_http_read(t.io(), "https://h/?apikey=k", c.ctype, "a=1",
                             record_lent, &l, &rc, msg, sizeof msg),
              -1);
    EXPECT_STREQ(msg, c.msg);
    EXPECT_EQ(l.calls, 0);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(t.outstanding(), 0);
  }
  char msg[32];
  int rc = 0;
  // The null argument does no harm here because the reader that would use it is not called.
  EXPECT_EQ(lvpm_http_read(nullptr, "u", nullptr, nullptr, record_lent,
                           nullptr, &rc, msg, sizeof msg),
            -1);
  EXPECT_STREQ(msg, "no transport");
}

TEST(Http, BodyLine) {
  // Leading space, tab, CR and LF are skipped, so a text that opens with a line break still yields
  // its first line with content. The line ends at CR or LF, while \v counts as ordinary text. n is
  // the size of the output with its NUL, so 4 leaves three characters.
  const struct {
    const char *in;
    std::size_t n;
    const char *out;
  } cases[] = {
      {nullptr, 8, ""},
      {"", 8, ""},
      {" \t\r\n", 8, ""},
      {"\n  timeout\nmore", 64, "timeout"},
      {"abc\rdef", 64, "abc"},
      {"abcdefgh", 4, "abc"},
      {"a\vb", 8, "a\vb"},
  };
  for (const auto &c : cases) {
    char out[64];
    std::memset(out, '#', sizeof out);
    lvpm_body_line(c.in, out, c.n);
    EXPECT_STREQ(out, c.out) << or_null(c.in);
  }
  char out[4] = "##";
  // Size 0 leaves the output alone, as the message and redaction helpers do.
  lvpm_body_line("x", out, 0);
  EXPECT_STREQ(out, "##");
}

TEST(Http, MapStatus) {
  // The rows sit on both sides of each boundary: 199 and 300 around the successes, 428 and 430
  // around the rate limit, 599 and 600 at the end of the server errors. Whatever has no class of
  // its own, redirects and negative numbers included, is a protocol error.
  const struct {
    long code;
    int rc;
  } cases[] = {
      {200, TROV_OK}, {204, TROV_OK}, {299, TROV_OK},
      {401, TROV_E_AUTH}, {403, TROV_E_AUTH}, {404, TROV_E_NOTFOUND},
      {429, TROV_E_RATE}, {500, TROV_E_NETWORK}, {503, TROV_E_NETWORK},
      {599, TROV_E_NETWORK}, {0, TROV_E_PROTOCOL}, {199, TROV_E_PROTOCOL},
      {300, TROV_E_PROTOCOL}, {302, TROV_E_PROTOCOL}, {400, TROV_E_PROTOCOL},
      {402, TROV_E_PROTOCOL}, {405, TROV_E_PROTOCOL}, {428, TROV_E_PROTOCOL},
      {430, TROV_E_PROTOCOL}, {600, TROV_E_PROTOCOL}, {-200, TROV_E_PROTOCOL},
  };
  for (const auto &c : cases) EXPECT_EQ(lvpm_map_status(c.code), c.rc) << c.code;
}

// ---------------------------------------------------------------------------
// Torrent contents

int sniff(const std::string &s) {
  // The length comes from the string object and not from a NUL, so inputs with zero bytes inside
  // are passed whole.
  return lvpm_sniff_torrent(reinterpret_cast<const unsigned char *>(s.data()),
                            s.size());
}

TEST(Torrent, Sniff) {
  // A quick look for markers, not a parse. The data must start with 'd' and hold "4:info" together
  // with either "8:announce" or both "6:length" and "4:path", in no fixed order; rows with just
  // one of the last two are refused. Zero bytes do not end the search. In the row that has them
  // the literal is split because "\0" followed by '4' would be read as a single octal escape.
  const struct {
    std::string in;
    int want;
  } cases[] = {
      {"d8:announce3:url4:info", 1},
      {"d4:infod6:lengthi1e4:pathl1:aee", 1},
      {"d4:info" + std::string(20, 'x'), 0},
      {std::string("d8:announce3:u4:inf"), 0},
      {"d4:infoxxxxxxxx8:announce", 1},
      {"d4:info6:lengthxxxxxxx", 0},
      {"d4:info4:pathxxxxxxx", 0},
      {std::string(15, 'd'), 0},
      {"l8:announce3:url4:info", 0},
      {"d4:info8:announc", 0},  // never reads past the end
      {std::string("d8:announce\0\0\0\0" "4:info", 21), 1},
  };
  for (const auto &c : cases) EXPECT_EQ(sniff(c.in), c.want) << c.in;
  EXPECT_EQ(lvpm_sniff_torrent(nullptr, 40), 0);
}

TEST(Torrent, Whole) {
  // The 20 zero bytes are the value of "pieces", and the two closing 'e' end the info dictionary
  // and the outer one. Leaving out the last byte or cutting at the first NUL must therefore make
  // the data incomplete.
  const std::string full =
      "d8:announce9:http://t/4:infod6:lengthi42e4:name8:file.mkv"
      "12:piece lengthi16384e6:pieces20:" + std::string(20, '\0') + "ee";
  // The whole input must be one complete dictionary with nothing before or behind it. The name is
  // taken from inside info: one at the top level is ignored, the first of two wins, and a missing
  // or mistyped one leaves the result valid with an empty name. The lengths around
  // 18446744073709551615 sit at the 64-bit limit, where adding the length to a position could wrap
  // and appear to lie within the data.
  const struct {
    std::string in;
    int want;
    std::string name;
  } cases[] = {
      {full, 1, "file.mkv"},
      {"de", 1, ""},
      {"d4:infod5:filesld6:lengthi1e4:pathl1:aeee4:name0:ee", 1, ""},
      {"d4:infod4:name2:abe4:name3:xyze", 1, "ab"},
      {"d4:name3:xyze", 1, ""},
      {"d4:info3:abce", 1, ""},          // info that is no dictionary
      {"d4:infod4:namei5eee", 1, ""},    // name that is no byte string
      {"d1:ai-12e1:bi0ee", 1, ""},
      {"", 0, ""},
      {"d", 0, ""},
      {"le", 0, ""},
      {"i1e", 0, ""},
      {"de ", 0, ""},
      {" de", 0, ""},
      {"dee", 0, ""},
      {"d1:a", 0, ""},
      {"d1:ai1e", 0, ""},
      {"d1:ai1ee" "d1:ai1ee", 0, ""},
      {"di1ei2ee", 0, ""},               // key that is no byte string
      {"d1:ai-ee", 0, ""},
      {"d1:aiee", 0, ""},
      {"d1:ai12", 0, ""},
      {"d1:a5:abce", 0, ""},             // length beyond the end
      {"d1:a:e", 0, ""},
      {"d1:a3xabce", 0, ""},
      {"d1:a99999999999999999999999:xe", 0, ""},
      {"d1:a18446744073709551615:xe", 0, ""},
      {"d1:a18446744073709551616:xe", 0, ""},
      {"d1:ax1:be", 0, ""},
      {full.substr(0, full.size() - 1), 0, ""},
      // Cut at the first NUL, as a text transport does.
      {full.substr(0, full.find('\0')), 0, ""},
  };
  for (const auto &c : cases) {
    // The junk value must be replaced in every row, so the name is also cleared when the data is
    // refused.
    std::string_view name = "junk";
    EXPECT_EQ(lvpm_torrent_whole(c.in.data(), c.in.size(), &name), c.want) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
    if (!name.empty()) {
      // The name is a view into the input and not a copy, so it is valid only as long as the
      // caller keeps that data.
      EXPECT_GE(name.data(), c.in.data());
      EXPECT_LE(name.data() + name.size(), c.in.data() + c.in.size());
    }
  }
  // A caller that needs no name may pass null.
  EXPECT_EQ(lvpm_torrent_whole(full.data(), full.size(), nullptr), 1);
  EXPECT_EQ(lvpm_torrent_whole(nullptr, 0, nullptr), 0);
}

TEST(Torrent, WholeBoundsNesting) {
  // Builds valid data with exactly depth open containers: the outer dictionary counts as the first
  // and depth - 1 lists follow. For 3 this gives "d1:alli0eeee". 64 levels are accepted and 65
  // refused, and nothing but the depth differs between the two.
  const auto nested = [](int depth) {
    std::string s = "d1:a";
    for (int i = 1; i < depth; ++i) s += 'l';
    s += "i0e";
    s.append(static_cast<std::size_t>(depth - 1), 'e');
    return s + 'e';
  };
  const std::string ok64 = nested(64);
  EXPECT_EQ(lvpm_torrent_whole(ok64.data(), ok64.size(), nullptr), 1);
  const std::string deep65 = nested(65);
  EXPECT_EQ(lvpm_torrent_whole(deep65.data(), deep65.size(), nullptr), 0);
  // Far deeper than any stack would survive when unbounded.
  std::string hostile = "d1:a" + std::string(1000000, 'l');
  // Closes every list and the dictionary, so the data is well formed and the nesting limit is the
  // only ground for refusing it.
  hostile += std::string(1000000, 'e') + "e";
  EXPECT_EQ(lvpm_torrent_whole(hostile.data(), hostile.size(), nullptr), 0);
}

}  // namespace
