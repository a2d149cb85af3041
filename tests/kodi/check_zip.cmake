# Checks that the zip ZIP holds each of NAMES (a list of paths inside it).
# Usage: cmake -DZIP=file.zip -DNAMES="a;b" -P check_zip.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${ZIP}")
endif()
string(REPLACE "\n" ";" listing "${listing}")
foreach(name IN LISTS NAMES)
  if(NOT name IN_LIST listing)
    message(FATAL_ERROR "${ZIP} lacks ${name}; it holds: ${listing}")
  endif()
endforeach()
