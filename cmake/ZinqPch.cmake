# Precompiled headers. Nearly every translation unit parses the same standard library headers,
# most of them Asio's coroutine headers, and every test file GoogleTest's and gMock's: a few
# seconds each before a line of our own is read. Two headers are precompiled once per build,
# one with the libraries' flags and one with the test sources' flags, and reused by every
# library and test executable of a component (zinq_component). Only our own code's headers
# stay out of them, so a change to a zinq header never rebuilds a precompiled header.
#
# Only with GCC: the fuzz build (clang) keeps the plain build. -DZINQ_PCH=OFF turns them off.
# With ccache, a precompiled header needs the pch_defines and time_macros sloppiness (the
# compiler launcher sets it, see CMakeLists.txt); the precompiled header itself is cached too,
# so a fresh build folder with a warm cache hits as before.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET zinq_dep::asio)
  set(_zinq_pch_default ON)
else()
  set(_zinq_pch_default OFF)
endif()
option(ZINQ_PCH "Precompile the standard, Asio and GoogleTest headers" ${_zinq_pch_default})

# The standard headers most of the tree includes, and Asio's coroutine headers. None of them
# may bring in a name that argument-dependent lookup would prefer to a file's own (<filesystem>
# brings std::quoted, <iomanip>'s, which a local quoted(std::string_view) loses to). Precompiled
# headers must see the same macros as the sources that use them: Asio's standalone settings
# are given to every user of the headers below.
set(ZINQ_PCH_COMMON_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <system_error> <tuple> <unordered_map> <unordered_set> <utility> <variant>
  <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <asio/experimental/awaitable_operators.hpp>)
set(ZINQ_PCH_TEST_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <filesystem> <fstream> <sstream> <thread> <asio/io_context.hpp>)

if(ZINQ_PCH)
  set(_zinq_pch_source "${CMAKE_BINARY_DIR}/zinq_pch_host.cpp")
  if(NOT EXISTS "${_zinq_pch_source}")
    file(WRITE "${_zinq_pch_source}" "// Hosts a precompiled header; compiles to nothing.\n")
  endif()

  # Library sources: the build type's flags.
  add_library(zinq_lib_pch OBJECT "${_zinq_pch_source}")
  target_link_libraries(zinq_lib_pch PRIVATE zinq_dep::asio zinq_build_options)
  target_precompile_headers(zinq_lib_pch PRIVATE ${ZINQ_PCH_COMMON_HEADERS})

  # Test sources: the lean test flags (zinq_lean_test_build) and GoogleTest.
  if(ZINQ_BUILD_TESTS)
    add_library(zinq_test_pch OBJECT "${_zinq_pch_source}")
    target_link_libraries(zinq_test_pch PRIVATE
      zinq_dep::asio GTest::gtest GTest::gmock zinq_build_options)
    if(ZINQ_TEST_CXX_FLAGS)
      separate_arguments(_zinq_test_flags UNIX_COMMAND "${ZINQ_TEST_CXX_FLAGS}")
      target_compile_options(zinq_test_pch PRIVATE ${_zinq_test_flags})
    endif()
    target_precompile_headers(zinq_test_pch PRIVATE
      ${ZINQ_PCH_COMMON_HEADERS} ${ZINQ_PCH_TEST_HEADERS})
  endif()
endif()

# zinq_use_pch(<target> LIB|TEST)
# Compiles <target>'s sources with the library or the test precompiled header. A source with
# compile options of its own (an instruction set, say) keeps the plain build: set
# SKIP_PRECOMPILE_HEADERS on it.
function(zinq_use_pch target kind)
  if(NOT ZINQ_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    set(host zinq_test_pch)
  else()
    set(host zinq_lib_pch)
  endif()
  if(NOT TARGET ${host})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  # The macros the precompiled Asio headers were compiled with.
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:zinq_dep_asio,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
