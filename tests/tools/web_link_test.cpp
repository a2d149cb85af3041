// Tests of the check on the links a player is handed: local and private
// addresses, in every form a URL can write them.
#include "web_link.h"

#include <gtest/gtest.h>

#include <utility>

namespace lvpm_tool {
namespace {

// The links a player is not handed unless the API root is local too.
TEST(WebLink, LocalAndPrivateAddresses) {
  const std::pair<const char *, bool> cases[] = {
      {"http://127.0.0.1:8080/x.mkv", true},
      {"http://127.1/x", true},                 // inet_aton's short form
      {"http://2130706433/x", true},            // 127.0.0.1 as one number
      {"http://0x7f.0.0.1/x", true},
      {"https://LOCALHOST./x", true},
      {"http://a.localhost/x", true},
      {"http://169.254.169.254/latest/meta-data", true},
      {"http://10.1.2.3/x", true},
      {"http://172.31.0.1/x", true},
      {"http://192.168.0.10/x", true},
      {"http://100.64.0.1/x", true},
      {"http://0.0.0.0/x", true},
      {"http://[::1]/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},
      {"http://[fe80::1]/x", true},
      {"http://[fd00::1]/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://cdn.example@10.0.0.1/x", true},
      {"http://%31%32%37.0.0.1/x", true},       // not read: refused
      {"http://[::1/x", true},
      {"https://cdn.example/dl/x.mkv", false},
      {"https://10.cdn.example/x", false},
      {"http://127.0.0.1.cdn.example/x", false},
      {"http://172.32.0.1/x", false},
      {"http://8.8.8.8:80/x", false},
      {"http://[2001:db8::1]/x", false},
      {"http://127.0.0.1.example/x?h=127.0.0.1", false},
      {"https://cdn.example/@127.0.0.1", false},  // '@' past the host
  };
  for (const auto &[url, local] : cases)
    EXPECT_EQ(on_private_address(url), local) << url;
}

}  // namespace
}  // namespace lvpm_tool
