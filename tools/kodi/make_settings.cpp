// make_settings.cpp: writes the add-on's resources/settings.xml from the
// option table at build time, so that Kodi's settings screen offers what
// every other host offers, under the same names.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "option_table.h"

namespace {

using lvpm_tool::OptionSpec;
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
std::string setting_line(const OptionSpec &o) {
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

std::string settings_xml() {
  std::string common, advanced;
  for (const OptionSpec &o : lvpm_tool::kOptionTable) {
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

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: make_settings OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << settings_xml();
  out.close();
  if (!out) {
    std::cerr << "make_settings: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
