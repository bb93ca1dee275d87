# zinq_component(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [SERIAL_TESTS ...])
#
# Builds components/zinq-<name> as one static library, zinq::<name>, from every .cpp under src/,
# with include/ as its public include folder, and one GoogleTest executable
# zinq-<name>-tests from every tests/*_test.cpp, registered with CTest test by test.
# SERIAL_TESTS names tests (Suite.Test) that CTest runs with no other test beside them: a crash
# test whose kill points are drawn from a run it times itself, and whose rounds therefore take
# as long as the machine's other tests make its disk syncs.
# Fuzz targets (fuzz/*_fuzz.cpp) are built when ZINQ_FUZZ is on, benchmarks (bench/*.cpp)
# when ZINQ_BUILD_BENCH is on.
function(zinq_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;SERIAL_TESTS" ${ARGN})
  set(target zinq_${name})
  string(REPLACE "-" "_" target "${target}")

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} zinq_build_options)
    zinq_unity_batches(${target} ${ZINQ_LIB_UNITY_BATCH})
    zinq_use_pch(${target} LIB)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(zinq::${name} ALIAS ${target})

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(ZINQ_BUILD_TESTS AND tests)
    set(test_target zinq-${name}-tests)
    add_executable(${test_target} ${tests})
    target_include_directories(${test_target} PRIVATE
      "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${test_target} PRIVATE
      ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
      zinq_build_options)
    target_compile_definitions(${test_target} PRIVATE
      ZINQ_SHARED_DIR="${ZINQ_SHARED_DIR}"
      ZINQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    zinq_lean_test_build(${test_target})
    zinq_use_pch(${test_target} TEST)
    set(discover_filter "")
    if(ARG_SERIAL_TESTS)
      list(JOIN ARG_SERIAL_TESTS ":" serial_tests)
      set(discover_filter TEST_FILTER "-${serial_tests}")
    endif()
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}."
      ${discover_filter}
      PROPERTIES TIMEOUT 600)
    foreach(serial IN LISTS ARG_SERIAL_TESTS)
      add_test(NAME ${name}.${serial} COMMAND ${test_target} --gtest_filter=${serial})
      set_tests_properties(${name}.${serial} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
    endforeach()
  endif()

  if(ZINQ_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp")
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fuzz_name "${fuzzer}" NAME_WE)
      add_executable(zinq-${fuzz_name} "${fuzzer}")
      target_link_libraries(zinq-${fuzz_name} PRIVATE ${target} zinq_build_options)
      # The packaged libFuzzer driver is built against libstdc++ while the fuzz build uses
      # libc++, so libstdc++ is linked in beside it.
      find_library(ZINQ_LIBSTDCXX NAMES libstdc++.so.6 REQUIRED)
      target_link_options(zinq-${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(zinq-${fuzz_name} PRIVATE -Wl,--no-as-needed "${ZINQ_LIBSTDCXX}")
      set_property(GLOBAL APPEND PROPERTY ZINQ_FUZZ_TARGETS zinq-${fuzz_name})
    endforeach()
  endif()

  if(ZINQ_BUILD_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
    if(benches)
      add_executable(zinq-${name}-bench ${benches})
      target_link_libraries(zinq-${name}-bench PRIVATE ${target} benchmark::benchmark zinq_build_options)
      zinq_use_allocator(zinq-${name}-bench)
    endif()
  endif()
endfunction()

# zinq_unity_batches(<target> <size>)
# With a size above 0, that many of the target's sources are compiled as one translation unit,
# so that the headers and templates they share are compiled once per batch instead of once per
# file. Sources whose file-local names clash with a neighbour's in the same batch are compiled
# on their own: cmake/unity-skip.txt lists them.
function(zinq_unity_batches target size)
  if(NOT size GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${size})
  file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/unity-skip.txt" skip REGEX "^[^#]")
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${source}")
    if(rel IN_LIST skip)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# zinq_lib_unity_batch(<target> <size>)
# A component library whose sources share most of their headers and templates compiles
# quicker in fewer, larger batches: <size> sources per batch in place of ZINQ_LIB_UNITY_BATCH
# (0 there still builds one translation unit per source).
function(zinq_lib_unity_batch target size)
  if(ZINQ_LIB_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# zinq_lean_test_build(<target>)
# Test code is compiled for a quick build: ZINQ_TEST_CXX_FLAGS (by default -Og without debug
# information outside Debug builds) in unity batches of ZINQ_TEST_UNITY_BATCH sources. The code
# under test keeps the build type's flags.
function(zinq_lean_test_build target)
  if(ZINQ_TEST_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ZINQ_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  zinq_unity_batches(${target} ${ZINQ_TEST_UNITY_BATCH})
endfunction()

# zinq_test_tool(<target>)
# A helper program that only tests run (a stub node, a probe, a child a test kills): its own
# code is built as test code is, with the lean test flags and the tests' precompiled header; the
# libraries it links keep their flags.
function(zinq_test_tool target)
  if(ZINQ_TEST_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ZINQ_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  # The macros the precompiled GoogleTest headers were compiled with (GoogleTest's package gives
  # them as compile options); nothing of GoogleTest is linked.
  target_compile_options(${target} PRIVATE
    $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  zinq_use_pch(${target} TEST)
endfunction()

# Whether the GNU linker packs relative relocations (DT_RELR, binutils 2.38 and later).
execute_process(COMMAND ld.bfd --help OUTPUT_VARIABLE _zinq_bfd_help ERROR_QUIET)
if(_zinq_bfd_help MATCHES "pack-relative-relocs")
  set(ZINQ_BFD_PACKS_RELOCS ON)
else()
  set(ZINQ_BFD_PACKS_RELOCS OFF)
endif()

# zinq_program(<program-name> [SYSTEM_MALLOC] SOURCES ... DEPS ...)
# One of the three programs, built from a component's main sources. SYSTEM_MALLOC keeps glibc's
# malloc for a program whose runs are mostly its own start (the replacement's set-up is paid
# at every start). In Release builds the program is linked without its symbol tables unless
# ZINQ_STRIP is off, and with its relative relocations packed (DT_RELR): a table of a few
# kilobytes in place of one entry of 24 bytes per pointer (400 KB of zinq-host, 150 KB of
# zinq-zivurerav), which `zinq install` copies and forces to disk and the loader reads at every
# start. mold 1.10 writes that table without the symbol version that glibc requires of it, so a
# Release program links with the GNU linker where that one packs (about a second more per link).
function(zinq_program program)
  cmake_parse_arguments(ARG "SYSTEM_MALLOC" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${program} ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS} zinq_build_options)
  if(NOT ARG_SYSTEM_MALLOC)
    zinq_use_allocator(${program})
  endif()
  if(ZINQ_STRIP)
    target_link_options(${program} PRIVATE $<$<CONFIG:Release>:LINKER:--strip-all>)
  endif()
  if(ZINQ_BFD_PACKS_RELOCS AND NOT ZINQ_FUZZ)
    target_link_options(${program} PRIVATE
      $<$<CONFIG:Release>:-fuse-ld=bfd> $<$<CONFIG:Release>:LINKER:-z,pack-relative-relocs>)
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION bin)
  # The trace-export module is loaded from beside the program (zinq-telemetry).
  if(NOT ZINQ_FUZZ)
    add_dependencies(${program} zinq_otlp_exporter)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:zinq_otlp_exporter>"
              "$<TARGET_FILE_DIR:${program}>")
  endif()
endfunction()
