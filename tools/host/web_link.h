// web_link.h: what a host checks in a link before a player fetches it.
#ifndef LVPM_TOOLS_WEB_LINK_H
#define LVPM_TOOLS_WEB_LINK_H

#include <string_view>

namespace lvpm_tool {

// Whether the host of an http(s) URL is this machine or a network of its
// own: a loopback, link-local, private, shared or unspecified address
// written literally (IPv4 in any form inet_aton reads, IPv6 in brackets,
// IPv4-mapped included) or a localhost name. A host that cannot be read,
// or that is percent-encoded, counts as one: such a link is refused, not
// guessed at.
bool on_private_address(std::string_view url);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_WEB_LINK_H
