// libarchive, which only `zinq upgrade` uses to unpack a release, is loaded at the program's
// first call into it instead of at its start: through libxml2 it brings ICU, which every other
// command would otherwise load for nothing. The stand-ins work as those of program/lazy_curl.cpp.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lazy_stubs.hpp"

#ifndef ZINQ_LAZY_ARCHIVE
#error "the build names libarchive's file (ZINQ_LAZY_ARCHIVE)"
#endif

#define ZINQ_LAZY_ARCHIVE_FUNCTIONS(X, tag) \
  X(tag, archive_entry_filetype)            \
  X(tag, archive_entry_pathname)            \
  X(tag, archive_entry_pathname_utf8)       \
  X(tag, archive_entry_size)                \
  X(tag, archive_entry_size_is_set)         \
  X(tag, archive_error_string)              \
  X(tag, archive_read_data)                 \
  X(tag, archive_read_free)                 \
  X(tag, archive_read_new)                  \
  X(tag, archive_read_next_header)          \
  X(tag, archive_read_open_memory)          \
  X(tag, archive_read_support_filter_gzip)  \
  X(tag, archive_read_support_format_tar)

ZINQ_LAZY_LIBRARY(archive, ZINQ_LAZY_ARCHIVE_FUNCTIONS, ZINQ_LAZY_ARCHIVE, "libarchive")
