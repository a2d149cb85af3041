# Compares the library's ABI with the committed baseline, or writes a new
# baseline: the exported functions with their symbol versions and the records
# and types they reach (abidw/abidiff), and the values of the result codes and
# caps bits and the fixed list paths (VALUES), which abidiff cannot see since
# the functions return int and take text.
# Usage: cmake -DLIB=path -DBASELINE=file.abi -DVALUES=file.values
#              -DHEADERS=include -DCC=compiler -DWORK=scratch-dir
#              [-DSANITIZE=flags] [-DRENEW=ON] -P abi_check.cmake

cmake_policy(SET CMP0057 NEW)

# The values: every TROV_E_*, TROV_OK and TROV_CAP* name trov.h defines,
# printed by a program compiled now from the header, and the values the
# library returns for them (abi_values.c).
file(READ ${HEADERS}/trov.h _header)
string(REGEX MATCHALL "TROV_(OK|E_[A-Z_]+) = -?[0-9]+" _codes "${_header}")
string(REGEX MATCHALL "#define TROV_CAPS?_[A-Z_]+" _caps "${_header}")
set(_names_h "")
foreach(item IN LISTS _codes _caps)
  string(REGEX REPLACE "^#define |  *=.*$" "" name "${item}")
  string(APPEND _names_h "X(${name})\n")
endforeach()
# The fixed list paths, which the library must route (not "no such folder").
string(REGEX MATCHALL "#define TROV_PATH_[A-Z_]+" _paths "${_header}")
set(_paths_h "")
foreach(item IN LISTS _paths)
  string(REGEX REPLACE "^#define " "" name "${item}")
  string(APPEND _paths_h "P(${name})\n")
endforeach()
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/abi_names.h "${_names_h}")
file(WRITE ${WORK}/abi_paths.h "${_paths_h}")
set(_cflags -std=c99 -I${WORK} -I${HEADERS})
if(SANITIZE)
  list(APPEND _cflags -fsanitize=${SANITIZE})
endif()
execute_process(COMMAND ${CC} ${_cflags} -o ${WORK}/abi_values
    ${CMAKE_CURRENT_LIST_DIR}/abi_values.c -ldl
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abi_values.c does not compile:\n${err}")
endif()
execute_process(COMMAND ${WORK}/abi_values ${LIB}
  OUTPUT_VARIABLE _printed RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abi_values failed (${rc}) on ${LIB}:\n${err}")
endif()
string(REGEX MATCHALL "header [^\n]+" _header_values "${_printed}")
string(REGEX MATCHALL "library [^\n]+" _library_values "${_printed}")
set(_problems "")
set(_listed "")
foreach(line IN LISTS _header_values)
  string(REGEX REPLACE "^header " "" line "${line}")
  list(APPEND _listed "${line}")
endforeach()
# What the library returns must be what its header says, whichever list is
# being checked or written.
foreach(line IN LISTS _library_values)
  string(REGEX REPLACE "^library " "" line "${line}")
  if(NOT line IN_LIST _listed)
    string(APPEND _problems "  the library gives ${line}, the header does not\n")
  endif()
endforeach()

set(common --exported-interfaces-only)
if(RENEW)
  if(_problems)
    message(FATAL_ERROR "the library does not match its header (rebuild it):\n${_problems}")
  endif()
  list(JOIN _listed "\n" _list_text)
  file(WRITE ${VALUES} "${_list_text}\n")
  message(STATUS "Result codes and caps written to ${VALUES}")
  find_program(ABIDW abidw)
  if(NOT ABIDW)
    message(FATAL_ERROR "abidw not found: install abigail-tools (scripts/install-deps.sh)")
  endif()
  # No paths, locations or dependencies: the baseline is the interface only.
  execute_process(COMMAND ${ABIDW} ${common} --headers-dir ${HEADERS}
      --no-corpus-path --no-comp-dir-path --no-show-locs --short-locs
      --no-elf-needed
      --out-file ${BASELINE} ${LIB}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "abidw failed (${rc}) on ${LIB}")
  endif()
  message(STATUS "ABI baseline written to ${BASELINE}")
  return()
endif()
find_program(ABIDIFF abidiff)
if(NOT ABIDIFF)
  message(FATAL_ERROR "abidiff not found: install abigail-tools (scripts/install-deps.sh)")
endif()
# No --headers-dir2: the baseline carries no locations, and with it abidiff
# files every change of the records away as private.
execute_process(COMMAND ${ABIDIFF} ${common} ${BASELINE} ${LIB}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
# abidiff does not compare symbol versions: the baseline's "name@@node" of
# every function against the library's.
file(STRINGS ${BASELINE} _base_syms REGEX "<elf-symbol name=")
set(_base_versions "")
foreach(line IN LISTS _base_syms)
  if(line MATCHES "name='([^']+)' version='([^']+)' is-default-version='yes'")
    list(APPEND _base_versions "${CMAKE_MATCH_1}@@${CMAKE_MATCH_2}")
  elseif(line MATCHES "name='([^']+)'")
    list(APPEND _base_versions "${CMAKE_MATCH_1}")
  endif()
endforeach()
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE _nm_out RESULT_VARIABLE _nm_rc)
string(REGEX MATCHALL "[^ \n]+ [^ A\n] [^ \n]+" _nm_lines "${_nm_out}")
set(_lib_versions "")
foreach(line IN LISTS _nm_lines)
  string(REGEX REPLACE "^[^ ]+ [^ ]+ " "" line "${line}")
  list(APPEND _lib_versions "${line}")
endforeach()
list(SORT _base_versions)
list(SORT _lib_versions)
if(NOT _nm_rc EQUAL 0 OR NOT _base_versions STREQUAL _lib_versions)
  string(APPEND _problems "  symbol versions: baseline ${_base_versions}\n"
    "  library ${_lib_versions}\n")
endif()

file(STRINGS ${VALUES} _committed)
foreach(line IN LISTS _listed)
  if(NOT line IN_LIST _committed)
    string(APPEND _problems "  the header has ${line}, ${VALUES} does not\n")
  endif()
endforeach()
foreach(line IN LISTS _committed)
  if(NOT line IN_LIST _listed)
    string(APPEND _problems "  ${VALUES} has ${line}, the header does not\n")
  endif()
endforeach()
# Any difference fails: bit 4 is an ABI change, bit 8 an incompatible one,
# bits 1 and 2 an error of abidiff itself.
if(_problems)
  set(out "result codes and caps bits:\n${_problems}${out}")
  if(rc EQUAL 0)
    set(rc "values")
  endif()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ABI differs from ${BASELINE} (abidiff status ${rc}):\n${out}\n"
    "If the change is deliberate, renew the baseline with the target abi-baseline.")
endif()
message(STATUS "ABI matches ${BASELINE}")
