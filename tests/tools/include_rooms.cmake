# Checks what the programs' folders include: host/ only its own headers and
# the public ones (include/), lvpm/, mpv/ and vlc/ their own, host's and the
# public ones, so nothing reaches into lvpm/, mpv/ or vlc/ from outside.
# Usage: cmake -DTOOLS=<tools folder> -DPUBLIC=<include folder> -P include_rooms.cmake
cmake_minimum_required(VERSION 3.25)

function(headers_of dir out)
  file(GLOB found RELATIVE ${dir} ${dir}/*.h)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

headers_of(${PUBLIC} public)
headers_of(${TOOLS}/host host)
set(bad "")
foreach(room host lvpm mpv vlc)
  headers_of(${TOOLS}/${room} own)
  set(allowed ${own} ${public})
  if(NOT room STREQUAL "host")
    list(APPEND allowed ${host})
  endif()
  if(room STREQUAL "lvpm")
    list(APPEND allowed lvpm_version.h)  # the version, written by the build
  endif()
  file(GLOB sources ${TOOLS}/${room}/*.cpp ${TOOLS}/${room}/*.h)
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
