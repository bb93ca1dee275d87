# Third-party libraries, all from Debian packages (scripts/install-deps.sh). Each becomes an
# imported target; components link only the ones they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# libcrypto as components link it: the shared library, except in a program that sets the
# target property ZINQ_STATIC_CRYPTO, which links the static archive when Debian's is there.
# The `zinq` client starts for every command, and loading and relocating the shared library was
# about a fifth of its start.
find_library(ZINQ_CRYPTO_STATIC NAMES libcrypto.a)
add_library(zinq_dep_crypto INTERFACE)
if(ZINQ_CRYPTO_STATIC)
  set(zinq_static_crypto "$<BOOL:$<TARGET_PROPERTY:ZINQ_STATIC_CRYPTO>>")
  target_include_directories(zinq_dep_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(zinq_dep_crypto INTERFACE
    "$<IF:${zinq_static_crypto},${ZINQ_CRYPTO_STATIC},OpenSSL::Crypto>"
    "$<${zinq_static_crypto}:${CMAKE_DL_LIBS}>" Threads::Threads)
else()
  target_link_libraries(zinq_dep_crypto INTERFACE OpenSSL::Crypto)
endif()
add_library(zinq_dep::crypto ALIAS zinq_dep_crypto)

if(ZINQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZINQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# pkg-config modules, imported as PkgConfig::<name> only when present, so a component that
# needs one fails with a clear message rather than the whole build.
foreach(mod IN ITEMS libzstd lmdb libsodium libcurl libxml-2.0 libpcre2-8 libutf8proc
                    libngtcp2 libngtcp2_crypto_gnutls gnutls libcares spdlog icu-uc
                    libarchive)
  string(MAKE_C_IDENTIFIER "${mod}" var)
  pkg_check_modules(ZINQ_PC_${var} IMPORTED_TARGET GLOBAL QUIET ${mod})
  if(ZINQ_PC_${var}_FOUND)
    add_library(zinq_dep::${mod} ALIAS PkgConfig::ZINQ_PC_${var})
  endif()
endforeach()

find_package(nlohmann_json 3 QUIET)
find_package(CLI11 QUIET)

# liblmdb-dev ships no pkg-config file on every release; fall back to the plain library.
if(NOT TARGET zinq_dep::lmdb)
  find_library(ZINQ_LMDB_LIB lmdb)
  find_path(ZINQ_LMDB_INCLUDE lmdb.h)
  if(ZINQ_LMDB_LIB AND ZINQ_LMDB_INCLUDE)
    add_library(zinq_dep_lmdb INTERFACE)
    target_link_libraries(zinq_dep_lmdb INTERFACE ${ZINQ_LMDB_LIB})
    target_include_directories(zinq_dep_lmdb INTERFACE ${ZINQ_LMDB_INCLUDE})
    add_library(zinq_dep::lmdb ALIAS zinq_dep_lmdb)
  endif()
endif()

# Standalone Asio is header-only; ASIO_STANDALONE keeps Boost out.
find_path(ZINQ_ASIO_INCLUDE asio.hpp)
if(ZINQ_ASIO_INCLUDE)
  add_library(zinq_dep_asio INTERFACE)
  target_include_directories(zinq_dep_asio INTERFACE ${ZINQ_ASIO_INCLUDE})
  target_compile_definitions(zinq_dep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(zinq_dep_asio INTERFACE Threads::Threads)
  add_library(zinq_dep::asio ALIAS zinq_dep_asio)
endif()

# Howard Hinnant's date library is header-only as packaged.
find_path(ZINQ_DATE_INCLUDE date/date.h)
if(ZINQ_DATE_INCLUDE)
  add_library(zinq_dep_date INTERFACE)
  target_include_directories(zinq_dep_date INTERFACE ${ZINQ_DATE_INCLUDE})
  add_library(zinq_dep::date ALIAS zinq_dep_date)
endif()

# fmt and toml++ are used header-only. The `zinq` program carries the C++ runtime inside itself
# so that a start does not pay the loader for binding libstdc++.so (about a millisecond); the
# packaged shared libraries of these two are built against libstdc++.so and would load it back.
# Header-only also serves the fuzz build, which uses libc++.
pkg_check_modules(ZINQ_PC_fmt IMPORTED_TARGET GLOBAL QUIET fmt)
if(ZINQ_PC_fmt_FOUND)
  add_library(zinq_dep_fmt INTERFACE)
  target_include_directories(zinq_dep_fmt INTERFACE ${ZINQ_PC_fmt_INCLUDE_DIRS})
  target_compile_definitions(zinq_dep_fmt INTERFACE FMT_HEADER_ONLY)
  add_library(zinq_dep::fmt ALIAS zinq_dep_fmt)
endif()

pkg_check_modules(ZINQ_PC_tomlplusplus IMPORTED_TARGET GLOBAL QUIET tomlplusplus)
if(ZINQ_PC_tomlplusplus_FOUND)
  add_library(zinq_dep_tomlplusplus INTERFACE)
  target_include_directories(zinq_dep_tomlplusplus INTERFACE ${ZINQ_PC_tomlplusplus_INCLUDE_DIRS})
  target_compile_definitions(zinq_dep_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
  add_library(zinq_dep::tomlplusplus ALIAS zinq_dep_tomlplusplus)
endif()
