# Compares the library's ABI (exported functions and the records and types
# they reach) with the committed baseline, or writes a new baseline.
# Usage: cmake -DLIB=path -DBASELINE=file.abi -DHEADERS=include
#              [-DRENEW=ON] -P abi_check.cmake
set(common --exported-interfaces-only)
if(RENEW)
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
# Any difference fails: bit 4 is an ABI change, bit 8 an incompatible one,
# bits 1 and 2 an error of abidiff itself.
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ABI differs from ${BASELINE} (abidiff status ${rc}):\n${out}\n"
    "If the change is deliberate, renew the baseline with the target abi-baseline.")
endif()
message(STATUS "ABI matches ${BASELINE}")
