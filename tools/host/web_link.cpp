// web_link.cpp: private and local addresses in links.
#include "web_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace lvpm_tool {
namespace {

// Decides from the text of a link alone, with no name lookup, whether its host is local or
// private. on_private_address() cuts the host out of the authority and takes one of two paths: a
// bracketed IPv6 literal, or a name or IPv4 literal. Literals end in range tests on the address
// bits, and a link whose host cannot be read counts as private.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// a is in host byte order. The masks test a prefix's fixed bits: 172.31 matches, as 31 & 0xF0 is
// 16, while 172.32 gives 32 and does not.
bool private_v4(std::uint32_t a) {
  const unsigned b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  return b0 == 0 || b0 == 10 || b0 == 127 ||                 // this host, 10/8
         (b0 == 100 && (b1 & 0xC0) == 64) ||                 // 100.64/10
         (b0 == 169 && b1 == 254) ||                         // link-local
         (b0 == 172 && (b1 & 0xF0) == 16) ||                 // 172.16/12
         (b0 == 192 && b1 == 168) ||                         // 192.168/16
         b0 >= 224;                                          // multicast, reserved
}

bool private_v6(const in6_addr &a) {
  const unsigned char *b = a.s6_addr;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (zero10 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
    // IPv4-mapped and IPv4-compatible forms (:: and ::1 among them).
    const std::uint32_t v4 = (std::uint32_t(b[12]) << 24) | (b[13] << 16) |
                             (b[14] << 8) | b[15];
    return private_v4(v4) || (b[10] == 0 && v4 <= 1);
  }
  return (b[0] & 0xFE) == 0xFC ||                 // unique local fc00::/7
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // link-local fe80::/10
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||  // site-local fec0::/10
         b[0] == 0xFF;                               // multicast
}

}  // namespace

bool on_private_address(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return true;
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#\\"));
  if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos)
    auth = auth.substr(at + 1);
  std::string host;
  if (!auth.empty() && auth[0] == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return true;
    host.assign(auth.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) != 1 || private_v6(a6);
  }
  host.assign(auth.substr(0, auth.find(':')));
  if (host.empty() || host.find('%') != std::string::npos) return true;
  for (char &c : host) c = lower(c);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 &&
                              host.compare(host.size() - 10, 10, ".localhost") == 0))
    return true;
  in_addr a4{};
  // inet_aton also takes short and hexadecimal forms: 127.1 is read as 127.0.0.1. ntohl gives
  // private_v4() the byte order it expects.
  if (inet_aton(host.c_str(), &a4) == 1) return private_v4(ntohl(a4.s_addr));
  return false;
}

}  // namespace lvpm_tool
