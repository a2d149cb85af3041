// kodi_settings.cpp: the add-on's settings screen from the option table.
#include "kodi_settings.h"

#include <string_view>

#include "option_table.h"

namespace pz_kodi {
namespace {

using lvpm_tool::OptionRow;
using lvpm_tool::OptionType;

std::string xml_attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One <setting> in Kodi's first settings format: a flag as a bool, a
// number as a whole number (Kodi's screen edits no fractions there), a path
// as a file chooser, the key as hidden text.
std::string setting_line(const OptionRow &o) {
  const std::string_view def = lvpm_tool::option_default(o, lvpm_tool::kHostKodi);
  std::string type, option, value(def);
  switch (o.type) {
    case OptionType::kFlag:
      type = "bool";
      value = def == "yes" ? "true" : "false";
      break;
    case OptionType::kText:
      type = "text";
      if (o.name == "api-key") option = "hidden";
      break;
    case OptionType::kPath: type = "file"; break;
    case OptionType::kSeconds:
    case OptionType::kWhole:
      type = "number";
      if (value.empty()) value = "0";
      break;
  }
  std::string line = "    <setting id=\"" + xml_attr(o.name) + "\" type=\"" +
                     type + "\" label=\"" + xml_attr(o.title) + "\"";
  if (!option.empty()) line += " option=\"" + option + "\"";
  line += " default=\"" + xml_attr(value) + "\"/>\n";
  return line;
}

}  // namespace

std::string settings_xml() {
  std::string common, advanced;
  for (const OptionRow &o : lvpm_tool::kOptionTable) {
    if (!lvpm_tool::read_by(o, lvpm_tool::kHostKodi)) continue;
    (o.common ? common : advanced) += setting_line(o);
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
         "<settings>\n"
         "  <category label=\"Account\">\n" +
         common +
         "  </category>\n"
         "  <category label=\"Advanced\">\n" +
         advanced +
         "  </category>\n"
         "</settings>\n";
}


}  // namespace pz_kodi
