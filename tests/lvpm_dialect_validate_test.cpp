// Tests of validation: the ID from the settings or from the system random
// source; against a recording transport: the exact requests sent, the exact
// answers written, and the failures with their messages.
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
// Validation

TEST(Validate, SettingsIdIsAnsweredEscaped) {
  Call c;
  c.io.push(ok(R"({"status":"success","customer_id":1234567,)"
               R"("premium_until":false})"));
  ASSERT_EQ(
      lvpm_do_validate(&c.s, "my \"pm\"\\1", c.out.get(), c.msg, sizeof c.msg),
      TROV_OK);
  EXPECT_EQ(c.text(), R"({"RuntimeType":"Premiumize","ID":"my \"pm\"\\1"})");
}

TEST(Validate, GeneratedIdHasTheUuidShapeAndDiffers) {
  const std::regex shape(
      R"re(\{"RuntimeType":"Premiumize","ID":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-9[0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::string ids[2];
  for (std::string &id : ids) {
    Call c;
    c.io.push(ok(R"({"status":"success"})"));
    ASSERT_EQ(lvpm_do_validate(&c.s, "", c.out.get(), c.msg, sizeof c.msg),
              TROV_OK);
    std::smatch m;
    const std::string t = c.text();
    ASSERT_TRUE(std::regex_match(t, m, shape)) << t;
    id = m[1];
    EXPECT_EQ(id.size(), 36u);
  }
  EXPECT_NE(ids[0], ids[1]);
}

// Puts the random source back however a test ends.
class RandomSource {
 public:
  explicit RandomSource(lvpm_random_source with) : saved_(g_random) {
    g_random = with;
  }
  ~RandomSource() { g_random = saved_; }
  RandomSource(const RandomSource &) = delete;
  RandomSource &operator=(const RandomSource &) = delete;

 private:
  lvpm_random_source saved_;
};

ssize_t no_getrandom(void *, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

// Hands out four fixed words a few bytes per call, as a short read would.
const std::uint32_t kWords[4] = {0x01234567u, 0x89abcdefu, 0xfedcba98u,
                                 0x76543210u};
std::size_t g_drawn = 0;
ssize_t fixed_getrandom(void *p, std::size_t n, unsigned) {
  const std::size_t k = std::min<std::size_t>({n, 5, sizeof kWords - g_drawn});
  std::memcpy(p, reinterpret_cast<const char *>(kWords) + g_drawn, k);
  g_drawn += k;
  return static_cast<ssize_t>(k);
}

std::string validate_id(const char *id, int *rc, std::string *msg) {
  Call c;
  c.io.push(ok(R"({"status":"success"})"));
  *rc = lvpm_do_validate(&c.s, id, c.out.get(), c.msg, sizeof c.msg);
  *msg = *rc == TROV_OK ? "" : c.msg;
  return c.text();
}

TEST(Validate, IdComesFromTheSystemRandomSource) {
  int rc = 0;
  std::string msg;
  {
    g_drawn = 0;
    RandomSource fixed({fixed_getrandom, nullptr});
    EXPECT_EQ(validate_id(nullptr, &rc, &msg),
              R"({"RuntimeType":"Premiumize","ID":")"
              R"(01234567-89ab-4def-9a98-76543210ba98"})");
    EXPECT_EQ(rc, TROV_OK);
  }
  {
    // Without getrandom the device answers.
    RandomSource device({no_getrandom, "/dev/urandom"});
    EXPECT_EQ(validate_id("", &rc, &msg).size(),
              std::strlen(R"({"RuntimeType":"Premiumize","ID":""})") + 36);
    EXPECT_EQ(rc, TROV_OK);
  }
  {
    RandomSource none({no_getrandom, "/nonexistent/urandom"});
    EXPECT_EQ(validate_id(nullptr, &rc, &msg), "");
    EXPECT_EQ(rc, TROV_E_PROTOCOL);
    EXPECT_EQ(msg, "no random source");
    // Settings with an ID need no random source.
    EXPECT_EQ(validate_id("cfg-1", &rc, &msg),
              R"({"RuntimeType":"Premiumize","ID":"cfg-1"})");
    EXPECT_EQ(rc, TROV_OK);
  }
}

// The host's own rand() sequence is not the library's to consume.
TEST(Validate, HostRandSequenceIsUntouched) {
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  int rc = 0;
  std::string msg;
  validate_id(nullptr, &rc, &msg);
  ASSERT_EQ(rc, TROV_OK);
  EXPECT_EQ(std::rand(), first);
}

}  // namespace
