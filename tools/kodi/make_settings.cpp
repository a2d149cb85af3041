// make_settings.cpp: writes the add-on's resources/settings.xml at build
// time (see kodi_settings.h).
#include <fstream>
#include <iostream>

#include "kodi_settings.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: make_settings OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << pz_kodi::settings_xml();
  out.close();
  if (!out) {
    std::cerr << "make_settings: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
