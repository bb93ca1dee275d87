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

#define ZINQ_LAZY_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)              \
  X(curl_easy_getinfo)              \
  X(curl_easy_init)                 \
  X(curl_easy_perform)              \
  X(curl_easy_setopt)               \
  X(curl_easy_strerror)             \
  X(curl_global_init)               \
  X(curl_slist_append)              \
  X(curl_slist_free_all)            \
  X(curl_version_info)

extern "C" {

#define ZINQ_SLOT(name) __attribute__((visibility("hidden"))) void* zinq_lazy_curl_slot_##name = nullptr;
ZINQ_LAZY_CURL_FUNCTIONS(ZINQ_SLOT)
#undef ZINQ_SLOT

__attribute__((visibility("hidden"), used)) void zinq_lazy_curl_load();

}  // extern "C"

extern "C" void zinq_lazy_curl_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(ZINQ_LAZY_CURL, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "fatal: cannot load the library %s: %s\n", ZINQ_LAZY_CURL, why != nullptr ? why : "");
      std::abort();
    }
#define ZINQ_FILL(name)                                                                        \
  zinq_lazy_curl_slot_##name = ::dlsym(library, #name);                                        \
  if (zinq_lazy_curl_slot_##name == nullptr) {                                                 \
    std::fprintf(stderr, "fatal: libcurl loaded at first use has no function %s\n", #name);   \
    std::abort();                                                                              \
  }
    ZINQ_LAZY_CURL_FUNCTIONS(ZINQ_FILL)
#undef ZINQ_FILL
  });
}

ZINQ_LAZY_TRAMPOLINE(zinq_lazy_curl_trampoline, zinq_lazy_curl_load);

#define ZINQ_STUB(name) ZINQ_LAZY_STUB(name, zinq_lazy_curl_slot_, zinq_lazy_curl_trampoline);
ZINQ_LAZY_CURL_FUNCTIONS(ZINQ_STUB)
#undef ZINQ_STUB
