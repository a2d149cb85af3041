// Secret hygiene: with generated API keys (holding '+', '/', '=', '%',
// spaces and non-ASCII letters) and services and transports that echo the
// request URL and the key wherever they can, no error JSON and no error slot
// ever holds the key, as typed or percent-encoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "lvpm_internal.h"

namespace {

using lvpm_test::encoded;

// Answers every request by echoing it back in the configured way.
enum class Echo {
  transport_error,  // the exchange fails with the URL and key in its reason
  http_error,       // a status outside 2xx whose body repeats them
  envelope,         // an error envelope whose message and code repeat them
  escaped_envelope, // the same, with the key spelled in \u escapes
  lowercase_hex,    // an error envelope quoting the URL as a proxy that
                    // normalises percent-encoding to lower case would
};

// s with the two digits after every '%' in lower case.
std::string lower_hex(std::string s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    for (std::size_t j = i + 1; j <= i + 2; ++j)
      if (s[j] >= 'A' && s[j] <= 'F') s[j] = static_cast<char>(s[j] + 32);
  }
  return s;
}

struct EchoIo {
  Echo mode;
  std::string key;
  // Requests before the echo starts, answered as a service that works
  // (transfer/create and transfer/directdl), to reach the later requests
  // of a download.
  int good_first = 0;
  int seen = 0;
  quarnel_io io{this, get, post, release};

  static char *dup(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }
  std::string escaped_key() const {
    // Every byte of an ASCII character as \u00XX; UTF-8 sequences as they
    // are (the reader decodes both to the same bytes).
    std::string s;
    char tmp[8];
    for (unsigned char c : key) {
      if (c < 0x80) {
        std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
        s += tmp;
      } else {
        s += static_cast<char>(c);
      }
    }
    return s;
  }
  int serve(const char *url, char **out_body, long *code, char **out_err) {
    const std::string u = url;
    const std::string both = u + " key " + key + " encoded " + encoded(key);
    if (seen++ < good_first) {
      *code = 200;
      *out_body = dup(u.find("transfer/create") != std::string::npos
                          ? lvpm_test::kCreated
                          : lvpm_test::kNoLinks);
      return 0;
    }
    switch (mode) {
      case Echo::transport_error:
        *out_err = dup("cannot reach " + both + "\nnext line " + key);
        return -1;
      case Echo::http_error:
        *code = seen % 2 != 0 ? 401 : 503;
        *out_body = dup("denied for " + both);
        return 0;
      case Echo::envelope:
        *code = 200;
        *out_body = dup(R"({"status":"error","code":")" + key +
                        R"(","message":"Invalid api key )" + both + R"("})");
        return 0;
      case Echo::escaped_envelope:
        *code = 200;
        *out_body = dup(R"({"status":"error","message":"No such key )" +
                        escaped_key() + " in " + u + R"("})");
        return 0;
      case Echo::lowercase_hex:
        *code = 200;
        *out_body = dup(R"({"status":"error","message":"Invalid api key in )" +
                        lower_hex(u) + R"("})");
        return 0;
    }
    return -1;
  }
  static int get(void *ctx, const char *url, char **b, long *code, char **e) {
    return static_cast<EchoIo *>(ctx)->serve(url, b, code, e);
  }
  static int post(void *ctx, const char *url, const char *, const char *,
                  char **b, long *code, char **e) {
    return static_cast<EchoIo *>(ctx)->serve(url, b, code, e);
  }
  static void release(void *, void *p) { std::free(p); }
};

// Keys of 4 to 40 characters drawn from letters, digits, the characters
// that percent-encoding changes and a few non-ASCII letters; inner spaces
// only, since the settings are trimmed.
std::vector<std::string> generated_keys(int count) {
  const std::vector<std::string> alphabet = {
      "a", "Z", "7", "+", "/", "=", "%", " ", "-", "_", ".", "~", "é",
      "日", "ß", "€", "%2B", "&", "?", "#", "@", ":", "*"};
  std::mt19937 rng(20261222);
  std::vector<std::string> keys = {"ab+cd/ef=gh", "k3yk", "%41%42%43%44",
                                   "key with spaces", "ünïcødé/+="};
  while (static_cast<int>(keys.size()) < count) {
    const int len = 4 + static_cast<int>(rng() % 37);
    std::string k;
    for (int i = 0; i < len; ++i) k += alphabet[rng() % alphabet.size()];
    while (!k.empty() && k.front() == ' ') k.erase(0, 1);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    if (k.size() >= 4) keys.push_back(k);
  }
  return keys;
}

struct Call {
  const char *op;
  std::string arg;  // "" with list means the root
  bool writes = false;
  int good_first = 0;
};

