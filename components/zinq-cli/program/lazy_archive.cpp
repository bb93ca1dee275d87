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

#define ZINQ_LAZY_ARCHIVE_FUNCTIONS(X)  \
  X(archive_entry_filetype)            \
  X(archive_entry_pathname)            \
  X(archive_entry_pathname_utf8)       \
  X(archive_entry_size)                \
  X(archive_entry_size_is_set)         \
  X(archive_error_string)              \
  X(archive_read_data)                 \
  X(archive_read_free)                 \
  X(archive_read_new)                  \
  X(archive_read_next_header)          \
  X(archive_read_open_memory)          \
  X(archive_read_support_filter_gzip)  \
  X(archive_read_support_format_tar)

extern "C" {

#define ZINQ_SLOT(name) __attribute__((visibility("hidden"))) void* zinq_lazy_archive_slot_##name = nullptr;
ZINQ_LAZY_ARCHIVE_FUNCTIONS(ZINQ_SLOT)
#undef ZINQ_SLOT

__attribute__((visibility("hidden"), used)) void zinq_lazy_archive_load();

}  // extern "C"

extern "C" void zinq_lazy_archive_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(ZINQ_LAZY_ARCHIVE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "fatal: cannot load the library %s: %s\n", ZINQ_LAZY_ARCHIVE, why != nullptr ? why : "");
      std::abort();
    }
#define ZINQ_FILL(name)                                                                        \
  zinq_lazy_archive_slot_##name = ::dlsym(library, #name);                                        \
  if (zinq_lazy_archive_slot_##name == nullptr) {                                                 \
    std::fprintf(stderr, "fatal: libarchive loaded at first use has no function %s\n", #name);   \
    std::abort();                                                                              \
  }
    ZINQ_LAZY_ARCHIVE_FUNCTIONS(ZINQ_FILL)
#undef ZINQ_FILL
  });
}

ZINQ_LAZY_TRAMPOLINE(zinq_lazy_archive_trampoline, zinq_lazy_archive_load);

#define ZINQ_STUB(name) ZINQ_LAZY_STUB(name, zinq_lazy_archive_slot_, zinq_lazy_archive_trampoline);
ZINQ_LAZY_ARCHIVE_FUNCTIONS(ZINQ_STUB)
#undef ZINQ_STUB
