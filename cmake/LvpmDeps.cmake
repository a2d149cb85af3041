# yyjson 0.10 or later. Debian's package ships a CMake config without a
# version file, so ask for no version and check the header's version instead.
find_package(yyjson CONFIG QUIET)
if(NOT TARGET yyjson::yyjson)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(YYJSON QUIET IMPORTED_TARGET yyjson>=0.10)
  endif()
  if(TARGET PkgConfig::YYJSON)
    add_library(yyjson::yyjson ALIAS PkgConfig::YYJSON)
  else()
    message(FATAL_ERROR
      "yyjson 0.10 or later was not found. Run scripts/install-deps.sh, "
      "or install libyyjson-dev (0.10 or later).")
  endif()
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES yyjson::yyjson)
check_cxx_source_compiles([=[
#include <yyjson.h>
#if !defined(YYJSON_VERSION_HEX) || YYJSON_VERSION_HEX < 0x000A00
#error too old
#endif
int main() { return yyjson_version() >= 0x000A00 ? 0 : 1; }
]=] LVPM_YYJSON_0_10)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT LVPM_YYJSON_0_10)
  message(FATAL_ERROR
    "The installed yyjson is older than 0.10. Run scripts/install-deps.sh.")
endif()

find_package(Threads REQUIRED)
