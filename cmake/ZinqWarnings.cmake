# Warnings and sanitizers applied to every zinq target through zinq_apply_build_options().
add_library(zinq_build_options INTERFACE)
target_compile_options(zinq_build_options INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)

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

  # libc++ 16's std::expected may keep its has-value flag in the tail padding of the value or
  # error, and constructing the value after setting the flag overwrites it (LLVM issue 68552,
  # fixed in libc++ 18): an expected holding a value then reads as holding an error. The fuzz
  # build compiles against a copy of that one header with [[no_unique_address]] taken off the
  # union, found ahead of libc++'s own headers by every zinq target.
  string(REGEX MATCH "^[0-9]+" _zinq_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_file(ZINQ_LIBCXX_EXPECTED_H "__expected/expected.h"
            PATHS "/usr/lib/llvm-${_zinq_clang_major}/include/c++/v1" NO_DEFAULT_PATH)
  if(ZINQ_LIBCXX_EXPECTED_H)
    file(READ "${ZINQ_LIBCXX_EXPECTED_H}" _zinq_expected_text)
    string(FIND "${_zinq_expected_text}" "_LIBCPP_NO_UNIQUE_ADDRESS union __union_t" _zinq_bug)
    if(NOT _zinq_bug EQUAL -1)
      string(REPLACE "_LIBCPP_NO_UNIQUE_ADDRESS union __union_t" "union __union_t"
             _zinq_expected_text "${_zinq_expected_text}")
      set(_zinq_fix_dir "${CMAKE_BINARY_DIR}/libcxx-fixes")
      file(WRITE "${_zinq_fix_dir}/__expected/expected.h" "${_zinq_expected_text}")
      target_include_directories(zinq_build_options BEFORE INTERFACE "${_zinq_fix_dir}")
    endif()
  endif()
endif()
