# BLAKE3's SIMD kernels: each file is compiled for its own instruction set and chosen at run
# time from what the CPU reports, so the library itself still runs on any x86-64. Outside
# Debug builds the kernels get -O3, whose scheduling of the eight-wide rounds is about a
# quarter faster than -O2's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_blake3_src "${CMAKE_CURRENT_SOURCE_DIR}/src")
  set(_blake3_opt "$<$<NOT:$<CONFIG:Debug>>:-O3>")
  set_source_files_properties("${_blake3_src}/blake3_sse41.cpp" PROPERTIES
    COMPILE_OPTIONS "-msse4.1;${_blake3_opt}")
  set_source_files_properties("${_blake3_src}/blake3_avx2.cpp" PROPERTIES
    COMPILE_OPTIONS "-mavx2;${_blake3_opt}")
  set_source_files_properties("${_blake3_src}/blake3_avx512.cpp" PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512vl;${_blake3_opt}")
  # Their instruction sets differ from the precompiled header's, which they cannot use.
  set_source_files_properties("${_blake3_src}/blake3_sse41.cpp" "${_blake3_src}/blake3_avx2.cpp"
    "${_blake3_src}/blake3_avx512.cpp" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_compile_definitions(zinq_core PRIVATE ZINQ_BLAKE3_X86_KERNELS)
endif()

# Benchmarks: Google Benchmark's own main for zinq-core-bench (a main defined in a bench file
# still takes precedence), and a one-file hasher that bench/compare.sh times beside b3sum.
if(ZINQ_BUILD_BENCH AND TARGET zinq-core-bench)
  target_link_libraries(zinq-core-bench PRIVATE benchmark::benchmark_main)
  add_executable(zinq-blake3-file "${CMAKE_CURRENT_SOURCE_DIR}/bench/tools/blake3_file.cpp")
  target_link_libraries(zinq-blake3-file PRIVATE zinq_core zinq_build_options)
endif()
