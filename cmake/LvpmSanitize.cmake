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
