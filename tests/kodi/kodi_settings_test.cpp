// The add-on's settings screen against the option table it is made from.
#include "kodi_settings.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "option_table.h"

namespace {

// The <setting …/> line of id in xml, or "".
std::string setting_of(const std::string &xml, std::string_view id) {
  const std::string open = "<setting id=\"" + std::string(id) + "\"";
  const std::size_t at = xml.find(open);
  if (at == std::string::npos) return "";
  return xml.substr(at, xml.find("/>", at) - at);
}

TEST(KodiSettings, EveryRowKodiReadsAndNoOther) {
  const std::string xml = pz_kodi::settings_xml();
  for (const lvpm_tool::OptionRow &o : lvpm_tool::kOptionTable) {
    const std::string line = setting_of(xml, o.name);
    EXPECT_EQ(!line.empty(), lvpm_tool::read_by(o, lvpm_tool::kHostKodi)) << o.name;
  }
  // One per row: ids are not repeated.
  std::size_t n = 0;
  for (std::size_t at = xml.find("<setting "); at != std::string::npos;
       at = xml.find("<setting ", at + 1))
    ++n;
  std::size_t rows = 0;
  for (const lvpm_tool::OptionRow &o : lvpm_tool::kOptionTable)
    rows += lvpm_tool::read_by(o, lvpm_tool::kHostKodi) ? 1 : 0;
  EXPECT_EQ(n, rows);
}

TEST(KodiSettings, TypesAndDefaultsFollowTheTable) {
  const std::string xml = pz_kodi::settings_xml();
  struct Case {
    const char *id, *type, *def;
  } cases[] = {
      {"api-key", "text", ""},     {"api-key-file", "file", ""},
      {"timeout", "number", "15"}, {"max-answer", "number", "1536"},
      {"allow-writes", "bool", "false"}, {"season", "number", "0"},
  };
  for (const Case &c : cases) {
    const std::string line = setting_of(xml, c.id);
    EXPECT_NE(line.find(std::string("type=\"") + c.type + "\""), std::string::npos)
        << line;
    EXPECT_NE(line.find(std::string("default=\"") + c.def + "\""), std::string::npos)
        << line;
  }
  // The key is typed in hidden, and nothing else is.
  EXPECT_NE(setting_of(xml, "api-key").find("option=\"hidden\""), std::string::npos);
  EXPECT_EQ(xml.find("option=\"hidden\""), xml.rfind("option=\"hidden\""));
}

TEST(KodiSettings, TheXmlIsWellFormedEnoughForKodi) {
  const std::string xml = pz_kodi::settings_xml();
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_NE(xml.find("<settings>"), std::string::npos);
  EXPECT_NE(xml.find("</settings>"), std::string::npos);
  // Titles go into attributes: no raw quote or angle bracket inside one.
  const std::regex attr("=\"([^\"]*)\"");
  for (std::sregex_iterator it(xml.begin(), xml.end(), attr), end; it != end; ++it)
    EXPECT_EQ((*it)[1].str().find_first_of("<>"), std::string::npos) << (*it)[0];
}

}  // namespace
