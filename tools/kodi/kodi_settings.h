// kodi_settings.h: the add-on's resources/settings.xml, made from the
// option table, so that Kodi's settings screen offers what every other host
// offers, under the same names.
#ifndef LVPM_TOOLS_KODI_KODI_SETTINGS_H
#define LVPM_TOOLS_KODI_KODI_SETTINGS_H

#include <string>

namespace pz_kodi {

// Every option the table gives Kodi (kHostKodi), in the table's order, in
// Kodi's first settings format: the common ones under "Account", the rest
// under "Advanced"; setting ids are the table's names.
std::string settings_xml();

}  // namespace pz_kodi

#endif  // LVPM_TOOLS_KODI_KODI_SETTINGS_H
