# One sanitizer choice for every target of the build.
if(LVPM_SANITIZE)
  set(_lvpm_san_flags -fsanitize=${LVPM_SANITIZE} -fno-omit-frame-pointer -g)
  if(LVPM_SANITIZE MATCHES "address|undefined")
    list(APPEND _lvpm_san_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_lvpm_san_flags})
  add_link_options(-fsanitize=${LVPM_SANITIZE})
endif()

# Flags every target of ours gets.
set(LVPM_WARNINGS
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wformat=2>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic>)

# libFuzzer builds (clang only): every object gets libFuzzer's coverage
# instrumentation with AddressSanitizer and UndefinedBehaviorSanitizer; only
# the fuzz executables link libFuzzer itself, which brings their main.
set(LVPM_FUZZ_LINK_FLAGS "")
if(LVPM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LVPM_FUZZ needs clang; use the fuzz preset")
  endif()
  if(LVPM_SANITIZE)
    message(FATAL_ERROR "LVPM_FUZZ brings its own sanitizers; leave LVPM_SANITIZE empty")
  endif()
  # -O1: unoptimised instrumented code runs several times slower per input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
  set(LVPM_FUZZ_LINK_FLAGS -fsanitize=fuzzer)
endif()
