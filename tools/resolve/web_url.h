// web_url.h: what a host checks in a link before it hands it to a player.
#ifndef LVPM_TOOLS_WEB_URL_H
#define LVPM_TOOLS_WEB_URL_H

#include <string>
#include <string_view>

namespace lvpm_tool {

// An absolute http:// or https:// URL (the scheme in any case) with a host,
// its authority plain ASCII (a player's resolver may map a fullwidth or
// other non-ASCII host onto any address), and without a space or a control
// character (C0, DEL, C1) anywhere in it.
bool is_web_url(std::string_view url);

// The host of a URL as written: after "//", without a user name, a port or
// an IPv6 address's brackets; "" when it has none.
std::string url_host(std::string_view url);

// Whether host names this machine or a network of its own: a literal
// loopback, link-local, private, shared (100.64/10) or "this network"
// (0/8) IPv4 address in any form the resolver reads ("127.1", "0x7f.1",
// "2130706433"), an IPv6 loopback, unspecified, link-local or unique local
// address, either of them IPv4-mapped, compatible or NAT64-translated, or
// the name localhost. A host that cannot be judged (percent-encoded, not
// plain ASCII, or bracketed but not IPv6) counts as one.
bool is_private_address(std::string_view host);

// Whether the link's host is such an address, under any reading of its
// authority (a '@' or '\\' in it may be taken differently by the player).
bool links_to_private_address(std::string_view url);

// Whether two hosts are the same: the same address however written, or the
// same name in any letter case.
bool same_host(std::string_view a, std::string_view b);

// Whether a host may fetch a link (any player, and the mount): not on a
// loopback, link-local or private address, unless on api_host, the host of
// the API root the user gave ("" for none), where a local stand-in of the
// service serves its files.
bool may_fetch_link(std::string_view url, std::string_view api_host);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_WEB_URL_H
