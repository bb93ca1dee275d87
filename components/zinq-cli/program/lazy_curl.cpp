// libcurl, which only the HTTP bootstrap and the HTTP commands use, is loaded at the program's
// first call into it instead of at its start: with the libraries under it (Kerberos, LDAP, SSH,
// RTMP, ...) it was half of what starting `zinq` cost, for every command that never speaks HTTP.
//
// Each libcurl function the program calls gets a stand-in of its name here, which the linker uses
// instead of the library's (the program links with --as-needed, so libcurl is then left out of
// its needs). A stub jumps through its slot; an empty slot first loads the library and fills every
// slot, keeping the argument registers as they were, so the stubs work for any signature, the
// variadic setopt and getinfo included. x86-64 only: other builds link the library as usual.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lazy_stubs.hpp"

#ifndef ZINQ_LAZY_CURL
#error "the build names libcurl's file (ZINQ_LAZY_CURL)"
#endif

#define ZINQ_LAZY_CURL_FUNCTIONS(X, tag) \
  X(tag, curl_easy_cleanup)              \
  X(tag, curl_easy_getinfo)              \
  X(tag, curl_easy_init)                 \
  X(tag, curl_easy_perform)              \
  X(tag, curl_easy_setopt)               \
  X(tag, curl_easy_strerror)             \
  X(tag, curl_global_init)               \
  X(tag, curl_slist_append)              \
  X(tag, curl_slist_free_all)            \
  X(tag, curl_version_info)

ZINQ_LAZY_LIBRARY(curl, ZINQ_LAZY_CURL_FUNCTIONS, ZINQ_LAZY_CURL, "libcurl")
