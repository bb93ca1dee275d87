# The malloc the programs and benchmark executables run with. Much of a load or an update is
# small, short-lived allocations spread over threads, where glibc's malloc spends a noticeable
# share of the time; mimalloc (Debian libmimalloc-dev) replaces malloc, free and operator new
# for the whole process once its shared library is loaded ahead of libc.
#
#   ZINQ_ALLOCATOR=auto      mimalloc when found, else the system malloc (the default)
#   ZINQ_ALLOCATOR=mimalloc  mimalloc, or a configure error when it is missing
#   ZINQ_ALLOCATOR=jemalloc  jemalloc (libjemalloc-dev), or a configure error when missing
#   ZINQ_ALLOCATOR=system    glibc's malloc
#
# Test executables keep the system malloc, and sanitizer and fuzz builds always do: their
# runtimes bring a malloc of their own, and a second replacement would hide what they check.
set(ZINQ_ALLOCATOR "auto" CACHE STRING "malloc of the programs and benchmarks: auto, mimalloc, jemalloc or system")
set_property(CACHE ZINQ_ALLOCATOR PROPERTY STRINGS auto mimalloc jemalloc system)

set(ZINQ_ALLOCATOR_LIBRARY "")
set(ZINQ_ALLOCATOR_SOURCES "")
set(ZINQ_ALLOCATOR_INCLUDE "")
if(ZINQ_SANITIZE OR ZINQ_FUZZ)
  if(ZINQ_ALLOCATOR STREQUAL "mimalloc" OR ZINQ_ALLOCATOR STREQUAL "jemalloc")
    message(STATUS "ZINQ_ALLOCATOR=${ZINQ_ALLOCATOR} ignored: sanitizer builds keep the system malloc")
  endif()
elseif(ZINQ_ALLOCATOR STREQUAL "auto" OR ZINQ_ALLOCATOR STREQUAL "mimalloc")
  find_library(ZINQ_MIMALLOC_LIB NAMES mimalloc)
  find_path(ZINQ_MIMALLOC_INCLUDE mimalloc.h)
  if(ZINQ_MIMALLOC_LIB AND ZINQ_MIMALLOC_INCLUDE)
    set(ZINQ_ALLOCATOR_LIBRARY "${ZINQ_MIMALLOC_LIB}")
    # Its settings, compiled into every program that links it.
    set(ZINQ_ALLOCATOR_SOURCES "${CMAKE_CURRENT_LIST_DIR}/allocator/mimalloc_options.cpp")
    set(ZINQ_ALLOCATOR_INCLUDE "${ZINQ_MIMALLOC_INCLUDE}")
  elseif(ZINQ_ALLOCATOR STREQUAL "mimalloc")
    message(FATAL_ERROR "ZINQ_ALLOCATOR=mimalloc but libmimalloc was not found (Debian libmimalloc-dev)")
  endif()
elseif(ZINQ_ALLOCATOR STREQUAL "jemalloc")
  find_library(ZINQ_JEMALLOC_LIB NAMES jemalloc)
  if(NOT ZINQ_JEMALLOC_LIB)
    message(FATAL_ERROR "ZINQ_ALLOCATOR=jemalloc but libjemalloc was not found (Debian libjemalloc-dev)")
  endif()
  set(ZINQ_ALLOCATOR_LIBRARY "${ZINQ_JEMALLOC_LIB}")
elseif(NOT ZINQ_ALLOCATOR STREQUAL "system")
  message(FATAL_ERROR "ZINQ_ALLOCATOR must be auto, mimalloc, jemalloc or system, not '${ZINQ_ALLOCATOR}'")
endif()
if(ZINQ_ALLOCATOR_LIBRARY)
  message(STATUS "Programs and benchmarks link ${ZINQ_ALLOCATOR_LIBRARY}")
else()
  message(STATUS "Programs and benchmarks use the system malloc")
endif()

# zinq_use_allocator(<target>): links the chosen malloc into one executable. Nothing in the
# program calls the library by name, so it is linked with --no-as-needed: otherwise the linker
# would drop it and glibc's malloc would stay.
function(zinq_use_allocator target)
  if(ZINQ_ALLOCATOR_LIBRARY)
    target_link_libraries(${target} PRIVATE
      "-Wl,--push-state,--no-as-needed" "${ZINQ_ALLOCATOR_LIBRARY}" "-Wl,--pop-state")
  endif()
  if(ZINQ_ALLOCATOR_SOURCES)
    target_sources(${target} PRIVATE ${ZINQ_ALLOCATOR_SOURCES})
    target_include_directories(${target} SYSTEM PRIVATE "${ZINQ_ALLOCATOR_INCLUDE}")
  endif()
endfunction()
