# Warnings and sanitizers applied to every zinq target through zinq_apply_build_options().
add_library(zinq_build_options INTERFACE)
target_compile_options(zinq_build_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers)

if(ZINQ_SANITIZE)
  target_compile_options(zinq_build_options INTERFACE
    -fsanitize=${ZINQ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zinq_build_options INTERFACE -fsanitize=${ZINQ_SANITIZE})
endif()

if(ZINQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZINQ_FUZZ=ON needs clang (use make fuzz)")
  endif()
  # Instrument every library; only the fuzz executables link the libFuzzer driver.
  target_compile_options(zinq_build_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(zinq_build_options INTERFACE -fsanitize=address,undefined)
endif()
