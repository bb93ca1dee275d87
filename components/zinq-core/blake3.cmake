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
  target_compile_definitions(zinq_core PRIVATE ZINQ_BLAKE3_X86_KERNELS)
endif()
