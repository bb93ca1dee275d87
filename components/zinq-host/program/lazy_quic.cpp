// The QUIC libraries (ngtcp2, its GnuTLS helper, GnuTLS with the ten libraries under it), ICU and
// PCRE2 are loaded at the program's first call into one of them instead of at its start:
// `version`, `destroy`, the help and every refusal before a connection start without them, which
// was more than half of the start-up time of the program. (Loading all five at once keeps this
// simple; by the time a query runs, the endpoint has loaded them anyway.)
//
// Each function of lazy_quic_functions.hpp (and GnuTLS's variable gnutls_free) gets a stand-in
// of its name here, which the linker uses
// instead of the library's (zinq-host links with --as-needed, so the libraries are then left out
// of the program's needs). A stub jumps through its slot; an empty slot first loads the five
// libraries and fills every slot, keeping the argument registers as they were, so the stubs
// work for any signature. x86-64 only: other builds link the libraries as usual.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lazy_stubs.hpp"

#include "lazy_quic_functions.hpp"

#ifndef ZINQ_LAZY_QUIC_NGTCP2
#error "the build names the QUIC libraries' files (ZINQ_LAZY_QUIC_NGTCP2, ...)"
#endif

extern "C" {

// One slot per function: the library's address once loaded.
#define ZINQ_SLOT(name, library) __attribute__((visibility("hidden"))) void* zinq_lazy_slot_##name = nullptr;
ZINQ_LAZY_QUIC_FUNCTIONS(ZINQ_SLOT)
#undef ZINQ_SLOT

__attribute__((visibility("hidden"), used)) void zinq_lazy_quic_load();

// GnuTLS's one variable that the program uses: its deallocator, which frees what GnuTLS
// allocated (so it is only called once the libraries are loaded).
using ZinqGnutlsFree = void (*)(void*);
static ZinqGnutlsFree zinq_real_gnutls_free = nullptr;
static void zinq_forward_gnutls_free(void* pointer) {
  zinq_lazy_quic_load();
  zinq_real_gnutls_free(pointer);
}
ZinqGnutlsFree gnutls_free = zinq_forward_gnutls_free;

}  // extern "C"

namespace {

void* open_library(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "fatal: cannot load the library %s: %s\n", file, why != nullptr ? why : "");
    std::abort();
  }
  return handle;
}

void fill(void*& slot, void* library, const char* name) {
  slot = ::dlsym(library, name);
  if (slot == nullptr) {
    std::fprintf(stderr, "fatal: a library loaded at first use has no function %s\n", name);
    std::abort();
  }
}

}  // namespace

extern "C" void zinq_lazy_quic_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* const NGTCP2 = open_library(ZINQ_LAZY_QUIC_NGTCP2);
    void* const NGTCP2_CRYPTO = open_library(ZINQ_LAZY_QUIC_NGTCP2_CRYPTO);
    void* const GNUTLS = open_library(ZINQ_LAZY_QUIC_GNUTLS);
    void* const ICU = open_library(ZINQ_LAZY_QUIC_ICU);
    void* const PCRE2 = open_library(ZINQ_LAZY_QUIC_PCRE2);
#define ZINQ_FILL(name, library) fill(zinq_lazy_slot_##name, library, #name);
    ZINQ_LAZY_QUIC_FUNCTIONS(ZINQ_FILL)
#undef ZINQ_FILL
    void* real_free = nullptr;
    fill(real_free, GNUTLS, "gnutls_free");
    zinq_real_gnutls_free = *static_cast<ZinqGnutlsFree*>(real_free);
  });
}

ZINQ_LAZY_TRAMPOLINE(zinq_lazy_quic_trampoline, zinq_lazy_quic_load);

#define ZINQ_STUB(name, library) ZINQ_LAZY_STUB(name, zinq_lazy_slot_, zinq_lazy_quic_trampoline);
ZINQ_LAZY_QUIC_FUNCTIONS(ZINQ_STUB)
#undef ZINQ_STUB
