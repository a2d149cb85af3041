# Checks what the programs' folders include: host/ only its own headers and
# the public ones (include/); resolve/ its own, host's and the public ones;
# each program (lvpm/, mpv/, vlc/ and any that joins them) its own, host's,
# the public ones and, for every program but lvpm, resolve's. So host/ and
# resolve/ include no program, and no program includes another.
# Usage: cmake -DTOOLS=<tools folder> -DPUBLIC=<include folder> -P include_rooms.cmake
cmake_minimum_required(VERSION 3.25)

function(headers_of dir out)
  file(GLOB found RELATIVE ${dir} ${dir}/*.h)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

headers_of(${PUBLIC} public)
headers_of(${TOOLS}/host host)
headers_of(${TOOLS}/resolve resolve)
# Every folder under tools/ is a room: the two shared ones and the programs.
file(GLOB rooms LIST_DIRECTORIES true RELATIVE ${TOOLS} ${TOOLS}/*)
set(bad "")
foreach(room IN LISTS rooms)
  if(NOT IS_DIRECTORY ${TOOLS}/${room})
    continue()
  endif()
  headers_of(${TOOLS}/${room} own)
  set(allowed ${own} ${public})
  if(NOT room STREQUAL "host")
    list(APPEND allowed ${host})
  endif()
  if(NOT room STREQUAL "host" AND NOT room STREQUAL "resolve"
     AND NOT room STREQUAL "lvpm")
    list(APPEND allowed ${resolve})  # a player's plug-in
  endif()
  if(room STREQUAL "lvpm")
    list(APPEND allowed lvpm_version.h)  # the version, written by the build
  endif()
  file(GLOB_RECURSE sources ${TOOLS}/${room}/*.cpp ${TOOLS}/${room}/*.h)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} lines REGEX "^#include \"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
      if(NOT name IN_LIST allowed)
        file(RELATIVE_PATH shown ${TOOLS} ${src})
        string(APPEND bad "  ${shown} includes \"${name}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes outside what the folder may use:\n${bad}")
endif()
