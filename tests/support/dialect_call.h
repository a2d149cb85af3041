// dialect_call.h: one call of a dialect operation, for the dialect suites.
#ifndef LVPM_TEST_DIALECT_CALL_H
#define LVPM_TEST_DIALECT_CALL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lvpm_internal.h"
#include "support/fixtures.h"
#include "support/test_io.h"

namespace lvpm_test {

// A session over a recording transport, an answer buffer and a message area
// filled with junk.
struct Call {
  TestIo io;
  std::string key;
  lvpm_cfg cfg{};
  lvpm_sess s{};
  BufOwner out;
  char msg[kMsgSize];

  explicit Call(const char *k = kKey) : key(k ? k : "") {
    cfg.apikey = k ? key.data() : nullptr;
    std::memset(msg, '#', sizeof msg);
    EXPECT_EQ(lvpm_sess_open(&s, io.io(), &cfg, msg, sizeof msg), TROV_OK);
  }
  ~Call() {
    lvpm_sess_close(&s);
    EXPECT_EQ(io.outstanding(), 0) << "transport buffers not handed back";
  }
  std::string text() {
    const char *p = lvpm_buf_str(out.get());
    return p ? std::string(p, lvpm_buf_len(out.get())) : "";
  }
  const std::vector<Request> &reqs() const { return io.requests(); }
};

inline void expect_request(const Request &r, const std::string &method,
                           const std::string &u, const std::string &body = "",
                           const std::string &ctype = "") {
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.url, u);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.content_type, ctype);
}

}  // namespace lvpm_test

#endif  // LVPM_TEST_DIALECT_CALL_H
