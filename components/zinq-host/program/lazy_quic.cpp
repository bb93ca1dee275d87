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

// Saves the argument registers (rdi, rsi, rdx, rcx, r8, r9, rax for the vector count of a
// variadic call, xmm0-7), loads, restores. Entered by a call from a stub: the stack is 16-byte
// aligned on entry, 7 pushes and 136 bytes keep it aligned for the call.
asm(R"(
  .text
  .p2align 4
  .type zinq_lazy_quic_trampoline, @function
zinq_lazy_quic_trampoline:
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  push %r8
  push %r9
  push %rax
  sub $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call zinq_lazy_quic_load
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  add $136, %rsp
  pop %rax
  pop %r9
  pop %r8
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  ret
  .size zinq_lazy_quic_trampoline, .-zinq_lazy_quic_trampoline
)");

#define ZINQ_STUB(name, library)                   \
  asm("  .text\n"                                  \
      "  .p2align 4\n"                             \
      "  .globl " #name "\n"                       \
      "  .type " #name ", @function\n" #name ":\n" \
      "  cmpq $0, zinq_lazy_slot_" #name "(%rip)\n" \
      "  jne 1f\n"                                 \
      "  call zinq_lazy_quic_trampoline\n"         \
      "1:\n"                                       \
      "  jmp *zinq_lazy_slot_" #name "(%rip)\n"    \
      "  .size " #name ", .-" #name "\n");
ZINQ_LAZY_QUIC_FUNCTIONS(ZINQ_STUB)
#undef ZINQ_STUB