std::vector<Call> calls_for(const std::string &key) {
  const std::string magnet = std::string(R"({"Link":")") + lvpm_test::kMagnet;
  return {
      {"validate", ""},
      {"list", "transfers"},
      {"list", "files"},
      {"list", "f" + encoded(key)},
      {"list", "no folder " + key + " " + encoded(key)},
      {"stream_url", R"({"id":")" + key + R"("})"},
      {"stream_url", R"({"locator":"fk1"})"},
      {"download", magnet + R"("})"},
      {"download", magnet + R"("})", true},
      // The link itself is fetched: its failure is reported too.
      {"download", R"({"Link":"https://links.example/)" + encoded(key) + R"("})",
       true},
      // A failed delete after a transfer that has no instant file.
      {"download", magnet + R"(","KeepInstantOnly":true})", true, 2},
  };
}

int run(const Call &c, const quarnel_io *io, const std::string &settings,
        char *out, int cap) {
  const trov_handler *h = trov_get();
  const std::string op = c.op;
  if (op == "validate") return h->validate(io, settings.c_str(), out, cap);
  if (op == "list")
    return h->list(io, settings.c_str(), c.arg.empty() ? nullptr : c.arg.c_str(),
                   out, cap);
  if (op == "stream_url")
    return h->stream_url(io, settings.c_str(), c.arg.c_str(), out, cap);
  return h->download(io, settings.c_str(), c.arg.c_str(), out, cap);
}

void expect_clean(const std::string &text, const std::string &key,
                  const std::string &where) {
  EXPECT_EQ(text.find(key), std::string::npos) << where << ": " << text;
  EXPECT_EQ(text.find(encoded(key)), std::string::npos) << where << ": " << text;
  EXPECT_EQ(text.find(lower_hex(encoded(key))), std::string::npos)
      << where << ": " << text;
}

TEST(Secrets, NoFailureTextHoldsTheKey) {
  char out[4096];
  int masked = 0;
  int failures = 0;
  const std::vector<std::string> keys = generated_keys(60);
  for (const std::string &key : keys) {
    const std::string settings = R"({"APIKey":")" + key + R"("})";
    for (Echo mode : {Echo::transport_error, Echo::http_error, Echo::envelope,
                      Echo::escaped_envelope, Echo::lowercase_hex}) {
      for (const Call &c : calls_for(key)) {
        EchoIo echo{mode, key, c.good_first};
        lvpm_allow_writes(c.writes ? 1 : 0);
        const int rc = run(c, &echo.io, settings, out, sizeof out);
        lvpm_allow_writes(0);
        const std::string where = std::string(c.op) + " " + c.arg + " mode " +
                                  std::to_string(static_cast<int>(mode));
        ASSERT_NE(rc, TROV_OK) << where << ": " << out;
        ++failures;
        const std::string error = lvpm_last_error();
        expect_clean(out, key, where + " error JSON");
        expect_clean(error, key, where + " error slot");
        // Proof that the echo reached the message: a masked run of the key.
        if (error.find(std::string(4, '*')) != std::string::npos) ++masked;
      }
    }
  }
  std::printf("secrets: %zu keys, %d failures checked, %d of them masked\n",
              keys.size(), failures, masked);
  EXPECT_GT(masked, failures / 3);
}

// The flat exports over the scripted transport, whose failing routes and
// error envelopes repeat the key.
TEST(Secrets, ScriptedTransportEchoesStayOutOfTheSlots) {
  char out[4096];
  lvpm_use_fake();
  for (const std::string &key : generated_keys(20)) {
    lvpm_fake_reset();
    const std::string settings = R"({"APIKey":")" + key + R"("})";
    const std::string info = lvpm_test::api(key, "account/info");
    const std::string list = lvpm_test::api(key, "transfer/list");
    lvpm_fake_fail("GET", info.c_str(), (info + " " + key).c_str());
    lvpm_fake_set("POST", list.c_str(), 200,
                  (R"({"status":"error","message":")" + key + " " +
                   encoded(key) + R"("})")
                      .c_str());
    EXPECT_EQ(lvpm_validate(settings.c_str(), out, sizeof out), TROV_E_NETWORK);
    expect_clean(out, key, "validate error JSON");
    expect_clean(lvpm_last_error(), key, "validate error slot");
    EXPECT_EQ(lvpm_list(settings.c_str(), "transfers", nullptr, 0),
              TROV_E_PROTOCOL);
    expect_clean(lvpm_last_error(), key, "list error slot");
  }
  lvpm_set_io(nullptr);
  lvpm_fake_reset();
}

}  // namespace
