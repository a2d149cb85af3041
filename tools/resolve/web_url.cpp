// web_url.cpp: web links and the addresses they lead to.
#include "web_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "text.h"

namespace lvpm_tool {
namespace {

// The authority of an http(s) URL: what follows "//" up to the path, the
// query or the fragment.
std::string_view authority(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The host at the start of s, up to a port, the end of a user name or a
// backslash; an IPv6 address without its brackets.
std::string host_at(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    const std::size_t close = s.find(']');
    return std::string(close == std::string_view::npos
                           ? s.substr(1)
                           : s.substr(1, close - 1));
  }
  return std::string(s.substr(0, s.find_first_of(":@\\")));
}

// An address read from a host as the resolver reads a literal: IPv4 in
// any form inet_aton takes, IPv6 in brackets (a zone dropped), as 16 bytes
// (IPv4 mapped into IPv6).
std::optional<in6_addr> literal(std::string_view host) {
  in6_addr a6{};
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    inner = inner.substr(0, inner.find('%'));
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    return a6;
  }
  std::string h(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  in_addr a4{};
  if (h.empty() || inet_aton(h.c_str(), &a4) != 1) return std::nullopt;
  a6.s6_addr[10] = a6.s6_addr[11] = 0xFF;
  std::memcpy(a6.s6_addr + 12, &a4, 4);
  return a6;
}

bool private_v4(const unsigned char *b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 ||  // this network, 10/8
         (b[0] == 100 && (b[1] & 0xC0) == 64) ||     // shared, 100.64/10
         (b[0] == 169 && b[1] == 254) ||             // link-local
         (b[0] == 172 && (b[1] & 0xF0) == 16) ||     // 172.16/12
         (b[0] == 192 && b[1] == 168);               // 192.168/16
}

bool private_v6(const in6_addr &a) {
  const unsigned char *b = a.s6_addr;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B};
  static constexpr unsigned char kZero[12] = {};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return private_v4(b + 12);
  if (std::memcmp(b, kZero, 12) == 0)  // ::, ::1 and IPv4-compatible forms
    return true;
  return (b[0] & 0xFE) == 0xFC ||                    // unique local fc00::/7
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // link-local fe80::/10
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0);    // site-local fec0::/10
}

std::string lower_name(std::string_view host) {
  std::string h(host);
  for (char &c : h) c = ascii_lower(c);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Whether a host is plain ASCII: a resolver may map other characters
// (fullwidth digits, ideographic full stops) onto an address that the
// checks here, which read ASCII, would not see.
bool ascii_host(std::string_view host) {
  for (unsigned char c : host)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

bool is_web_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  for (std::size_t i = 0; i + 1 < url.size(); ++i)  // C1 in UTF-8
    if (static_cast<unsigned char>(url[i]) == 0xC2 &&
        static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(url[i + 1]) <= 0x9F)
      return false;
  if (!iprefix(url, "http://") && !iprefix(url, "https://")) return false;
  // Every reading of the authority, as links_to_private_address takes them.
  if (!ascii_host(authority(url))) return false;
  return !url_host(url).empty();
}

std::string url_host(std::string_view url) {
  const std::string_view auth = authority(url);
  const std::size_t at = auth.rfind('@');
  return host_at(at == std::string_view::npos ? auth : auth.substr(at + 1));
}

bool is_private_address(std::string_view host) {
  const bool v6 = host.find(':') != std::string_view::npos;
  if ((!v6 && host.find_first_of("%[]") != std::string_view::npos) ||
      !ascii_host(host))
    return true;  // the player and this check might read it differently
  if (const std::optional<in6_addr> a =
          literal(v6 ? "[" + std::string(host) + "]" : std::string(host)))
    return private_v6(*a);
  if (v6) return true;
  const std::string name = lower_name(host);
  return name == "localhost" ||
         (name.size() > 10 &&
          name.compare(name.size() - 10, 10, ".localhost") == 0);
}

bool links_to_private_address(std::string_view url) {
  const std::string_view auth = authority(url);
  if (!ascii_host(auth) || is_private_address(url_host(url))) return true;
  if (auth.find_first_of("@\\") == std::string_view::npos) return false;
  // Other readings a player's parser might take: the host before any '@'
  // or backslash, and the one after the first '@'.
  if (is_private_address(host_at(auth))) return true;
  const std::size_t at = auth.find('@');
  return at != std::string_view::npos &&
         is_private_address(host_at(auth.substr(at + 1)));
}

bool same_host(std::string_view a, std::string_view b) {
  auto bracket = [](std::string_view h) {
    return h.find(':') != std::string_view::npos ? "[" + std::string(h) + "]"
                                                 : std::string(h);
  };
  const std::optional<in6_addr> x = literal(bracket(a));
  const std::optional<in6_addr> y = literal(bracket(b));
  if (x || y) return x && y && std::memcmp(x->s6_addr, y->s6_addr, 16) == 0;
  return !a.empty() && lower_name(a) == lower_name(b);
}

bool may_fetch_link(std::string_view url, std::string_view api_host) {
  return !links_to_private_address(url) ||
         (!api_host.empty() && same_host(url_host(url), api_host));
}

}  // namespace lvpm_tool
